"""Region-growing core of sorvane: settings bounds, plane refit, region
tests, normals, grid components, the chunk grower and SeededGrower."""

import math
import subprocess
import threading

import numpy as np
import pytest

import sorvane
from conftest import grid_plane, plane_patch

CORE_SOURCES = (
    "src/sorvane/components.cpp", "src/sorvane/grower.cpp", "src/sorvane/normals.cpp",
    "src/sorvane/params.cpp", "src/sorvane/region.cpp", "src/sorvane/seeded_grower.cpp",
    "src/common/cloud_tree.cpp",
)

F32 = np.float32


@pytest.fixture(scope="module")
def check(native_program):
    """Runs tests/native/grower_check.cpp: check(cmd, *args, points=, normals=) -> lines."""
    exe = native_program("tests/native/grower_check.cpp", *CORE_SOURCES)

    def run(*args, points=None, normals=None):
        text = ""
        if points is not None:
            pts = np.asarray(points, dtype=np.float32).reshape(-1, 3)
            cols = [pts] if normals is None else [pts, np.asarray(normals, np.float32).reshape(-1, 3)]
            rows = np.hstack(cols)
            text = "\n".join(" ".join(repr(float(v)) for v in row) for row in rows) + "\n"
        res = subprocess.run([str(exe), *map(str, args)], input=text, capture_output=True,
                             text=True, check=True)
        return res.stdout.splitlines()

    return run


def floats(line):
    return np.array([float(v) for v in line.split()], dtype=np.float32)


def index_sets(lines, prefix=""):
    return [frozenset(int(v) for v in ln[len(prefix):].split()) for ln in lines
            if ln.startswith(prefix)]


# ---- settings ---------------------------------------------------------------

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


def z_normals(n):
    return np.tile(np.array([0, 0, 1], np.float32), (n, 1))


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
    (4, -0.1, [2**64 - 1] * 5),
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


# ---- chunk grower -------------------------------------------------------------

def parse_chunk(lines):
    reports = [ln.split()[1:] for ln in lines if ln.startswith("report ")]
    reports = [(int(a), int(c), F32(r), F32(t), int(rem), int(reg), int(f))
               for a, c, r, t, rem, reg, f in reports]
    regions = index_sets(lines, "region ")
    unassigned = index_sets(lines, "unassigned ")[0]
    mapped = int([ln for ln in lines if ln.startswith("mapped ")][0].split()[1])
    assert not any(ln.startswith("BADMAP") for ln in lines)
    return reports, regions, unassigned, mapped


def three_plane_scene(rng):
    """Floor, a wall at 90 degrees and a ramp at about 35 degrees along two of its edges."""
    floor = plane_patch(rng, 3000, (0, 0, 0), (1, 0, 0), (0, 1, 0), (2, 2))
    wall = plane_patch(rng, 2000, (0, 2, 0), (1, 0, 0), (0, 0, 1), (2, 1.5))
    ramp = plane_patch(rng, 1500, (2, 0, 0), (1, 0, 0.7), (0, 1, 0), (1.2, 2))
    small = plane_patch(rng, 40, (6, 6, 6), (1, 0, 0), (0, 1, 0), (0.3, 0.3))
    pts = np.concatenate([floor, wall, ramp, small])
    ids = np.repeat([0, 1, 2, 3], [3000, 2000, 1500, 40])
    return pts, ids


