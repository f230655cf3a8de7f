"""Scene generators and a timing helper for the benchmark scripts."""

import os
import sys
import time

import numpy as np


def uniform_cloud(rng, n):
    """n points uniform in a 10 m cube."""
    return rng.uniform(0.0, 10.0, (n, 3)).astype(np.float32)


def surface_cloud(rng, n, noise=0.002):
    """n points on a gently curved terrain-like sheet of 10 x 10 m."""
    xy = rng.uniform(0.0, 10.0, (n, 2))
    z = 0.3 * np.sin(xy[:, 0] * 0.7) * np.cos(xy[:, 1] * 0.5) + rng.normal(0.0, noise, n)
    return np.column_stack([xy, z]).astype(np.float32)


def best_time(fn, repeat=3):
    """The shortest wall time of `repeat` calls of fn(), and its last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def print_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join(f"{{:>{w}}}" for w in widths)
    print(line.format(*header))
    for row in rows:
        print(line.format(*row))


class Quiet:
    """Sends the process's standard output to /dev/null for a while."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)
