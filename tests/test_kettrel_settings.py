"""kettrel settings: seed conversion and the clamps of epsilon, the normal
threshold, min_points, the trial budget, probability and cluster_epsilon."""

import decimal
import math

import numpy as np
import pytest

from conftest import grid_plane
from kettrel_helpers import (F32, FIRST_TRIAL, PERPENDICULAR, general_points, run,
                             same_result, unit, up_normals)


# ---- settings: seed conversion and clamps ------------------------------------------

SEED_SCENE = general_points(300, seed=1)


def seeded(seed):
    return run(SEED_SCENE, up_normals(300), normal_mode="use_provided",
               params={**FIRST_TRIAL, "seed": seed})


@pytest.mark.parametrize("given, same_as", [
    (True, 1),
    (False, 0),
    (np.int64(7), 7),
    (np.uint32(4294967295), 4294967295),
    (np.float32(7.9), 7),
    (decimal.Decimal("7.9"), 7),
])
def test_seed_conversions(given, same_as):
    assert same_result(seeded(given), seeded(same_as))


def test_seed_changes_the_result():
    assert not same_result(seeded(0), seeded(1))
    assert not same_result(seeded(0), seeded(4294967295))


def tilted_grid():
    pts = grid_plane(20, 20, 0.1).astype(np.float64)
    pts[:, 2] = 0.3 * pts[:, 0] + 0.2 * pts[:, 1]
    return pts.astype(F32), np.tile(unit((0.3, 0.2, -1.0)), (400, 1))


@pytest.mark.parametrize("value", [0.0, -1.0, float("nan"), 1e-9, float("-inf")])
def test_epsilon_floor(value):
    pts, normals = tilted_grid()
    base = {"cluster_epsilon": 1.0, "min_points": 100}
    got = run(pts, normals, normal_mode="use_provided", params={**base, "epsilon": value})
    limit = run(pts, normals, normal_mode="use_provided", params={**base, "epsilon": 1e-6})
    assert same_result(got, limit)
    assert limit[1]["num_planes"] == 1 and limit[1]["planes"][0]["size"] == 400


TILTED_3_DEG = np.tile(unit((math.sin(math.radians(3)), 0, math.cos(math.radians(3)))), (144, 1))


@pytest.mark.parametrize("normals, degrees, planes", [
    (PERPENDICULAR, 120.0, 0),          # clamped to 89.9: perpendicular normals fail
    (PERPENDICULAR, float("inf"), 0),
    (PERPENDICULAR, 89.9, 0),
    (PERPENDICULAR, float("nan"), 1),   # NaN threshold: every normal passes
    (TILTED_3_DEG, -5.0, 0),            # clamped to 0: only exact normals pass
    (TILTED_3_DEG, float("-inf"), 0),
    (TILTED_3_DEG, 0.0, 0),
    (TILTED_3_DEG, 4.0, 1),
])
def test_normal_threshold_clamp(normals, degrees, planes):
    got = run(grid_plane(12, 12, 0.1), normals, normal_mode="use_provided",
              params={"normal_threshold_deg": degrees})
    assert got[1]["num_planes"] == planes


def three_points():
    return np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], F32)


@pytest.mark.parametrize("value, planes", [(0, 1), (1, 1), (2, 1), (3, 1), (4, 0)])
def test_min_points_floor(value, planes):
    labels, stats = run(three_points(), params={"min_points": value, "cluster_epsilon": 5.0})
    assert stats["num_planes"] == planes
    assert labels.tolist() == ([0, 0, 0] if planes else [-1, -1, -1])


def rare_plane_scene():
    """A 4-point square on z = 0 and 8 points on a vertical line above it: only
    samples of three square corners give a valid hypothesis (1 trial in 72)."""
    square = [(0, 0, 0), (0.1, 0, 0), (0, 0.1, 0), (0.1, 0.1, 0)]
    line = [(0.05, 0.05, z) for z in range(1, 9)]
    return np.array(square + line, F32), up_normals(12)


def rare_plane(iterations, seed):
    pts, normals = rare_plane_scene()
    return run(pts, normals, normal_mode="use_provided",
               params={"min_points": 4, "cluster_epsilon": 1.0, "seed": seed,
                       "max_iterations_per_plane": iterations})


def test_max_iterations_floor():
    seeds = range(20)
    for seed in seeds:
        hundred = rare_plane(100, seed)
        for low in (0, 10, 99):
            assert same_result(rare_plane(low, seed), hundred)
    # The scene is sensitive to the trial budget.
    assert any(not same_result(rare_plane(150, s), rare_plane(100, s)) for s in seeds)


def stream_sensitive(probability):
    """A 100-point plane among 300 points in general position: the first
    search ends at its adaptive bound, and what each later search accepts
    depends on how many draws came before it."""
    plane = grid_plane(10, 10, 1.0, z=50.0) + F32(20)
    pts = np.concatenate([general_points(300, seed=4), plane])
    return run(pts, up_normals(400), normal_mode="use_provided",
               params={**FIRST_TRIAL, "probability": probability,
                       "max_iterations_per_plane": 2000})


@pytest.mark.parametrize("value, limit", [
    (0.0, 1e-6), (-1.0, 1e-6), (float("-inf"), 1e-6), (1e-7, 1e-6),
    (1.0, 0.999999), (float("inf"), 0.999999), (5.0, 0.999999),
])
def test_probability_clamp(value, limit):
    assert same_result(stream_sensitive(value), stream_sensitive(limit))


def test_probability_changes_the_result():
    assert stream_sensitive(1e-6)[1]["planes"][0]["size"] == 100
    assert not same_result(stream_sensitive(1e-6), stream_sensitive(1e-3))


def two_patches(gap):
    a = grid_plane(20, 20, 0.1)
    b = grid_plane(20, 20, 0.1)
    b[:, 0] += 1.9 + gap
    return np.concatenate([a, b])


@pytest.mark.parametrize("value", [-5.0, 0.0, float("nan"), -1.0])
def test_cluster_epsilon_falls_back_to_epsilon(value):
    pts = two_patches(1.0)
    got = run(pts, params={"cluster_epsilon": value})
    assert same_result(got, run(pts))
    assert got[1]["num_planes"] == 2
    assert got[0].tolist() == [0] * 400 + [1] * 400   # tie: the earlier patch first
    assert run(pts, params={"cluster_epsilon": 4.0})[1]["num_planes"] == 1
