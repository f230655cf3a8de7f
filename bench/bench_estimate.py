"""Throughput of sorvane.estimate_parameters (default sample of 50000 points).

Scenes: the block of rooms of bench_sorvane_segment.py (about 1000 points per
square metre at every size, points shuffled), the curved 10 x 10 m sheet of
common.py (denser with every size), at the two smaller sizes only, a uniform
10 m cube, whose sampled points all climb the whole radius ladder and so take
far longer, and, at their own sizes, the two table-top scans of common.py:
the depth frame (307,200 rows, a third of them NaN, about 1 mm apart) and
the laser sheet (460,600 points on scan lines 1.5 to 2.2 mm apart). The last
column gives t(4 * 10^6) / t(10^6) per scene. Times are wall times of the
whole call, the best of two runs.

With --builds, each build runs in a child process whose PYTHONPATH is that
build's folder (which the child checks), the builds taking turns --repeats
times, each keeping its best time; each child makes its cloud from seed 0,
so the first three scenes are other draws than those of a run without
--builds. Columns: each build's time, the speed-up of the last build over the
first, and whether every run gave the same epsilon, tau and alpha_deg.

Usage:
  PYTHONPATH=build-<name> .venv/bin/python bench/bench_estimate.py
  .venv/bin/python bench/bench_estimate.py --builds A,B --repeats 3 --scenes laser_sheet
"""

import argparse
import json
import os
import sys
import time

import numpy as np

from bench_sorvane_segment import rooms_scene
from common import (best_time, comma_list, depth_frame, laser_sheet, print_table, run_in_build,
                    surface_cloud, uniform_cloud)

SCENES = {
    "rooms": (lambda rng, n: rooms_scene(rng, n)[0], (10**5, 10**6, 4 * 10**6)),
    "sheet": (surface_cloud, (10**5, 10**6, 4 * 10**6)),
    "uniform": (uniform_cloud, (10**5, 10**6)),
    "depth_frame": (lambda rng, n: depth_frame(), (640 * 480,)),
    "laser_sheet": (lambda rng, n: laser_sheet(), (940 * 490,)),
}


def child(name, n):
    import sorvane
    pts = SCENES[name][0](np.random.default_rng(0), n)
    t0 = time.perf_counter()
    eps, tau, alpha, _ = sorvane.estimate_parameters(pts)
    print(json.dumps({"seconds": time.perf_counter() - t0, "estimate": [eps, tau, alpha],
                      "module": sorvane.__file__}))


def compare(builds, scenes, repeats):
    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b}")
    rows = []
    for name in scenes:
        for n in SCENES[name][1]:
            runs = [[] for _ in builds]
            for _ in range(repeats):
                for k, b in enumerate(builds):
                    got = run_in_build(__file__, b, (name, n), f"{name} {n}")
                    if got:
                        runs[k].append(got)
            best = [min(r["seconds"] for r in rs) if rs else None for rs in runs]
            row = [name, n, *(f"{t:.3f}" if t else "failed" for t in best)]
            row.append(f"{best[0] / best[-1]:.2f}x" if best[0] and best[-1] else "-")
            done = [json.dumps(r["estimate"]) for rs in runs for r in rs]
            full = all(len(rs) == repeats for rs in runs)
            row.append(("yes" if len(set(done)) == 1 else "NO") if full else "-")
            rows.append(row)
            print(*row, flush=True)
    print(f"estimate_parameters, best of {repeats}; times in seconds")
    print_table(("cloud", "points", *(f"b{k + 1} s" for k in range(len(builds))), "speed-up",
                 "same"), rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", help="comma list of build folders (default: the importable module)")
    ap.add_argument("--repeats", type=int, default=2, help="--builds: runs per build and cloud")
    ap.add_argument("--scenes", default=",".join(SCENES), help=f"comma list of {', '.join(SCENES)}")
    args = ap.parse_args()
    scenes = comma_list(args.scenes, SCENES, ap)
    if args.builds:
        builds = [os.path.abspath(b) for b in args.builds.split(",")]
        return compare(builds, scenes, max(1, args.repeats))

    import sorvane
    rng = np.random.default_rng(0)
    rows = []
    for name in scenes:
        make, sizes = SCENES[name]
        times = {}
        for n in sizes:
            pts = make(rng, n)
            t, res = best_time(lambda: sorvane.estimate_parameters(pts), repeat=2)
            times[n] = t
            growth = f"{t / times[10**6]:.2f}x" if n == 4 * 10**6 else ""
            rows.append((name, n, f"{t:.3f}", f"{n / t:,.0f}", f"{res[0]:.4f}", res[1], growth))
            print(*rows[-1], flush=True)
    print("estimate_parameters")
    print_table(("cloud", "points", "seconds", "points/s", "epsilon", "tau", "growth"), rows)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
