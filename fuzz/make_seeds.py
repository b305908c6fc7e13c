#!/usr/bin/python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a plausible input in the layout its harness reads (see the harness sources): a
calibrated EPC660 frame with every calibration file, a config.txt as the library writes it, the
camera's lens at two sizes, decodes and point clouds of whole frames, saved frame files. The
fuzzers start from these instead of from nothing. Run from anywhere:

    /usr/bin/python3 fuzz/make_seeds.py
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# ---- EPC pipeline settings (harness/epc_pipeline.h) ------------------------------------------

CAL_W, CAL_H, CAL_N = 16, 8, 30


def readout(part_sel=0, mode=0x10):
    # part selector 0 (EPC660), a 16 x 4-per-half window at the calibration origin (4, 6),
    # 12 MHz, pi-delay readout.
    a = part_sel & 7
    return u8(a) + u8(2) + u8(8 - 3) + u8(3) + u8(2 - 1) + u8(mode)


def detection(temp=300):
    return u8(0) + (u16(temp) * 4) + u8(8)


def corrections(bits=0x05):  # DRNU mode 2 (bits % 3) and temperature compensation (bit 2)
    return u8(bits)


def filters(bits=0):
    return u8(bits)


def geometry(images=None):
    if images is None:
        return u8(0x02) + u8(CAL_W) + u8(CAL_H)  # small grid, 30 images
    return u8(0x00) + u8(CAL_W) + u8(CAL_H) + u8(images)


def frames(kinds=(0,)):
    out = u8(len(kinds) - 1)
    for k in kinds:
        out += u8(k) + u8(0) + u16(1234)  # realistic target shape
    return out


def record(kind, payload):
    return u8(kind) + u16(len(payload)) + payload


def distance_images(n=CAL_N, unsorted=False):
    vals = []
    step = 22000 // n
    for k in range(n):
        for p in range(CAL_W * CAL_H):
            # Some pixels fall from one image to the next when asked: the search path.
            kk = k ^ 1 if unsorted and p % 3 == 0 and k < n - 1 else k
            vals.append(300 + step * kk + (p * 7) % 41)
    return struct.pack("<%dH" % len(vals), *vals)


def param_file(offset=1200, temp=300, step=298.2):
    return struct.pack("<iid", offset, temp, step)


def lut_file():
    lines = ["1200", "300", "298.200000"]
    for _ in range(CAL_N * CAL_H):
        lines.append(" ".join(str(c % 2) for c in range(CAL_W)))
    return ("\n".join(lines) + "\n").encode()


def temperature_file():
    return ("\n".join(str(295 + i % 11) for i in range(CAL_N)) + "\n").encode()


def grayscale_file(rows=8, cols=16):
    gains = [" ".join("%.4f" % (1.0 + (c - 8) * 0.001) for c in range(cols)) for _ in range(rows)]
    offsets = [" ".join("%.2f" % ((c % 5) - 2.0) for c in range(cols)) for _ in range(rows)]
    return ("\n".join(gains + offsets) + "\n").encode()


def defect_file():
    return b"010 008 W\n012 009 NE\n005 006 S \n300 100 SW\n004 006 N\nabc def E\n"


CONFIG = b"250.000000\n0\n0\n0\n0\n1.561310\n1.700000\n149896229.00\n"


