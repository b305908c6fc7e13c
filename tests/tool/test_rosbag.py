"""`ravik convert --to bag` read back with ROS's own reader (Debian's python3-rosbag): a
recording of the virtual camera becomes per frame a 16UC1 depth image, a 32FC1 amplitude image,
a CameraInfo with the camera's lens and an organized PointCloud2, stamped with the times the
recording holds (the wall clock of each frame's arrival; a version 1 recording's time since its
start), and its depth images are the depth16.png files of the same conversion."""
import json
import math
import os
import struct
import unittest

import cv2
import numpy as np
import rosbag

from ravik_run import ravik, scratch
from test_recording_format import Recording

FRAMES = 4
TOPICS = ["/ravik/depth", "/ravik/amplitude", "/ravik/camera_info", "/ravik/points"]


def since_start_ns(frame):
    return struct.unpack_from("<Q", frame["info"], 20)[0] * 1000


def wall_ns(frame):
    return Recording.meta(frame)["first_wall"]


def recorded_stamps_ns(rec):
    """What the bag's stamps must be: each frame's wall-clock arrival (its first byte), a frame
    without metadata placed by its offset from the start as the first frame with it, and a
    recording without any (version 1) stamped from its start."""
    walled = [f for f in rec.frames if f["meta"] is not None]
    start = wall_ns(walled[0]) - since_start_ns(walled[0]) if walled and rec.version >= 2 else 0
    return [wall_ns(f) if f["meta"] is not None and rec.version >= 2 else since_start_ns(f) + start
            for f in rec.frames]


def bag_stamps_ns(path):
    with rosbag.Bag(path) as bag:
        return {topic: [(m.header.stamp.to_nsec(), t.to_nsec()) for _, m, t in
                        bag.read_messages(topics=[topic])] for topic in TOPICS}


class BagOfARecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch()
        d = cls.work = cls.dir.name
        r = ravik("--simulate", "--scene", "box", "record", "-n", str(FRAMES), "--out", "r.rkrec",
                  cwd=d)
        assert r.code == 0, r.err
        r = ravik("convert", "r.rkrec", "--to", "bag,png,csv", "--out", "out", cwd=d)
        assert r.code == 0, r.err
        r = ravik("play", "r.rkrec", "--", os.environ.get("RAVIK", "ravik"), "--json", "info",
                  cwd=d)
        assert r.code == 0, r.err
        cls.lens = json.loads(r.out)["intrinsics"]
        cls.times = recorded_stamps_ns(Recording(os.path.join(d, "r.rkrec")))
        with rosbag.Bag(os.path.join(d, "out", "r.bag")) as bag:
            cls.info = bag.get_type_and_topic_info()
            cls.msgs = {t: [] for t in TOPICS}
            for topic, msg, t in bag.read_messages():
                cls.msgs[topic].append((msg, t))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_every_frame_gives_one_message_per_topic_of_its_type(self):
        self.assertEqual(len(self.times), FRAMES)
        types = {"/ravik/depth": "sensor_msgs/Image", "/ravik/amplitude": "sensor_msgs/Image",
                 "/ravik/camera_info": "sensor_msgs/CameraInfo",
                 "/ravik/points": "sensor_msgs/PointCloud2"}
        self.assertEqual(sorted(self.info.topics), sorted(TOPICS))
        for topic, kind in types.items():
            with self.subTest(topic):
                self.assertEqual(self.info.topics[topic].msg_type, kind)
                self.assertEqual(self.info.topics[topic].message_count, FRAMES)

    def test_stamps_are_the_recorded_times_and_one_frame_holds_it_all(self):
        for topic in TOPICS:
            with self.subTest(topic):
                stamps = [m.header.stamp.to_nsec() for m, _ in self.msgs[topic]]
                self.assertEqual(stamps, self.times)
                self.assertEqual([t.to_nsec() for _, t in self.msgs[topic]], self.times)
                self.assertEqual({m.header.frame_id for m, _ in self.msgs[topic]},
                                 {"ravik_depth_optical_frame"})
                self.assertEqual([m.header.seq for m, _ in self.msgs[topic]],
                                 list(range(FRAMES)))

    def test_images_have_their_encodings_and_sizes(self):
        for topic, encoding, step in [("/ravik/depth", "16UC1", 2), ("/ravik/amplitude",
                                                                      "32FC1", 4)]:
            with self.subTest(topic):
                for m, _ in self.msgs[topic]:
                    self.assertEqual((m.encoding, m.is_bigendian), (encoding, 0))
                    self.assertEqual((m.width, m.height), (320, 240))
                    self.assertEqual(m.step, 320 * step)
                    self.assertEqual(len(m.data), m.step * m.height)

    def test_depth_images_are_the_conversions_depth16_png(self):
        for n, (m, _) in enumerate(self.msgs["/ravik/depth"], 1):
            with self.subTest(frame=n):
                depth = np.frombuffer(m.data, "<u2").reshape(m.height, m.width)
                png = cv2.imread(os.path.join(self.work, "out", f"r_{n:06d}_depth16.png"),
                                 cv2.IMREAD_UNCHANGED)
                np.testing.assert_array_equal(depth, png)
                self.assertGreater(np.count_nonzero(depth), depth.size // 2)

    def test_amplitude_is_the_drivers_gray_image(self):
        m, _ = self.msgs["/ravik/amplitude"][0]
        amp = np.frombuffer(m.data, "<f4").reshape(m.height, m.width)
        csv = np.genfromtxt(os.path.join(self.work, "out", "r_000001_frame.csv"), delimiter=",",
                            skip_header=1)
        gray = csv[:, 3].reshape(m.height, m.width)
        np.testing.assert_allclose(amp, gray, atol=0.05)
        self.assertGreater(amp.max(), 0)

    def test_camera_info_is_the_cameras_lens(self):
        l = self.lens
        for m, _ in self.msgs["/ravik/camera_info"]:
            self.assertEqual((m.width, m.height), (l["width"], l["height"]))
            self.assertEqual(m.distortion_model, "plumb_bob")
            np.testing.assert_allclose(m.K, [l["fx"], 0, l["cx"], 0, l["fy"], l["cy"], 0, 0, 1],
                                       rtol=1e-6)
            np.testing.assert_allclose(m.D, [l["k1"], l["k2"], l["p1"], l["p2"], l["k3"]],
                                       atol=1e-9)
            np.testing.assert_allclose(m.R, np.eye(3).ravel())
            np.testing.assert_allclose(
                m.P, [l["fx"], 0, l["cx"], 0, 0, l["fy"], l["cy"], 0, 0, 0, 1, 0], rtol=1e-6)

    def test_points_are_organized_nan_where_the_depth_image_is_empty(self):
        for (cloud, _), (depth_msg, _) in zip(self.msgs["/ravik/points"],
                                              self.msgs["/ravik/depth"]):
            self.assertEqual((cloud.width, cloud.height), (320, 240))
            self.assertEqual([(f.name, f.offset, f.datatype, f.count) for f in cloud.fields],
                             [("x", 0, 7, 1), ("y", 4, 7, 1), ("z", 8, 7, 1),
                              ("intensity", 12, 7, 1)])
            self.assertEqual((cloud.point_step, cloud.row_step), (16, 16 * 320))
            self.assertFalse(cloud.is_bigendian)
            pts = np.frombuffer(cloud.data, "<f4").reshape(240, 320, 4)
            depth = np.frombuffer(depth_msg.data, "<u2").reshape(240, 320)
            valid = depth > 0
            self.assertTrue(np.isnan(pts[~valid][:, :3]).all())
            self.assertEqual(cloud.is_dense, bool(valid.all()))
            # z in millimetres as the tool rounds it: the float product, halves away from 0.
            z_mm = (pts[valid][:, 2] * np.float32(1000)).astype(np.float64)
            np.testing.assert_array_equal(np.floor(z_mm + 0.5), depth[valid])
            self.assertFalse(math.isnan(float(pts[valid][0, 0])))


def counters_from(first):
    def change(rec):
        for n, f in enumerate(rec.frames):
            f["meta"][0] = first + n
    return change


def without_meta(n):
    def change(rec):
        rec.frames[n]["meta"] = None
    return change


# (what, how the recording is changed, the version written)
KINDS = [
    ("version 2: wall clock", None, 2),
    ("version 2, the counter across its 16-bit wrap", counters_from(65534), 2),
    ("version 2, a frame without metadata", without_meta(2), 2),
    ("version 1: time since the start", None, 1),
]


class StampsOfEveryRecording(unittest.TestCase):
    def test_stamps_follow_what_the_recording_knows(self):
        with scratch() as d:
            r = ravik("--simulate", "record", "-n", str(FRAMES), "--out", "r.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            for n, (what, change, version) in enumerate(KINDS):
                with self.subTest(what):
                    rec = Recording(os.path.join(d, "r.rkrec"))
                    self.assertTrue(all(f["meta"] is not None for f in rec.frames))
                    if change:
                        change(rec)
                    name = f"k{n}.rkrec"
                    rec.write(os.path.join(d, name), version)
                    r = ravik("convert", name, "--to", "bag", "--out", "o", cwd=d)
                    self.assertEqual(r.code, 0, r.err)
                    want = recorded_stamps_ns(Recording(os.path.join(d, name)))
                    if version == 2:
                        self.assertGreater(want[0], 1_600_000_000 * 10**9)  # the epoch's
                    for topic, got in bag_stamps_ns(os.path.join(d, "o", f"k{n}.bag")).items():
                        self.assertEqual(got, [(t, t) for t in want], topic)


class BagRefusals(unittest.TestCase):
    def test_a_frame_file_cannot_become_a_bag(self):
        with scratch() as d:
            self.assertEqual(ravik("--simulate", "capture", "-n", "1", "--out", "run",
                                   cwd=d).code, 0)
            r = ravik("convert", "run/distance.rkd", "--to", "bag", "--out", "o", cwd=d)
            self.assertEqual(r.code, 2, r.err)
            self.assertIn("a ROS bag is made from a recording", r.err)
            self.assertEqual(os.listdir(os.path.join(d, "o")), [])


if __name__ == "__main__":
    unittest.main()
