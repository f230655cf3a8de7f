"""Normal estimation and whole-call time of kettrel.segment_planes by neighbourhood size.

Clouds are box scenes (the six faces of a cube, 2 mm noise, seeded, so every
build gets the same points) run with the default params, epsilon 0.03. The
normal search compares epsilon with squared distances: it finds the points
within sqrt(0.03) = 0.173 m, about density * pi * epsilon of them on a face.
  k30, k300, k3000, k10000  about k points within reach (308 to 90,800 points
                            per m^2), N smaller as k grows (the cost grows
                            with N * k)
  sparse                    85 points per m^2 (edge 44 m), 10^6 points, about
                            8 points within reach
Two scans of a table top (common.py) run with SCAN_PARAMS instead, whose
epsilon 0.01 reaches 0.1 m:
  depth_frame               640 x 480 rays, a third of them NaN rows, about
                            1 mm apart near the centre, about 15,700 points
                            within reach
  laser_sheet               460,600 points on scan lines 1.5 to 2.2 mm apart,
                            about 6,400 points within reach
"nbrs" is the mean number of points within reach (the point itself counted)
of 200 sampled finite points, counted by brute force.

"normals" is the elapsed_seconds of a run whose min_points exceeds N, which
ends after the normals (tree build not included); "call" is the wall time of
a call with the case's params (input copy, tree, normals, plane search). Each
build runs in a child process whose PYTHONPATH is that build's folder (which
the child checks); the builds take turns --repeats times and each keeps its
best time. Console lines of the calls are discarded. With several builds: the
speed-up of the last build over the first (first time / last time), and
whether every run returned the same labels (sha1 of their bytes) and the same
stats but elapsed_seconds (counts and plane list: normals, d, centroids,
sizes).

Run:
  PYTHONPATH=<build dir> .venv/bin/python bench/bench_kettrel.py
  .venv/bin/python bench/bench_kettrel.py --builds A,B --repeats 2 --cases k30,sparse
  .venv/bin/python bench/bench_kettrel.py --builds A,B --repeats 3 --cases depth_frame,laser_sheet
The box cases run by default, the scans only when named in --cases.
"""

import argparse
import hashlib
import json
import os
import pathlib
import sys
import time

import numpy as np

from common import Quiet, comma_list, depth_frame, laser_sheet, run_in_build

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import box_scene  # noqa: E402

EPSILON = 0.03
# case: (points per m^2 of each face, points per face). On a flat face about
# density * pi * EPSILON points lie within reach; on the small cubes a ball
# reaching round an edge holds more, so their densities are lower.
CASES = {
    "k30": (308.0, 100_000),
    "k300": (3_100.0, 50_000),
    "k3000": (29_400.0, 16_000),
    "k10000": (90_800.0, 5_000),
    "sparse": (85.0, 166_667),
}
SCANS = {"depth_frame": depth_frame, "laser_sheet": laser_sheet}
SCAN_PARAMS = {"epsilon": 0.01, "normal_threshold_deg": 25, "min_points": 500,
               "cluster_epsilon": 0.0004, "probability": 0.01}
SAMPLE = 200


def make_cloud(case):
    """(points, cube edge or None) of a case."""
    if case in SCANS:
        return SCANS[case](), None
    density, per_face = CASES[case]
    edge = float(np.sqrt(per_face / density))
    pts, _ = box_scene(np.random.default_rng(0), per_face, size=edge, noise=0.002)
    return pts, edge


def case_params(case):
    return SCAN_PARAMS if case in SCANS else {}


def mean_neighbours(pts, epsilon):
    """Mean count of points with squared distance below epsilon from sampled finite points."""
    finite = np.flatnonzero(np.isfinite(pts).all(axis=1))
    rows = np.random.default_rng(1).choice(finite, SAMPLE, replace=False)
    p = pts.astype(np.float64)
    bound = float(np.float32(epsilon))
    return float(np.mean([np.count_nonzero(((p - p[r]) ** 2).sum(axis=1) < bound)
                          for r in rows]))


