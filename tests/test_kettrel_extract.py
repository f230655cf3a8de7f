"""kettrel's plane extraction run through the check program: trials, best
support, the reports it sends and cancellation through the callback."""

import numpy as np
import pytest

from conftest import box_scene, grid_plane
from kettrel_helpers import F32, extract, general_points, parallel_planes


# ---- the extraction run and its reports -------------------------------------

def test_single_plane_taken_in_one_trial(core):
    pts = grid_plane(10, 10)
    r = extract(core, pts, cluster=2.0)
    # No 100th-trial report: the search stopped after its first valid trial.
    assert r.reports == [
        ("Searching plane 1...", 0, 100, 0, 0, 0),
        ("Searching plane 1...", 0, 100, 100, 0, 0),
        ("planes=1 | remaining=0", 1, 0, 0, 100, 0),
        ("Done", 1, 0, 0, 100, 1),
    ]
    assert r.labels == [0] * 100 and not r.cancelled
    cx, cy, cz, nx, ny, nz, d, size = r.planes[0]
    assert (float(nx), float(ny), abs(float(nz)), float(d), int(size)) == (0, 0, 1, 0, 100)
    assert sorted(r.inliers[0]) == list(range(100))


@pytest.mark.parametrize("n, min_points", [(0, 3), (50, 51), (2, 3)])
def test_too_few_points_search_nothing(core, n, min_points):
    r = extract(core, grid_plane(n, 1), min_points=min_points)
    assert r.reports == [("Searching plane 1...", 0, n, 0, 0, 0), ("Done", 0, n, 0, 0, 1)]
    assert r.labels == [-1] * n and r.planes == [] and not r.cancelled


def test_spent_trials_make_no_report(core):
    # All samples collinear: every trial is spent, none reports at t = 100, 200, 300.
    pts = np.column_stack([np.arange(50), 2 * np.arange(50), np.zeros(50)]).astype(F32)
    r = extract(core, pts, iterations=300)
    assert r.reports == [("Searching plane 1...", 0, 50, 0, 0, 0), ("Done", 0, 50, 0, 0, 1)]


def test_duplicate_draw_spends_the_first_trial(core):
    draws = [int(v) for v in core("draws", 0, 10, 30)[0].split()]
    assert draws[:3] == [5, 5, 7]
    triples = [draws[i:i + 3] for i in range(3, 30, 3)]
    second = next(t for t in triples if len(set(t)) == 3)
    r = extract(core, general_points(10), epsilon=1e-3, deg=float("nan"), cluster=1e6,
                probability=float("nan"))
    assert r.reports[:3] == [("Searching plane 1...", 0, 10, 0, 0, 0),
                             ("Searching plane 1...", 0, 10, 3, 0, 0),
                             ("planes=1 | remaining=7", 1, 7, 0, 3, 0)]
    assert sorted(r.inliers[0]) == sorted(second)


def test_equal_support_keeps_the_earlier_best(core):
    # Two parallel patches of 30 points; mixed samples fail the normal test.
    rng = np.random.default_rng(3)
    a = np.column_stack([rng.uniform(0, 1, (30, 2)), np.zeros(30)])
    b = np.column_stack([rng.uniform(0, 1, (30, 2)), np.full(30, 5.0)])
    pts = np.concatenate([a, b]).astype(F32)
    draws = [int(v) for v in core("draws", 0, 60, 3 * 35)[0].split()]
    triples = [draws[i:i + 3] for i in range(0, len(draws), 3)]
    whole = [t for t in triples if len(set(t)) == 3 and len({v // 30 for v in t}) == 1]
    assert len({t[0] // 30 for t in whole}) == 2  # both patches are hit within the 35 trials
    r = extract(core, pts, cluster=10.0)
    first_search = r.reports[:r.reports.index(("planes=1 | remaining=30", 1, 30, 0, 30, 0))]
    assert first_search == [("Searching plane 1...", 0, 60, 0, 0, 0),
                            ("Searching plane 1...", 0, 60, 30, 0, 0)]
    winner = whole[0][0] // 30
    assert r.labels == [0 if i // 30 == winner else 1 for i in range(60)]


def test_reports_are_reproducible(core):
    pts, _ = box_scene(np.random.default_rng(5), 300, noise=0.01)
    normals = np.zeros_like(pts)
    runs = [extract(core, pts, normals, deg=float("nan"), min_points=50) for _ in range(2)]
    assert runs[0].reports == runs[1].reports and runs[0].labels == runs[1].labels
    assert runs[0].planes == runs[1].planes and len(runs[0].planes) >= 3


def two_plane_reports(core, **kw):
    pts = parallel_planes()[:656]
    return extract(core, pts, cluster=0.5, min_points=100, **kw)


def test_cancel_at_the_first_report(core):
    r = two_plane_reports(core, cancel_at=0)
    assert r.cancelled and r.reports == [("Searching plane 1...", 0, 656, 0, 0, 0)]
    assert set(r.labels) == {-1} and r.planes == []


def test_cancel_at_an_acceptance_keeps_that_plane(core):
    full = two_plane_reports(core)
    at = next(i for i, rep in enumerate(full.reports) if rep[0].startswith("planes="))
    r = two_plane_reports(core, cancel_at=at)
    assert r.cancelled and r.reports == full.reports[:at + 1]
    assert len(r.planes) == 1 and r.planes[0] == full.planes[0]
    assert r.labels == [0 if v == 0 else -1 for v in full.labels]


def test_answer_to_done_is_ignored(core):
    full = two_plane_reports(core)
    r = two_plane_reports(core, cancel_at=len(full.reports) - 1)
    assert not r.cancelled and r.reports == full.reports and r.labels == full.labels


def model_inliers(pts, i, j, k, eps):
    """The float32 inlier test of the hypothesis through samples i, j, k: the
    distance n . (p - a) from the first sample a, each offset rounded alone."""
    a, b, c = pts[i], pts[j], pts[k]
    u, v = b - a, c - a
    n = np.array([u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                  u[0] * v[1] - u[1] * v[0]], F32)
    n = n / np.sqrt((n[1] * n[1] + n[2] * n[2]) + n[0] * n[0])
    o = pts - a
    dist = (n[0] * o[:, 0] + n[1] * o[:, 1]) + n[2] * o[:, 2]
    return np.flatnonzero(np.abs(dist) <= F32(eps)).tolist()


# Far from the origin n . p + d cancels terms of 3e6 rounded to 0.25 m each,
# against a tolerance of 0.05.
@pytest.mark.parametrize("origin", [(0.0, 0.0, 0.0), (3.2e6, 3.2e6, 10.0), (-4e5, 6.1e6, 2e3)])
def test_first_hypothesis_takes_the_float32_model_inliers(core, origin):
    rng = np.random.default_rng(4)
    n, eps = 400, 0.05
    s, t = rng.uniform(0.0, 20.0, (2, n))
    local = np.column_stack([s, 0.5 * s + 0.2 * t, t]) + rng.normal(0.0, 0.02, (n, 3))
    pts = (np.array(origin) + local).astype(F32)
    i, j, k = (int(v) for v in core("draws", 0, n, 3)[0].split())
    expected = model_inliers(pts, i, j, k, eps)
    assert 20 < len(expected) < n
    r = extract(core, pts, epsilon=eps, deg=float("nan"), cluster=1e6,
                probability=float("nan"))
    assert sorted(r.inliers[0]) == expected
