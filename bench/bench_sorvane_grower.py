"""Throughput of SeededGrower: construction (tree and normals) and one grow
over a flat square at 2500 points per square metre (2 cm spacing, some 235
neighbours within the default search bound and about 3 points per component
cell, so that the grown plane stays one component), at 10^5 and 10^6 points.

Run: PYTHONPATH=<build dir> python bench/bench_sorvane_grower.py
"""

import time

import numpy as np

import sorvane


def plane(n, rng):
    side = np.sqrt(n / 2500.0)
    xy = rng.uniform(0.0, side, (n, 2))
    z = rng.normal(0.0, 0.002, n)
    return np.column_stack([xy, z]).astype(np.float32)


def main():
    rng = np.random.default_rng(2024)
    print(f"{'points':>10} {'construct s':>12} {'construct pts/s':>16} "
          f"{'grow s':>8} {'grow pts/s':>12} {'region':>10}")
    for n in (10**5, 10**6):
        pts = plane(n, rng)
        seed = int(np.argmin(np.sum((pts[:, :2] - pts[:, :2].mean(axis=0)) ** 2, axis=1)))
        t0 = time.perf_counter()
        grower = sorvane.SeededGrower(pts)
        t1 = time.perf_counter()
        idx, info = grower.grow(seed)
        t2 = time.perf_counter()
        print(f"{n:>10} {t1 - t0:>12.3f} {n / (t1 - t0):>16.0f} "
              f"{t2 - t1:>8.3f} {n / (t2 - t1):>12.0f} {info['num_points']:>10}")


if __name__ == "__main__":
    main()
