#!/usr/bin/env python3
"""Frames per second and microseconds per frame of `for f in cam.frames(): f.distance()` in
Python against the same loop in C (c_loop.c), on the same virtual camera in the same run.

    python3 python/bench/bench_frames.py [--frames 300] [--rounds 3] [--kinds epc660,opt8241]
                                         [--keep 20]

Run from the build's Python tree (PYTHONPATH=build/python); it starts itself under
umockdev-wrapper. The camera streams as fast as the host reads (fps 0), so the loop itself is
measured: USB emulation, framing, the copy out of the library and the decode. Each round runs
the Python loop and the C loop once, alternately; the table shows the median round.

With --keep N both loops keep their frames: batches of N frames, each frame with its raw bytes
and distance image kept until the batch ends (Python: a list of (frame, distance); C: N buffers
of each, made once). The page faults per frame of each loop are shown as well.
"""
import resource

import argparse
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time

import ravik
import ravik.sim


def load_c_loop():
    here = os.path.dirname(os.path.abspath(ravik.__file__))
    for d in (os.path.join(here, "..", "bench"), os.path.dirname(os.path.abspath(__file__))):
        p = os.path.join(d, "libravik_bench_loop.so")
        if os.path.exists(p):
            lib = ctypes.CDLL(p)
            lib.bench_c_loop.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_double)]
            lib.bench_c_loop.restype = ctypes.c_int
            lib.bench_c_loop_keep.argtypes = [
                ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                ctypes.POINTER(ctypes.c_void_p), ctypes.c_int, ctypes.c_int,
                ctypes.POINTER(ctypes.c_double)]
            lib.bench_c_loop_keep.restype = ctypes.c_int
            return lib
    raise SystemExit("libravik_bench_loop.so not found (built with RAVIK_BUILD_BENCH)")


def python_loop(cam, frames):
    t0 = time.perf_counter()
    n = 0
    for f in cam.frames(frames):
        f.distance()
        n += 1
    return n, time.perf_counter() - t0


def c_loop(lib, cam, frames):
    secs = ctypes.c_double()
    n = lib.bench_c_loop(cam._handle_address, frames, ctypes.byref(secs))
    return n, secs.value


RAW_BYTES = 6220800
MAX_PIXELS = 1 << 20


class KeptBuffers:
    """The C loop's N raw and distance buffers, made (and touched) once."""

    def __init__(self, n):
        self.raw = [ctypes.create_string_buffer(RAW_BYTES) for _ in range(n)]
        self.dist = [(ctypes.c_float * MAX_PIXELS)() for _ in range(n)]
        self.raw_p = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in self.raw])
        self.dist_p = (ctypes.c_void_p * n)(*[ctypes.addressof(b) for b in self.dist])


def python_loop_keep(cam, batches, keep):
    t0 = time.perf_counter()
    n = 0
    for _ in range(batches):
        kept = [(f, f.distance()) for f in cam.frames(keep)]
        n += len(kept)
        del kept
    return n, time.perf_counter() - t0


def c_loop_keep(lib, cam, batches, keep, bufs):
    total, n = 0.0, 0
    for _ in range(batches):
        secs = ctypes.c_double()
        n += lib.bench_c_loop_keep(cam._handle_address, keep, bufs.raw_p, bufs.dist_p,
                                   RAW_BYTES, MAX_PIXELS, ctypes.byref(secs))
        total += secs.value
    return n, total


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def measure(lib, kind, frames, rounds, keep):
    vc = ravik.sim.add_camera(kind, scene=ravik.sim.wall(1.5), fps=0)
    rows = {"python": [], "c": []}
    flt = {"python": [], "c": []}
    with ravik.Camera(vc) as cam:
        cam.start()
        if keep:
            bufs = KeptBuffers(keep)
            batches = max(1, frames // keep)
            loops = (("python", lambda: python_loop_keep(cam, batches, keep)),
                     ("c", lambda: c_loop_keep(lib, cam, batches, keep, bufs)))
            want = batches * keep
        else:
            loops = (("python", lambda: python_loop(cam, frames)),
                     ("c", lambda: c_loop(lib, cam, frames)))
            want = frames
        for _, run in loops:  # warm-up: calibration, worker threads, caches, pools
            run()
        for _ in range(rounds):
            for name, run in loops:
                f0 = faults()
                n, secs = run()
                if n != want:
                    raise SystemExit("%s loop took %d of %d frames" % (name, n, want))
                rows[name].append(secs / n)
                flt[name].append((faults() - f0) / n)
        cam.stop()
    vc.unplug()
    return ({k: statistics.median(v) for k, v in rows.items()},
            {k: statistics.median(v) for k, v in flt.items()})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=300, help="frames per loop (default 300)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of both loops (default 3)")
    ap.add_argument("--kinds", default="epc660,opt8241",
                    help="camera kinds, 320 x 240 both (default: epc660,opt8241)")
    ap.add_argument("--keep", type=int, default=0,
                    help="keep frames in batches of this many (default 0: none kept)")
    args = ap.parse_args()
    ravik.sim.ensure_emulated()
    lib = load_c_loop()
    # EPC cameras unpack their calibration into the working folder: a scratch one.
    work = tempfile.mkdtemp(prefix="ravik-bench-")
    os.chdir(work)
    print("decode threads: %d; frames kept: %s" % (ravik.calc_threads(),
                                                   "batches of %d" % args.keep if args.keep
                                                   else "none"))
    print("%-8s %-7s %10s %12s %10s %14s" % ("camera", "loop", "fps", "us/frame", "vs C",
                                             "faults/frame"))
    for kind in args.kinds.split(","):
        m, f = measure(lib, kind, args.frames, args.rounds, args.keep)
        for name in ("c", "python"):
            per = m[name]
            print("%-8s %-7s %10.1f %12.1f %9.1f%% %14.1f" % (
                kind, name, 1 / per, per * 1e6, (per / m["c"] - 1) * 100, f[name]), flush=True)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
