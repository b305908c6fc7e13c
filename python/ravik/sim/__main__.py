"""python3 -m ravik.sim run [options] SCRIPT [ARGS...]: runs SCRIPT with virtual cameras.

The script sees the cameras as real ones (ravik.devices(), ravik.Camera()) and may add more
with ravik.sim.add_camera(). Exit status: the script's.
"""

import argparse
import os
import runpy
import sys

from . import KINDS, _sim, add_camera, ensure_emulated, parse_scene


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m ravik.sim",
        description="Runs a Python script against virtual depth cameras on an emulated USB bus.")
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run SCRIPT with virtual cameras",
                         description="Runs SCRIPT (with its ARGS) under umockdev-wrapper with "
                                     "virtual cameras on the bus.")
    run.add_argument("--kind", choices=KINDS, default="epc660",
                     help="camera kind (default: epc660)")
    run.add_argument("--scene", default="wall:1.5",
                     help="wall:D, plane:D (the same flat wall), tilt:D:ANGLE, ramp:NEAR:FAR, "
                          "box[:D[:SIZE[:FLOOR[:WALL]]]] or sphere:D (default: wall:1.5)")
    run.add_argument("--noise", type=float, default=0.0,
                     help="distance noise, standard deviation in metres (default: 0)")
    run.add_argument("--fps", type=float, default=30.0,
                     help="frames per second, 0 as fast as read (default: 30)")
    run.add_argument("--cameras", type=int, default=1,
                     help="how many such cameras (default: 1; 0: the script adds its own)")
    run.add_argument("script", help="the Python script")
    run.add_argument("args", nargs=argparse.REMAINDER, help="arguments of the script")
    return p


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    opts = _parser().parse_args(argv)
    if not 0 <= opts.cameras <= 16:
        _parser().error("--cameras takes 0 to 16")
    try:
        scene = parse_scene(opts.scene)
    except ValueError as e:
        _parser().error(str(e))
    if not os.path.isfile(opts.script):
        _parser().error("no script %s" % opts.script)
    if not _sim.available():
        ensure_emulated()  # does not return
    for _ in range(opts.cameras):
        add_camera(opts.kind, scene=scene, noise=opts.noise, fps=opts.fps)
    sys.argv = [opts.script] + opts.args
    sys.path.insert(0, os.path.dirname(os.path.abspath(opts.script)))
    runpy.run_path(opts.script, run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main())
