"""What the tool's outputs may replace: regular files only. A folder, FIFO, socket or device
node named as an output is refused before any work starts (exit 2) and left as it was; a
symbolic link to a regular file is written through and stays a link."""
import os
import socket
import stat
import unittest

from ravik_run import leftovers, ravik, scratch


def make_fifo(path):
    os.mkfifo(path)


def make_folder(path):
    os.mkdir(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


def make_device(path):
    # A character device with the numbers of the null device (root only).
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def make_dangling_link(path):
    os.symlink(path + ".missing", path)


def make_link_to_folder(path):
    os.mkdir(path + ".dir")
    os.symlink(path + ".dir", path)


KINDS = [("FIFO", make_fifo, stat.S_ISFIFO), ("folder", make_folder, stat.S_ISDIR),
         ("socket", make_socket, stat.S_ISSOCK), ("dangling link", make_dangling_link,
                                                  stat.S_ISLNK),
         ("link to a folder", make_link_to_folder, stat.S_ISLNK)]
if os.geteuid() == 0:
    KINDS.append(("device", make_device, stat.S_ISCHR))

# (command, arguments, the output made a non-regular file). The commands that write several
# files are given one that they would write late: every name is checked before work starts,
# so nothing at all is written.
COMMANDS = [
    ("record", ["--simulate", "record", "--frames", "2", "--out", "{t}"], "t"),
    ("upload", ["--simulate", "upload", "--type", "1", "--out", "{t}"], "t"),
    ("capture", ["--simulate", "capture", "--frames", "2", "--out", "{d}"], "distance.rkd"),
    ("snapshot", ["--simulate", "snapshot", "--out", "{d}"], "cloud.pcd"),
    ("convert", ["convert", "{rec}", "--to", "png,csv", "--out", "{d}"], "rec_000002_frame.csv"),
]
if os.environ.get("RAVIK_WITH_BAGS") == "1":
    COMMANDS.append(("convert to a bag", ["convert", "{rec}", "--to", "csv,bag", "--out", "{d}"],
                     "rec.bag"))


class RefusedTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rec_dir = scratch()
        cls.rec = os.path.join(cls.rec_dir.name, "rec.rkrec")
        r = ravik("--simulate", "record", "--frames", "3", "--out", cls.rec, cwd=cls.rec_dir.name)
        assert r.code == 0, r.err

    @classmethod
    def tearDownClass(cls):
        cls.rec_dir.cleanup()

    def test_non_regular_targets_are_refused_and_kept(self):
        for cmd, args, name in COMMANDS:
            for kind, make, is_kind in KINDS:
                with self.subTest(command=cmd, target=kind), scratch() as d:
                    out = os.path.join(d, "o")
                    os.mkdir(out)
                    target = os.path.join(out, name)
                    make(target)
                    r = ravik(*[a.replace("{t}", target).replace("{d}", out)
                                .replace("{rec}", self.rec) for a in args], cwd=d, timeout=60)
                    self.assertEqual(r.code, 2, r.err)
                    self.assertIn("o/", r.err)
                    self.assertNotIn("recorded", r.out)
                    self.assertTrue(is_kind(os.lstat(target).st_mode), kind)
                    self.assertEqual(leftovers(d), [])
                    self.assertEqual(sorted(set(os.listdir(out)) - {name + ".dir"}), [name])

    def test_root_folder_is_refused_before_recording(self):
        with scratch() as d:
            r = ravik("--simulate", "record", "--frames", "0", "--out", "/", cwd=d, timeout=20)
            self.assertEqual(r.code, 2, r.err)


# Without --simulate, download and firmware find no camera here (exit 3): exit 2 shows that
# the input was refused before the camera was looked for.
INPUTS = [
    ("convert of a FIFO", ["convert", "{t}", "--out", "o"]),
    ("convert of a folder", ["convert", "{t}/", "--out", "o"]),
    ("play of a FIFO", ["play", "{t}"]),
    ("a log file that is a FIFO", ["--log-file", "{t}", "--simulate", "list"]),
    ("a log file that is a folder", ["--log-file", "{t}/", "--simulate", "list"]),
    ("download of a FIFO", ["download", "{t}", "--type", "5", "--version", "2"]),
    ("download of a folder", ["download", "{t}/", "--type", "5", "--version", "2"]),
    ("download of a device", ["download", "/dev/zero", "--type", "5", "--version", "2"]),
    ("firmware of a FIFO", ["firmware", "{t}", "--version", "9"]),
    ("firmware of a folder", ["firmware", "{t}/", "--version", "9"]),
    ("firmware of a device", ["firmware", "/dev/zero", "--version", "9"]),
]


class RefusedInputs(unittest.TestCase):
    def test_inputs_and_logs_that_are_no_regular_files(self):
        for what, args in INPUTS:
            with self.subTest(what), scratch() as d:
                t = os.path.join(d, "t")
                (make_folder if "folder" in what else make_fifo)(t)
                r = ravik(*[a.replace("{t}", t) for a in args], cwd=d, timeout=30)
                self.assertEqual(r.code, 2, r.err)
                self.assertIn("not a regular file", r.err)


class ConvertFiles(unittest.TestCase):
    def test_a_frame_file_gives_one_file_per_format_unless_each_frame(self):
        with scratch() as d:
            self.assertEqual(ravik("--simulate", "capture", "-n", "3", "--out", "run",
                                   cwd=d).code, 0)
            self.assertEqual(ravik("--simulate", "info", "--intrinsics", "cam.yaml", cwd=d).code, 0)
            r = ravik("convert", "run/distance.rkd", "--lens", "cam.yaml", "--to", "csv,ply",
                      "--out", "one", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(sorted(os.listdir(os.path.join(d, "one"))),
                             ["distance_000003_cloud.ply", "distance_000003_frame.csv"])
            r = ravik("convert", "run/distance.rkd", "--each-frame", "--to", "csv", "--out",
                      "all", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(len(os.listdir(os.path.join(d, "all"))), 3)

    def test_two_inputs_of_one_name_are_refused_before_writing(self):
        with scratch() as d:
            os.mkdir(os.path.join(d, "old"))
            for rec in ("a.rkrec", "old/a.rkrec"):
                self.assertEqual(ravik("--simulate", "record", "-n", "1", "--out", rec,
                                       cwd=d).code, 0)
            r = ravik("convert", "a.rkrec", "old/a.rkrec", "--to", "csv", "--out", "o", cwd=d)
            self.assertEqual(r.code, 2, r.err)
            self.assertIn("two inputs would both write o/a_000001_frame.csv", r.err)
            self.assertEqual(os.listdir(os.path.join(d, "o")), [])

    def test_each_frame_refuses_a_file_of_too_many_frames_before_writing(self):
        with scratch() as d:
            with open(os.path.join(d, "many.rkd"), "wb") as f:
                f.write(b"RK_DIST,F32,1,1\n" + b"\0\0\0\0" * 1001)
            r = ravik("convert", "many.rkd", "--each-frame", "--to", "csv", "--out", "o", cwd=d)
            self.assertEqual(r.code, 2, r.err)
            self.assertEqual(os.listdir(os.path.join(d, "o")), [])
            r = ravik("convert", "many.rkd", "--to", "csv", "--out", "p", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(len(os.listdir(os.path.join(d, "p"))), 1)


class WrittenThrough(unittest.TestCase):
    def test_a_link_to_a_file_is_written_through(self):
        for cmd, args, _ in COMMANDS[:1]:
            with self.subTest(command=cmd), scratch() as d:
                real = os.path.join(d, "real.bin")
                with open(real, "wb") as f:
                    f.write(b"old")
                link = os.path.join(d, "link.bin")
                os.symlink("real.bin", link)
                r = ravik(*[a.replace("{t}", link) for a in args], cwd=d, timeout=60)
                self.assertEqual(r.code, 0, r.err)
                self.assertTrue(os.path.islink(link))
                self.assertGreater(os.path.getsize(real), 3)
                self.assertEqual(leftovers(d), [])


if __name__ == "__main__":
    unittest.main()
