"""Wrong arguments and inputs: one clear line on standard error, the documented exit code
(2 usage, 3 no camera, 1 camera or transfer failure), no crash and no file left behind."""
import os
import random
import struct
import unittest

from ravik_run import leftovers, ravik, scratch

SIM = "--simulate=opt8241"

# (arguments, exit code, text the message holds); {d} is the scratch folder.
CASES = [
    (["bogus"], 2, "unknown subcommand 'bogus'"),
    ([], 2, "no subcommand given"),
    (["snapshot", "--bogus"], 2, "--bogus"),
    (["capture", "--frames", "abc"], 2, "frame count 'abc' is not a number"),
    (["capture", "--frames", "-5"], 2, "frame count -5 must not be negative"),
    (["capture", "--frames", "99999999999"], 2, "frame count 99999999999 is out of range"),
    (["capture", "--frames", "1e3"], 2, "is not a number"),
    (["capture", "--format", "f64"], 2, "--format 'f64' is not one of"),
    ([SIM, "capture", "-n", "1", "--out", "{d}/afile/x"], 2, "is not a folder"),
    ([SIM, "snapshot", "--out", "/proc/ravik-out"], 2, "cannot create output folder"),
    (["snapshot", "--range", "3:1"], 2, "MAX must exceed MIN"),
    (["snapshot", "--range", "near:far"], 2, "is not a number"),
    (["reg", "read", "0x100000000"], 2, "register address 0x100000000 is out of range"),
    (["reg", "read", "5-3"], 2, "ends before it starts"),
    (["reg", "read", "0:5000"], 2, "register address count 5000 is out of range"),
    (["reg", "read", "12", "--target", "256"], 2, "register target 256 is out of range"),
    (["reg", "write", "0x10", "0x1FFFFFFFF"], 2, "register value 0x1FFFFFFFF is out of range"),
    (["reg", "write", "0x10"], 2, "values is required"),
    (["reg", "frobnicate"], 2, ""),
    (["param", "get", "300"], 2, "parameter id 300 is out of range"),
    (["param", "set", "13", "70000", "--width", "2"], 2, "parameter value 70000 is out of range"),
    (["param", "set", "13", "1", "--width", "3"], 2, "--width 3 is not 1, 2 or 4"),
    (["param", "set", "1"] + ["1"] * 19, 2, "at most 18 bytes"),
    (["reset", "--target", "9"], 2, "reset target 9 is out of range"),
    (["download", "{d}/missing.bin", "-t", "5", "--version", "2"], 2, "cannot open"),
    (["download", "{d}/empty.bin", "-t", "5", "--version", "2"], 2, "is empty"),
    (["download", "{d}/data.bin", "-t", "5"], 2, "--version is required"),
    (["download", "{d}/data.bin", "-t", "5", "--version", "70000"], 2,
     "version 70000 is out of range"),
    # A block type must be named: the firmware is block 0 and has its own command.
    (["download", "{d}/data.bin", "--version", "3"], 2, "--type is required"),
    (["upload", "--out", "{d}/up.bin"], 2, "--type is required"),
    (["firmware", "{d}/data.bin"], 2, "--version is required"),
    # Firmware images are checked before anything reaches the camera.
    (["firmware", "{d}/random.bin", "--version", "9"], 2, "looks like random bytes"),
    (["firmware", "{d}/afile", "--version", "9"], 2, "1 bytes: too small for a firmware image"),
    (["firmware", "{d}/erased.bin", "--version", "9"], 2, "every byte is 0xFF"),
    (["firmware", "{d}/readme.txt", "--version", "9"], 2, "is a text file"),
    (["firmware", "{d}/image.hex", "--version", "9"], 2, "is an Intel HEX file"),
    (["firmware", "{d}/prog.elf", "--version", "9"], 2, "is an ELF program"),
    (["firmware", "{d}/s1.rkrec", "--version", "9"], 2, "is a ravik recording"),
    ([SIM, "firmware", "{d}/fw.bin", "--version", "1"], 2,
     "the camera runs firmware version 1; --version must be newer (at least 2)"),
    (["convert", "{d}/missing.rkd"], 2, "cannot open"),
    (["convert", "{d}/notes.txt", "--out", "{d}/o"], 2, "neither a frame file"),
    (["convert", "{d}/bad-header.rkd", "--out", "{d}/o"], 2, "no readable frame"),
    (["convert", "{d}/cut.rkrec", "--out", "{d}/o"], 2, "not a valid ravik recording"),
    (["convert", "{d}/notes.txt", "--to", "jpg"], 2, "--to 'jpg' is not one of"),
    (["play", "{d}/notes.txt"], 2, "not a valid ravik recording"),
    (["play", "{d}/missing.rkrec"], 2, "cannot open"),
    ([SIM, "play", "{d}/notes.txt"], 2, "leave out --simulate"),
    (["--device", "abc", "info"], 2, "--device 'abc' is not BUS:PORT"),
    (["--device", "1:300", "info"], 2, "--device port 300 is out of range"),
    ([SIM, "--device", "1:9", "info"], 3, "no camera at 1:9"),
    (["info"], 3, "no camera found"),
    (["--simulate=foo", "list"], 2, "--simulate 'foo' is not one of"),
    ([SIM, "--scene", "cube:2", "list"], 2, "--scene 'cube:2' is not"),
    (["--log-level", "loud", "list"], 2, "--log-level 'loud' is not one of"),
    (["--threads", "0", "list"], 2, "--threads: Value 0 not in range 1 to 16"),
    (["--threads", "17", "list"], 2, "--threads: Value 17 not in range 1 to 16"),
    ([SIM, "download", "{d}/data.bin", "--type", "0", "--version", "1"], 1,
     "download of {d}/data.bin failed during the version check stage"),
    ([SIM, "upload", "--type", "9", "--out", "{d}/up/block.bin"], 1, "upload of block 9 failed"),
]


