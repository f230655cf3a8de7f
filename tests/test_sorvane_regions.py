"""sorvane's region-growing pieces through the grower check program: plane
refit, seed gating, the region tests, normals, the component grid and the
refit schedule."""

import math

import numpy as np
import pytest

from conftest import grid_plane, plane_patch
from sorvane_helpers import F32, floats, index_sets


# ---- plane refit and region tests ---------------------------------------------

def test_refit_empty_region(check):
    c, n = check("refit", points=np.zeros((0, 3)))
    assert list(floats(c)) == [0, 0, 0] and list(floats(n)) == [0, 0, 1]


def test_refit_one_point(check):
    c, n = check("refit", points=[[1.5, -2.0, 3.25]])
    assert list(floats(c)) == [1.5, -2.0, 3.25] and list(floats(n)) == [1, 0, 0]


def test_refit_plane_z_const(check):
    pts = [[0, 0, 5], [1, 0, 5], [0, 1, 5], [1, 1, 5], [0.5, 0.2, 5]]
    c, n = check("refit", points=pts)
    c, n = floats(c), floats(n)
    assert c[2] == F32(5) and abs(c[0] - 0.5) < 1e-6 and abs(c[1] - 0.44) < 1e-6
    assert abs(n[0]) < 1e-6 and abs(n[1]) < 1e-6 and abs(abs(n[2]) - 1) < 1e-6


def test_refit_matches_numpy_on_a_tilted_cloud(check, rng):
    pts = plane_patch(rng, 300, (1, 2, 3), (1, 0, 0.5), (0, 1, -0.25), noise=0.01)
    c, n = (floats(ln) for ln in check("refit", points=pts))
    mean = pts.astype(np.float64).mean(axis=0)
    evals, evecs = np.linalg.eigh(np.cov((pts - mean).T))
    assert np.allclose(c, mean, atol=1e-5)
    assert abs(abs(float(np.dot(n, evecs[:, 0]))) - 1) < 1e-4
    assert abs(np.linalg.norm(n) - 1) < 1e-5


@pytest.mark.parametrize("points,settings,passes", [
    # four coincident points: zero scatter, planarity and scattering 0
    ([[0, 0, 0]] * 4, ["seed_min_neighbors=3", "seed_planarity_min=0"], 1),
    ([[0, 0, 0]] * 4, ["seed_min_neighbors=3", "seed_planarity_min=0.01"], 0),
    # collinear neighbourhood
    ([[0, 0, 0], [0.01, 0, 0], [0.02, 0, 0], [-0.01, 0, 0], [-0.02, 0, 0]],
     ["seed_min_neighbors=3"], 0),
    # a flat square: exactly seed_min_neighbors results pass on, one fewer fails
    ([[0, 0, 0], [0.05, 0, 0], [0, 0.05, 0], [0.05, 0.05, 0]], ["seed_min_neighbors=4"], 1),
    ([[0, 0, 0], [0.05, 0, 0], [0, 0.05, 0], [0.05, 0.05, 0]], ["seed_min_neighbors=5"], 0),
    # without gating every seed passes, an isolated one too
    ([[0, 0, 0], [9, 9, 9]], ["enable_seed_gating=0"], 1),
    ([[0, 0, 0], [9, 9, 9]], [], 0),
])
def test_seed_gating(check, points, settings, passes):
    assert int(check("gating", *settings, points=points)[0]) == passes


@pytest.mark.parametrize("z,tau,ok", [(0.375, 3, 1), (0.375, 4, 0), (0.376, 3, 0)])
def test_region_mean_distance_bound_is_inclusive(check, z, tau, ok):
    # epsilon 0.25: mean distance 0.375 gives exactly the ratio 1.5
    pts = [[0, 0, z], [1, 0, z], [0, 1, -z]]
    assert int(check("mean_ok", "epsilon=0.25", f"tau={tau}", points=pts)[0]) == ok


# ---- normals ------------------------------------------------------------------

