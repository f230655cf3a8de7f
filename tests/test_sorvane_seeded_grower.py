"""sorvane.SeededGrower: growth from one seed over the whole cloud, its
result, its arguments and errors, rows with NaN, and threads on one object."""

import numpy as np
import pytest

import sorvane
from conftest import grid_plane, plane_patch
from sorvane_helpers import z_normals
from thread_helpers import run_together


# ---- SeededGrower -------------------------------------------------------------

def two_patches(gap=0.1, n=40):
    """Two coplanar 40 x 40 grids of spacing 0.025 with a gap of `gap` between them."""
    a = grid_plane(n, n, spacing=0.025)
    b = a + np.float32([(n - 1) * 0.025 + gap, 0, 0])
    return np.concatenate([a, b])


def test_patches_joined_by_growth_and_split_by_components():
    pts = two_patches()
    joined = sorvane.SeededGrower(pts, params={"perform_cca": False}).grow(5)[0]
    assert np.array_equal(joined, np.arange(len(pts)))
    split = sorvane.SeededGrower(pts).grow(5)[0]
    assert np.array_equal(split, np.arange(len(pts) // 2))
    other = sorvane.SeededGrower(pts).grow(len(pts) - 1)[0]
    assert np.array_equal(other, np.arange(len(pts) // 2, len(pts)))


def test_grow_result_form():
    pts = two_patches()
    g = sorvane.SeededGrower(pts)
    idx, info = g.grow(1234)
    assert idx.dtype == np.int32 and idx.ndim == 1
    assert 1234 in idx and np.all(np.diff(idx) > 0)
    assert list(info) == ["seed_index", "num_points", "accepted"]
    assert info == {"seed_index": 1234, "num_points": len(idx), "accepted": True}


@pytest.mark.parametrize("params", [
    {"tau": 5000},                                  # larger than the patch
    {"seed_min_neighbors": 500},                    # gating fails
    {"seed_planarity_min": 1.0},
])
def test_failed_grow_gives_empty_answer(params):
    g = sorvane.SeededGrower(grid_plane(30, 30, spacing=0.025), params=params)
    idx, info = g.grow(17)
    assert idx.dtype == np.int32 and idx.shape == (0,)
    assert info == {"seed_index": 17, "num_points": 0, "accepted": False}


def test_seed_index_range():
    pts = grid_plane(10, 10, spacing=0.05)
    g = sorvane.SeededGrower(pts)
    g.grow(99)
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        g.grow(100)
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        g.grow(2**64 - 1)
    for bad in (-1, 1.0, "3", 2**64):
        with pytest.raises(TypeError):
            g.grow(bad)
    empty = sorvane.SeededGrower(np.zeros((0, 3), np.float32))
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        empty.grow(0)


def test_repeated_seeds_and_overlapping_regions():
    g = sorvane.SeededGrower(two_patches())
    first = g.grow(10)[0]
    # every call grows over the whole cloud, whatever earlier calls returned
    assert np.array_equal(first, g.grow(11)[0]) and len(first) == 1600
    assert np.array_equal(first, g.grow(10)[0])


def test_provided_normals_decide_acceptance():
    pts = grid_plane(30, 30, spacing=0.025)
    normals = z_normals(len(pts))
    normals[pts[:, 0] > 0.4] = [1, 0, 0]
    g = sorvane.SeededGrower(pts, normals, normal_mode="use_provided")
    idx = g.grow(0)[0]
    assert np.array_equal(idx, np.flatnonzero(pts[:, 0] <= 0.4))
    computed = sorvane.SeededGrower(pts, normals, normal_mode="compute").grow(0)[0]
    assert len(computed) == len(pts)


@pytest.mark.parametrize("params, most", [
    ({}, 0),                                      # the seed fails the gating
    ({"enable_seed_gating": False, "tau": 3}, 10),  # growth keeps to the seed's leaf
])
def test_approximate_search_keeps_its_pruning(params, most):
    # At this factor the approximate search passes over every subtree but
    # the query's own, so it finds at most about a leaf (10 points); the
    # exact search finds the whole neighbourhood.
    pts = grid_plane(30, 30, spacing=0.025)
    exact = sorvane.SeededGrower(pts, params=params).grow(17)[0]
    approx = sorvane.SeededGrower(pts, params={**params, "search_radius_approx": 1e6}).grow(17)[0]
    assert len(exact) == len(pts)
    assert len(approx) <= most


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((np.zeros((4, 2)),), {"params": {"tau": 1.0}}, RuntimeError,
     "coords must be a \\(N,3\\) float array"),
    ((np.zeros((4, 3)),), {"params": {"tau": 1.0}, "normal_mode": "bad"}, RuntimeError,
     "Unable to cast"),
    ((np.zeros((4, 3)),), {"normal_mode": "Compute"}, RuntimeError,
     "normal_mode must be 'compute' or 'use_provided'"),
    ((np.zeros((4, 3)),), {"normal_mode": "use_existing"}, RuntimeError,
     "normal_mode='use_provided' requires normals"),
    ((np.zeros((4, 3)), np.zeros((5, 4))), {"normal_mode": "use_provided"}, RuntimeError,
     "normals must be a \\(N,3\\) float array"),
    ((np.zeros((4, 3)), np.zeros((5, 3))), {"normal_mode": "use_provided"}, RuntimeError,
     "normals must have the same number of rows as coords"),
    ((np.zeros((4, 3)),), {"params": None}, TypeError, None),
    ((np.zeros((4, 3)), None, "compute"), {}, TypeError, None),
])
def test_constructor_errors_in_order(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        sorvane.SeededGrower(*args, **kwargs)


def test_constructor_conversions():
    pts = grid_plane(10, 10, spacing=0.05)
    ref = sorvane.SeededGrower(pts).grow(0)[0]
    assert np.array_equal(sorvane.SeededGrower(pts.astype(np.float64).tolist()).grow(0)[0], ref)
    assert np.array_equal(sorvane.SeededGrower(np.asfortranarray(pts)).grow(0)[0], ref)
    # compute mode ignores a malformed normals object; a nested list is converted
    assert np.array_equal(sorvane.SeededGrower(pts, "junk").grow(0)[0], ref)
    listed = sorvane.SeededGrower(pts, z_normals(100).tolist(), normal_mode="use_provided")
    assert np.array_equal(listed.grow(0)[0], ref)


@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_nan_rows_change_nothing_for_finite_points(position):
    pts = two_patches(n=25)
    n = len(pts)
    at = {"first": 0, "middle": n // 2, "last": n}[position]
    with_nan = np.insert(pts, at, [np.nan, 0, 0], axis=0)
    finite = np.delete(np.arange(n + 1), at)  # new row of each original row
    for params in ({}, {"perform_cca": False}):
        g_ref = sorvane.SeededGrower(pts, params=params)
        g_nan = sorvane.SeededGrower(with_nan, params=params)
        for seed in (0, n // 2 - 1, n - 1):
            ref = g_ref.grow(seed)[0]
            got = g_nan.grow(int(finite[seed]))[0]
            assert np.array_equal(got, finite[ref])
    idx, info = g_nan.grow(at)
    assert len(idx) == 0 and info["accepted"] is False


@pytest.mark.threads
def test_threads_grow_on_one_object():
    rng = np.random.default_rng(3)
    pts = np.concatenate([plane_patch(rng, 20000, size=(4, 4)),
                          plane_patch(rng, 20000, (0, 0, 0), (1, 0, 0), (0, 0, 1), (4, 4))])
    g = sorvane.SeededGrower(pts)
    seeds = [1, 25000, 7, 39999, 1234, 31000]
    expected = {s: g.grow(s)[0] for s in seeds}
    results = run_together(*(lambda s=s: [g.grow(s)[0] for _ in range(3)] for s in seeds))
    for s, grown in zip(seeds, results):
        assert all(np.array_equal(r, expected[s]) for r in grown)
    assert len(expected[1]) > 15000 and len(expected[25000]) > 15000
    assert len(np.intersect1d(expected[1], expected[25000])) < 200


def test_seeded_grower_is_registered_globally():
    assert sorvane.SeededGrower.__name__ == "SeededGrower"
    g = sorvane.SeededGrower(np.zeros((0, 3), np.float32))
    assert isinstance(g, sorvane.SeededGrower)
