"""kettrel.segment_planes results: the statistics, console lines, planes
found on known scenes, and rows with non-finite coordinates."""

import math

import numpy as np
import pytest

import kettrel
from conftest import box_scene, grid_plane
from kettrel_helpers import (F32, FIRST_TRIAL, PERPENDICULAR, general_points, parallel_planes,
                             progress_state, run, same_result, up_normals)


# ---- results --------------------------------------------------------------------

def test_statistics_layout_and_invariants():
    pts, _ = box_scene(np.random.default_rng(1), 1500)
    labels, stats = run(pts)
    assert list(stats) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds",
                           "cancelled", "planes"]
    assert labels.dtype == np.int32 and labels.shape == (len(pts),) and labels.flags.c_contiguous
    assert stats["num_points"] == len(pts) and stats["num_planes"] == len(stats["planes"])
    assert stats["num_unassigned"] == int(np.sum(labels < 0))
    assert isinstance(stats["elapsed_seconds"], float) and stats["cancelled"] is False
    assert set(np.unique(labels)) <= set(range(-1, stats["num_planes"]))
    for k, plane in enumerate(stats["planes"]):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] == int(np.sum(labels == k))
        values = [*plane["centroid"], *plane["normal"], plane["d"]]
        assert all(isinstance(v, float) and v == float(F32(v)) for v in values)
        assert abs(math.hypot(*plane["normal"]) - 1) < 1e-6
        members = pts[labels == k].astype(np.float64)
        assert np.allclose(members.mean(axis=0), plane["centroid"], atol=1e-4)
    assert stats["num_unassigned"] + sum(p["size"] for p in stats["planes"]) == len(pts)


def test_empty_cloud(capfd):
    labels, stats = run(np.zeros((0, 3), F32))
    assert labels.shape == (0,) and labels.dtype == np.int32
    assert {k: stats[k] for k in ("num_points", "num_planes", "num_unassigned", "planes")} == {
        "num_points": 0, "num_planes": 0, "num_unassigned": 0, "planes": []}
    out = capfd.readouterr().out
    assert out == f"[kettrel] Computing normals...\n[kettrel] Done in {stats['elapsed_seconds']:g}s\n"


@pytest.mark.parametrize("mode, line", [
    ("compute", "[kettrel] Computing normals..."),
    ("use_provided", "[kettrel] Using provided normals..."),
    ("use_existing", "[kettrel] Using provided normals..."),
])
def test_console_lines(capfd, mode, line):
    pts = grid_plane(12, 12, 0.1)
    _, stats = run(pts, up_normals(144), normal_mode=mode)
    out = capfd.readouterr().out
    assert out == f"{line}\n[kettrel] Done in {stats['elapsed_seconds']:g}s\n"


def test_single_plane_through_the_module():
    pts = grid_plane(30, 30, 0.05, z=2.0)
    labels, stats = run(pts)
    assert labels.tolist() == [0] * 900
    plane = stats["planes"][0]
    assert plane["size"] == 900 and abs(plane["normal"][2]) > 1 - 1e-6
    assert plane["d"] == pytest.approx(-2.0 * plane["normal"][2], abs=1e-6)


def test_min_points_above_n_leaves_everything_unlabelled():
    p = kettrel.Progress()
    labels, stats = run(grid_plane(10, 10, 0.1), params={"min_points": 101}, progress=p)
    assert set(labels.tolist()) == {-1} and stats["num_planes"] == 0
    assert progress_state(p) == (100, 100, False, "Done", 0, 100, 0)


@pytest.mark.parametrize("collinear_first, expected", [
    (False, [548, 592, 715]),
    (True, [602, 844, 857]),
])
def test_seed_zero_first_trials_through_the_module(collinear_first, expected):
    pts = general_points(1000)
    if collinear_first:
        pts[[548, 592, 715]] = [(10, 10, 10), (11, 12, 13), (12, 14, 16)]
    labels, stats = run(pts, up_normals(1000), normal_mode="use_provided", params=FIRST_TRIAL)
    assert np.flatnonzero(labels == 0).tolist() == expected
    assert stats["planes"][0]["size"] == 3


def test_normal_threshold_nan_lets_every_normal_pass():
    pts = grid_plane(12, 12, 0.1)
    assert run(pts, PERPENDICULAR, normal_mode="use_provided")[1]["num_planes"] == 0
    got = run(pts, PERPENDICULAR, normal_mode="use_provided",
              params={"normal_threshold_deg": float("nan")})
    assert got[1]["num_planes"] == 1 and got[0].tolist() == [0] * 144


def test_probability_nan_stops_each_search_at_min_points():
    # Every bound is 1: with min_points 3 each accepted plane is one valid sample.
    pts = general_points(60)
    labels, stats = run(pts, up_normals(60), normal_mode="use_provided", params=FIRST_TRIAL)
    assert stats["num_planes"] == 20 and all(p["size"] == 3 for p in stats["planes"])


def test_only_the_larger_patch_of_a_plane_is_labelled():
    big = grid_plane(20, 20, 0.1)
    small = grid_plane(10, 10, 0.1)
    small[:, 0] += 5.0
    pts = np.concatenate([small, big])
    labels, stats = run(pts, params={"min_points": 150})
    assert stats["num_planes"] == 1 and stats["planes"][0]["size"] == 400
    assert labels.tolist() == [-1] * 100 + [0] * 400
    labels, stats = run(pts, params={"min_points": 50})
    assert labels.tolist() == [1] * 100 + [0] * 400