def test_normals_of_sparse_points(check):
    pts = [[0, 0, 0], [10, 0, 0], [10.1, 0, 0], [20, 0, 0], [20.1, 0, 0], [20, 0.08, 0.08]]
    lines = check("normals", 0.03, points=pts)
    assert not any(ln.startswith("MISMATCH") for ln in lines)
    normals = np.array([floats(ln) for ln in lines])
    assert np.array_equal(normals[:3], [[0, 0, 1]] * 3)  # isolated, one neighbour
    plane = np.cross(np.subtract(pts[4], pts[3]), np.subtract(pts[5], pts[3]))
    plane /= np.linalg.norm(plane)
    for n in normals[3:]:
        assert abs(abs(float(np.dot(n, plane))) - 1) < 1e-5


def test_normals_of_a_plane(check):
    lines = check("normals", 0.03, points=grid_plane(8, 8, spacing=0.05, z=2.0))
    assert not any(ln.startswith("MISMATCH") for ln in lines)
    normals = np.array([floats(ln) for ln in lines])
    assert np.allclose(np.abs(normals), [0, 0, 1], atol=1e-6)


@pytest.mark.parametrize("eps,expect_fallback", [(0.25, True), (0.2501, False)])
def test_normal_search_bound_is_strict(check, eps, expect_fallback):
    # neighbours at squared distance exactly 0.25 are not found with bound 0.25
    pts = [[0, 0, 0], [0.5, 0, 0], [0, 0, 0.5]]
    n = floats(check("normals", eps, points=pts)[0])
    if expect_fallback:
        assert list(n) == [0, 0, 1]
    else:
        assert abs(n[0]) < 1e-6 and abs(n[2]) < 1e-6 and abs(abs(n[1]) - 1) < 1e-6


# ---- components ---------------------------------------------------------------

@pytest.mark.parametrize("eps,edge", [(0.03, 0.034640998), (1.0, 1.1547000408)])
def test_component_cell_edge(check, eps, edge):
    assert F32(float(check("edge", eps)[0])) == F32(edge)


@pytest.mark.parametrize("points,expected", [
    ([], []),
    ([[3, 4, 5]], [{0}]),
    ([[0, 0, 0], [2.3, 0, 0]], [{0, 1}]),
    ([[0, 0, 0], [2.4, 0, 0]], [{0}, {1}]),
    ([[0, 0, 0], [2.4, 0, 0], [1.2, 0, 0]], [{0, 1, 2}]),
    ([[0, 0, 0], [1.2, 1.2, 1.2]], [{0, 1}]),                 # corner contact
    ([[0, 0, 0], [2.4, 2.4, 0]], [{0}, {1}]),
    ([[0, 0, 40000], [2.3, 0, 40000]], [{0, 1}]),           # one cell along z
    ([[0, 0, 40000], [2.4, 0, 40000], [0, 2.4, 40000]], [{0}, {1}, {2}]),
    ([[40000, 0, 0], [40000, 0, 2.4], [40000, 2.3, 0]], [{0, 2}, {1}]),
    # a non-finite point is a component of its own: it neither joins nor
    # bridges other cells, nor stretches the grid
    ([[0, 0, 0], [5, 0, 0], [math.nan, 0, 0]], [{0}, {1}, {2}]),
    ([[0, 0, 0], [2.4, 0, 0], [math.nan, 0, 0], [1.2, math.nan, 0]], [{0}, {1}, {2}, {3}]),
    ([[0, 0, 0], [2.4, 0, 0], [-math.inf, 0, 0], [0, 0, math.inf]], [{0}, {1}, {2}, {3}]),
    ([[0, 0, 0], [2.3, 0, 0], [math.inf, 1, 1], [2.3, 0, 9]], [{0, 1}, {2}, {3}]),
])
def test_component_examples(check, points, expected):
    got = index_sets(check("components", 1.0, points=np.array(points, np.float32).reshape(-1, 3)))
    assert sorted(got, key=min) == sorted(map(frozenset, expected), key=min)


def test_component_grid_beyond_32_bit_cells(check):
    # about 4.3e9 cells along x: the far point keeps a cell of its own
    got = index_sets(check("components", 1e-6, points=[[0, 0, 0], [5000, 0, 0]]))
    assert sorted(got, key=min) == [{0}, {1}]
    got = index_sets(check("components", 1e-6,
                           points=[[-3e38, 0, 0], [3e38, 0, 0], [3e38, 1, 0]]))
    assert len(got) == 3


