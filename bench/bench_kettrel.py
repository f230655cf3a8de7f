"""Times kettrel.segment_planes on a 10^6-point box scene (six planes).

Normal estimation is timed by a compute-mode run whose min_points exceeds N
(no plane search follows), extraction by a run given the face normals. The
trial rates come from searches that never reach min_points and so run exactly
max_iterations_per_plane trials: one with the scene's own normal test (most
samples straddle two faces and are spent before the inlier pass) and one
with the normal test off, where every trial tests all N points.
Usage: PYTHONPATH=build-<name> .venv/bin/python bench/bench_kettrel.py
"""

import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from conftest import box_scene  # noqa: E402

import kettrel  # noqa: E402

N_PER_FACE = 166_667
EDGE = 20.0
TRIALS = 200


def face_normals(face):
    axes = np.array([2, 2, 1, 1, 0, 0])[face]
    normals = np.zeros((len(face), 3), np.float32)
    normals[np.arange(len(face)), axes] = 1.0
    return normals


def timed(*args, **kwargs):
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


def main():
    rng = np.random.default_rng(0)
    pts, face = box_scene(rng, N_PER_FACE, size=EDGE, noise=0.002)
    normals = face_normals(face)
    n = len(pts)

    _, _, only_normals = timed(pts, params={"min_points": n + 1})
    total_wall, _, computed = timed(pts)
    _, _, provided = timed(pts, normals, normal_mode="use_provided")
    probe = {"min_points": n, "max_iterations_per_plane": TRIALS}
    _, _, scene_probe = timed(pts, normals, normal_mode="use_provided", params=probe)
    _, _, full_probe = timed(pts, normals, normal_mode="use_provided",
                             params={**probe, "normal_threshold_deg": float("nan")})

    t_normals = only_normals["elapsed_seconds"]
    t_extract = provided["elapsed_seconds"]
    t_total = computed["elapsed_seconds"]

    print(f"kettrel.segment_planes, box scene: {n} points, edge {EDGE:g}, noise 0.002, "
          f"default params")
    print(f"{'part':<36}{'seconds':>10}{'points/s':>14}")
    rows = [("normal estimation", t_normals),
            ("extraction (given normals)", t_extract),
            ("total (compute mode)", t_total),
            ("wall, with input copy and tree", total_wall)]
    for name, t in rows:
        print(f"{name:<36}{t:>10.3f}{n / t:>14.3e}")
    print(f"planes: {provided['num_planes']} with given normals "
          f"({provided['num_unassigned']} unassigned), {computed['num_planes']} with computed "
          f"normals ({computed['num_unassigned']} unassigned)")
    print(f"{'trials per second at N':<36}{'trials/s':>10}")
    for name, st in (("scene's normal test", scene_probe), ("normal test off", full_probe)):
        print(f"{name:<36}{TRIALS / st['elapsed_seconds']:>10.1f}")


if __name__ == "__main__":
    main()
