"""sorvane.segment_planar_regions: console lines and statistics, argument
errors in order, errors in chunk workers, non-finite rows, and the planes
of a room."""

import re

import numpy as np
import pytest

import sorvane
from conftest import box_scene, grid_plane, room_scene, run_native
from sorvane_helpers import dominant_share, segment, stage3_counts


INFO_KEYS = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge",
             "num_unassigned", "elapsed_seconds", "cancelled"]


@pytest.fixture(scope="module")
def driver_check(native_program):
    return native_program("segment_worker_check")


# ---- console lines, info dict, empty cloud ------------------------------------

def test_empty_cloud(capfd):
    progress = sorvane.Progress()
    labels, info, lines = segment(capfd, np.zeros((0, 3), np.float32), progress=progress)
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert list(info) == INFO_KEYS
    assert [info[k] for k in INFO_KEYS if k != "elapsed_seconds"] == [0, 1, 0, 0, 0, False]
    assert lines[1] == "[sorvane] Stage 2/6: chunking prepared with 0 chunk(s)"
    assert stage3_counts(lines) == [(1, 1)]
    assert progress.total() == progress.done() == 5
    assert [s["phase"] for s in progress.chunk_statuses()] == [2]


@pytest.mark.parametrize("mode, stage1", [
    ("compute", "[sorvane] Stage 1/6: normals will be computed inside chunk workers..."),
    ("use_provided", "[sorvane] Stage 1/6: using provided normals..."),
    ("use_existing", "[sorvane] Stage 1/6: using provided normals..."),
])
def test_console_lines_and_info(capfd, flat_plane, mode, stage1):
    normals = np.tile(np.float32([0, 0, 1]), (len(flat_plane), 1))
    labels, info, lines = segment(capfd, flat_plane, normals, normal_mode=mode)
    assert lines[:-1] == [
        stage1,
        "[sorvane] Stage 2/6: chunking prepared with 1 chunk(s)",
        "[sorvane] Stage 3/6: segmented chunks 1/1",
        "[sorvane] Stage 4/6: reconciliation enabled",
        "[sorvane] Stage 5/6: global leftover reassignment enabled",
    ]
    m = re.fullmatch(r"\[sorvane\] Stage 6/6: done in (.+)s", lines[-1])
    assert m and m.group(1) == f"{info['elapsed_seconds']:g}"
    assert list(info) == INFO_KEYS
    assert info["num_points"] == len(flat_plane) and info["cancelled"] is False
    assert labels.dtype == np.int32 and labels.shape == (len(flat_plane),)
    # One chunk: nothing merges, labels are the chunk's region indices.
    assert info["num_regions_post_merge"] == info["num_regions_pre_merge"]
    assert labels.min() >= 0 and info["num_unassigned"] == 0
    assert dominant_share(labels, np.ones(len(labels), bool))[1] > 0.99


def test_compute_mode_ignores_normals(capfd, flat_plane):
    _, info, _ = segment(capfd, flat_plane, "not an array")
    assert info["num_points"] == len(flat_plane)


@pytest.mark.parametrize("args, kwargs, error, message, printed", [
    ((np.zeros((5, 2)),), {}, RuntimeError, "coords must be a (N,3) float array", False),
    ((np.zeros((5, 3)),), {"params": {"tau": 2.0}, "normal_mode": "bad"}, RuntimeError,
     "Unable to cast", False),
    ((np.zeros((5, 3)),), {"chunking": {"mode": None}, "normal_mode": "use_provided"},
     RuntimeError, "Unable to cast", False),
    ((np.zeros((5, 3)),), {"merge": {"angle_deg": "5"}}, RuntimeError, "Unable to cast", False),
    ((np.zeros((5, 3)),), {"params": {"local_reassign_enabled": "yes"}}, RuntimeError,
     "Unable to cast", False),
    ((np.zeros((5, 3)),), {"normal_mode": "Compute"}, RuntimeError,
     "normal_mode must be 'compute' or 'use_provided'", False),
    ((np.zeros((5, 3)),), {"normal_mode": "use_existing"}, RuntimeError,
     "normal_mode='use_provided' requires normals", True),
    ((np.zeros((5, 3)), np.zeros((6, 4))), {"normal_mode": "use_provided"}, RuntimeError,
     "normals must be a (N,3) float array", True),
    ((np.zeros((5, 3)), np.zeros((6, 3))), {"normal_mode": "use_provided"}, RuntimeError,
     "normals must have the same number of rows as coords", True),
    ((np.zeros((5, 3)), None, "compute"), {}, TypeError, None, False),
    ((np.zeros((5, 3)),), {"params": None}, TypeError, None, False),
])
def test_errors_in_order(capfd, args, kwargs, error, message, printed):
    capfd.readouterr()
    with pytest.raises(error) as exc:
        sorvane.segment_planar_regions(*args, **kwargs)
    if message:
        assert str(exc.value).startswith(message)
    out = capfd.readouterr().out
    assert out == ("[sorvane] Stage 1/6: using provided normals...\n" if printed else "")


