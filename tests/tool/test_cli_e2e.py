"""End-to-end runs of each subcommand against the virtual camera. The files are read back with
readers users have (OpenCV for PNG, Open3D for PLY and PCD), not with the tool's own code."""
import json
import os
import signal
import struct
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


class Snapshot(unittest.TestCase):
    def check_wall(self, kind):
        with scratch() as d:
            r = ravik(f"--simulate={kind}", *WALL, "snapshot", "--out", "shot", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            out = os.path.join(d, "shot")
            depth = cv2.imread(os.path.join(out, "depth16.png"), cv2.IMREAD_UNCHANGED)
            self.assertEqual(depth.dtype, np.uint16)
            self.assertEqual(depth.shape, (240, 320))
            self.assertLess(abs(float(np.median(depth)) - 1500), 15)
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
            pcd = o3d.io.read_point_cloud(os.path.join(out, "cloud.pcd"))
            np.testing.assert_allclose(np.asarray(pcd.points), pts, atol=1e-6)
            self.assertEqual(leftovers(d), [])

    def test_epc660_wall(self):
        self.check_wall("epc660")

    def test_opt8241_wall(self):
        self.check_wall("opt8241")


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
            self.assertEqual(struct.unpack("<H", head[8:10])[0], 1)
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
            r = ravik("convert", "run/distance.rkd", "wall.rkrec", "--to", "png,ply,pcd,csv",
                      "--out", "conv", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            conv = os.path.join(d, "conv")
            for stem in ("distance_000002", "wall_000002"):
                depth = cv2.imread(os.path.join(conv, stem + "_depth16.png"),
                                   cv2.IMREAD_UNCHANGED)
                self.assertLess(abs(float(np.median(depth)) - 1500), 15)
                pts = np.asarray(o3d.io.read_point_cloud(
                    os.path.join(conv, stem + "_cloud.pcd")).points)
                assert_wall_at(self, pts, 1.5)
                with open(os.path.join(conv, stem + "_frame.csv")) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[0], "x,y,distance_m,gray")
                self.assertEqual(len(lines), 1 + 320 * 240)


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
