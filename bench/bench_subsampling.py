"""Thinning time of spatial_subsample_mask by cloud, row order and size, for one or more builds.

Density and minimum distance are the same at every size, so the work is
linear in N and the Mpts/s column stays flat when the cost is. Clouds (seeded,
so every build gets the same points):
  cube     uniform in a cube of side (N / 1e6)^(1/3) m (1e6 points per m^3),
           min_distance 0.05
  sheet    uniform over a square of side 10 * sqrt(N / 1e6) m, z normal with
           sigma 1 cm (1e4 points per m^2), min_distance 0.05
  uniform  uniform in a cube of 1000 points per m^3, min_distance 0.1
  terrain  rolling terrain, 10000 points per m^2, 2 mm noise, min_distance 0.02
Row orders:
  random   as generated (independent draws)
  x-asc    stable sort by x ascending
  x-desc   stable sort by -x (x descending)
  raster   strips 1 cm wide in x, each running along y: row = floor(x / 0.01)
           in double precision, rows ascending, y ascending within a row
           (stable: np.lexsort)

Each build is timed in a child process whose PYTHONPATH is that build's folder
(which the child checks). A row gives, for one cloud, order and size, the
share of points kept, the best wall time of each build, the speed-up of the
last build over the first, the last build's throughput, and "same": whether
every build returned the same mask (sha1 of its bytes). Without --builds the
importable module is timed alone.

Run:
  PYTHONPATH=<build dir> .venv/bin/python bench/bench_subsampling.py
  .venv/bin/python bench/bench_subsampling.py --builds A,B --sizes 1e6 --orders random,x-desc
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np

from common import best_time, comma_list, run_in_build

CLOUDS = ("cube", "sheet", "uniform", "terrain")
ORDERS = ("random", "x-asc", "x-desc", "raster")
RADIUS = {"cube": 0.05, "sheet": 0.05, "uniform": 0.1, "terrain": 0.02}


def make_cloud(name, n):
    """n float32 points of a cloud, in generation order."""
    rng = np.random.default_rng(2024)
    if name == "cube":
        return rng.uniform(0.0, (n / 1e6) ** (1.0 / 3.0), (n, 3)).astype(np.float32)
    if name == "sheet":
        xy = rng.uniform(0.0, 10.0 * np.sqrt(n / 1e6), (n, 2))
        return np.column_stack([xy, rng.normal(0.0, 0.01, n)]).astype(np.float32)
    if name == "uniform":
        return rng.uniform(0.0, (n / 1000.0) ** (1.0 / 3.0), (n, 3)).astype(np.float32)
    if name == "terrain":
        xy = rng.uniform(0.0, np.sqrt(n / 10_000.0), (n, 2))
        z = 0.8 * np.sin(xy[:, 0] / 3.0) * np.cos(xy[:, 1] / 4.0) + rng.normal(0.0, 0.002, n)
        return np.column_stack([xy, z]).astype(np.float32)
    raise SystemExit(f"unknown cloud {name}")


def reorder(pts, order):
    x, y = pts[:, 0], pts[:, 1]
    if order == "random":
        return pts
    if order == "x-asc":
        rows = np.argsort(x, kind="stable")
    elif order == "x-desc":
        rows = np.argsort(-x, kind="stable")
    elif order == "raster":
        rows = np.lexsort((y, np.floor(x.astype(np.float64) / 0.01)))
    else:
        raise SystemExit(f"unknown order {order}")
    return np.ascontiguousarray(pts[rows])


def repeats_for(n, repeats):
    return repeats if repeats else (3 if n <= 1_000_000 else 2)


# ---- child: one case, one build ---------------------------------------------------

def child(cloud, order, n, repeats):
    import subsampling
    pts, r = reorder(make_cloud(cloud, n), order), RADIUS[cloud]
    best, mask = best_time(lambda: subsampling.spatial_subsample_mask(pts, r), repeats)
    print(json.dumps({"seconds": best, "kept": int(mask.sum()),
                      "sha1": hashlib.sha1(mask.tobytes()).hexdigest(),
                      "module": subsampling.__file__}))


# ---- parent: the table ------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", help="comma list of build folders (default: the importable module)")
    ap.add_argument("--sizes", default="1e5,1e6,4e6", help="comma list of point counts")
    ap.add_argument("--repeats", type=int, default=0, help="runs per case (default 3, 2 above 1e6)")
    ap.add_argument("--clouds", default=",".join(CLOUDS), help=f"comma list of {', '.join(CLOUDS)}")
    ap.add_argument("--orders", default=",".join(ORDERS), help=f"comma list of {', '.join(ORDERS)}")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")] if args.builds else [None]
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    clouds = comma_list(args.clouds, CLOUDS, ap)
    orders = comma_list(args.orders, ORDERS, ap)

    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b or 'PYTHONPATH=' + os.environ.get('PYTHONPATH', '')}")
    many = len(builds) > 1
    head = f"{'cloud':<9}{'order':<8}{'points':>11}{'r':>6}{'kept':>8}"
    head += "".join(f"{f'b{k + 1} s':>9}" for k in range(len(builds)))
    head += f"{'speed-up':>9}{'Mpts/s':>8}{'same':>6}" if many else f"{'Mpts/s':>8}"
    print(head, flush=True)
    for cloud in clouds:
        for order in orders:
            for n in sizes:
                got = [run_in_build(__file__, b, (cloud, order, n, repeats_for(n, args.repeats)),
                                    f"{cloud} {order} {n}") for b in builds]
                t = [g["seconds"] if g else None for g in got]
                ok = [g for g in got if g]
                kept = f"{ok[0]['kept'] / n:.1%}" if ok else "-"
                row = f"{cloud:<9}{order:<8}{n:>11,}{RADIUS[cloud]:>6}{kept:>8}"
                row += "".join(f"{'failed' if s is None else f'{s:.3f}':>9}" for s in t)
                rate = f"{n / t[-1] / 1e6:.1f}" if t[-1] else "-"
                if many:
                    up = f"{t[0] / t[-1]:.2f}x" if t[0] and t[-1] else "-"
                    same = "-" if len(ok) < len(got) else (
                        "yes" if len({g["sha1"] for g in got}) == 1 else "NO")
                    row += f"{up:>9}{rate:>8}{same:>6}"
                else:
                    row += f"{rate:>8}"
                print(row, flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        main()