def test_chunk_grower_finds_every_plane(check, rng):
    pts, ids = three_plane_scene(rng)
    reports, regions, unassigned, mapped = parse_chunk(check("chunk", points=pts))
    assert reports[-1][6] == 1 and all(r[6] == 0 for r in reports[:-1])
    members = [m for r in regions for m in r]
    assert len(members) == len(set(members)) == mapped
    assert not (set(members) & unassigned)
    ramp_n = np.array([-0.7, 0, 1]) / np.hypot(0.7, 1)
    planes = [(np.array([0, 0, 1.0]), 0.0), (np.array([0, 1.0, 0]), 2.0),
              (ramp_n, float(ramp_n @ [2, 0, 0]))]
    for region in regions:
        rows = np.array(sorted(region))
        share = np.bincount(ids[rows], minlength=4)
        main = int(np.argmax(share))
        assert share[main] >= 0.9 * len(rows) and main < 3
        # points of another plane only where it meets this one (the fold)
        n, d = planes[main]
        assert np.all(np.abs(pts[rows] @ n - d) <= 0.1)
    for plane in range(3):
        best = max(np.sum(ids[list(r)] == plane) for r in regions)
        assert best >= 0.9 * np.sum(ids == plane)


def test_chunk_grower_stops_after_a_window_of_failed_seeds(check):
    # isolated points: every seed fails gating and is consumed
    pts = np.arange(150, dtype=np.float32).repeat(3).reshape(-1, 3) * 10
    for width, attempts in [(8, 8), (0, 8), (20, 20)]:
        reports, regions, unassigned, mapped = parse_chunk(
            check("chunk", f"failrate_window={width}", points=pts))
        final = reports[-1]
        assert final[0] == attempts and final[1] == attempts and final[2] == 1.0
        assert final[4] == 150 - attempts and final[5] == 0
        assert regions == [] and len(unassigned) == 150 - attempts and mapped == 0


def test_chunk_grower_empty_halo(check):
    reports, regions, unassigned, mapped = parse_chunk(check("chunk", points=np.zeros((0, 3))))
    assert reports == [(0, 0, 0.0, F32(0.9), 0, 0, 1)]
    assert regions == [] and unassigned == frozenset() and mapped == 0


def test_chunk_grower_stop_rule_over_the_window(check):
    # Flat clusters of tau points succeed, isolated points fail: replay the
    # window from the reports and check where the loop stopped.
    clusters = [grid_plane(4, 3, spacing=0.02) + np.float32([5 * k, 0, 0]) for k in range(10)]
    lonely = np.float32([[5 * k, 50, 0] for k in range(10)])
    pts = np.concatenate(clusters + [lonely])
    saw_exact_half = False
    for _ in range(12):
        reports, *_ = parse_chunk(check("chunk", "tau=12", "seed_min_neighbors=3",
                                        "failrate_window=8", "failrate_threshold=0.5",
                                        points=pts))
        outcomes = []
        for a, consec, rate, thr, rem, reg, final in reports[:-1]:
            outcomes.append(1 if consec > 0 else 0)
            last = outcomes[-8:]
            assert rate == F32(sum(last)) / F32(len(last))
            assert thr == F32(0.5)
            stopping = len(outcomes) >= 8 and sum(last) / 8 >= 0.5
            if stopping:
                saw_exact_half |= sum(last) == 4
                assert reports[-1][0] == a  # no attempt after the rule fired
                break
            if rem > 0:
                assert reports[-1][0] > a  # otherwise the loop goes on
    assert saw_exact_half


def test_chunk_grower_reports_every_attempt_and_traces_grown_ones(check):
    lonely = np.arange(6, dtype=np.float32).repeat(3).reshape(-1, 3) * 10 + 100
    pts = np.concatenate([grid_plane(5, 5, spacing=0.02), lonely])
    lines = check("chunk", "tau=12", "seed_min_neighbors=3", "verbose=1", points=pts)
    reports, regions, unassigned, mapped = parse_chunk(lines)
    assert [r[0] for r in reports[:-1]] == list(range(1, len(reports)))
    assert reports[-1][0] == reports[-2][0] and reports[-1][6] == 1
    # corner seeds of the patch may fail gating and are then consumed
    assert len(regions) == 1 and regions[0] <= set(range(25)) and mapped >= 12
    traces = [ln for ln in lines if ln.startswith("Region attempts")]
    assert len(traces) == 1  # seeds that fail gating leave no trace
    at = lines.index(traces[0])
    a, consec, rate, thr, rem, reg, _ = parse_chunk(lines[:at] + ["unassigned ", "mapped 0"])[0][-1]
    assert traces[0] == (f"Region attempts: failed=0\trolling_fail_rate={float(rate):g}/0.9"
                         f"\tregions=1\tremaining={rem}")


