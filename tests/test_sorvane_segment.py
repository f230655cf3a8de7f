"""segment_planar_regions of sorvane: chunks, progress, reconciliation,
leftover reassignment, console lines and segmentation quality."""

import math
import re
import subprocess
import threading
import time

import numpy as np
import pytest

import sorvane
from conftest import ROOT, box_scene, plane_patch, room_scene, run_native

INFO_KEYS = ["num_points", "num_chunks", "num_regions_pre_merge", "num_regions_post_merge",
             "num_unassigned", "elapsed_seconds", "cancelled"]
FLT_MAX = np.float32(3.4028235e38)

DRIVER_SOURCES = [
    "src/sorvane/segment_driver.cpp", "src/sorvane/chunks.cpp", "src/sorvane/reconcile.cpp",
    "src/sorvane/reassign.cpp", "src/sorvane/progress_state.cpp", "src/sorvane/console_line.cpp",
    "src/sorvane/components.cpp", "src/sorvane/region.cpp", "src/sorvane/normals.cpp",
    "src/common/cloud_tree.cpp",
]


@pytest.fixture(scope="module")
def native_parallel(tmp_path_factory):
    """Builds a check program from tests/native with core sources, compiling
    the files in parallel; returns the executable."""
    out = tmp_path_factory.mktemp("segment_native")
    flags = ["-std=c++17", "-O2", "-ffp-contract=off", "-pthread", f"-I{ROOT / 'src'}",
             "-I/usr/include/eigen3"]
    built = {}

    def build(main, *sources):
        if main in built:
            return built[main]
        stem = main.rsplit("/", 1)[-1][:-4]
        files = [main, *sources]
        objects = [out / f"{stem}.{k}.o" for k in range(len(files))]
        jobs = [subprocess.Popen(["g++", *flags, "-c", str(ROOT / src), "-o", str(obj)],
                                 stderr=subprocess.PIPE, text=True)
                for src, obj in zip(files, objects)]
        errors = [job.communicate()[1] for job in jobs if job.wait() != 0]
        if errors:
            pytest.fail(f"compiling {main} failed:\n" + "\n".join(errors))
        exe = out / stem
        subprocess.run(["g++", "-pthread", *map(str, objects), "-o", str(exe)], check=True)
        built[main] = exe
        return exe

    return build


@pytest.fixture(scope="module")
def driver_check(native_parallel):
    return native_parallel("tests/native/segment_worker_check.cpp", *DRIVER_SOURCES)


def segment(capfd, coords, *args, **kwargs):
    """Runs segment_planar_regions; returns labels, info and the console lines."""
    capfd.readouterr()
    labels, info = sorvane.segment_planar_regions(coords, *args, **kwargs)
    return labels, info, capfd.readouterr().out.splitlines()


def stage_line(lines, stage):
    return next(s for s in lines if s.startswith(f"[sorvane] Stage {stage}/6: "))


def stage3_counts(lines):
    found = [re.fullmatch(r"\[sorvane\] Stage 3/6: segmented chunks (\d+)/(\d+)", s)
             for s in lines]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m]


def dominant_share(labels, mask):
    """(label covering most points of the mask, its share of the mask)."""
    vals, counts = np.unique(labels[mask], return_counts=True)
    k = counts.argmax()
    return vals[k], counts[k] / mask.sum()


@pytest.fixture(scope="module")
def flat_plane():
    """A noise-free patch of z = 0, 4 x 2, dense enough for one region per chunk."""
    return plane_patch(np.random.default_rng(7), 20000, size=(4.0, 2.0))


