"""End-to-end runs of each subcommand against the virtual camera. The files are read back with
readers users have (OpenCV for PNG, Open3D for PLY and PCD), not with the tool's own code."""
import json
import os
import signal
import struct
import shutil
import subprocess
import time
import unittest

import cv2
import numpy as np
import open3d as o3d

from ravik_run import RAVIK, leftovers, ravik, scratch

WALL = ["--scene", "sphere:1.5"]


def frames_in(path, pixel_bytes):
    """Header line and whole frames of a frame file (RK_DIST/RK_GRAY)."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, body = data.partition(b"\n")
    fields = header.decode().split(",")
    w, h = int(fields[2]), int(fields[3])
    size = w * h * pixel_bytes
    assert len(body) % size == 0, "a frame file holds whole frames only"
    return fields, [body[i:i + size] for i in range(0, len(body), size)]


def distances(frame):
    return np.frombuffer(frame, dtype="<f4")


def assert_wall_at(test, pts, metres):
    """The centre point lies straight ahead at z = metres, the centre row at that range."""
    centre = pts[np.argmin(np.hypot(pts[:, 0], pts[:, 1]))]
    test.assertAlmostEqual(float(centre[2]), metres, delta=0.02)
    row = pts[np.abs(pts[:, 1]) < 0.005]
    test.assertGreater(len(row), 100)
    test.assertLess(float(np.max(np.abs(np.linalg.norm(row, axis=1) - metres))), 0.02)


def finite(points):
    """The points of an organized cloud that belong to valid pixels."""
    return points[np.all(np.isfinite(points), axis=1)]


def read_intrinsics(path):
    fs = cv2.FileStorage(path, cv2.FILE_STORAGE_READ)
    k, dist = fs.getNode("camera_matrix").mat(), fs.getNode("distortion_coefficients").mat()
    size = int(fs.getNode("image_width").real()), int(fs.getNode("image_height").real())
    fs.release()
    return k, dist, size


class Snapshot(unittest.TestCase):
    def check_wall(self, kind):
        with scratch() as d:
            r = ravik(f"--simulate={kind}", *WALL, "snapshot", "--out", "shot", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            out = os.path.join(d, "shot")
            depth = cv2.imread(os.path.join(out, "depth16.png"), cv2.IMREAD_UNCHANGED)
            self.assertEqual(depth.dtype, np.uint16)
            self.assertEqual(depth.shape, (240, 320))
            self.assertGreater(np.count_nonzero(depth), 0.95 * depth.size)
            colour = cv2.imread(os.path.join(out, "distance.png"), cv2.IMREAD_UNCHANGED)
            self.assertEqual(colour.shape, (240, 320, 3))
            gray = cv2.imread(os.path.join(out, "gray.png"), cv2.IMREAD_UNCHANGED)
            self.assertEqual((gray.dtype, gray.shape), (np.uint8, (240, 320)))
            self.assertEqual(int(gray.max()), 255)

            ply = o3d.t.io.read_point_cloud(os.path.join(out, "cloud.ply"))
            pts = ply.point.positions.numpy()
            self.assertEqual(len(pts), np.count_nonzero(depth))
            self.assertIn("intensity", ply.point)
            assert_wall_at(self, pts, 1.5)
            # depth16.png holds each point's z in millimetres.
            np.testing.assert_allclose(depth[depth > 0], pts[:, 2] * 1000, atol=0.51)
            # cloud.pcd is organized: a point per pixel, NaN where depth16.png has none.
            pcd = np.asarray(o3d.io.read_point_cloud(os.path.join(out, "cloud.pcd")).points)
            self.assertEqual(len(pcd), 320 * 240)
            grid = pcd.reshape(240, 320, 3)
            np.testing.assert_array_equal(np.isfinite(grid[:, :, 2]), depth > 0)
            np.testing.assert_allclose(finite(pcd), pts, atol=1e-6)
            self.assertEqual(leftovers(d), [])

    def test_epc660_wall(self):
        self.check_wall("epc660")

    def test_opt8241_wall(self):
        self.check_wall("opt8241")

    def test_radial_depth_keeps_the_line_of_sight_length(self):
        with scratch() as d:
            r = ravik("--simulate", *WALL, "snapshot", "--radial", "--out", "shot", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            depth = cv2.imread(os.path.join(d, "shot", "depth16.png"), cv2.IMREAD_UNCHANGED)
            self.assertLess(abs(float(np.median(depth)) - 1500), 15)


class Geometry(unittest.TestCase):
    """The outputs as OpenCV, Open3D and PCL take them."""

    def shoot(self, d, *args):
        r = ravik("--simulate", "snapshot", *args, "--out", "shot", cwd=d)
        self.assertEqual(r.code, 0, r.err)
        r = ravik("--simulate", "info", *args, "--intrinsics", "cam.yaml", cwd=d)
        self.assertEqual(r.code, 0, r.err)
        out = os.path.join(d, "shot")
        depth = cv2.imread(os.path.join(out, "depth16.png"), cv2.IMREAD_UNCHANGED)
        ply = np.asarray(o3d.io.read_point_cloud(os.path.join(out, "cloud.ply")).points)
        return depth, ply, read_intrinsics(os.path.join(d, "cam.yaml"))

    def test_open3d_rebuilds_the_cloud_from_depth16_and_the_intrinsics(self):
        with scratch() as d:
            depth, ply, (k, dist, size) = self.shoot(d, "--undistort")
            self.assertEqual(size, (320, 240))
            self.assertFalse(dist.any())  # undistorted images: an ideal pinhole
            intr = o3d.camera.PinholeCameraIntrinsic(320, 240, k[0, 0], k[1, 1], k[0, 2],
                                                     k[1, 2])
            img = o3d.io.read_image(os.path.join(d, "shot", "depth16.png"))
            pc = o3d.geometry.PointCloud.create_from_depth_image(img, intr, depth_scale=1000.0,
                                                                 depth_trunc=60.0)
            rebuilt = np.asarray(pc.points)
            self.assertEqual(rebuilt.shape, ply.shape)
            err = np.linalg.norm(rebuilt - ply, axis=1)
            print("Open3D rebuild: mean %.3f mm, max %.3f mm" % (err.mean() * 1e3,
                                                                  err.max() * 1e3))
            self.assertLess(float(err.max()), 0.002)

    def test_opencv_undistorts_depth16_back_onto_the_cloud(self):
        with scratch() as d:
            depth, ply, (k, dist, _) = self.shoot(d)
            self.assertLess(dist[0, 0], -0.1)  # the raw image carries the lens's distortion
            ys, xs = np.nonzero(depth)
            px = np.stack([xs, ys], 1).astype(np.float64).reshape(-1, 1, 2)
            crit = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 100, 1e-12)
            n = cv2.undistortPointsIter(px, k, dist, None, None, crit).reshape(-1, 2)
            z = depth[ys, xs] / 1000.0
            err = np.linalg.norm(np.stack([n[:, 0] * z, n[:, 1] * z, z], 1) - ply, axis=1)
            self.assertLess(float(err.max()), 0.002)

    def test_ros_camera_info(self):
        with scratch() as d:
            r = ravik("--simulate", "info", "--intrinsics", "info.yaml", "--ros", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            with open(os.path.join(d, "info.yaml")) as f:
                text = f.read()
            for line in ("image_width: 320", "image_height: 240", "distortion_model: plumb_bob",
                         "camera_matrix:", "projection_matrix:", "rectification_matrix:"):
                self.assertIn(line, text)

    def test_opt8241_has_no_intrinsics_to_write(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "info", "--intrinsics", "x.yaml", cwd=d)
            self.assertEqual(r.code, 1)
            self.assertIn("no lens", r.err)
            self.assertFalse(os.path.exists(os.path.join(d, "x.yaml")))

    @unittest.skipUnless(shutil.which("pcl_pcd2png"), "pcl-tools is not installed")
    def test_pcl_reads_the_organized_cloud(self):
        with scratch() as d:
            r = ravik("--simulate", "snapshot", "--out", "shot", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            p = subprocess.run(["pcl_pcd2png", "--field", "z", "shot/cloud.pcd", "z.png"],
                               cwd=d, capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            png = cv2.imread(os.path.join(d, "z.png"), cv2.IMREAD_UNCHANGED)
            self.assertEqual(png.shape[:2], (240, 320))


class Capture(unittest.TestCase):
    def test_frames_files_and_json_summary(self):
        with scratch() as d:
            r = ravik("--simulate", *WALL, "--json", "capture", "-n", "3", "--png", "--ply",
                      "--out", "run", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            summary = json.loads(r.out)
            self.assertEqual(summary["frames"], 3)
            self.assertEqual((summary["width"], summary["height"]), (320, 240))
            self.assertAlmostEqual(summary["last_frame_mean_m"], 1.5, delta=0.02)
            fields, frames = frames_in(os.path.join(d, "run", "distance.rkd"), 4)
            self.assertEqual(fields, ["RK_DIST", "F32", "320", "240"])
            self.assertEqual(len(frames), 3)
            self.assertLess(abs(float(np.median(distances(frames[2]))) - 1.5), 0.02)
            gfields, gframes = frames_in(os.path.join(d, "run", "gray.rkg"), 2)
            self.assertEqual((gfields[0], len(gframes)), ("RK_GRAY", 3))
            for n in (1, 2, 3):
                for f in ("distance.png", "depth16.png", "gray.png", "cloud.ply"):
                    self.assertTrue(os.path.isfile(os.path.join(d, "run", f"{n:06d}_{f}")))

    def test_ctrl_c_stops_and_keeps_every_frame(self):
        with scratch() as d:
            p = subprocess.Popen([RAVIK, "--simulate=opt8241", "capture", "-n", "0", "--out",
                                  "run"], cwd=d, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            time.sleep(3)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("stopped by Ctrl-C", out)
            _, frames = frames_in(os.path.join(d, "run", "distance.rkd"), 4)
            self.assertGreater(len(frames), 5)
            self.assertEqual(leftovers(d), [])


class RecordPlay(unittest.TestCase):
    def test_replayed_recording_decodes_to_the_live_distances(self):
        with scratch() as d:
            ramp = ["--scene", "ramp:0.8:2.4"]
            r = ravik("--simulate", *ramp, "capture", "-n", "2", "--out", "live", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("--simulate", *ramp, "record", "-n", "4", "--out", "ramp.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("play", "ramp.rkrec", "--", RAVIK, "capture", "-n", "4", "--out",
                      "replay", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            _, live = frames_in(os.path.join(d, "live", "distance.rkd"), 4)
            _, replay = frames_in(os.path.join(d, "replay", "distance.rkd"), 4)
            self.assertEqual(len(replay), 4)
            np.testing.assert_array_equal(distances(replay[3]), distances(live[1]))

    def test_recording_carries_the_calibration_to_another_machine(self):
        # Recorded where the camera's calibration was fetched, replayed where no calibration
        # folder holds it: the recording's own files decode it as the live camera did.
        with scratch() as d:
            ramp = ["--scene", "ramp:0.8:2.4"]
            here = {"XDG_CACHE_HOME": os.path.join(d, "cache-here")}
            there = {"XDG_CACHE_HOME": os.path.join(d, "cache-there")}
            r = ravik("--simulate", *ramp, "capture", "-n", "2", "--out", "live", cwd=d, env=here)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("--simulate", *ramp, "record", "-n", "2", "--out", "ramp.rkrec", cwd=d,
                      env=here)
            self.assertEqual(r.code, 0, r.err)
            with open(os.path.join(d, "ramp.rkrec"), "rb") as f:
                recorded = f.read()
            for name in (b"epc660_drnu_param_W007_C101_10.bin",
                         b"epc660_images_drnu_W007_C101_10.bin"):
                self.assertIn(name, recorded)
            r = ravik("play", "ramp.rkrec", "--", RAVIK, "capture", "-n", "2", "--out", "replay",
                      cwd=d, env=there)
            self.assertEqual(r.code, 0, r.err)
            _, live = frames_in(os.path.join(d, "live", "distance.rkd"), 4)
            _, replay = frames_in(os.path.join(d, "replay", "distance.rkd"), 4)
            np.testing.assert_array_equal(distances(replay[1]), distances(live[1]))

    def test_decoded_images_do_not_depend_on_the_thread_count(self):
        with scratch() as d:
            r = ravik("--simulate", "record", "-n", "3", "--out", "r.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            decoded = {}
            for threads in ("1", "3"):
                r = ravik("play", "r.rkrec", "--", RAVIK, "--threads", threads, "capture", "-n",
                          "3", "--out", "t" + threads, cwd=d)
                self.assertEqual(r.code, 0, r.err)
                _, decoded[threads] = frames_in(os.path.join(d, "t" + threads, "distance.rkd"), 4)
            self.assertEqual(len(decoded["1"]), 3)
            for one, three in zip(decoded["1"], decoded["3"]):
                np.testing.assert_array_equal(distances(one), distances(three))

    def test_recording_header_names_the_camera(self):
        with scratch() as d:
            r = ravik("--simulate", "record", "-n", "2", "--out", "r.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            with open(os.path.join(d, "r.rkrec"), "rb") as f:
                head = f.read(16 + 64)
            self.assertEqual(head[:8], b"RAVIKREC")
            self.assertEqual(struct.unpack("<H", head[8:10])[0], 2)
            self.assertEqual(head[16 + 32:16 + 64].rstrip(b"\0"), b"RVK-E1-0001")
            # Played, it is a camera like any other.
            r = ravik("play", "r.rkrec", "--", RAVIK, "--json", "list", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(json.loads(r.out)[0]["product"], "RVK-E1-0001")


class Convert(unittest.TestCase):
    def test_frame_file_and_recording_to_png_ply_pcd_csv(self):
        with scratch() as d:
            self.assertEqual(ravik("--simulate", *WALL, "capture", "-n", "2", "--out", "run",
                                   cwd=d).code, 0)
            self.assertEqual(ravik("--simulate", *WALL, "record", "-n", "2", "--out",
                                   "wall.rkrec", cwd=d).code, 0)
            self.assertEqual(ravik("--simulate", "info", "--intrinsics", "cam.yaml",
                                   cwd=d).code, 0)
            r = ravik("convert", "run/distance.rkd", "wall.rkrec", "--to", "png,ply,pcd,csv",
                      "--lens", "cam.yaml", "--out", "conv", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            conv = os.path.join(d, "conv")
            for stem in ("distance_000002", "wall_000002"):
                depth = cv2.imread(os.path.join(conv, stem + "_depth16.png"),
                                   cv2.IMREAD_UNCHANGED)
                pts = finite(np.asarray(o3d.io.read_point_cloud(
                    os.path.join(conv, stem + "_cloud.pcd")).points))
                assert_wall_at(self, pts, 1.5)
                np.testing.assert_allclose(depth[depth > 0], pts[:, 2] * 1000, atol=0.51)
                with open(os.path.join(conv, stem + "_frame.csv")) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], "x,y,distance_m,gray")
                self.assertEqual(len(lines), 1 + 320 * 240)

    def test_an_epc635_snapshot_and_recording_decode_its_wall(self):
        # 160 x 60 frames of one half: decoded live and from the recording, every pixel on the
        # wall.
        with scratch() as d:
            r = ravik("--simulate=epc635", *WALL, "snapshot", "--out", "shot", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("--simulate=epc635", *WALL, "record", "-n", "2", "--out", "e635.rkrec",
                      cwd=d)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("convert", "e635.rkrec", "--to", "png", "--out", "conv", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertNotIn("wrong frame size", r.out + r.err)
            for path in ("shot/depth16.png", "conv/e635_000002_depth16.png"):
                depth = cv2.imread(os.path.join(d, path), cv2.IMREAD_UNCHANGED)
                self.assertEqual(depth.shape, (60, 160), path)
                self.assertEqual(np.count_nonzero(depth), 160 * 60, path)

    def test_a_frame_file_without_lens_asks_for_one(self):
        with scratch() as d:
            self.assertEqual(ravik("--simulate", "capture", "-n", "1", "--out", "run",
                                   cwd=d).code, 0)
            r = ravik("convert", "run/distance.rkd", "--out", "conv", cwd=d)
            self.assertEqual(r.code, 2)
            self.assertIn("no lens information", r.err)
            self.assertIn("--lens", r.err)
            # Outputs that need no lens still convert.
            r = ravik("convert", "run/distance.rkd", "--to", "png,csv", "--radial", "--out",
                      "conv", cwd=d)
            self.assertEqual(r.code, 0, r.err)

    def test_csv_leaves_invalid_distances_empty(self):
        with scratch() as d:
            r = ravik("--simulate", "--scene", "ramp:0.8:20", "capture", "-n", "1", "--out",
                      "run", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            r = ravik("convert", "run/distance.rkd", "--to", "csv", "--out", "conv", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            with open(os.path.join(d, "conv", "distance_000001_frame.csv")) as f:
                rows = [line.split(",") for line in f.read().splitlines()[1:]]
            empty = [r for r in rows if r[2] == ""]
            self.assertGreater(len(empty), 0)
            self.assertTrue(all(float(r[2]) < 60 for r in rows if r[2]))


def one_camera(d, script):
    """Runs a shell script against one virtual camera that lives for the whole script: a
    recording served by ravik play."""
    r = ravik("--simulate=opt8241", "record", "-n", "1", "--out", "cam.rkrec", cwd=d)
    assert r.code == 0, r.err
    return ravik("play", "cam.rkrec", "--", "/bin/sh", "-c", script.replace("RAVIK", RAVIK),
                 cwd=d)


class Registers(unittest.TestCase):
    def test_write_then_read_back_in_hex_and_decimal(self):
        with scratch() as d:
            r = one_camera(d, "RAVIK reg write 0x20 0x12345678 7 --target 2 && "
                              "RAVIK --json reg read 32:2 --target 2")
            self.assertEqual(r.code, 0, r.err)
            regs = json.loads(r.out[r.out.index("["):])
            self.assertEqual([(x["address"], x["value"]) for x in regs],
                             [(32, 0x12345678), (33, 7)])

    def test_param_get_reads_identity(self):
        with scratch() as d:
            r = ravik("--simulate", "--json", "param", "get", "2", "3", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            items = json.loads(r.out)
            self.assertEqual([i["text"] for i in items], ["RAVIK", "RVK-E1-0001"])


class Info(unittest.TestCase):
    def test_epc_identity_chip_timing_and_geometry(self):
        with scratch() as d:
            r = ravik("--simulate", "--json", "info", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            j = json.loads(r.out)
            self.assertEqual(j["driver"], "EPC660")
            self.assertEqual(j["chip"]["chip_id"], 101)
            self.assertEqual(j["modulation_khz"], 12000)
            self.assertEqual((j["frame"]["width"], j["frame"]["height"]), (320, 240))
            self.assertTrue(j["calibration_files"])

    def test_calibration_files_are_looked_for_in_the_cameras_folder(self):
        with scratch() as d:
            cache = {"XDG_CACHE_HOME": os.path.join(d, "cache")}
            states = []
            for _ in range(2):
                r = ravik("--simulate", "--json", "info", cwd=d, env=cache)
                self.assertEqual(r.code, 0, r.err)
                files = json.loads(r.out)["calibration_files"]
                for f in files:
                    self.assertEqual(os.path.dirname(f["path"]),
                                     os.path.join(d, "cache", "ravik", "RVK-E1-0001-SN00001"))
                states.append({f["state"] for f in files})
            # Fetched by the first open, found by the second.
            self.assertEqual(states, [{"fetched from the camera"}, {"present"}])


class Transfers(unittest.TestCase):
    def test_download_then_upload_returns_the_same_bytes(self):
        with scratch() as d:
            data = bytes((i * 7) & 0xFF for i in range(3000))
            with open(os.path.join(d, "block.bin"), "wb") as f:
                f.write(data)
            r = one_camera(d, "RAVIK download block.bin --type 5 --version 2 && "
                              "RAVIK upload --type 5 --out back.bin")
            self.assertEqual(r.code, 0, r.err)
            self.assertIn("stored as block 5 version 2", r.err)
            # Each stage's result is stated as it completes.
            for stage in ("version check", "erase", "transfer", "finish"):
                self.assertIn(f"{stage}: ok", r.err)
            with open(os.path.join(d, "back.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(leftovers(d), [])

    def test_reset(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "reset", "--target", "3", cwd=d)
            self.assertEqual(r.code, 0, r.err)


if __name__ == "__main__":
    unittest.main()
