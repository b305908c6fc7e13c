"""What a user expects of the tool beyond its jobs: --version, --json that is always one JSON
document, numbers shown as numbers in --help, cameras chosen by serial, the same scene words as
Python, a recording served to one program at a time, and one ravik view per port."""
import json
import os
import re
import socket
import subprocess
import time
import unittest

import numpy as np

from ravik_run import RAVIK, ravik, scratch

TWO = "--simulate=epc660,opt8241"


def record(d, name="cam.rkrec", frames="3", kind="--simulate=opt8241"):
    r = ravik(kind, "-q", "record", "-n", frames, "--out", name, cwd=d)
    assert r.code == 0, r.err
    return name


class Version(unittest.TestCase):
    def test_version_names_the_release(self):
        with scratch() as d:
            r = ravik("--version", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertRegex(r.out.strip(), r"^ravik v\d+\.\d+$")


class Json(unittest.TestCase):
    def test_json_is_one_document_whatever_the_library_prints(self):
        # The EPC635's frames make the library print on its console; none of it may reach
        # standard output.
        cases = [
            ["--simulate=epc635", "--json", "snapshot", "--out", "s"],
            ["--simulate=epc635", "--log-level", "debug", "--json", "info", "--no-frame"],
            ["--simulate=opt8241", "--json", "reset"],
            ["--simulate=opt8241", "--json", "param", "get", "2"],
        ]
        for args in cases:
            with self.subTest(args=" ".join(args)), scratch() as d:
                r = ravik(*args, cwd=d)
                self.assertEqual(r.code, 0, r.err)
                json.loads(r.out)  # raises on anything but one JSON document

    def test_library_messages_go_to_standard_error(self):
        with scratch() as d:
            r = ravik("--simulate=epc635", "--log-level", "debug", "info", "--no-frame", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertNotIn("[DBG]", r.out)
            self.assertIn("[DBG]", r.err)

    def test_reset_states_its_result(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "--json", "reset", "--target", "3", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(json.loads(r.out), {"target": 3, "ok": True})


class Help(unittest.TestCase):
    def test_numbers_show_as_numbers(self):
        # (subcommand, option whose value is a number)
        cases = [([], "--threads"), (["capture"], "--frames"), (["record"], "--frames"),
                 (["download"], "--type"), (["download"], "--version"), (["upload"], "--type"),
                 (["firmware"], "--version"), (["reset"], "--target"),
                 (["reg", "read"], "--target"), (["play"], "--fps")]
        for sub, option in cases:
            with self.subTest(sub=sub, option=option), scratch() as d:
                r = ravik(*sub, "--help", cwd=d)
                self.assertEqual(r.code, 0, r.err)
                line = next(l for l in r.out.splitlines() if re.search(option + r"\b", l))
                self.assertRegex(line, option + r" (UINT|INT|FLOAT)\b")
                self.assertNotIn("TEXT", line)


class Parameters(unittest.TestCase):
    def test_unknown_parameter_is_a_wrong_argument(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "param", "get", "2", "99", cwd=d)
            self.assertEqual(r.code, 2, r.err)
            self.assertIn("the camera has no parameter 99", r.err)


class Firmware(unittest.TestCase):
    def test_info_shows_the_firmware_version(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "--json", "info", "--no-frame", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(json.loads(r.out)["firmware_version"], 1)
            r = ravik("--simulate=opt8241", "info", "--no-frame", cwd=d)
            self.assertIn("firmware    version 1", r.out)


class Serials(unittest.TestCase):
    def test_virtual_cameras_have_serials_of_their_own(self):
        with scratch() as d:
            r = ravik(TWO, "--json", "list", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            cams = json.loads(r.out)
            self.assertEqual(sorted(c["serial"] for c in cams), ["SN00001", "SN00002"])

    def test_serial_chooses_the_camera(self):
        # (serial, --device or None, exit code, driver or message)
        cases = [("SN00001", None, 0, "EPC660"), ("SN00002", None, 0, "OPT8241"),
                 ("SN00002", "1:2", 0, "OPT8241"),
                 ("SN00002", "1:1", 3, "no camera with serial SN00002 at 1:1"),
                 ("SN9", None, 3, "no camera with serial SN9")]
        for serial, device, code, what in cases:
            with self.subTest(serial=serial, device=device), scratch() as d:
                where = ["--device", device] if device else []
                r = ravik(TWO, "--serial", serial, *where, "--json", "info", "--no-frame",
                          cwd=d)
                self.assertEqual(r.code, code, r.err)
                if code == 0:
                    j = json.loads(r.out)
                    self.assertEqual((j["serial"], j["driver"]), (serial, what))
                else:
                    self.assertIn(what, r.err)


class Scenes(unittest.TestCase):
    # (words, distance expected at the centre of the image, in metres)
    WORDS = [("wall:1.5", 1.5), ("plane:1.5", 1.5), ("tilt:2:30", 2.0), ("sphere:1.25", 1.25),
             ("ramp:1:2", 1.5), ("box", 2.5), ("box:1:0.4:0.5:3", 3.0)]  # a box: the wall behind

    def test_each_word_renders_its_scene(self):
        for words, centre in self.WORDS:
            with self.subTest(words=words), scratch() as d:
                r = ravik("--simulate=opt8241", "--scene", words, "--json", "capture", "-n",
                          "1", "--out", "c", cwd=d)
                self.assertEqual(r.code, 0, r.err)
                with open(os.path.join(d, "c", "distance.rkd"), "rb") as f:
                    data = f.read()
                body = data[data.index(b"\n") + 1:]
                dist = np.frombuffer(body[:320 * 240 * 4], "<f4").reshape(240, 320)
                self.assertAlmostEqual(float(dist[118:122, 158:162].mean()), centre, delta=0.03)

    def test_flat_plane_is_not_a_sphere(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "--scene", "plane:1.5", "--json", "snapshot",
                      "--out", "s", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            j = json.loads(r.out)
            self.assertGreater(j["distance_max_m"] - j["distance_min_m"], 0.1)

    def test_python_takes_the_same_words(self):
        words = [w for w, _ in self.WORDS] + ["tilted:2:30"]
        code = ("import sys, ravik.sim\n"
                "for w in sys.argv[1:]:\n"
                "    ravik.sim.parse_scene(w)\n"
                "for w in ('cube:2', 'wall'):\n"
                "    try:\n"
                "        ravik.sim.parse_scene(w)\n"
                "        sys.exit('took ' + w)\n"
                "    except ValueError as e:\n"
                "        assert 'is not one of wall:D' in str(e), e\n")
        pypath = os.path.join(os.path.dirname(os.path.dirname(RAVIK)), "python")
        if not os.path.isdir(os.path.join(pypath, "ravik")):
            self.skipTest("the Python module is not built")
        env = dict(os.environ, PYTHONPATH=pypath)
        r = subprocess.run(["/usr/bin/python3", "-c", code, *words], env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        for words in ("cube:2", "wall"):
            with scratch() as d:
                t = ravik("--simulate", "--scene", words, "list", cwd=d)
                self.assertEqual(t.code, 2)
                self.assertIn("is not one of wall:D", t.err)


class Play(unittest.TestCase):
    def test_two_programs_against_one_play(self):
        """A second program while the first captures is refused clearly; the first goes on;
        one after the first ended is served; one after a killed first too."""
        with scratch() as d:
            record(d)
            script = (
                # The first holds the camera for about 5 s: the second comes well inside that,
                # however loaded the machine is.
                "RAVIK -q capture -n 150 --out first & first=$!; sleep 2; "
                "RAVIK snapshot --out second 2>second.err; echo second=$?; "
                "wait $first; echo first=$?; "
                "RAVIK -q snapshot --out third >/dev/null; echo third=$?; "
                "RAVIK -q capture -n 0 --out killed & k=$!; sleep 1; kill -9 $k; wait $k; "
                "RAVIK -q snapshot --out fourth >/dev/null; echo fourth=$?")
            r = subprocess.run([RAVIK, "play", "cam.rkrec", "--loop", "--", "/bin/sh", "-c",
                                script.replace("RAVIK", RAVIK)], cwd=d, capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            codes = dict(l.split("=") for l in r.stdout.split() if "=" in l)
            self.assertEqual(codes, {"second": "1", "first": "0", "third": "0", "fourth": "0"},
                             r.stdout + r.stderr)
            with open(os.path.join(d, "second.err")) as f:
                self.assertIn("is another program using it?", f.read())
            with open(os.path.join(d, "first", "distance.rkd"), "rb") as f:
                self.assertEqual(f.read().count(b"RK_DIST"), 1)


class View(unittest.TestCase):
    def test_a_second_view_on_a_port_in_use_fails(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with scratch() as d:
            first = subprocess.Popen([RAVIK, "--simulate=opt8241", "--json", "view",
                                      "--listen", f"127.0.0.1:{port}"], cwd=d,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                json.loads(first.stdout.readline() + "".join(
                    first.stdout.readline() for _ in range(4)))
                r = ravik("--simulate=opt8241", "view", "--listen", f"127.0.0.1:{port}", cwd=d,
                          timeout=60)
                self.assertEqual(r.code, 1, r.err)
                self.assertIn(f"cannot listen on 127.0.0.1:{port}: the port is in use", r.err)
                self.assertIsNone(first.poll())
            finally:
                first.send_signal(2)
                first.communicate(timeout=30)


class Progress(unittest.TestCase):
    def test_record_and_convert_show_the_total(self):
        with scratch() as d:
            r = ravik("--simulate=opt8241", "record", "-n", "20", "--out", "r.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertIn("20/20 frames (100%)", r.err)
            r = ravik("convert", "r.rkrec", "--to", "ply", "--out", "c", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertIn("r.rkrec: 20/20 frames (100%)", r.err)


if __name__ == "__main__":
    unittest.main()