def fold(angle_deg, n=20000):
    """Two 2 x 2 patches meeting at x = 2 with a bend of angle_deg."""
    rng = np.random.default_rng(11)
    a = plane_patch(rng, n // 2, size=(2.0, 2.0))
    t = math.radians(angle_deg)
    b = plane_patch(rng, n // 2, origin=(2.0, 0.0, 0.0), u=(math.cos(t), 0.0, math.sin(t)),
                    size=(2.0, 2.0))
    return np.concatenate([a, b])


TWO_CHUNKS = {"mode": "explicit", "chunk_x": 2}


# ---- progress object --------------------------------------------------------

def test_new_and_reset_progress():
    p = sorvane.Progress()
    assert sorvane.Progress is sorvane._SorvaneProgress
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 0, False, [])
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled(), p.chunk_statuses()) == (0, 7, False, [])
    p.reset(-1)
    assert p.total() == -1
    with pytest.raises(TypeError):
        p.reset(2.5)


def test_progress_is_module_local_and_checked():
    with pytest.raises(TypeError):
        sorvane.segment_planar_regions(np.zeros((0, 3), np.float32), progress=object())


def test_progress_polled_and_cancelled_from_another_thread(capfd):
    pts, _ = room_scene(np.random.default_rng(3), 200_000)
    progress = sorvane.Progress()
    finished = threading.Event()
    polls = []

    def poll():
        while not progress.chunk_statuses() and not finished.is_set():
            time.sleep(0.0005)
        progress.request_cancel()
        while not finished.is_set():
            polls.append((progress.done(), progress.total(), progress.chunk_statuses()))
            time.sleep(0.002)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        labels, info, _ = segment(capfd, pts, chunking={"target_points_per_chunk": 50_000},
                                  progress=progress)
    finally:
        finished.set()
        poller.join()
    n = info["num_chunks"]
    assert n >= 4
    assert info["cancelled"] is True
    assert progress.done() == progress.total() == n + 4
    final = progress.chunk_statuses()
    assert [s["chunk"] for s in final] == list(range(n))
    assert all(s["phase"] == 2 for s in final)
    assert all(s["fail_threshold"] == np.float32(0.9) for s in final)
    # The poller saw the run while it went on.
    assert polls and any(done < total for done, total, _ in polls)
    for _, total, statuses in polls:
        assert total == n + 4
        for s in statuses:
            assert list(s) == ["chunk", "attempts", "regions", "remaining", "fail_rate",
                               "fail_threshold", "phase"]
            if s["phase"] == 0:
                assert s["attempts"] % 25 == 0
    # The next run starts with the flag cleared.
    _, again, _ = segment(capfd, pts[:5000], progress=progress)
    assert again["cancelled"] is False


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


# ---- chunk planner ------------------------------------------------------------

@pytest.mark.parametrize("n, target, extents, grid", [
    (250_000, 250_000, (10.002, 10.002, 2.002), (1, 1, 1)),
    (1_000_000, 250_000, (10.002, 10.002, 2.002), (2, 2, 1)),
    (1_000_001, 250_000, (10.002, 10.002, 2.002), (3, 2, 1)),
    (500_000, 250_000, (5.0, 5.0, 5.0), (2, 1, 1)),
    (1_250_000, 250_000, (5.0, 5.0, 5.0), (2, 2, 2)),
    (4_000_000, 250_000, (0.0, 0.0, 0.0), (3, 3, 2)),   # extents raised to 0.001
    (3, 1, (1.0, 100.0, 1.0), (1, 3, 1)),
])
def test_auto_chunk_grid(native_program, n, target, extents, grid):
    exe = native_program("tests/native/chunk_check.cpp", "src/sorvane/chunks.cpp",
                         "src/sorvane/components.cpp")
    out = run_native(exe, "grid", n, target, *extents)
    assert tuple(map(int, out[0].split())) == grid