def epc_calibration():
    t = "fuzz_epc_calibration"
    head = readout() + detection() + corrections() + filters() + geometry() + frames()
    images = record(4, distance_images()) + frames((0, 1))
    put(t, "images", head + images)
    put(t, "images_param", head + images + record(0, param_file()) + frames())
    put(t, "lut", head + record(1, lut_file()) + record(2, lut_file()) + frames())
    put(t, "temperature", head + images + record(5, temperature_file()) + frames())
    put(t, "grayscale", head + record(6, grayscale_file()) + frames((3, 4)))
    put(t, "defects", head + record(7, defect_file()) + frames((0, 0)))
    put(t, "renew", head + images + record(5, temperature_file()) +
        record(8, u8(0) + u16(2982)) + frames() + record(8, u8(1)) + frames())
    put(t, "frequency", head + images + record(10, u8(0)) + frames() + record(10, u8(1)) +
        frames())
    put(t, "images_unsorted", head + record(4, distance_images(unsorted=True)) + frames((0, 1)))
    put(t, "images_40", readout() + detection() + corrections() + filters() + geometry(40) +
        frames() + record(4, distance_images(40)) + frames((0, 1)))
    put(t, "lut_mode1", readout() + detection() + corrections(0x04) + filters() + geometry() +
        frames() + record(1, lut_file()) + record(2, lut_file()) + frames((0, 1)))
    put(t, "config", head + record(11, CONFIG) + frames())
    put(t, "attach", head + record(9, b"") + frames())
    # Filters on: correction, 4-neighbour averaging, temporal average 3, difference 20, Kalman 1.
    put(t, "filters", readout() + detection() + corrections() +
        filters(0x01 | 0x02 | 0x08 | 0x10 | 0x20) + u8(3) + u16(20) +
        (u8(0) + u16(2560)) + (u8(0) + u16(2560)) + (u8(0) + u16(5120)) +
        u16(500) + u16(500) + u8(0) + geometry() + frames((0, 0, 0)) +
        record(7, defect_file()) + frames((0, 0)))
    # EPC635 part, dual-MGX readout without pi-delay, PN.
    put(t, "epc635_mgx", readout(part_sel=3, mode=0x10 | 0x01 | 0x02 | 0x04) + detection() +
        corrections(0) + filters() + geometry() + frames((0, 1, 2)))


def epc_config():
    t = "fuzz_epc_config"
    # EPC660, 641 us, 12 MHz with DRNU mode 2 and temperature compensation (43), no offset,
    # 306 at the header, one distance frame.
    ctrl = bytes([0, 0x81, 0x02, 43, 0, 6, 0, 0])
    put(t, "default", ctrl + CONFIG)
    put(t, "blanks_and_bases", ctrl + b"  400.0 base\n\t0x2\n 017\n   9 ms\n 3\n 1.5\n\t2.25\n"
        b"   299792458.0 c\n")
    put(t, "short", ctrl + b"312.5\n1\n")
    put(t, "long_numbers", ctrl + b"5.92e52\n0\n0\n0\n0\n-3.5e40\n1.7\n1.25e60\n")
    put(t, "unusable", ctrl + b"nan\n-1\n2147483648\n0\n0\ninf\n-inf\n0\n")
    # EPC635, 750 kHz, look-up table mode, temperature and ambient light (107).
    put(t, "epc635", bytes([1, 0x81, 0x02, 107, 0, 0, 0, 0]) + CONFIG)


# ---- lens (fuzz_lens.cpp) -------------------------------------------------------------------


def num(v, scale):
    return u8(0) + struct.pack("<h", int(round(v / scale * 256)))


def side(v):
    if 2 <= v <= 65:
        return u8(v - 2)
    return u8(0xB0) + u16(v - 2)


def lens_input(w, h, s, apply_div=(1, 1)):
    cam = (num(324.00744 / s, 4.0) + num(220.10985 / s, 4.0) + num(638.66337 / s, 8.0) +
           num(638.51692 / s, 8.0) + num(-0.27313, 0.005) + num(0.14523, 0.005) +
           num(-0.00099, 0.0002) + num(0.00032, 0.0002) + num(0.0, 0.005))
    out = cam + side(w) + side(h) + u8(0)
    out += u8(0) + u8(apply_div[0] - 1) + u8(apply_div[1] - 1) + u8(0) + struct.pack("<f", 30.0)
    return out


def lens():
    t = "fuzz_lens"
    put(t, "camera_320x240", lens_input(320, 240, 2))
    put(t, "camera_640x480_halved", lens_input(640, 480, 1, (2, 2)))
    put(t, "small_undistorted", num(8, 4.0) + num(6, 4.0) + num(20, 8.0) + num(20, 8.0) +
        num(0, 0.005) * 5 + side(16) + side(12) + u8(0) + u8(0) + u8(0) + u8(0) + u8(0) +
        struct.pack("<f", 0.0))