# ---- worker errors ------------------------------------------------------------

@pytest.mark.parametrize("mode, completed", [("fail", 4), ("fail2", 3)])
def test_worker_error_is_rethrown_after_all_workers(driver_check, mode, completed):
    out = run_native(driver_check, mode, 5)
    assert "error chunk with point 0 failed" in out
    assert not any("Stage 4/6" in s or "Stage 5/6" in s for s in out)
    assert len(stage3_counts(out)) == completed
    assert f"done {completed} total 9" in out
    statuses = out[out.index(f"done {completed} total 9") + 1:]
    assert statuses.count("51 2") == completed and statuses[0] == "0 0"


@pytest.mark.parametrize("mode, attempts", [("ok", 51), ("nofinal", 25)])
def test_chunk_reports_reach_the_progress_record(driver_check, mode, attempts):
    out = run_native(driver_check, mode, 3)
    assert out[-5:] == ["ok", "done 7 total 7"] + [f"{attempts} 2"] * 3


# ---- non-finite rows -------------------------------------------------------------

@pytest.mark.parametrize("position", ["first", "middle", "last"])
@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.parametrize("global_reassign", [True, False])
def test_non_finite_rows(capfd, position, value, global_reassign):
    rng = np.random.default_rng(10)
    pts, face = box_scene(rng, 3000)
    at = {"first": 0, "middle": len(pts) // 2, "last": len(pts)}[position]
    pts = np.insert(pts, at, [[value, 0.5, 0.5], [0.5, value, value]], axis=0)
    face = np.insert(face, at, [-1, -1])
    labels, info, _ = segment(capfd, pts, params={"global_reassign_enabled": global_reassign})
    assert labels.shape == (len(pts),)
    bad = face < 0
    if value != value and not global_reassign:
        assert (labels[bad] == -1).all()
    if global_reassign:
        assert labels.min() >= 0
    dominant = [dominant_share(labels, face == k) for k in range(6)]
    assert all(share >= 0.9 for _, share in dominant)
    assert len({lab for lab, _ in dominant}) == 6


def mostly_non_finite_scene(rng):
    """Four flat 8 x 8 patches 10 apart, shuffled among 40,000 rows (about 150
    times as many) with a NaN or an infinite coordinate, half of them all NaN;
    returns (points, patch id, -1 for the non-finite rows)."""
    patches = [grid_plane(8, 8, spacing=0.02) + np.float32([10 * k, 0, 0]) for k in range(4)]
    n_bad = 40_000
    bad = rng.uniform(0, 1, (n_bad, 3)).astype(np.float32)
    bad[np.arange(n_bad), rng.integers(0, 3, n_bad)] = rng.choice(
        [np.nan, np.inf, -np.inf], n_bad, p=[0.8, 0.1, 0.1])
    bad[: n_bad // 2] = np.nan
    pts = np.concatenate(patches + [bad])
    ids = np.concatenate([np.repeat(np.arange(4), 64), np.full(n_bad, -1)])
    order = rng.permutation(len(pts))
    return pts[order], ids[order]


@pytest.mark.parametrize("gating", [True, False])
@pytest.mark.parametrize("global_reassign", [False, True])
def test_mostly_non_finite_chunk_seeds_every_patch(capfd, gating, global_reassign):
    # Were the non-finite rows drawn, the window of 8 would almost always
    # fill with their failures before a patch was seeded: about 1 draw in
    # 150 is finite, and each of the four patches needs its own seed.
    pts, ids = mostly_non_finite_scene(np.random.default_rng(21))
    params = {"tau": 30, "failrate_window": 8, "enable_seed_gating": gating,
              "seed_min_neighbors": 3, "global_reassign_enabled": global_reassign}
    labels, info, _ = segment(capfd, pts, params=params, chunking={"enabled": False})
    assert info["num_regions_post_merge"] == 4
    patch_labels = [np.unique(labels[ids == k]) for k in range(4)]
    assert all(len(u) == 1 and u[0] >= 0 for u in patch_labels)
    assert len({int(u[0]) for u in patch_labels}) == 4
    bad = labels[ids < 0]
    if global_reassign:  # each non-finite row a label of its own, after the regions'
        assert bad.min() >= 4 and len(np.unique(bad)) == len(bad)
    else:
        assert (bad == -1).all()


# ---- quality on a room ---------------------------------------------------------

@pytest.fixture(scope="module")
def room():
    return room_scene(np.random.default_rng(12345))


@pytest.mark.parametrize("chunking, chunks", [({}, 2), ({"enabled": False}, 1)])
def test_room_planes_are_found(capfd, room, chunking, chunks):
    pts, plane = room
    labels, info, _ = segment(capfd, pts, chunking=chunking)
    assert info["num_chunks"] == chunks
    found = []
    for k in np.unique(plane[plane >= 0]):
        mask = plane == k
        if mask.sum() < 2000:
            continue
        label, share = dominant_share(labels, mask)
        assert share >= 0.9, (k, share)
        found.append(label)
    assert len(found) == 6 and len(set(found)) == len(found)
