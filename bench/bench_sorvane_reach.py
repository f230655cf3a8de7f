"""sorvane at reaches where a point has hundreds to thousands of neighbours:
the SeededGrower constructor (tree and normals), one grow from the point
nearest the cloud's mean, and segment_planar_regions (default chunking), on
the two table-top scans of common.py with the given epsilon. Each build runs
in a child process whose PYTHONPATH is that build's folder; the builds take
turns --repeats times and each keeps its best times. "region" is a digest
of the grown region, which every build must give alike.
  laser_sheet 0.0033   about 2,200 points within reach (0.057 m)
  laser_sheet 0.0003   about 200 (0.017 m)
  depth_frame 0.0023   about 4,400 (0.048 m)

Run:
  .venv/bin/python bench/bench_sorvane_reach.py --builds A,B --repeats 2
"""

import argparse
import hashlib
import json
import pathlib
import sys
import time

import numpy as np

from common import Quiet, depth_frame, laser_sheet, print_table, run_in_build

SCANS = {"depth_frame": depth_frame, "laser_sheet": laser_sheet}
CASES = [("laser_sheet", 0.0033), ("laser_sheet", 0.0003), ("depth_frame", 0.0023)]


def child(scene, epsilon):
    import sorvane

    pts = SCANS[scene]()
    params = {"epsilon": float(epsilon)}
    with Quiet():
        t0 = time.perf_counter()
        grower = sorvane.SeededGrower(pts, params=params)
        t_init = time.perf_counter() - t0
        seed = int(np.nanargmin(np.nansum((pts - np.nanmean(pts, axis=0)) ** 2, axis=1)))
        t0 = time.perf_counter()
        region = grower.grow(seed)[0]
        t_grow = time.perf_counter() - t0
        t0 = time.perf_counter()
        sorvane.segment_planar_regions(pts, params=params)
        t_segment = time.perf_counter() - t0
    digest = hashlib.sha1(np.ascontiguousarray(region).tobytes()).hexdigest()[:10]
    print(json.dumps({"init": t_init, "grow": t_grow, "segment": t_segment, "region": digest,
                      "size": len(region), "module": sorvane.__file__}))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--builds", help="comma list of build folders")
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    if not args.builds:
        ap.error("--builds is required")
    builds = args.builds.split(",")
    script = pathlib.Path(__file__).resolve()
    rows = []
    for scene, epsilon in CASES:
        best = {}
        for turn in range(args.repeats):
            for b in builds if turn % 2 == 0 else builds[::-1]:
                out = run_in_build(script, b, [scene, epsilon], f"{scene} {epsilon}")
                if out is None:
                    sys.exit(1)
                if b in best:
                    out = {k: min(v, best[b][k]) if isinstance(v, float) else v for k, v in out.items()}
                best[b] = out
        first, last = best[builds[0]], best[builds[-1]]
        row = [scene, epsilon, last["size"]]
        for key in ("init", "grow", "segment"):
            row += [f"{first[key]:.3f}", f"{last[key]:.3f}", f"{first[key] / last[key]:.2f}x"]
        row.append("yes" if len({best[b]["region"] for b in builds}) == 1 else "NO")
        rows.append(row)
    print(f"first: {builds[0]}\nlast:  {builds[-1]}\nbest of {args.repeats}; times in seconds")
    print_table(["scene", "epsilon", "region", "init first", "init last", "x", "grow first",
                 "grow last", "x", "segment first", "segment last", "x", "same region"], rows)


if __name__ == "__main__":
    main()