def leftover_scene(extra, extra_normal=(0, 1, 0)):
    """A 20 x 20 patch on z = 0 with normals (0,0,1) and extra points whose
    normals keep them out of growth."""
    patch = grid_plane(20, 20, spacing=0.05)
    pts = np.concatenate([patch, np.asarray(extra, np.float32).reshape(-1, 3)])
    normals = np.concatenate([z_normals(400), np.tile(np.float32(extra_normal), (len(extra), 1))])
    return pts, normals


# epsilon 0.25 and epsilon_multiplier 1: tol 0.25; no refit during growth, so
# the patch's plane is z = 0 exactly
LEFTOVER = ("epsilon=0.25", "epsilon_multiplier=1", "tau=50", "enable_seed_gating=0",
            "first_refit=1000000000")


@pytest.mark.parametrize("z,joins", [(0.25, True), (0.2500001, False)])
def test_leftover_component_mean_is_inclusive(check, z, joins):
    pts, normals = leftover_scene([[0.5, 0.5, z]])
    _, regions, unassigned, _ = parse_chunk(check("chunk_provided", *LEFTOVER, points=pts,
                                                  normals=normals))
    assert len(regions) == 1
    assert (400 in regions[0]) is joins and (400 in unassigned) is not joins


@pytest.mark.parametrize("z,joins", [(0.25, False), (0.2499, True)])
def test_leftover_single_points_are_strict(check, z, joins):
    # a row of 60 leftover points is one component of at least tau points, so
    # only the single-point pass can place them
    row = [[0.5, y, z] for y in np.linspace(0.0, 0.95, 60)]
    pts, normals = leftover_scene(row)
    _, regions, unassigned, _ = parse_chunk(check("chunk_provided", *LEFTOVER, points=pts,
                                                  normals=normals))
    assert len(regions) == 1 and set(range(400)) <= regions[0]
    row_ids = set(range(400, 460))
    if joins:
        assert row_ids <= regions[0] and not unassigned
    else:
        assert unassigned == row_ids and not (row_ids & regions[0])


def test_chunk_grower_with_nan_rows_and_provided_normals(check, rng):
    pts = plane_patch(rng, 2000, size=(1.5, 1.5))
    pts = np.insert(pts, [0, 1000, 2000], np.nan, axis=0)
    normals = z_normals(len(pts))
    reports, regions, unassigned, mapped = parse_chunk(check("chunk_provided", points=pts,
                                                             normals=normals))
    nan_rows = {0, 1001, 2002}
    assert not any(r & nan_rows for r in regions)
    assert max(len(r) for r in regions) >= 1900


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


def test_threads_grow_on_one_object():
    rng = np.random.default_rng(3)
    pts = np.concatenate([plane_patch(rng, 20000, size=(4, 4)),
                          plane_patch(rng, 20000, (0, 0, 0), (1, 0, 0), (0, 0, 1), (4, 4))])
    g = sorvane.SeededGrower(pts)
    seeds = [1, 25000, 7, 39999, 1234, 31000]
    expected = {s: g.grow(s)[0] for s in seeds}
    results, errors = {}, []

    def work(seed):
        try:
            for _ in range(3):
                idx, info = g.grow(seed)
                results.setdefault(seed, []).append(idx)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for s in seeds:
        assert all(np.array_equal(r, expected[s]) for r in results[s])
    assert len(expected[1]) > 15000 and len(expected[25000]) > 15000
    assert len(np.intersect1d(expected[1], expected[25000])) < 200


def test_seeded_grower_is_registered_globally():
    assert sorvane.SeededGrower.__name__ == "SeededGrower"
    g = sorvane.SeededGrower(np.zeros((0, 3), np.float32))
    assert isinstance(g, sorvane.SeededGrower)
