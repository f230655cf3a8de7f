"""kettrel's geometry through the check program: planes from three samples,
plane refit, the largest connected cluster and normal estimation."""

import math

import numpy as np
import pytest

from conftest import run_native
from float_sums import blocked_mean
from kettrel_helpers import F32, cloud_text, f32s, unit


# ---- plane hypothesis and refit ------------------------------------------------

NO_PLANE = ["0", "0", "0", "0", "0", "1", "0", "0"]
NO_HYPOTHESIS = ["0", "0", "0", "0", "0", "1"]


@pytest.mark.parametrize("pts, normals, cos_threshold, ok, normal", [
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1)] * 3, 0.9, True, (0, 0, 1)),
    ([(0, 0, 0), (0, 1, 0), (1, 0, 0)], [(0, 0, 1)] * 3, 0.9, True, (0, 0, -1)),
    ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], [(0, 0, 1)] * 3, 0.0, False, None),
    ([(1, 2, 3), (1, 2, 3), (1, 2, 3)], [(0, 0, 1)] * 3, 0.0, False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1)] * 3, 1.0, True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1), (0, 0, 1), unit((0, 1e-3, 1))], 1.0,
     False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1), (0, 0, 1), (1, 0, 0)], 1e-7, False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(1, 0, 0)] * 3, 0.0, True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(1, 0, 0)] * 3, float("nan"), True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(float("nan"), 0, 0)] * 3, 0.9, True, (0, 0, 1)),
])
def test_plane_from_samples_cases(core, pts, normals, cos_threshold, ok, normal):
    out = core("sample", stdin=f"{cos_threshold!r}\n" + cloud_text(pts, normals))[0].split()
    assert out[0] == ("1" if ok else "0")
    if ok:
        assert f32s(out[1:4]) == f32s(pts[0])
        assert tuple(float(v) for v in out[4:7]) == normal
    else:
        assert out[1:] == NO_HYPOTHESIS


def test_plane_from_samples_nan_sample_gives_nan_plane(core):
    pts = [(0, 0, 0), (1, float("nan"), 0), (0, 1, 0)]
    out = core("sample", stdin="0.9\n" + cloud_text(pts, [(0, 0, 1)] * 3))[0].split()
    assert out[0] == "1" and all(math.isnan(float(v)) for v in out[4:7])


def test_plane_from_samples_matches_single_precision_reference(core):
    rng = np.random.default_rng(11)
    for _ in range(40):
        a, b, c = rng.uniform(-50, 50, (3, 3)).astype(F32)
        out = core("sample", stdin="nan\n" + cloud_text([a, b, c], [(0, 0, 1)] * 3))[0].split()
        u, v = b - a, c - a
        n = np.array([u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]], F32)
        length = np.sqrt((n[1] * n[1] + n[2] * n[2]) + n[0] * n[0])
        n = n / length
        assert out[0] == "1"
        assert f32s(out[1:7]) == [*a, *n]


@pytest.mark.parametrize("pts, ok, normal", [
    ([(0, 0, 0), (1, 0, 0)], False, None),
    ([(2, 3, 4)] * 5, True, (1, 0, 0)),
])
def test_fit_plane_cases(core, pts, ok, normal):
    out = core("fit", stdin=cloud_text(pts))[0].split()
    assert out[0] == ("1" if ok else "0")
    if ok:
        assert tuple(float(v) for v in out[4:7]) == normal
        assert f32s(out[1:4]) == f32s(pts[0])
        assert float(out[7]) == -2.0
        assert int(out[8]) == len(pts)
    else:
        assert out[1:] == NO_PLANE


def test_fit_plane_collinear_points_give_a_perpendicular_normal(core):
    pts = [(t, 2 * t, 3 * t) for t in range(6)]
    out = core("fit", stdin=cloud_text(pts))[0].split()
    n = np.array([float(v) for v in out[4:7]])
    assert out[0] == "1" and abs(np.linalg.norm(n) - 1) < 1e-6
    assert abs(n @ np.array([1, 2, 3]) / math.sqrt(14)) < 1e-5


# 200 points sum in one block; 3000 in blocks of 256 added pairwise.
@pytest.mark.parametrize("n", [200, 3000])
def test_fit_plane_centroid_and_offset_in_single_precision(core, n):
    rng = np.random.default_rng(2)
    pts = np.column_stack([rng.uniform(0, 3, (n, 2)), rng.normal(0, 0.01, n) + 1.5])
    pts = pts.astype(F32)
    out = core("fit", stdin=cloud_text(pts))[0].split()
    cen = list(blocked_mean(pts))
    n = f32s(out[4:7])
    assert f32s(out[1:4]) == cen
    assert F32(float(out[7])) == -((n[0] * cen[0] + n[1] * cen[1]) + n[2] * cen[2])
    assert abs(abs(float(n[2])) - 1) < 1e-4


# ---- largest cluster -----------------------------------------------------------

