"""Throughput of sorvane.estimate_parameters (default sample of 50000 points)."""

import numpy as np

import sorvane
from common import best_time, print_table, surface_cloud, uniform_cloud


def main():
    rng = np.random.default_rng(0)
    rows = []
    for name, make in (("uniform", uniform_cloud), ("surface", surface_cloud)):
        for n in (10**5, 10**6, 4 * 10**6):
            pts = make(rng, n)
            t, res = best_time(lambda: sorvane.estimate_parameters(pts), repeat=2)
            rows.append((name, n, f"{t:.3f}", f"{n / t:,.0f}", f"{res[0]:.4f}", res[1]))
    print("estimate_parameters")
    print_table(("cloud", "points", "seconds", "points/s", "epsilon", "tau"), rows)


if __name__ == "__main__":
    main()
