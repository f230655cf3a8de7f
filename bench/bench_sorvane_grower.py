"""Throughput of SeededGrower on the rooms scene of bench_sorvane_segment.py
(about 90 neighbours a point within the default search bound) at 10^5, 10^6
and 4 * 10^6 points: the construction (tree and normals) and three grows
from seeds of the first room: its floor (a 30 m^2 plane, some 30000 points),
its table top (about 1500 points) and a clutter point in mid-air, which
fails gating (the cost of a call that grows nothing). A grow's cost follows
its region, not the cloud, so all three stay about flat as the cloud grows.
Times are the best of a few runs; the last column is the construction's
growth from the previous size.

Run: PYTHONPATH=<build dir> python bench/bench_sorvane_grower.py
"""

import os
import sys

import numpy as np

import sorvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_sorvane_segment import rooms_scene  # noqa: E402
from common import best_time, print_table  # noqa: E402

SIZES = [100_000, 1_000_000, 4_000_000]
BUILD_REPEATS = {100_000: 3, 1_000_000: 2, 4_000_000: 1}
GROW_REPEATS = 5


def nearest(pts, where):
    return int(np.argmin(np.sum((pts - np.float32(where)) ** 2, axis=1)))


def main():
    rng = np.random.default_rng(2024)
    rows = []
    previous = None
    for n in SIZES:
        pts, _ = rooms_scene(rng, n)
        build, grower = best_time(lambda: sorvane.SeededGrower(pts), BUILD_REPEATS[n])
        row = [f"{n:,}", f"{build:.2f}", f"{n / build:,.0f}"]
        # floor, table top, and a clutter point in mid-air (too few neighbours)
        for where, unit in (((3.0, 2.5, 0.0), 1e3), ((2.75, 2.0, 0.75), 1e3),
                            ((3.0, 2.5, 1.5), 1e6)):
            seed = nearest(pts, where)
            t, (idx, _) = best_time(lambda: grower.grow(seed), GROW_REPEATS)
            row += [f"{t * unit:.1f}", len(idx)]
        row.append(f"{build / previous:.2f}x" if previous else "")
        previous = build
        rows.append(row)
    print_table(("points", "build s", "build pts/s", "floor ms", "floor pts", "table ms",
                 "table pts", "mid-air us", "mid-air pts", "build growth"), rows)


if __name__ == "__main__":
    main()
