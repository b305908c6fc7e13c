"""The recording container, version 2: each frame's metadata (the camera's widened counter,
arrival times, losses, temperatures, EPC settings) is kept; version 1 files are still read; a
newer version is refused by name; a played recording serves its counter and temperature words
again, so that a program reading it sees the recorded losses and temperatures."""
import json
import os
import struct
import unittest

from ravik_run import RAVIK, ravik, scratch

# After the record length: frame_size, format, index, width, height, pixel bytes, 3 reserved,
# microseconds since the start.
FRAME_INFO = struct.Struct("<IIHHIIB3xQ")
META_PREFIX = struct.Struct("<HH")  # metadata length, flags (bit 0: known)
# counter, first/last byte monotonic, first/last byte wall clock, dropped, discarded,
# integration time, modulation, temperature count, in Celsius, reserved, 4 raw words, 4 floats.
META = struct.Struct("<QqqqqIIIIBBH4H4f")
FIELDS = ("counter", "first_mono", "last_mono", "first_wall", "last_wall", "dropped",
          "discarded", "integration_us", "modulation_khz", "temp_count", "celsius")


class Recording:
    def __init__(self, path):
        with open(path, "rb") as f:
            b = f.read()
        assert b[:8] == b"RAVIKREC"
        self.version, _, hlen = struct.unpack_from("<HHI", b, 8)
        self.head = b[:16 + hlen]
        self.frames = []
        pos = len(self.head)
        while pos < len(b):
            (rlen,) = struct.unpack_from("<I", b, pos)
            info = b[pos + 4:pos + 4 + FRAME_INFO.size - 4]
            size, _fmt, idx = struct.unpack_from("<IHH", info)
            body = pos + FRAME_INFO.size
            meta = None
            if self.version >= 2:
                mlen, flags = META_PREFIX.unpack_from(b, body)
                if flags & 1:
                    meta = list(META.unpack_from(b, body + META_PREFIX.size))
                body += META_PREFIX.size + mlen
            self.frames.append({"info": info, "idx": idx, "meta": meta,
                                "data": b[body:body + size]})
            pos += 4 + rlen
        assert pos == len(b)

    @staticmethod
    def meta(frame):
        m = frame["meta"]
        named = dict(zip(FIELDS, m))
        named["raw"] = tuple(m[12:16])
        named["temp_c"] = tuple(m[16:20])
        return named

    def write(self, path, version):
        out = bytearray(self.head)
        out[8:10] = struct.pack("<H", version)
        for fr in self.frames:
            body = bytearray(fr["info"])
            if version >= 2:
                known = fr["meta"] is not None
                body += META_PREFIX.pack(META.size, 1 if known else 0)
                body += META.pack(*fr["meta"]) if known else bytes(META.size)
            body += fr["data"]
            out += struct.pack("<I", len(body)) + body
        with open(path, "wb") as f:
            f.write(out)


def record(d, name, frames):
    r = ravik("--simulate", "record", "-n", str(frames), "--out", name, cwd=d)
    assert r.code == 0, r.err
    return Recording(os.path.join(d, name))


def csv_files(d, folder):
    path = os.path.join(d, folder)
    return sorted(f for f in os.listdir(path) if f.endswith(".csv"))