def brute_chunks(pts, eps, overlap, counts):
    """Cores and halos by the cell rules, in float32 with NumPy."""
    f = np.float32
    p = pts.astype(f)
    with np.errstate(all="ignore"):
        lo_box = np.minimum(FLT_MAX, np.nanmin(np.where(np.isnan(p), FLT_MAX, p), axis=0)) - f(0.001)
        hi_box = np.maximum(-FLT_MAX, np.nanmax(np.where(np.isnan(p), -FLT_MAX, p), axis=0)) + f(0.001)
        n = np.array(counts)
        size = (hi_box - lo_box) / n.astype(f)
        h = f(eps) * f(max(overlap, 2.5) if overlap == overlap else 2.5)

        def cell(q, rounding):
            return np.clip(np.nan_to_num(rounding(q), nan=-1.0), 0, n - 1).astype(np.int64)

        own = cell((p - lo_box) / size, np.trunc)
        lo = cell(((p - h) - lo_box) / size, np.floor)
        hi = cell(((h + p) - lo_box) / size, np.floor)
    ny, nz = counts[1], counts[2]
    chunks = {}
    for i in range(len(p)):
        cid = (own[i, 0] * ny + own[i, 1]) * nz + own[i, 2]
        chunks.setdefault(cid, ([], set()))[0].append(i)
        for ix in range(lo[i, 0], hi[i, 0] + 1):
            for iy in range(lo[i, 1], hi[i, 1] + 1):
                for iz in range(lo[i, 2], hi[i, 2] + 1):
                    chunks.setdefault((ix * ny + iy) * nz + iz, ([], set()))[1].add(i)
    return [(cid, core, sorted(halo)) for cid, (core, halo) in sorted(chunks.items())]


def native_chunks(exe, tmp_path, pts, eps, overlap, enabled, mode, counts, target=250000):
    path = tmp_path / "points.bin"
    pts.astype(np.float32).tofile(path)
    out = run_native(exe, "chunks", path, eps, overlap, int(enabled), mode, *counts, target)
    parse = lambda s: [int(v) for v in s.split()]
    return [(int(out[k]), parse(out[k + 1]), parse(out[k + 2])) for k in range(0, len(out), 3)]


@pytest.mark.parametrize("eps, overlap, enabled, mode, counts, expected_counts", [
    (0.03, 3.0, True, "explicit", (3, 2, 1), (3, 2, 1)),
    (0.03, 3.0, True, "explicit", (4, 1, 3), (4, 1, 3)),
    (0.05, 1.0, True, "explicit", (5, 5, 1), (5, 5, 1)),     # overlap 1 acts as 2.5
    (0.05, float("nan"), True, "explicit", (5, 5, 1), (5, 5, 1)),
    (0.03, 3.0, True, "explicit", (0, 2, 0), (1, 2, 1)),     # counts of 0 act as 1
    (0.03, 3.0, True, "Explicit", (3, 2, 1), (1, 1, 1)),     # other spellings: automatic
    (0.03, 3.0, False, "explicit", (3, 2, 1), (1, 1, 1)),
    (1e30, 3.0, True, "explicit", (4, 3, 2), (4, 3, 2)),     # halo bounds beyond the grid
])
@pytest.mark.parametrize("nan_row", [None, 0, 700])
def test_build_chunks_matches_brute_force(native_program, tmp_path, eps, overlap, enabled, mode,
                                          counts, expected_counts, nan_row):
    exe = native_program("tests/native/chunk_check.cpp", "src/sorvane/chunks.cpp",
                         "src/sorvane/components.cpp")
    rng = np.random.default_rng(5)
    pts = rng.uniform((0, 0, 0), (3, 2, 1.5), (1500, 3)).astype(np.float32)
    # A gap in x narrower than the halo reach leaves cells with halo points only.
    pts[:, 0] = np.where(pts[:, 0] > 1.0, pts[:, 0] + 0.1, pts[:, 0])
    if nan_row is not None:
        pts[nan_row] = np.nan
    got = native_chunks(exe, tmp_path, pts, eps, overlap, enabled, mode, counts)
    assert got == brute_chunks(pts, eps, overlap, expected_counts)
    cores = np.concatenate([c[1] for c in got])
    assert sorted(cores) == list(range(len(pts)))
    for cid, core, halo in got:
        assert core == sorted(core) and set(core) <= set(halo)
    if eps > 1:
        finite = [i for i in range(len(pts)) if i != nan_row]
        assert all(set(finite) <= set(halo) for _, _, halo in got)
    if nan_row is not None:
        assert nan_row in got[0][1] and nan_row in got[0][2]


