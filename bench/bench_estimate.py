"""Throughput of sorvane.estimate_parameters (default sample of 50000 points).

Scenes: the block of rooms of bench_sorvane_segment.py (about 1000 points per
square metre at every size, points shuffled), the curved 10 x 10 m sheet of
common.py (denser with every size) and, at the two smaller sizes only, a
uniform 10 m cube, whose sampled points all climb the whole radius ladder and
so take far longer. The last column gives t(4 * 10^6) / t(10^6) per scene.
Times are wall times of the whole call, the best of two runs.

Usage: PYTHONPATH=build-<name> .venv/bin/python bench/bench_estimate.py
"""

import numpy as np

import sorvane
from bench_sorvane_segment import rooms_scene
from common import best_time, print_table, surface_cloud, uniform_cloud

SCENES = {
    "rooms": (lambda rng, n: rooms_scene(rng, n)[0], (10**5, 10**6, 4 * 10**6)),
    "sheet": (surface_cloud, (10**5, 10**6, 4 * 10**6)),
    "uniform": (uniform_cloud, (10**5, 10**6)),
}


def main():
    rng = np.random.default_rng(0)
    rows = []
    for name, (make, sizes) in SCENES.items():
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
    main()