# ---- frame accessors (fuzz_frame_access.cpp) ------------------------------------------------


def decode_op(handle, distance=1, epc_planes=1, fmt_index=1, descriptor=False):
    # op 0, handle, open, kind, whole source (EPC: four planes when epc_planes), generator seed,
    # full length; record: exact frame size, format, index, 320 x 240, pixel bytes (or the EPC
    # driver's record of a 320 x 240 format-2 descriptor at 30.0 degrees); own record; exact
    # destination; liar's counts; lens off; the handle-based call.
    if descriptor:
        record = u8(0x0F) + u8(1) + u16(0) + u8(1) + u8(1) + u8(1) + u16(300) * 4
    else:
        record = u8(0) + u8(0) + u8(fmt_index) + u16(0) + u8(0) + u8(4)
    return (u8(0) + u8(handle) + u8(1) + u8(distance) + u8(0x02 | epc_planes) + u16(77) + u8(1) +
            record + u8(1) + u8(0) + u8(1) + u16(0) + u32(0) + u8(0) + u8(0))


def pcl_op(handle, xyzd=0, own_cam=1):
    # op 1, handle, open, 40 x 30 image, exact lengths, distances, camera, lens, honest length.
    return (u8(1) + u8(handle) + u8(1) + u8(39) + u8(29) + u8(0) + u16(5) + u8(20) + u8(xyzd) +
            u8(0) + (u8(0) + u16(20 * 256)) + (u8(0) + u16(15 * 256)) +
            (u8(0) + u16(40 * 64)) + (u8(0) + u16(40 * 64)) + u8(1) + u8(own_cam) + u8(1) +
            (u8(0) + u16(0)) * 4 + u8(1) + u8(1))


def depth_op():
    return (u8(2) + u8(29) + u8(39) + u16(9) + u8(30) + u8(0) + (u8(0) + u16(20 * 256)) +
            (u8(0) + u16(15 * 256)) + (u8(0) + u16(40 * 64)) + (u8(0) + u16(40 * 64)) + u8(1) +
            u8(1))


def frame_access():
    t = "fuzz_frame_access"
    put(t, "opt8241_distance", decode_op(0))
    put(t, "opt8241_gray", decode_op(0, distance=0))
    put(t, "epc_distance", decode_op(1))
    put(t, "epc_gray_only", decode_op(1, distance=0, epc_planes=0, fmt_index=0))
    put(t, "epc_descriptor", decode_op(1, descriptor=True))
    put(t, "pcl", pcl_op(0))
    put(t, "pcl_xyzd_epc_lens", pcl_op(1, xyzd=1, own_cam=0))
    put(t, "depth_to_pcl", depth_op())
    put(t, "mixed", decode_op(1) + pcl_op(1) + depth_op())


# ---- frame files, save mode (fuzz_frame_file.cpp) -------------------------------------------


def frame_file():
    t = "fuzz_frame_file"
    for kind, fmts in ((0, (0, 1, 2)), (1, (0, 1))):
        for f in fmts:
            # mode (with damage afterwards), format, 4 x 3; two saves: two frames and a
            # remainder of ordinary values, then one frame of edge values; five loads with
            # destinations of every length; then one byte overwritten and everything reloaded.
            out = u8(kind | 4) + u8(f) + u8(3) + u8(2)
            out += u8(1)
            out += u8(1) + u8(2) + u8(2) + u8(0) + u16(5)
            out += u8(1) + u8(1) + u8(0) + u8(1) + u16(9)
            out += u8(4) + u8(0) + u8(1) + u8(3) + u8(2) + u8(5) + u8(3) + u8(0)
            out += u32(40) + u8(0) + u8(0x41)
            put(t, "save_%s_%d" % ("gray" if kind else "dist", f), out)


def main():
    epc_calibration()
    epc_config()
    lens()
    frame_access()
    frame_file()


if __name__ == "__main__":
    main()