def test_empty_core_chunks_are_kept(native_program, tmp_path):
    exe = native_program("tests/native/chunk_check.cpp", "src/sorvane/chunks.cpp",
                         "src/sorvane/components.cpp")
    # Points at x = 0 and x = 0.4, five cells of about 0.08: the halo (0.3)
    # reaches cells 0-3 from the left point and 1-4 from the right one.
    pts = np.float32([[0.0, 0, 0], [0.4, 0, 0]])
    got = native_chunks(exe, tmp_path, pts, 0.1, 3.0, True, "explicit", (5, 1, 1))
    assert got == [(0, [0], [0]), (1, [], [0, 1]), (2, [], [0, 1]), (3, [], [0, 1]),
                   (4, [1], [1])]


def test_chunking_disabled(capfd, flat_plane):
    _, info, lines = segment(capfd, flat_plane, chunking={"enabled": False, **TWO_CHUNKS})
    assert info["num_chunks"] == 1
    assert lines[1] == "[sorvane] Stage 2/6: chunking prepared with 1 chunk(s) (chunking disabled)"


@pytest.mark.parametrize("n, target, chunks", [
    (4000, 1000, 4),      # (2, 2, 1)
    (4001, 1000, 6),      # (3, 2, 1)
    (4000, 4000, 1),
])
def test_automatic_grid(capfd, n, target, chunks):
    pts = np.random.default_rng(2).uniform((0, 0, 0), (10, 10, 2), (n, 3)).astype(np.float32)
    _, info, lines = segment(capfd, pts, chunking={"target_points_per_chunk": target})
    assert info["num_chunks"] == chunks
    assert lines[1] == f"[sorvane] Stage 2/6: chunking prepared with {chunks} chunk(s)"


def spread_points():
    pts = np.zeros((30, 3), np.float32)
    pts[:, 0] = np.arange(30) * 0.5
    pts[:, 1] = np.arange(30) % 5 * 0.6
    return pts


@pytest.mark.parametrize("chunking, chunks", [
    ({"mode": "explicit", "chunk_x": 2}, 2),
    ({"mode": b"explicit", "chunk_x": 2}, 2),
    ({"mode": bytearray(b"explicit"), "chunk_y": 3}, 3),
    ({"mode": "explicit", "chunk_x": 2, "chunk_y": 3}, 6),
    ({"mode": "EXPLICIT", "chunk_x": 2}, 1),
    ({"mode": "explicit", "chunk_x": 0}, 1),
])
def test_explicit_grids(capfd, chunking, chunks):
    _, info, _ = segment(capfd, spread_points(), chunking=chunking)
    assert info["num_chunks"] == chunks


def test_target_zero_acts_as_one(capfd):
    _, zero, _ = segment(capfd, spread_points(), chunking={"target_points_per_chunk": 0})
    _, one, _ = segment(capfd, spread_points(), chunking={"target_points_per_chunk": 1})
    assert zero["num_chunks"] == one["num_chunks"] > 1


@pytest.mark.parametrize("grid, expected", [
    ((3, 3), list(range(1, 10))),
    ((5, 5), [1] + list(range(2, 25, 2)) + [25]),
    ((10, 10), [1] + list(range(10, 101, 10))),
])
def test_stage3_lines(capfd, grid, expected):
    pts = plane_patch(np.random.default_rng(4), 20000, size=(10.0, 10.0))
    _, info, lines = segment(capfd, pts, chunking={"mode": "explicit", "chunk_x": grid[0],
                                                   "chunk_y": grid[1]})
    n = grid[0] * grid[1]
    assert info["num_chunks"] == n
    seen = stage3_counts(lines)
    assert all(total == n for _, total in seen)
    assert sorted(k for k, _ in seen) == expected


