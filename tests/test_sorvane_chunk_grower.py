"""sorvane's chunk region grower through the grower check program: the planes
it finds, its stop rules, its reports and traces, and leftover placement."""

import numpy as np
import pytest

from conftest import grid_plane, plane_patch
from sorvane_helpers import F32, index_sets, z_normals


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
    """Floor, a wall at 90 degrees and a ramp at about 63 degrees along two of its edges.

    Both folds are steeper than twice the default angle limit (27 degrees): a
    seed drawn on a fold has a normal between its two sides and must not
    agree with both, or a region may span the fold.
    """
    floor = plane_patch(rng, 3000, (0, 0, 0), (1, 0, 0), (0, 1, 0), (2, 2))
    wall = plane_patch(rng, 2000, (0, 2, 0), (1, 0, 0), (0, 0, 1), (2, 1.5))
    ramp = plane_patch(rng, 1500, (2, 0, 0), (0.5, 0, 1), (0, 1, 0), (1.3, 2))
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
    ramp_n = np.array([-1, 0, 0.5]) / np.hypot(1, 0.5)
    planes = [(np.array([0, 0, 1.0]), 0.0), (np.array([0, 1.0, 0]), 2.0),
              (ramp_n, float(ramp_n @ [2, 0, 0]))]
    for region in regions:
        rows = np.array(sorted(region))
        share = np.bincount(ids[rows], minlength=4)
        main = int(np.argmax(share))
        assert share[main] >= 0.9 * len(rows) and main < 3
        # points of another plane only where it meets this one (the fold); a
        # leftover component joins by its mean distance (at most tol = 0.09),
        # so one of its points may lie a little farther
        n, d = planes[main]
        assert np.all(np.abs(pts[rows] @ n - d) <= 0.18)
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
    # a run stops at exactly half about one time in three: go on past the
    # first 12 runs until one has
    saw_exact_half = False
    runs = 0
    while runs < 12 or (not saw_exact_half and runs < 100):
        runs += 1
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


@pytest.mark.parametrize("gating, attempts, finite_left", [
    (1, 100, False),          # every finite seed fails gating and is consumed
    (0, 4 * 100 + 64, True),  # every seed is given back: the run of failures ends the loop
])
def test_non_finite_rows_are_never_drawn(check, gating, attempts, finite_left):
    # 100 isolated points among 300 non-finite rows; the window never fills.
    # The bound on the run of failures counts the finite points only, and the
    # non-finite rows stay among the remaining and unassigned points.
    lonely = np.arange(100, dtype=np.float32).repeat(3).reshape(-1, 3) * 10
    bad = np.tile(np.float32([[np.nan, 0, 0], [1, np.inf, 1], [np.nan] * 3]), (100, 1))
    pts = np.insert(bad, np.arange(100) * 3, lonely, axis=0)
    finite = set(range(0, 400, 4))
    reports, regions, unassigned, mapped = parse_chunk(
        check("chunk", f"enable_seed_gating={gating}", "failrate_window=1e18", points=pts))
    final = reports[-1]
    assert final[0] == final[1] == attempts and len(reports) == attempts + 1
    left = set(range(400)) - (set() if finite_left else finite)
    assert final[4] == len(left) and unassigned == left
    assert regions == [] and mapped == 0
