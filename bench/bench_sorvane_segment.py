"""Throughput of sorvane.segment_planar_regions on a surface-like scene.

The scene is a block of rooms (6 x 5 x 3 m each: floor, four walls and a
table top, 2 mm noise, plus 1% clutter points inside the room), sampled at
about 1000 points per square metre so that the default search bound finds
some 90 neighbours a point; the number of rooms grows with the point count,
so every size keeps the same density.

Table 1: points per second at 10^5, 10^6 and 4 * 10^6 points with the default
chunking (one chunk per 250000 points) and with chunking disabled (one chunk,
one thread), and the growth of the time from the previous size. Table 2:
wall time at 10^6 points against the number of chunks
(target_points_per_chunk = N / k), with the speed-up over a single chunk.
Times are the wall time of the whole call, the best of `REPEATS` runs; the
console lines of the calls are discarded.

Usage: PYTHONPATH=build-<name> .venv/bin/python bench/bench_sorvane_segment.py
"""

import math
import os
import sys
import time

import numpy as np

import sorvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Quiet, print_table  # noqa: E402

SIZES = [100_000, 1_000_000, 4_000_000]
REPEATS = {100_000: 3, 1_000_000: 2, 4_000_000: 1}
DENSITY = 1000.0
ROOM = (6.0, 5.0, 3.0)


def room_planes(ox, oy):
    w, d, h = ROOM
    return [
        ((ox, oy, 0), (1, 0, 0), (0, 1, 0), (w, d)),
        ((ox, oy, 0), (1, 0, 0), (0, 0, 1), (w, h)),
        ((ox, oy + d, 0), (1, 0, 0), (0, 0, 1), (w, h)),
        ((ox, oy, 0), (0, 1, 0), (0, 0, 1), (d, h)),
        ((ox + w, oy, 0), (0, 1, 0), (0, 0, 1), (d, h)),
        ((ox + 2.0, oy + 1.5, 0.75), (1, 0, 0), (0, 1, 0), (1.5, 1.0)),
    ]


def rooms_scene(rng, n, noise=0.002):
    w, d, h = ROOM
    area = w * d + 2 * w * h + 2 * d * h + 1.5
    rooms = max(1, round(n / (area * DENSITY)))
    cols = math.ceil(math.sqrt(rooms))
    planes = []
    for k in range(rooms):
        planes += room_planes((k % cols) * (w + 1.0), (k // cols) * (d + 1.0))
    n_clutter = n // 100
    areas = np.array([s[3][0] * s[3][1] for s in planes])
    counts = rng.multinomial(n - n_clutter, areas / areas.sum())
    parts = []
    for (o, u, v, size), m in zip(planes, counts):
        o, u, v = (np.asarray(a, dtype=np.float64) for a in (o, u, v))
        s = rng.uniform(0.0, size[0], m)[:, None]
        t = rng.uniform(0.0, size[1], m)[:, None]
        normal = np.cross(u, v)
        parts.append(o + s * u + t * v + rng.normal(0.0, noise, m)[:, None] * normal)
    room_of = rng.integers(0, rooms, n_clutter)
    corner = np.column_stack([(room_of % cols) * (w + 1.0), (room_of // cols) * (d + 1.0),
                              np.zeros(n_clutter)])
    parts.append(corner + rng.uniform((0.5, 0.5, 0.2), (w - 0.5, d - 0.5, h - 0.5),
                                      (n_clutter, 3)))
    pts = np.concatenate(parts).astype(np.float32)
    return pts[rng.permutation(len(pts))], rooms


def timed(pts, chunking, repeat):
    best, info = float("inf"), None
    for _ in range(repeat):
        with Quiet():
            t0 = time.perf_counter()
            _, info = sorvane.segment_planar_regions(pts, chunking=chunking)
            best = min(best, time.perf_counter() - t0)
    return best, info


def main():
    rng = np.random.default_rng(2024)
    print(f"cores: {os.cpu_count()}")
    rows = []
    scenes = {}
    previous = {}
    for n in SIZES:
        pts, rooms = rooms_scene(rng, n)
        scenes[n] = pts
        for label, chunking in (("default", {}), ("disabled", {"enabled": False})):
            t, info = timed(pts, chunking, REPEATS[n])
            growth = f"{t / previous[label]:.2f}x" if label in previous else ""
            previous[label] = t
            rows.append((f"{n:,}", rooms, label, info["num_chunks"], f"{t:.2f}",
                         f"{n / t:,.0f}", info["num_regions_post_merge"], growth))
    print_table(("points", "rooms", "chunking", "chunks", "seconds", "points/s", "regions",
                 "growth"), rows)
    print()
    n = 1_000_000
    pts = scenes[n]
    rows = []
    base = None
    for k in (1, 2, 4, 8, 16, 32):
        t, info = timed(pts, {"target_points_per_chunk": n // k}, 2)
        base = base or t
        rows.append((k, info["num_chunks"], f"{t:.2f}", f"{n / t:,.0f}", f"{base / t:.2f}"))
    print(f"{n:,} points against the number of chunks")
    print_table(("target k", "chunks", "seconds", "points/s", "speed-up"), rows)


if __name__ == "__main__":
    main()
