"""Throughput of spatial_subsample_mask at growing cloud sizes.

Density and minimum distance are the same at every size, so a flat
points-per-second column means cost linear in N, and "growth" (the time over
that of the previous size) stays near the ratio of the sizes. Points come in
random order (the least cache-friendly case).

Run: PYTHONPATH=<build dir> .venv/bin/python bench/bench_subsampling.py
"""

import time

import numpy as np

from subsampling import spatial_subsample_mask

SIZES = (100_000, 1_000_000, 4_000_000)


def uniform_cloud(rng, n):
    """Uniform in a cube holding 1000 points per cubic metre."""
    side = (n / 1000.0) ** (1.0 / 3.0)
    return rng.uniform(0.0, side, (n, 3)).astype(np.float32), 0.1


def surface_cloud(rng, n):
    """Rolling terrain, 10000 points per square metre, 2 mm noise."""
    side = np.sqrt(n / 10_000.0)
    xy = rng.uniform(0.0, side, (n, 2))
    z = 0.8 * np.sin(xy[:, 0] / 3.0) * np.cos(xy[:, 1] / 4.0) + rng.normal(0.0, 0.002, n)
    return np.column_stack([xy, z]).astype(np.float32), 0.02


def best_time(pts, r, repeats):
    best, mask = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        mask = spatial_subsample_mask(pts, r)
        best = min(best, time.perf_counter() - start)
    return best, mask


def main():
    rng = np.random.default_rng(7)
    print(f"{'cloud':<9}{'points':>11}{'min_dist':>10}{'kept':>8}{'seconds':>10}{'points/s':>14}"
          f"{'growth':>8}")
    for name, make in (("uniform", uniform_cloud), ("surface", surface_cloud)):
        previous = None
        for n in SIZES:
            pts, r = make(rng, n)
            seconds, mask = best_time(pts, r, 3 if n <= 1_000_000 else 2)
            growth = f"{seconds / previous:>7.1f}x" if previous else f"{'':>8}"
            print(f"{name:<9}{n:>11,}{r:>10.3f}{mask.mean():>8.1%}{seconds:>10.3f}"
                  f"{n / seconds:>14,.0f}{growth}")
            previous = seconds


if __name__ == "__main__":
    main()
