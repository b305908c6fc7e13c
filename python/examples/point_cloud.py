#!/usr/bin/env python3
"""Writes the point cloud of one frame as a PLY file with Open3D and opens it again.

    python3 point_cloud.py [--out cloud.ply] [--show] [--device BUS:PORT]
    python3 -m ravik.sim run --scene box point_cloud.py      # against a virtual camera
"""

import argparse

import numpy as np
import open3d as o3d

import ravik


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default="cloud.ply", help="PLY file (default: cloud.ply)")
    ap.add_argument("--show", action="store_true", help="show the cloud in a window")
    ap.add_argument("--device", help="BUS:PORT of the camera (default: the first one)")
    args = ap.parse_args()

    with ravik.Camera(args.device) as cam:
        frame = cam.snapshot()
        d = frame.distance()
        try:
            points = frame.point_cloud()  # the driver's lens (EPC cameras)
        except ravik.Error:
            # No lens from the driver (OPT8241): a nominal 53-degree lens on the image centre.
            h, w = d.shape
            f = w / 2 / np.tan(np.radians(26.5))
            points = frame.point_cloud(intrinsics=ravik.Intrinsics(w / 2, h / 2, f, f))
        colours = frame.colorize()[ravik.valid_mask(d)] / 255.0

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points.astype(np.float64)))
    cloud.colors = o3d.utility.Vector3dVector(colours.astype(np.float64))
    if not o3d.io.write_point_cloud(args.out, cloud):
        raise SystemExit("could not write " + args.out)

    back = o3d.io.read_point_cloud(args.out)
    box = back.get_axis_aligned_bounding_box()
    print("wrote %s: %d points, x %.3f..%.3f  y %.3f..%.3f  z %.3f..%.3f m"
          % (args.out, len(back.points), box.min_bound[0], box.max_bound[0], box.min_bound[1],
             box.max_bound[1], box.min_bound[2], box.max_bound[2]))
    if args.show:
        o3d.visualization.draw_geometries([back])


if __name__ == "__main__":
    main()