def firmware_like(n):
    """Bytes with the skew of machine code: a vector table, then words with few values."""
    words = [0x20008000, 0x080001C1] + [0x4770BF00 if i % 5 else 0 for i in range(n // 4 - 2)]
    return b"".join(struct.pack("<I", w) for w in words)


def make_inputs(d):
    files = {
        "afile": b"x",
        "empty.bin": b"",
        "data.bin": bytes(range(256)) * 10,
        "notes.txt": b"not a frame file\n",
        "bad-header.rkd": b"RK_DIST,F99,3,3\n",
        # A recording whose header announces more bytes than the file holds.
        "cut.rkrec": b"RAVIKREC\x01\x00\x00\x00\xff\x00\x00\x00",
        "random.bin": random.Random(19).randbytes(6000),
        "erased.bin": b"\xff" * 4096,
        "readme.txt": b"This is the firmware of the camera, version 9.\n" * 60,
        "image.hex": b":10000000214601360121470136007EFE09D2190140\n" * 80,
        "prog.elf": b"\x7fELF\x02\x01\x01" + bytes(4000),
        "s1.rkrec": b"RAVIKREC" + bytes(2000),
        "fw.bin": firmware_like(4096),
    }
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


class WrongArguments(unittest.TestCase):
    def test_each_wrong_argument_gives_one_line_and_its_exit_code(self):
        for args, code, text in CASES:
            with self.subTest(args=" ".join(args)), scratch() as d:
                make_inputs(d)
                before = set(os.listdir(d))
                argv = [a.replace("{d}", d) for a in args]
                r = ravik(*argv, cwd=d)
                self.assertEqual(r.code, code, r.err)
                lines = r.err.strip().splitlines()
                # A wrong argument is refused in one line; a failed transfer may have shown
                # its progress before the line that states the failure.
                if code != 1:
                    self.assertEqual(len(lines), 1, r.err)
                self.assertTrue(lines[-1].startswith("ravik: "), r.err)
                self.assertIn(text.replace("{d}", d), lines[-1])
                self.assertNotIn("done", r.out + r.err)
                # Nothing half-written: no new file (the log of the library excepted) and no
                # temporary file anywhere.
                made = set(os.listdir(d)) - before - {"config.txt", "up", "o"}
                self.assertEqual(made, set(), argv)
                self.assertEqual(leftovers(d), [])
                for sub in ("up", "o"):
                    if os.path.isdir(os.path.join(d, sub)):
                        self.assertEqual(os.listdir(os.path.join(d, sub)), [])


if __name__ == "__main__":
    unittest.main()
