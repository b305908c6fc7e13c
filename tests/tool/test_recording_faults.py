"""Recordings under faults: a write error keeps a playable recording of the whole frames before
it; the signals that end a session end a recording as cleanly as Ctrl-C; a damaged header is
refused before anything of its size is allocated."""
import os
import resource
import signal
import subprocess
import time
import unittest

from ravik_run import RAVIK, leftovers, ravik, scratch


def record(d, name, frames, limit=None):
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes beyond the limit fail: EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run([RAVIK, "--simulate", "record", "--frames", str(frames), "--out", name],
                          cwd=d, capture_output=True, text=True, timeout=120,
                          preexec_fn=limited if limit else None)


def frames_in(d, name):
    r = ravik("convert", name, "--to", "csv", "--out", "conv-" + name, cwd=d)
    assert r.code == 0, r.err
    return len([f for f in os.listdir(os.path.join(d, "conv-" + name)) if f.endswith(".csv")])


class WriteError(unittest.TestCase):
    def test_cut_back_to_the_last_whole_frame(self):
        with scratch() as d:
            self.assertEqual(record(d, "one.rkrec", 1).returncode, 0)
            self.assertEqual(record(d, "two.rkrec", 2).returncode, 0)
            one = os.path.getsize(os.path.join(d, "one.rkrec"))
            frame = os.path.getsize(os.path.join(d, "two.rkrec")) - one
            for whole, extra in [(2, frame // 2), (3, 1), (1, frame - 1)]:
                with self.subTest(whole_frames=whole, extra_bytes=extra):
                    name = "cut%d.rkrec" % whole
                    r = record(d, name, 10, limit=one + (whole - 1) * frame + extra)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("kept", r.stderr)
                    self.assertEqual(os.path.getsize(os.path.join(d, name)),
                                     one + (whole - 1) * frame)
                    self.assertEqual(frames_in(d, name), whole)
            self.assertEqual(leftovers(d), [])


class Signals(unittest.TestCase):
    def test_each_ending_signal_keeps_the_recording(self):
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE,
                    signal.SIGTERM):
            with self.subTest(signal=sig.name), scratch() as d:
                p = subprocess.Popen([RAVIK, "--simulate", "record", "--frames", "0", "--out",
                                      "s.rkrec"], cwd=d, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                deadline = time.time() + 60
                while not any(f.startswith(".s.rkrec") for f in os.listdir(d)):
                    self.assertLess(time.time(), deadline, "no recording started")
                    time.sleep(0.05)
                time.sleep(1.0)  # a few frames
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                self.assertIn("recorded", out)
                self.assertGreater(frames_in(d, "s.rkrec"), 0)
                self.assertEqual(leftovers(d), [])


class DamagedHeader(unittest.TestCase):
    def test_header_longer_than_the_file_is_refused_before_allocating(self):
        def small_memory():
            resource.setrlimit(resource.RLIMIT_AS, (160 << 20, 160 << 20))

        with scratch() as d:
            with open(os.path.join(d, "big.rkrec"), "wb") as f:
                f.write(b"RAVIKREC\x01\x00\x00\x00\xff\xff\xff\x0f")  # a 256 MiB header
            r = subprocess.run([RAVIK, "convert", "big.rkrec", "--to", "csv", "--out", "o"],
                               cwd=d, capture_output=True, text=True, timeout=60,
                               preexec_fn=small_memory)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("beyond the file", r.stderr)


if __name__ == "__main__":
    unittest.main()
