"""Times kettrel.segment_planes on a box scene (the six faces of a cube) at
10^5, 10^6 and 4 * 10^6 points, at the same 417 points per square metre and
2 mm noise at every size (edge 20 m at 10^6 points), so that the default
search bound finds the same neighbourhoods at every size.

Normal estimation is timed by a compute-mode run whose min_points exceeds N
(no plane search follows), extraction by a run given the face normals. The
trial rates come from searches that never reach min_points and so run exactly
max_iterations_per_plane trials: one with the scene's own normal test (most
samples straddle two faces and are spent before the inlier pass) and one
with the normal test off, where every trial tests all N points. The last
table gives t(4 * 10^6) / t(10^6) of the timed parts. Every timing is the
best of --repeats runs (default 1), as other work on the machine only ever
slows a run down.
Usage: PYTHONPATH=build-<name> .venv/bin/python bench/bench_kettrel.py [--repeats 3]
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import box_scene  # noqa: E402

import kettrel  # noqa: E402

SIZES = (100_000, 1_000_000, 4_000_000)
DENSITY = 166_667 / 400.0  # points per m^2 of each face
TRIALS = 200
PARTS = ("normal estimation", "extraction (given normals)", "total (compute mode)",
         "wall, with input copy and tree")


def face_normals(face):
    axes = np.array([2, 2, 1, 1, 0, 0])[face]
    normals = np.zeros((len(face), 3), np.float32)
    normals[np.arange(len(face)), axes] = 1.0
    return normals


def timed_once(*args, **kwargs):
    # Console lines go to fd 1; keep them out of the table.
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            t0 = time.perf_counter()
            labels, stats = kettrel.segment_planes(*args, **kwargs)
            wall = time.perf_counter() - t0
        finally:
            os.dup2(saved, 1)
            os.close(saved)
    return wall, labels, stats


def timed(*args, repeats=1, **kwargs):
    """(wall, labels, stats) of the fastest of `repeats` runs, by elapsed_seconds."""
    runs = [timed_once(*args, **kwargs) for _ in range(repeats)]
    wall = min(r[0] for r in runs)
    labels, stats = min(runs, key=lambda r: r[2]["elapsed_seconds"])[1:]
    return wall, labels, stats


def measure(n_total, repeats):
    """The timed parts (seconds) at one size, after printing its table."""
    n_per_face = n_total // 6
    edge = float(np.sqrt(n_per_face / DENSITY))
    rng = np.random.default_rng(0)
    pts, face = box_scene(rng, n_per_face, size=edge, noise=0.002)
    normals = face_normals(face)
    n = len(pts)

    _, _, only_normals = timed(pts, params={"min_points": n + 1}, repeats=repeats)
    total_wall, _, computed = timed(pts, repeats=repeats)
    _, _, provided = timed(pts, normals, normal_mode="use_provided", repeats=repeats)
    probe = {"min_points": n, "max_iterations_per_plane": TRIALS}
    _, _, scene_probe = timed(pts, normals, normal_mode="use_provided", params=probe,
                              repeats=repeats)
    _, _, full_probe = timed(pts, normals, normal_mode="use_provided",
                             params={**probe, "normal_threshold_deg": float("nan")},
                             repeats=repeats)

    times = (only_normals["elapsed_seconds"], provided["elapsed_seconds"],
             computed["elapsed_seconds"], total_wall)
    print(f"\nkettrel.segment_planes, box scene: {n} points, edge {edge:.2f}, noise 0.002, "
          f"default params")
    print(f"{'part':<36}{'seconds':>10}{'points/s':>14}")
    for name, t in zip(PARTS, times):
        print(f"{name:<36}{t:>10.3f}{n / t:>14.3e}")
    print(f"planes: {provided['num_planes']} with given normals "
          f"({provided['num_unassigned']} unassigned), {computed['num_planes']} with computed "
          f"normals ({computed['num_unassigned']} unassigned)")
    print(f"{'trials per second at N':<36}{'trials/s':>10}")
    for name, st in (("scene's normal test", scene_probe), ("normal test off", full_probe)):
        print(f"{name:<36}{TRIALS / st['elapsed_seconds']:>10.1f}")
    sys.stdout.flush()
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeats", type=int, default=1, help="runs per timing, best kept")
    args = ap.parse_args()
    results = {n: measure(n, max(1, args.repeats)) for n in SIZES}
    print(f"\n{'growth from 10^6 to 4*10^6':<36}{'ratio':>10}")
    for k, name in enumerate(PARTS):
        print(f"{name:<36}{results[4_000_000][k] / results[1_000_000][k]:>9.2f}x")


if __name__ == "__main__":
    main()