# ---- child: one run of one case with one build ---------------------------------

def child(case, normals_only=False):
    """Times the normals-only run and the call; with normals_only (the child's
    extra argument "normals", for instruction counts) the first alone."""
    import kettrel
    pts, _ = make_cloud(case)
    params = case_params(case)
    with Quiet():
        _, only_normals = kettrel.segment_planes(pts, params={**params, "min_points": len(pts) + 1})
    if normals_only:
        print(json.dumps({"normals": only_normals["elapsed_seconds"], "module": kettrel.__file__}))
        return
    with Quiet():
        t0 = time.perf_counter()
        labels, stats = kettrel.segment_planes(pts, params=params)
        wall = time.perf_counter() - t0
    del stats["elapsed_seconds"]
    print(json.dumps({"normals": only_normals["elapsed_seconds"], "call": wall,
                      "labels": hashlib.sha1(labels.tobytes()).hexdigest(),
                      "planes": hashlib.sha1(json.dumps(stats).encode()).hexdigest(),
                      "module": kettrel.__file__}))


# ---- parent: the table ------------------------------------------------------------

def same(runs, key):
    return "yes" if len({r[key] for r in runs}) == 1 else "NO"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", help="comma list of build folders (default: the importable module)")
    ap.add_argument("--repeats", type=int, default=1, help="runs per build and case, best kept")
    names = [*CASES, *SCANS]
    ap.add_argument("--cases", default=",".join(CASES),
                    help=f"comma list of {', '.join(names)} (default: the box cases)")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")] if args.builds else [None]
    cases = comma_list(args.cases, names, ap)
    repeats = max(1, args.repeats)

    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b or 'PYTHONPATH=' + os.environ.get('PYTHONPATH', '')}")
    print(f"epsilon {EPSILON} (reach {np.sqrt(EPSILON):.3f} m), 2 mm noise, best of {repeats}; "
          "times in seconds")
    if any(case in SCANS for case in cases):
        print(f"depth_frame, laser_sheet: params {json.dumps(SCAN_PARAMS)} "
              f"(reach {np.sqrt(SCAN_PARAMS['epsilon']):.3f} m)")
    many = len(builds) > 1
    width = max(8, *map(len, cases))
    head = f"{'case':<{width}}{'points':>11}{'edge m':>8}{'nbrs':>8}"
    head += "".join(f"{f'b{k + 1} normals':>12}{f'b{k + 1} call':>9}" for k in range(len(builds)))
    if many:
        head += f"{'normals x':>10}{'call x':>8}{'labels':>7}{'planes':>7}"
    print(head, flush=True)
    for case in cases:
        pts, edge = make_cloud(case)
        epsilon = case_params(case).get("epsilon", EPSILON)
        row = f"{case:<{width}}{len(pts):>11,}"
        row += f"{edge:>8.3f}" if edge is not None else f"{'-':>8}"
        row += f"{mean_neighbours(pts, epsilon):>8.0f}"
        del pts
        runs = [[] for _ in builds]
        for _ in range(repeats):
            for k, b in enumerate(builds):
                got = run_in_build(__file__, b, (case,), case)
                if got:
                    runs[k].append(got)
        best = [(min(r["normals"] for r in rs), min(r["call"] for r in rs)) if rs else None
                for rs in runs]
        for t in best:
            row += f"{t[0]:>12.3f}{t[1]:>9.3f}" if t else f"{'failed':>12}{'failed':>9}"
        if many:
            if best[0] and best[-1]:
                row += (f"{f'{best[0][0] / best[-1][0]:.2f}x':>10}"
                        f"{f'{best[0][1] / best[-1][1]:.2f}x':>8}")
            else:
                row += f"{'-':>10}{'-':>8}"
            done = [r for rs in runs for r in rs]
            if all(len(rs) == repeats for rs in runs):
                row += f"{same(done, 'labels'):>7}{same(done, 'planes'):>7}"
            else:
                row += f"{'-':>7}{'-':>7}"
        print(row, flush=True)


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3:] == ["normals"])
    else:
        main()
