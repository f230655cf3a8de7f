"""sorvane settings: clamps and defaults of the region-growing settings,
values that do not convert, and the order in which the keys are read."""

import math

import numpy as np
import pytest

import sorvane
from conftest import grid_plane
from sorvane_helpers import F32, segment, z_normals


@pytest.mark.parametrize("key,value,expected", [
    ("epsilon", 0, 1e-6), ("epsilon", -1, 1e-6), ("epsilon", "nan", 1e-6),
    ("epsilon", 1e-6, 1e-6), ("epsilon", "inf", math.inf),
    ("epsilon_multiplier", 0, 0.001), ("epsilon_multiplier", "nan", 0.001),
    ("max_dist_from_cent", -5, 0.001),
    ("failrate_threshold", 1.0, 0.999), ("failrate_threshold", 0.2, 0.5),
    ("failrate_threshold", "nan", math.nan),
    ("confidence", 1.5, 0.999999), ("confidence", 0, 1e-4),
    ("seed_planarity_min", -0.5, 0.0), ("seed_planarity_min", 2, 1.0),
    ("seed_scattering_max", "nan", math.nan), ("seed_scattering_max", 7, 1.0),
    ("tau", 0, 3), ("tau", 2, 3), ("tau", 4, 4), ("failrate_window", 5, 8),
    ("failrate_window", 7, 8), ("seed_min_neighbors", 1, 3), ("first_refit", 0, 0),
    ("refit_multiplier", -3, -3.0),
    ("alpha_deg", -30, float(F32(F32(-30) * F32(3.1415927)) / F32(180))),
    ("alpha_deg", 90, 1.5707964), ("alpha_deg", 27, 0.4712389),
])
def test_settings_bounds(check, key, value, expected):
    got = float(check("clamp", key, value)[0])
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert F32(got) == F32(expected)


def test_settings_defaults(check):
    lines = dict(ln.split(" ", 1) for ln in check("defaults"))
    assert F32(float(lines["alpha_deg"])) == F32(0.4712389)
    assert F32(float(lines["epsilon"])) == F32(0.03)
    assert int(float(lines["tau"])) == 80 and int(float(lines["failrate_window"])) == 64
    assert lines["flags"].split() == ["0", "0", "1", "1", "1.5", "0"]


def cluster(n, spacing=0.01):
    """n points on a short row in the plane z = 0, all within each other's reach."""
    pts = np.zeros((n, 3), np.float32)
    pts[:, 0] = np.arange(n) * spacing
    pts[:, 1] = (np.arange(n) % 2) * spacing
    return pts


@pytest.mark.parametrize("n,accepted", [(3, True), (2, False)])
def test_tau_zero_acts_as_three(n, accepted):
    pts = cluster(n)
    g = sorvane.SeededGrower(pts, z_normals(n), normal_mode="use_provided",
                             params={"tau": 0, "enable_seed_gating": False})
    idx, info = g.grow(0)
    assert info["accepted"] is accepted
    assert len(idx) == (n if accepted else 0)


def test_epsilon_zero_acts_as_its_floor():
    # Bound 1e-6 reaches 0.001: a 3 x 3 grid of spacing 0.0005 is one region.
    pts = grid_plane(3, 3, spacing=0.0005)
    g = sorvane.SeededGrower(pts, z_normals(9), normal_mode="use_provided",
                             params={"epsilon": 0, "tau": 3, "enable_seed_gating": False,
                                     "perform_cca": False})
    assert list(g.grow(4)[0]) == list(range(9))


@pytest.mark.parametrize("params", [{"tau": 80.0}, {"epsilon": None}, {"verbose": "yes"},
                                    {"failrate_window": -1}])
def test_settings_that_do_not_convert(params):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        sorvane.SeededGrower(grid_plane(3, 3), params=params)


def test_settings_accept_bool_none_and_ignore_other_keys():
    pts = grid_plane(10, 10, spacing=0.05)
    base = sorvane.SeededGrower(pts).grow(0)[0]
    other = sorvane.SeededGrower(pts, params={"verbose": None, "overlap_factor": 9.0,
                                              "local_reassign_enabled": False}).grow(0)[0]
    assert np.array_equal(base, other)


# Every settings key in reading order: params, chunking, merge, then the flags.
SETTINGS_ORDER = [("params", k) for k in (
    "epsilon", "refit_multiplier", "epsilon_multiplier", "epsilon_multiplier_average",
    "search_radius_approx", "tau", "first_refit", "alpha_deg", "confidence",
    "max_dist_from_cent", "oriented_normals", "verbose", "perform_cca", "enable_seed_gating",
    "seed_min_neighbors", "seed_planarity_min", "seed_scattering_max", "failrate_window",
    "failrate_threshold")] + [("chunking", k) for k in (
    "enabled", "mode", "target_points_per_chunk", "chunk_x", "chunk_y", "chunk_z",
    "overlap_factor")] + [("merge", k) for k in ("enabled", "angle_deg", "distance_factor")] + [
    ("params", "local_reassign_enabled"), ("params", "global_reassign_enabled")]


@pytest.mark.parametrize("first, second", list(zip(SETTINGS_ORDER, SETTINGS_ORDER[1:])))
def test_settings_are_read_in_order(first, second):
    # Both values fail to convert; the cast error names the type of the one read first.
    dicts = {"params": {}, "chunking": {}, "merge": {}}
    dicts[first[0]][first[1]] = [1]
    dicts[second[0]][second[1]] = {1: 2}
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'list'>"):
        sorvane.segment_planar_regions(np.zeros((4, 3), np.float32), **dicts)
    if first[0] == second[0] == "params" and second[1] != "global_reassign_enabled":
        with pytest.raises(RuntimeError, match="of type <class 'list'>"):
            sorvane.SeededGrower(np.zeros((4, 3), np.float32), params=dicts["params"])


def test_refine_unassigned_is_not_read_when_global_key_is_present(capfd):
    _, info, _ = segment(capfd, np.zeros((4, 3), np.float32),
                         params={"global_reassign_enabled": True, "refine_unassigned": [1]})
    assert info["num_points"] == 4
    with pytest.raises(RuntimeError, match="of type <class 'list'>"):
        sorvane.segment_planar_regions(np.zeros((4, 3), np.float32),
                                       params={"refine_unassigned": [1]})
