"""Throughput of bramid.merge_planar_regions on a tiled surface scene.

The scene is a terrain of 5 m wide strips, flat and sloped (0.3) in turn,
sampled at about 2000 points per square metre with 2 mm noise and cut into
1 m square tiles, each with its own label (label values shuffled). With the
default settings (radius 0.05, about 16 neighbours a point) the tiles of each
strip merge back into one region. Every size keeps the same density, so the
area grows with the point count.

Throughput is the best wall time of plain calls (no progress object), over
the whole call including argument conversion and the result copy. The share
of the contact stage is measured separately: a second Python thread polls a
progress object (the call releases the interpreter lock) and timestamps each
stage change; the contact stage runs from "Building adjacency graph..." to the
next stage seen, and the share divides that by the call's wall time. The
polling resolution is about 0.1 ms.

Two point orders are timed with the tile labels: "shuffled" (points in random
order) and "tiles" (the points of each tile stored together, as a tiled
survey would be). A third row gives every point a label of its own (label
values shuffled, points in random order): the worst case of the contact
counting, with about eight distinct label pairs per point and nothing to
merge. At the end the script prints, per row kind, the growth of the best time
from each size to the next, and per size the best times of a label per point
and of the shuffled tiles with their ratio (the cost of counting the many
label pairs).

Usage: PYTHONPATH=build-<name> .venv/bin/python bench/bench_bramid.py [sizes...]
"""

import sys
import threading
import time

import numpy as np

import bramid
from common import print_table

SIZES = [100_000, 1_000_000, 4_000_000]
REPEATS = {100_000: 5, 1_000_000: 3, 4_000_000: 2}
CONTACT = "Building adjacency graph..."


def tiled_surface(rng, n, density=2000.0, tile=1.0, strip=5.0, slope=0.3, noise=0.002):
    side = float(np.sqrt(n / density))
    x = rng.uniform(0.0, side, n)
    y = rng.uniform(0.0, side, n)
    k = np.floor(x / strip)
    ramps_before = np.floor(k / 2)                # sloped strips wholly left of x
    z = ramps_before * strip * slope
    z = z + np.where(k % 2 == 1, (x - k * strip) * slope, 0.0)
    z = z + rng.normal(0.0, noise, n)
    tiles_per_row = int(np.ceil(side / tile))
    tile_id = (np.floor(x / tile) * tiles_per_row + np.floor(y / tile)).astype(np.int64)
    label_of_tile = rng.permutation(int(tile_id.max()) + 1).astype(np.int32)
    return np.column_stack([x, y, z]).astype(np.float32), label_of_tile[tile_id], tile_id


def stage_times(points, labels):
    """Wall time of one call and the time spent in the contact stage."""
    progress = bramid.Progress()
    marks, stop = [], threading.Event()

    def poll():
        last = None
        while not stop.is_set():
            stage = progress.stage()
            if stage != last:
                marks.append((stage, time.perf_counter()))
                last = stage
            time.sleep(1e-4)

    thread = threading.Thread(target=poll)
    thread.start()
    t0 = time.perf_counter()
    bramid.merge_planar_regions(points, labels, {}, progress)
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    names = [m[0] for m in marks]
    if CONTACT not in names:
        return t1 - t0, float("nan")
    k = names.index(CONTACT)
    end = marks[k + 1][1] if k + 1 < len(marks) else t1
    return t1 - t0, end - marks[k][1]


def measure(points, labels, repeats):
    best, stats = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        _, stats = bramid.merge_planar_regions(points, labels)
        best = min(best, time.perf_counter() - t0)
    shares = []
    for _ in range(max(1, repeats // 2)):
        wall, contact = stage_times(points, labels)
        shares.append(contact / wall)
    return best, float(np.median(shares)), stats


def main():
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    rng = np.random.default_rng(2024)
    print(f"{'points':>9} {'order':>8} {'labels':>6} {'regions':>7} {'out':>7} {'best s':>8} "
          f"{'Mpts/s':>7} {'contact':>8}")
    best = {}
    for n in sizes:
        points, labels, tile_id = tiled_surface(rng, n)
        shuffled = rng.permutation(n)
        grouped = np.argsort(tile_id, kind="stable")
        per_point = rng.permutation(n).astype(np.int32)
        rows = (("shuffled", "tiles", shuffled, labels[shuffled]),
                ("tiles", "tiles", grouped, labels[grouped]),
                ("shuffled", "point", shuffled, per_point))
        for order_name, label_name, order, lab in rows:
            p = np.ascontiguousarray(points[order])
            t, share, stats = measure(p, np.ascontiguousarray(lab), REPEATS.get(n, 2))
            best[(order_name, label_name, n)] = t
            print(f"{n:>9} {order_name:>8} {label_name:>6} {stats['num_input_regions']:>7} "
                  f"{stats['num_output_regions']:>7} {t:>8.3f} {n / t / 1e6:>7.2f} "
                  f"{share:>8.1%}", flush=True)
    for kind in (("shuffled", "tiles"), ("tiles", "tiles"), ("shuffled", "point")):
        steps = [f"{a:.0e} -> {b:.0e}: {best[kind + (b,)] / best[kind + (a,)]:.2f}x"
                 for a, b in zip(sizes, sizes[1:])]
        print(f"growth {kind[0]}/{kind[1]}: " + ", ".join(steps))
    print()
    rows = []
    for n in sizes:
        tiles, point = best[("shuffled", "tiles", n)], best[("shuffled", "point", n)]
        rows.append((n, f"{tiles:.3f}", f"{point:.3f}", f"{point / tiles:.2f}x"))
    print_table(("points", "tiles s", "point s", "point/tiles"), rows)


if __name__ == "__main__":
    main()
