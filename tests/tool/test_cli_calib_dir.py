"""Where the tool keeps an EPC camera's calibration files: a folder of each camera's own in the
user's cache by default, the folder of --calib-dir when given, never the working folder."""
import os
import subprocess
import unittest

from ravik_run import RAVIK, scratch


def run(args, cwd, env):
    return subprocess.run([RAVIK, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)


def files_below(folder):
    out = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(root, name), folder))
    return out


class CalibDir(unittest.TestCase):
    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "HOME")}
        env.update(extra)
        return env

    def assert_calibrated_in(self, folder):
        names = os.listdir(folder)
        self.assertIn("config.txt", names)
        self.assertTrue(any(n.startswith("epc660_images_drnu_") and n.endswith("_10.bin")
                            for n in names), names)

    def test_default_is_a_per_camera_folder_in_the_cache(self):
        cases = [("XDG_CACHE_HOME", lambda d: os.path.join(d, "xdg"), "ravik"),
                 ("HOME", lambda d: os.path.join(d, "home"), os.path.join(".cache", "ravik"))]
        for var, value, below in cases:
            with self.subTest(var), scratch() as d:
                work = os.path.join(d, "work")
                os.mkdir(work)
                base = value(d)
                r = run(["--simulate", "list"], work, self.env(**{var: base}))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(files_below(work), set())
                cams = os.listdir(os.path.join(base, below))
                self.assertEqual(len(cams), 1, cams)
                self.assertTrue(cams[0].startswith("RVK-E1-0001-"), cams)
                self.assert_calibrated_in(os.path.join(base, below, cams[0]))

    def test_calib_dir_chooses_the_folder(self):
        with scratch() as d:
            work = os.path.join(d, "work")
            os.mkdir(work)
            r = run(["--simulate", "--calib-dir", "cal", "list"], work,
                    self.env(XDG_CACHE_HOME=os.path.join(d, "xdg")))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_calibrated_in(os.path.join(work, "cal"))
            self.assertFalse(os.path.exists(os.path.join(d, "xdg")))
            self.assertEqual({n for n in os.listdir(work)}, {"cal"})


if __name__ == "__main__":
    unittest.main()