CHAIN = [(x, 0, 0) for x in range(5)] + [(20, 0, 0), (21, 0, 0)]


@pytest.mark.parametrize("pts, inliers, bound, expected", [
    (CHAIN, [], 1.5, []),
    (CHAIN, [3], 1.5, [3]),
    ([(0, 0, 0), (0.5, 0, 0)], [0, 1], 0.25, [0]),          # squared distance == bound
    ([(0, 0, 0), (0.5, 0, 0)], [0, 1], 0.2500001, [0, 1]),
    (CHAIN, [5, 6, 0, 1], 1.5, [5, 6]),                      # tie: first found wins
    (CHAIN, [0, 1, 3, 4], 1.5, [0, 1]),                      # point 2 is no inlier: no link
    (CHAIN, [6, 0, 1, 2], 1.5, [0, 1, 2]),
    ([(float("nan"), 0, 0), (0, 0, 0)], [0, 1], 1.5, [0]),  # NaN inlier: a cluster of one
])
def test_largest_cluster_cases(core, pts, inliers, bound, expected):
    stdin = f"{bound!r}\n" + cloud_text(pts) + f"{len(inliers)} {' '.join(map(str, inliers))}\n"
    out = core("cluster", stdin=stdin)
    assert [int(v) for v in out[0].split()] == expected


def test_largest_cluster_is_breadth_first_from_its_seed(core):
    stdin = "1.5\n" + cloud_text(CHAIN) + "5 2 0 1 3 4\n"
    got = [int(v) for v in core("cluster", stdin=stdin)[0].split()]
    assert got[0] == 2 and set(got[1:3]) == {1, 3} and set(got[3:]) == {0, 4}


# ---- normal estimation ---------------------------------------------------------

def estimated(core, pts, radius):
    out = core("normals", stdin=f"{radius!r}\n" + cloud_text(pts))
    return np.array([[float(v) for v in line.split()] for line in out]).reshape(-1, 3)


def test_normals_keep_up_without_enough_neighbours(core):
    pts = [(0, 0, 0), (10, 0, 0), (10.1, 0, 0), (float("nan"), 0, 0)]
    assert estimated(core, pts, 0.05).tolist() == [[0, 0, 1]] * 4


def test_normals_of_identical_points_are_the_first_axis(core):
    assert estimated(core, [(1, 2, 3)] * 4, 0.05).tolist() == [[1, 0, 0]] * 4


def test_normals_of_a_tilted_patch(core):
    rng = np.random.default_rng(4)
    uv = rng.uniform(0, 1, (300, 2))
    pts = np.column_stack([uv, 0.5 * uv[:, 0] + 0.25 * uv[:, 1] + 3]).astype(F32)
    got = estimated(core, pts, 0.04)
    truth = np.array([0.5, 0.25, -1]) / np.linalg.norm([0.5, 0.25, -1])
    assert np.allclose(np.linalg.norm(got, axis=1), 1, atol=1e-6)
    assert np.all(np.abs(got @ truth) > 0.9999)


def test_normals_of_empty_cloud(core):
    assert core("normals", stdin="0.1\n0\n") == []


# ---- the same bits whatever the CPU ------------------------------------------

def test_normals_and_refits_do_not_depend_on_the_cpu_cache_sizes(native_program):
    # 24000 points of a square metre, about 2500 found per search: large
    # enough that a general matrix product would block its sums by the
    # cache sizes, which the program sets to two different values.
    exe = native_program("cache_size_check")
    out = dict(line.split() for line in run_native(exe, 24000, 0.04))
    assert out["general"] == "1"
    assert float(out["neighbours"]) > 2000
    assert (out["outputs"], out["differing"]) == ("72021", "0")


@pytest.mark.parametrize("seed", [1, 2])
def test_cluster_with_a_reused_workspace_matches_a_plain_breadth_first_search(native_program, seed):
    # Sixty calls on one workspace, each with its own inlier subset and bound:
    # the leaves a search passes over, and what earlier calls leave behind,
    # must never change a cluster or its order.
    out = dict(line.split() for line in run_native(native_program("cluster_check"), seed))
    assert out["calls"] == "60" and int(out["members"]) > 10000
    assert out["differing"] == "0"


@pytest.mark.parametrize("seed", [1, 2])
def test_tree_searches_match_a_plain_index_and_brute_force(native_program, seed):
    # The tree's leaf-ordered copy and its visiting search must give what an
    # index over the cloud in place gives: the same points in the same order,
    # NaN and infinite rows, duplicates and a flat patch included.
    out = dict(line.split() for line in run_native(native_program("tree_check"), seed))
    assert int(out["searches"]) > 20000 and int(out["found"]) > 1000000
    assert int(out["brute_searches"]) > 4000
    assert {k: out[k] for k in ("order", "brute", "knn", "leaf_order")} == {
        "order": "0", "brute": "0", "knn": "0", "leaf_order": "1"}
