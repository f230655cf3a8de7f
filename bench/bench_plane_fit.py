"""Accuracy of kettrel's plane fit on large planes away from the origin.

Each cloud is one flat floor of 50 m x 50 m, tilted 1 degree about the y
axis, 2 mm noise, standing at z = 0, 20 or 60 m, made in float64 and passed
as float32. fit_plane runs over all its points through the check program
tests/native/kettrel/kettrel_check.cpp ("fit_raw") of each build. The
reference is the float64 least-squares plane of the same float32 points:
"offset" is the distance of the fitted centroid from it along its normal,
"angle" the angle between the normals.

Run:
  .venv/bin/python bench/bench_plane_fit.py --builds A,B [--sizes 1e5,1e6,4e6,1.6e7]
(a build folder made with BUILD_NATIVE_CHECKS, as scripts/dev_build.sh does).
"""

import argparse
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import plane_error, tilted_floor  # noqa: E402

HEIGHTS = (0.0, 20.0, 60.0)
SIDE = 50.0


def fit(build, pts):
    exe = os.path.join(build, "native", "kettrel_check")
    res = subprocess.run([exe, "fit_raw"], input=pts.tobytes(), capture_output=True, check=True)
    out = res.stdout.split()
    if out[0] != b"1":
        return None
    return [float(v) for v in out[1:4]], [float(v) for v in out[4:7]]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", required=True, help="comma list of build folders")
    ap.add_argument("--sizes", default="1e5,1e6,4e6,1.6e7", help="comma list of point counts")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]
    sizes = [int(float(s)) for s in args.sizes.split(",")]

    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b}")
    head = f"{'points':>11}{'z m':>6}"
    head += "".join(f"{f'b{k + 1} offset m':>15}{f'b{k + 1} angle deg':>15}"
                    for k in range(len(builds)))
    print(head, flush=True)
    for n in sizes:
        for height in HEIGHTS:
            pts = tilted_floor(n, SIDE, height)
            row = f"{n:>11,}{height:>6.0f}"
            for b in builds:
                plane = fit(b, pts)
                if plane is None:
                    row += f"{'no plane':>15}{'':>15}"
                    continue
                offset, angle, _ = plane_error(pts, *plane)
                row += f"{offset:>15.2g}{angle:>15.2g}"
            print(row, flush=True)


if __name__ == "__main__":
    main()
