"""Accuracy of kettrel's plane fit on large planes away from the origin.

Each cloud is one flat floor of 50 m x 50 m, tilted 1 degree about the y
axis, 2 mm noise, standing at z = 0, 20 or 60 m, made in float64 and passed
as float32. fit_plane runs over all its points through the check program
tests/native/kettrel/kettrel_check.cpp ("fit_raw") of each build. The
reference is the float64 least-squares plane of the same float32 points:
"offset" is the distance of the fitted centroid from it along its normal,
"angle" the angle between the normals.

A second table fits one wall of 20 m x 10 m, 40,000 points with 2 mm noise
on all three coordinates, parallel to the y-z plane at x = x0 from 0.3 m to
512 km (y from 300 km), where the float32 x values of its points take only
a few distinct values ("x values"). Against the float64 mean and
least-squares plane of the float32 points: "offset" as above, "max" the
largest distance of the points from the fitted plane, "f64 max" that from
the float64 plane.

Run:
  .venv/bin/python bench/bench_plane_fit.py --builds A,B [--sizes 1e5,1e6,4e6,1.6e7]
                                            [--walls-only]
(a build folder made with BUILD_NATIVE_CHECKS, as scripts/dev_build.sh does).
"""

import argparse
import os
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import far_wall, plane_error, reference_plane, tilted_floor  # noqa: E402

HEIGHTS = (0.0, 20.0, 60.0)
SIDE = 50.0
WALL_X0 = (0.3, 20_000.3, 54_321.7, 123_456.7, 512_345.6)


def fit(build, pts):
    exe = os.path.join(build, "native", "kettrel_check")
    res = subprocess.run([exe, "fit_raw"], input=pts.tobytes(), capture_output=True, check=True)
    out = res.stdout.split()
    if out[0] != b"1":
        return None
    # Nine digits pin down a float32, not the double read back from them:
    # 512345.59375 prints as 512345.594.
    return [float(np.float32(v)) for v in out[1:4]], [float(np.float32(v)) for v in out[4:7]]


def fit_columns(builds, pts, widths, pick):
    """Two columns per build: pick(offset, angle, farthest) of its fit of pts."""
    row = ""
    for b in builds:
        plane = fit(b, pts)
        if plane is None:
            row += f"{'no plane':>{widths[0]}}{'':>{widths[1]}}"
            continue
        first, second = pick(*plane_error(pts, *plane))
        row += f"{first:>{widths[0]}.2g}{second:>{widths[1]}.2g}"
    return row


def floors(builds, sizes):
    head = f"{'points':>11}{'z m':>6}"
    head += "".join(f"{f'b{k + 1} offset m':>15}{f'b{k + 1} angle deg':>15}"
                    for k in range(len(builds)))
    print(head, flush=True)
    for n in sizes:
        for height in HEIGHTS:
            pts = tilted_floor(n, SIDE, height)
            row = f"{n:>11,}{height:>6.0f}"
            row += fit_columns(builds, pts, (15, 15), lambda offset, angle, _: (offset, angle))
            print(row, flush=True)


def walls(builds):
    head = f"{'wall x0 m':>11}{'x values':>10}{'f64 max m':>11}"
    head += "".join(f"{f'b{k + 1} offset m':>13}{f'b{k + 1} max m':>12}"
                    for k in range(len(builds)))
    print(head, flush=True)
    for x0 in WALL_X0:
        pts = far_wall(x0, seed=11)
        c_ref, n_ref = reference_plane(pts)
        ref_max = np.abs((pts.astype(np.float64) - c_ref) @ n_ref).max()
        row = f"{x0:>11,.1f}{np.unique(pts[:, 0]).size:>10}{ref_max:>11.2g}"
        row += fit_columns(builds, pts, (13, 12), lambda offset, _, farthest: (offset, farthest))
        print(row, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", required=True, help="comma list of build folders")
    ap.add_argument("--sizes", default="1e5,1e6,4e6,1.6e7", help="comma list of point counts")
    ap.add_argument("--walls-only", action="store_true", help="skip the floors table")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]
    sizes = [int(float(s)) for s in args.sizes.split(",")]

    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b}")
    if not args.walls_only:
        floors(builds, sizes)
        print()
    walls(builds)


if __name__ == "__main__":
    main()