class VersionTwo(unittest.TestCase):
    def test_each_frame_keeps_its_metadata(self):
        with scratch() as d:
            rec = record(d, "r.rkrec", 6)
            self.assertEqual(rec.version, 2)
            self.assertEqual(len(rec.frames), 6)
            prev = None
            for fr in rec.frames:
                self.assertIsNotNone(fr["meta"])
                m = Recording.meta(fr)
                self.assertEqual(m["counter"] & 0xFFFF, fr["idx"])
                self.assertLessEqual(m["first_mono"], m["last_mono"])
                self.assertLessEqual(m["first_wall"], m["last_wall"])
                self.assertGreater(m["first_wall"], 1.5e18)  # a Unix time in nanoseconds
                self.assertEqual(m["dropped"] + m["discarded"], 0)
                # The virtual EPC660: its model's 36.1 degrees in all four words, 12 MHz.
                self.assertEqual((m["temp_count"], m["celsius"]), (4, 1))
                self.assertEqual(m["raw"], (361, 361, 361, 361))
                for c in m["temp_c"]:
                    self.assertAlmostEqual(c, 36.1, places=4)
                self.assertEqual(m["modulation_khz"], 12000)
                self.assertGreater(m["integration_us"], 0)
                if prev:
                    self.assertEqual(m["counter"], prev["counter"] + 1)
                    self.assertGreaterEqual(m["first_mono"], prev["last_mono"])
                prev = m

    def test_version_one_still_converts_and_plays(self):
        with scratch() as d:
            rec = record(d, "r.rkrec", 3)
            rec.write(os.path.join(d, "v1.rkrec"), 1)
            self.assertEqual(Recording(os.path.join(d, "v1.rkrec")).version, 1)
            for name in ("r", "v1"):
                r = ravik("convert", name + ".rkrec", "--to", "csv", "--out", "c-" + name, cwd=d)
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(len(csv_files(d, "c-" + name)), 3)
            # Played again and recorded anew: version 2, the library's own metadata.
            r = ravik("play", "v1.rkrec", "--", RAVIK, "record", "-n", "3", "--out", "again.rkrec",
                      cwd=d)
            self.assertEqual(r.code, 0, r.err)
            again = Recording(os.path.join(d, "again.rkrec"))
            self.assertEqual(again.version, 2)
            self.assertEqual([f["data"] for f in again.frames], [f["data"] for f in rec.frames])

    def test_a_newer_version_is_refused_by_name(self):
        with scratch() as d:
            rec = record(d, "r.rkrec", 1)
            rec.write(os.path.join(d, "v3.rkrec"), 3)
            r = ravik("convert", "v3.rkrec", "--to", "csv", "--out", "c", cwd=d)
            self.assertNotEqual(r.code, 0)
            self.assertIn("format version 3 is not supported", r.err)
            self.assertIn("versions 1 to 2", r.err)

    def test_damaged_metadata_lengths_are_refused(self):
        with scratch() as d:
            rec = record(d, "r.rkrec", 1)
            rec.write(os.path.join(d, "ok.rkrec"), 2)
            with open(os.path.join(d, "ok.rkrec"), "rb") as f:
                good = f.read()
            at = len(rec.head) + FRAME_INFO.size  # the first record's metadata length
            for what, length in [("below the fields of version 2", 83),
                                 ("beyond its bound", 4097), ("beyond the record", 0xFFFF)]:
                with self.subTest(what):
                    bad = bytearray(good)
                    bad[at:at + 2] = struct.pack("<H", length)
                    with open(os.path.join(d, "bad.rkrec"), "wb") as f:
                        f.write(bad)
                    r = ravik("convert", "bad.rkrec", "--to", "csv", "--out", "c", cwd=d)
                    self.assertNotEqual(r.code, 0)
                    self.assertIn("frame metadata length %d" % length, r.err)

    def test_playback_serves_the_recorded_counter_and_temperatures(self):
        with scratch() as d:
            rec = record(d, "r.rkrec", 6)
            # Across the wrap, with frames 0 and 1 lost: 65533, 65534, 65535, 2, 3, 4.
            counters = [65533, 65534, 65535, 2, 3, 4]
            for k, fr in enumerate(rec.frames):
                fr["meta"][0] = counters[k]
                fr["meta"][12:16] = [250 + k, 251 + k, 252 + k, 253 + k]
            rec.write(os.path.join(d, "edited.rkrec"), 2)
            r = ravik("play", "edited.rkrec", "--", RAVIK, "record", "-n", "6", "--out",
                      "again.rkrec", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            again = [Recording.meta(f) for f in Recording(os.path.join(d, "again.rkrec")).frames]
            self.assertEqual([m["counter"] for m in again],
                             [65533, 65534, 65535, 65538, 65539, 65540])
            self.assertEqual([m["dropped"] for m in again], [0, 0, 0, 2, 0, 0])
            for k, m in enumerate(again):
                self.assertEqual(m["raw"], (250 + k, 251 + k, 252 + k, 253 + k))
                self.assertAlmostEqual(m["temp_c"][0], (250 + k) / 10, places=4)
            # The capture's own count says the same.
            r = ravik("play", "edited.rkrec", "--", RAVIK, "--json", "capture", "-n", "6",
                      "--out", "cap", cwd=d)
            self.assertEqual(r.code, 0, r.err)
            summary = json.loads(r.out)
            self.assertEqual((summary["frames"], summary["dropped"]), (6, 2))


if __name__ == "__main__":
    unittest.main()
