#!/usr/bin/env python3
"""Prints distance statistics of each frame as it arrives; Ctrl-C ends.

    python3 live_stats.py [--frames N] [--device BUS:PORT]
    python3 -m ravik.sim run live_stats.py --frames 20      # against a virtual camera
"""

import argparse
import time

import ravik


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=0, help="stop after N frames (default: run on)")
    ap.add_argument("--device", help="BUS:PORT of the camera (default: the first one)")
    args = ap.parse_args()

    with ravik.Camera(args.device) as cam:
        print("%s (%s) at %s" % (cam.product, cam.chip, cam.device.location), flush=True)
        start = time.monotonic()
        try:
            for n, frame in enumerate(cam.frames(args.frames or None), 1):
                d = frame.distance()
                v = d[ravik.valid_mask(d)]
                fps = n / (time.monotonic() - start)
                if v.size:
                    print("frame %5d: %6d valid  mean %.3f m  min %.3f  max %.3f  sd %.4f  %5.1f fps"
                          % (frame.index, v.size, v.mean(), v.min(), v.max(), v.std(), fps),
                          flush=True)
                else:
                    print("frame %5d: no valid pixel" % frame.index, flush=True)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