def test_huge_explicit_grid_on_a_sparse_cloud(capfd):
    # 2^63 cells: the chunk map cannot be pre-sized for all of them.
    pts = np.random.default_rng(8).uniform(0, 1e7, (50, 3)).astype(np.float32)
    side = 2 ** 21
    labels, info, _ = segment(capfd, pts, chunking={"mode": "explicit", "chunk_x": side,
                                                    "chunk_y": side, "chunk_z": side})
    assert info["num_chunks"] >= 50 and labels.shape == (50,)


def test_halo_bound_beyond_the_grid_keeps_points_in_their_chunk(capfd, flat_plane):
    # epsilon 1e30: every halo box reaches past the last cell and must clamp
    # to it, so every chunk sees its own core (and every other point).
    pts = flat_plane[::100]
    params = {"epsilon": 1e30, "tau": 3, "enable_seed_gating": False,
              "global_reassign_enabled": False}
    labels, info, _ = segment(capfd, pts, params=params,
                              chunking={"mode": "explicit", "chunk_x": 4})
    assert info["num_chunks"] == 4
    assert info["num_unassigned"] == 0 and len(set(labels)) == 1


# ---- reconciliation ------------------------------------------------------------

@pytest.mark.parametrize("merge, n_labels", [
    ({}, 1),
    ({"enabled": False}, 2),
    ({"angle_deg": -3}, 1),             # acts as 0: parallel normals still pass
    ({"angle_deg": float("nan")}, 1),
    ({"distance_factor": -1}, 1),       # acts as 0: centroids lie exactly on the planes
    ({"distance_factor": float("nan")}, 1),
])
def test_plane_crossing_a_chunk_border(capfd, flat_plane, merge, n_labels):
    labels, info, lines = segment(capfd, flat_plane, chunking=TWO_CHUNKS, merge=merge)
    assert info["num_chunks"] == 2 and info["num_regions_pre_merge"] == 2
    assert info["num_regions_post_merge"] == n_labels
    assert len(np.unique(labels)) == n_labels
    assert stage_line(lines, 4) == "[sorvane] Stage 4/6: reconciliation " + (
        "disabled" if merge.get("enabled") is False else "enabled")
    if n_labels == 2:
        # Each half carries the label of its own chunk's region.
        left, right = labels[flat_plane[:, 0] < 1.9], labels[flat_plane[:, 0] > 2.1]
        assert len(set(left)) == len(set(right)) == 1 and left[0] != right[0]


