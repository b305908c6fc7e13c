#!/usr/bin/env python3
"""Saves a false-colour depth figure of one frame with matplotlib.

    python3 depth_figure.py [--out depth.png] [--range MIN:MAX] [--device BUS:PORT]
    python3 -m ravik.sim run --scene box depth_figure.py     # against a virtual camera
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap, Normalize  # noqa: E402

import ravik  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="depth.png", help="figure file (default: depth.png)")
    ap.add_argument("--range", help="colour range MIN:MAX in metres (default: the frame's)")
    ap.add_argument("--device", help="BUS:PORT of the camera (default: the first one)")
    args = ap.parse_args()

    with ravik.Camera(args.device) as cam:
        frame = cam.snapshot()
        d = frame.distance()
        valid = d[ravik.valid_mask(d)]
        if args.range:
            lo, hi = (float(v) for v in args.range.split(":"))
        else:
            lo, hi = (float(valid.min()), float(valid.max())) if valid.size else (0.0, 5.0)
        rgb = frame.colorize(lo, hi)
        # The library's palette as a matplotlib colour map, for the colour bar.
        palette = ravik.colorize(np.linspace(lo, hi, 256, dtype=np.float32), lo, hi) / 255.0
        product = cam.product

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4), constrained_layout=True)
    left.imshow(rgb)
    left.set_title("%s frame %d (library colours)" % (product, frame.index))
    fig.colorbar(plt.cm.ScalarMappable(Normalize(lo, hi), ListedColormap(palette)), ax=left,
                 label="distance (m)")
    shown = np.where(ravik.valid_mask(d), d, np.nan)
    im = right.imshow(shown, cmap="viridis", vmin=lo, vmax=hi)
    right.set_title("distance, %d valid pixels" % valid.size)
    fig.colorbar(im, ax=right, label="distance (m)")
    for ax in (left, right):
        ax.set_axis_off()
    fig.savefig(args.out, dpi=100)
    print("wrote %s (%.3f to %.3f m)" % (args.out, lo, hi))


if __name__ == "__main__":
    main()