def noisy_planes():
    rng = np.random.default_rng(8)
    pts, _ = box_scene(rng, 400, noise=0.02)
    return pts


def test_same_seed_same_result():
    pts = noisy_planes()
    first = run(pts, params={"seed": 3, "min_points": 30})
    assert same_result(first, run(pts, params={"seed": 3, "min_points": 30}))


def test_box_faces_come_out_as_planes():
    pts, face = box_scene(np.random.default_rng(2), 3000)
    labels, stats = run(pts)
    # The six faces come first; strips of edge points may follow as small planes.
    assert stats["num_planes"] >= 6
    assert all(p["size"] < 300 for p in stats["planes"][6:])
    axes = [(2, 0.0), (2, 2.0), (1, 0.0), (1, 2.0), (0, 0.0), (0, 2.0)]
    found = set()
    for k, plane in enumerate(stats["planes"][:6]):
        axis = int(np.argmax(np.abs(plane["normal"])))
        assert abs(abs(plane["normal"][axis]) - 1) < 1e-3
        offset = -plane["d"] * np.sign(plane["normal"][axis])
        f = axes.index((axis, round(offset, 1)))
        found.add(f)
        assert abs(offset - axes[f][1]) < 1e-3
        on_face = labels[face == f]
        assert np.mean(on_face == k) > 0.8
    assert found == set(range(6))


# ---- non-finite input --------------------------------------------------------------

@pytest.mark.parametrize("mode", ["compute", "use_provided"])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_nan_row_changes_nothing_for_finite_points(mode, where):
    pts = parallel_planes()
    at = {"first": 0, "middle": len(pts) // 2, "last": len(pts)}[where]
    with_nan = np.insert(pts, at, [np.nan, 0.0, 0.0], axis=0)
    kw = {"params": {"cluster_epsilon": 0.5}, "normal_mode": mode}
    ref = run(pts, up_normals(len(pts)), **kw)
    got = run(with_nan, up_normals(len(with_nan)), **kw)
    finite = np.delete(got[0], at)
    assert got[0][at] == -1
    assert np.array_equal(finite, ref[0]) and got[1]["planes"] == ref[1]["planes"]
    assert ref[1]["num_planes"] == 3


def mix_in_rows(pts, share, bad, seed=0):
    """pts in their order with non-finite rows (`bad` cycled) put between them
    at random, making up `share` of the rows; also the mask of pts' rows."""
    rng = np.random.default_rng(seed)
    extra = int(round(len(pts) * share / (1.0 - share)))
    finite = np.ones(len(pts) + extra, bool)
    finite[rng.choice(len(finite), extra, replace=False)] = False
    mixed = np.empty((len(finite), 3), F32)
    mixed[finite] = pts
    mixed[~finite] = np.tile(np.array(bad, F32), (extra // len(bad) + 1, 1))[:extra]
    return mixed, finite


NAN_ROW = [np.nan, 0.0, 0.0]
INF_ROWS = [[np.inf, 0.0, 0.0], [0.0, -np.inf, 1.0], [np.nan, np.inf, np.nan]]


# Drawn as samples and counted in the trial bound, such rows lost planes: at
# 90 % the search never reached min_points.
@pytest.mark.parametrize("share, bad", [(0.5, [NAN_ROW]), (0.9, [NAN_ROW]), (0.9, INF_ROWS)])
@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_non_finite_rows_take_no_part(share, bad, mode):
    pts = parallel_planes()
    mixed, finite = mix_in_rows(pts, share, bad)
    kw = {"params": {"cluster_epsilon": 0.5, "min_points": 100}, "normal_mode": mode}
    ref = run(pts, up_normals(len(pts)), **kw)
    progress = kettrel.Progress()
    got = run(mixed, up_normals(len(mixed)), progress=progress, **kw)
    assert ref[1]["num_planes"] == 3
    assert np.array_equal(got[0][finite], ref[0]) and np.all(got[0][~finite] == -1)
    assert got[1]["planes"] == ref[1]["planes"]
    assert got[1]["num_unassigned"] == ref[1]["num_unassigned"] + np.count_nonzero(~finite)
    assert progress.active_points_remaining() == np.count_nonzero(ref[0] == -1)
    assert progress.done() == progress.total() == len(mixed)


def test_nan_points_are_no_inliers():
    # A hypothesis through a NaN point must not take the whole blob as a plane.
    rng = np.random.default_rng(6)
    blob = rng.uniform(0, 1, (400, 3)).astype(F32)
    pts = np.concatenate([blob, np.full((100, 3), np.nan, F32)])
    rng.shuffle(pts)
    labels, stats = run(pts, up_normals(500), normal_mode="use_provided",
                        params={"min_points": 100, "cluster_epsilon": 0.1})
    assert stats["num_planes"] == 0 and set(labels.tolist()) == {-1}


def test_nan_rows_of_a_plane_stay_unlabelled():
    pts = grid_plane(12, 12, 0.1)
    pts[::7, 1] = np.nan
    labels, stats = run(pts)
    nan_rows = np.isnan(pts).any(axis=1)
    assert np.all(labels[nan_rows] == -1) and np.all(labels[~nan_rows] == 0)
    assert np.isfinite(stats["planes"][0]["d"])


def test_infinite_and_huge_coordinates_do_not_crash():
    pts = grid_plane(12, 12, 0.1)
    pts[3] = [np.inf, 0, 0]
    pts[4] = [-np.inf, np.inf, np.nan]
    pts[5] = [3e38, -3e38, 3e38]
    labels, stats = run(pts)
    assert labels.shape == (144,) and stats["num_points"] == 144