@pytest.mark.parametrize("args,expected", [
    (("cells", "1e30", "1e-6"), 2**64 - 1),
    (("cells", "nan", "1"), 1), (("cells", "-inf", "1"), 1), (("cells", "0", "1"), 1),
    (("cells", "2.5", "1"), 3),
    (("cell", "nan", "1", "10"), 0), (("cell", "-5", "1", "10"), 0),
    (("cell", "1e20", "1", "10"), 9), (("cell", "inf", "1", "10"), 9),
    (("cell", "3e9", "1", "4000000000"), 3000000000),
    (("cell", "1e30", "1", str(2**64 - 1)), 2**63 - 1),
])
def test_component_cell_conversions_saturate(check, args, expected):
    assert int(check(*args)[0]) == expected


def brute_components(pts, eps):
    """Cells and 26-neighbour unions as in the grid, in NumPy float32."""
    pts = np.asarray(pts, np.float32)
    edge = F32(float(eps) * 1.1547)
    lo = pts.min(axis=0) - F32(0.001)
    hi = pts.max(axis=0) + F32(0.001)
    n = np.maximum(np.ceil((hi - lo) / edge), 1).astype(np.int64)
    cells = np.minimum(((pts - lo) / edge).astype(np.int64), n - 1)
    keys = {tuple(c) for c in cells}
    parent = {k: k for k in keys}

    def find(k):
        while parent[k] != k:
            k = parent[k]
        return k

    for k in keys:
        for d in np.ndindex(3, 3, 3):
            nb = (k[0] + d[0] - 1, k[1] + d[1] - 1, k[2] + d[2] - 1)
            if nb in parent:
                parent[find(nb)] = find(k)
    groups = {}
    for i, c in enumerate(cells):
        groups.setdefault(find(tuple(c)), set()).add(i)
    return sorted(map(frozenset, groups.values()), key=min)


def test_components_match_brute_force(check, rng):
    centres = rng.uniform(0, 3, (12, 3))
    pts = np.concatenate([c + rng.normal(0, 0.05, (25, 3)) for c in centres]).astype(np.float32)
    got = index_sets(check("components", 0.03, points=pts))
    assert sorted(got, key=min) == brute_components(pts, 0.03)
    assert sum(len(s) for s in got) == len(pts)


# ---- refit schedule and acceptance test ------------------------------------------

@pytest.mark.parametrize("first,mult,expected", [
    (4, 2.0, [8, 16, 32, 64, 128]),
    (4, 1.5, [6, 9, 14, 21, 32]),
    (4, 0.5, [5, 6, 7, 8, 9]),
    (4, 0.0, [5, 6, 7, 8, 9]),
    (0, 2.0, [1, 2, 4, 8, 16]),
    (4, -2.0, [2**64 - 1] * 5),
    # a ceiling of -0 (product in (-1, 0)) converts to 0, so the step is +1
    (4, -0.1, [5, 6, 7, 8, 9]),
    (9, -0.1, [10] + [2**64 - 1] * 4),
    (4, "nan", [2**64 - 1] * 5),
    (4, "inf", [2**64 - 1] * 5),
])
def test_refit_schedule(check, first, mult, expected):
    assert [int(v) for v in check("schedule", first, mult, 5)[0].split()] == expected


@pytest.mark.parametrize("point,normal,settings,fits", [
    ((0.3, 0, 0.5), (0, 0, 1), [], 1),                  # exactly at the tolerance
    ((0.3, 0, 0.5000001), (0, 0, 1), [], 0),
    ((0.3, 0, 0), (0, 0, -1), [], 1),                   # reversed normal
    ((0.3, 0, 0), (0, 0, -1), ["oriented_normals=1"], 0),
    ((1.0, 0, 0), (0, 0, 1), ["max_dist_from_cent=1"], 0),  # threshold 1
    ((0.5, 0, 0), (0, 0.6, 0.8), ["max_dist_from_cent=1"], 0),  # threshold 0.854
    ((0.1, 0, 0), (0, 0.6, 0.8), ["max_dist_from_cent=1"], 1),  # threshold 0.736
])
def test_plane_acceptance(check, point, normal, settings, fits):
    args = ["epsilon=0.25", "epsilon_multiplier=2", "alpha_deg=45", *settings]
    assert int(check("fits", *args, points=[point], normals=[normal])[0]) == fits