@pytest.mark.parametrize("merge, merged", [
    ({"distance_factor": 20}, False),                    # 10 degrees > 5
    ({"distance_factor": 20, "angle_deg": 15}, True),
    ({"distance_factor": 20, "angle_deg": 120}, True),   # acts as 90
    ({"distance_factor": 20, "angle_deg": float("nan")}, True),
    ({"angle_deg": 15}, False),                          # centroids too far off the planes
])
def test_fold_across_a_chunk_border(capfd, merge, merged):
    pts = fold(10.0)
    labels, info, _ = segment(capfd, pts, chunking=TWO_CHUNKS, merge=merge)
    assert info["num_regions_pre_merge"] == 2
    a = labels[: len(pts) // 2][pts[: len(pts) // 2, 0] < 1.8]
    b = labels[len(pts) // 2:][pts[len(pts) // 2:, 0] > 2.2]
    assert len(np.unique(a)) == len(np.unique(b)) == 1
    assert (a[0] == b[0]) == merged


RECONCILE_SOURCES = ["src/sorvane/reconcile.cpp", "src/sorvane/region.cpp",
                     "src/sorvane/console_line.cpp", "src/sorvane/progress_state.cpp",
                     "src/common/cloud_tree.cpp"]


@pytest.mark.parametrize("args, groups, labels", [
    ((1, 5, 3), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),     # A-B-C chain, D alone and empty
    ((0, 5, 3), 4, [0, 0, -1, 1, 1, -1, 2, 2, 2]),
    ((1, 90, 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),    # zero normal: exactly 90 degrees
    ((1, 89.9, 3), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, 120, 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, "nan", 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, -3, 3), 4, [0, 0, -1, 1, 1, -1, 2, 2, 2]),
    ((1, 5, "nan"), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),  # acts as 0; distances are exactly 0
    ((1, 5, -1), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
])
def test_reconcile_hand_built_chunks(native_parallel, args, groups, labels):
    exe = native_parallel("tests/native/reconcile_check.cpp", *RECONCILE_SOURCES)
    out = run_native(exe, *args)
    assert out[0] == "[sorvane] Stage 4/6: reconciliation " + ("enabled" if args[0] else "disabled")
    assert out[1] == f"4 {groups}"
    assert list(map(int, out[2].split())) == labels
    planes = [list(map(float, line.split())) for line in out[3:]]
    assert len(planes) == groups
    pts = np.array([[i, i % 3, 0.5 * (i % 2)] for i in range(9)], np.float32)
    for g, plane in enumerate(planes):
        mine = pts[np.array(labels) == g]
        if len(mine) == 0:
            # A group that received no point: the fit of an empty region.
            assert plane == [0, 0, 0, 0, 0, 1, 0]
        else:
            assert np.allclose(plane[:3], mine.mean(axis=0), atol=1e-6)
            assert abs(np.linalg.norm(plane[3:6]) - 1) < 1e-5


REASSIGN_SOURCES = ["src/sorvane/reassign.cpp", "src/sorvane/components.cpp",
                    "src/sorvane/region.cpp", "src/common/cloud_tree.cpp"]


@pytest.mark.parametrize("mode, g_placed, first_cluster", [
    ("tol-at", True, 1),        # plane distance equal to the tolerance: placed
    ("tol-beyond", False, 1),   # one float step beyond: a cluster of its own
    ("no-regions", False, 0),   # no region: clusters numbered from 0
    ("after-gap", True, 8),     # clusters follow the largest label (7)
])
def test_reassign_hand_built_leftovers(native_parallel, mode, g_placed, first_cluster):
    exe = native_parallel("tests/native/reassign_check.cpp", *REASSIGN_SOURCES)
    out = run_native(exe, mode)
    g, a, b = map(int, out[0].split())
    placed, left = map(int, out[1].split())
    assert a == b                       # the far pair is one component
    assert placed == int(g_placed) and left == 3 - placed
    if g_placed:
        assert g == 0 and a == first_cluster
        # Region 0 was refit with g among its 26 points.
        z, members = out[2].split()
        assert int(members) == 26 and float(z) == pytest.approx(0.09 / 26, rel=1e-5)
    else:
        assert {g, a} == {first_cluster, first_cluster + 1}
        if mode != "no-regions":
            assert out[2] == "0 25"


# ---- leftover reassignment settings -------------------------------------------

@pytest.mark.parametrize("params, enabled", [
    ({}, True),
    ({"global_reassign_enabled": False, "refine_unassigned": True}, False),
    ({"global_reassign_enabled": True, "refine_unassigned": False}, True),
    ({"refine_unassigned": False}, False),
    ({"global_reassign_enabled": None}, False),
    ({"local_reassign_enabled": False}, True),
    ({"local_reassign_enabled": False, "refine_unassigned": 0}, False),
])
def test_global_reassign_precedence(capfd, params, enabled):
    rng = np.random.default_rng(9)
    pts = np.concatenate([plane_patch(rng, 8000, size=(2.0, 2.0)),
                          rng.uniform((0, 0, 0.3), (2, 2, 1.5), (400, 3)).astype(np.float32)])
    labels, info, lines = segment(capfd, pts, params=params)
    assert stage_line(lines, 5) == "[sorvane] Stage 5/6: global leftover reassignment " + (
        "enabled" if enabled else "disabled")
    assert info["num_unassigned"] == int((labels < 0).sum())
    if enabled:
        assert labels.min() >= 0
    else:
        # The scattered points stay without a label.
        assert (labels[8000:] < 0).mean() > 0.5
    # New clusters are numbered after the largest region label.
    assert dominant_share(labels[:8000], np.ones(8000, bool))[1] > 0.95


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
