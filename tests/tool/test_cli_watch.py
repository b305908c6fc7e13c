"""`ravik list --watch`: the cameras attached, then one line per arrival and departure with the
fields of `ravik list`, flushed at once, until Ctrl-C ends it with exit code 0."""
import json
import os
import shutil
import subprocess
import unittest

from ravik_run import RAVIK, scratch

PYTHON_BUILD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(RAVIK))), "python")
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "watch_bus.py")


class Watch(unittest.TestCase):
    def test_arrival_and_departure_of_a_virtual_camera(self):
        if not os.path.isdir(os.path.join(PYTHON_BUILD, "ravik")):
            self.skipTest("the Python module (its virtual cameras drive the bus) is not built")
        wrapper = shutil.which("umockdev-wrapper")
        if not wrapper:
            self.skipTest("needs umockdev-wrapper")
        env = dict(os.environ, PYTHONPATH=PYTHON_BUILD, RAVIK=os.path.abspath(RAVIK))
        with scratch() as d:
            r = subprocess.run([wrapper, "/usr/bin/python3", DRIVER], cwd=d, env=env,
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        seen = json.loads(r.stdout)
        self.assertEqual(seen["code"], 0, seen["stderr"])
        present, arrived, left = seen["lines"]
        self.assertEqual(present["event"], "present")
        self.assertEqual((present["port"], present["driver"]), (1, "OPT8241"))
        want = {"bus": 1, "port": 4, "speed": "high", "vendor": "RAVIK", "serial": "SN-WATCH",
                "driver": "EPC660"}
        for event, line in (("arrived", arrived), ("left", left)):
            self.assertEqual(line["event"], event)
            self.assertEqual({k: line[k] for k in want}, want, line)
            self.assertTrue(line["product"].startswith("RVK-E1"), line)
        self.assertEqual(arrived["address"], left["address"])
        self.assertIn("watching for cameras", seen["stderr"])


if __name__ == "__main__":
    unittest.main()
