"""sorvane's chunks: the planner's grids, cores and halos against brute
force, and chunked segmentation at the edges: seed loops whose fail-rate
window never fills, tens of thousands of chunks, grids far too fine for the
cloud, and rows with non-finite coordinates. Runs that could hang or exhaust
memory run in a child interpreter under a timeout (and, without sanitizers,
a memory bound)."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sorvane
from conftest import SANITIZED, plane_patch, run_native
from sorvane_helpers import TWO_CHUNKS, segment, stage3_counts, stage_line

FLT_MAX = np.float32(3.4028235e38)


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
    exe = native_program("chunk_check")
    out = run_native(exe, "grid", n, target, *extents)
    assert tuple(map(int, out[0].split())) == grid


def point_cells(pts, eps, overlap, counts):
    """Each point's own cell and the lowest and highest cells of its halo box,
    per axis, by the cell rules in float32 with NumPy."""
    f = np.float32
    p = pts.astype(f)
    # The box of the rows whose three coordinates are finite.
    finite = p[np.isfinite(p).all(axis=1)]
    lo_box = (finite.min(axis=0) if len(finite) else np.full(3, FLT_MAX, f)) - f(0.001)
    hi_box = (finite.max(axis=0) if len(finite) else np.full(3, -FLT_MAX, f)) + f(0.001)
    with np.errstate(all="ignore"):
        n = np.array(counts)
        size = (hi_box - lo_box) / n.astype(f)
        h = f(eps) * f(max(overlap, 2.5) if overlap == overlap else 2.5)

        def cell(q, rounding):
            return np.clip(np.nan_to_num(rounding(q), nan=-1.0), 0, n - 1).astype(np.int64)

        own = cell((p - lo_box) / size, np.trunc)
        lo = cell(((p - h) - lo_box) / size, np.floor)
        hi = cell(((h + p) - lo_box) / size, np.floor)
    return own, lo, hi


def brute_chunks(pts, eps, overlap, counts):
    """Cores and halos by the cell rules, point by point."""
    p = pts.astype(np.float32)
    own, lo, hi = point_cells(p, eps, overlap, counts)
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


def brute_chunks_by_cell(pts, eps, overlap, counts):
    """The same with one mask per cell of the grid and index arrays, for
    large clouds."""
    own, lo, hi = point_cells(pts, eps, overlap, counts)
    nx, ny, nz = counts
    own_id = (own[:, 0] * ny + own[:, 1]) * nz + own[:, 2]
    # reach[d][c]: the halo boxes that span cell c on axis d.
    reach = [[(lo[:, d] <= c) & (c <= hi[:, d]) for c in range(counts[d])] for d in range(3)]
    chunks = []
    for cid in range(nx * ny * nz):
        ix, iy, iz = cid // (ny * nz), cid // nz % ny, cid % nz
        core = np.flatnonzero(own_id == cid)
        halo = np.flatnonzero(reach[0][ix] & reach[1][iy] & reach[2][iz])
        if len(core) or len(halo):
            chunks.append((cid, core, halo))
    return chunks


def native_chunks(exe, tmp_path, pts, eps, overlap, enabled, mode, counts, target=250000,
                  arrays=False):
    path = tmp_path / "points.bin"
    pts.astype(np.float32).tofile(path)
    out = run_native(exe, "chunks", path, eps, overlap, int(enabled), mode, *counts, target)
    if arrays:
        parse = lambda s: np.fromstring(s, dtype=np.int64, sep=" ")
    else:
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
    (0.01, 3.0, True, "explicit", (50, 40, 1), (50, 40, 1)),  # more cells than points
])
@pytest.mark.parametrize("nan_row", [None, 0, 700])
def test_build_chunks_matches_brute_force(native_program, tmp_path, eps, overlap, enabled, mode,
                                          counts, expected_counts, nan_row):
    exe = native_program("chunk_check")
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
    exe = native_program("chunk_check")
    # Points at x = 0 and x = 0.4, five cells of about 0.08: the halo (0.3)
    # reaches cells 0-3 from the left point and 1-4 from the right one.
    pts = np.float32([[0.0, 0, 0], [0.4, 0, 0]])
    got = native_chunks(exe, tmp_path, pts, 0.1, 3.0, True, "explicit", (5, 1, 1))
    assert got == [(0, [0], [0]), (1, [], [0, 1]), (2, [], [0, 1]), (3, [], [0, 1]),
                   (4, [1], [1])]


def banded_cloud(n=200_000):
    """Bands 0 <= x < 2.3, 4.1 <= x < 5 and 6.75 <= x < 8 (35%, 50% and 15% of
    the points) of y < 1.5, z < 1, ascending in x, with rows of non-finite
    coordinates spread over the cloud."""
    rng = np.random.default_rng(21)
    bands = [(0.0, 2.3, 0.35), (4.1, 5.0, 0.5), (6.75, 8.0, 0.15)]
    pts = np.concatenate([rng.uniform((x0, 0, 0), (x1, 1.5, 1.0), (int(n * share), 3))
                          for x0, x1, share in bands]).astype(np.float32)
    pts = pts[np.argsort(pts[:, 0], kind="stable")]
    bad = np.float32([[np.nan, 1.0, 0.5], [4.0, np.inf, 0.2], [-np.inf, 0.3, 0.3],
                      [np.inf, np.inf, np.inf]])
    rows = np.linspace(3, n - 2, 8).astype(int)
    pts[rows] = np.concatenate([POISON, bad])
    return pts


@pytest.mark.parametrize("mode, counts, target, halo_only", [
    ("auto", (6, 2, 1), 30_000, [4, 5, 8, 9]),
    ("explicit", (12, 3, 2), 250_000, list(range(30, 36)) + list(range(54, 60))),
])
def test_chunks_of_a_large_cloud_match_brute_force(native_program, tmp_path, mode, counts,
                                                    target, halo_only):
    # Only the lower edges of the second and third bands reach the empty
    # cells below them, which hold halo points only.
    exe = native_program("chunk_check")
    pts = banded_cloud()
    got = native_chunks(exe, tmp_path, pts, 0.05, 3.0, True, mode, counts, target, arrays=True)
    want = brute_chunks_by_cell(pts, 0.05, 3.0, counts)
    assert [c[0] for c in got] == [c[0] for c in want]
    for (cid, core, halo), (_, want_core, want_halo) in zip(got, want):
        assert np.array_equal(core, want_core), f"core of chunk {cid}"
        assert np.array_equal(halo, want_halo), f"halo of chunk {cid}"
    assert [cid for cid, core, _ in got if len(core) == 0] == halo_only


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


CHILD_PRELUDE = """
import json, os, resource, sys, threading
import numpy as np
import sorvane

def limit_memory(extra_mb):
    # The sanitizers reserve terabytes of address space: no bound under them.
    if {sanitized}:
        return
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
    cap = size + (extra_mb << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

def emit(**fields):
    print("RESULT " + json.dumps(fields), flush=True)

def threads_during(call, poll=lambda: None):
    # Runs call() while a watcher thread counts this process's threads and
    # calls poll() every half millisecond; returns call()'s result and the
    # most threads there were meanwhile beyond those before and the watcher.
    peak, base = [0], len(os.listdir("/proc/self/task"))
    stop = threading.Event()

    def watch():
        while True:
            peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
            poll()
            if stop.wait(0.0005):
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        result = call()
    finally:
        stop.set()
        watcher.join()
    return result, peak[0] - base - 1
""".format(sanitized=SANITIZED)


def run_child(body, timeout=60):
    """Runs the prelude and body in a fresh interpreter; returns (RESULT dict, stdout lines)."""
    code = CHILD_PRELUDE + textwrap.dedent(body)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=timeout)
    lines = res.stdout.splitlines()
    found = [json.loads(s[len("RESULT "):]) for s in lines if s.startswith("RESULT ")]
    assert res.returncode == 0 and found, f"child failed ({res.returncode}):\n{res.stderr[-3000:]}"
    return found[-1], lines


# ---- seed loop stop rules ---------------------------------------------------------

SCATTER = 300  # isolated points: every region stays below tau


@pytest.mark.parametrize("window, attempts", [
    (2**64 - 1, 4 * SCATTER + 64),    # never fills: the run of failures stops the loop
    (4 * SCATTER + 65, 4 * SCATTER + 64),
    (4 * SCATTER + 64, 4 * SCATTER + 64),   # both rules at once
    (64, 64),                         # a window full of failures stops the loop first
    (8, 8),
])
def test_seed_loop_ends_after_a_bounded_run_of_failures(window, attempts):
    result, _ = run_child(f"""
        pts = np.random.default_rng(4).uniform(0, 10, ({SCATTER}, 3)).astype(np.float32)
        progress = sorvane.Progress()
        labels, info = sorvane.segment_planar_regions(
            pts, params={{"failrate_window": {window}, "enable_seed_gating": False}},
            chunking={{"enabled": False}}, progress=progress)
        status = progress.chunk_statuses()[0]
        emit(attempts=status["attempts"], regions=status["regions"],
             remaining=status["remaining"], labelled=int((labels >= 0).sum()))
    """, timeout=60)
    # Failed seeds give their single point back, so all of them remain.
    assert result == {"attempts": attempts, "regions": 0, "remaining": SCATTER,
                      "labelled": SCATTER}


# ---- many chunks on a bounded set of workers --------------------------------------

@pytest.mark.threads
def test_twenty_thousand_chunks_share_a_bounded_thread_pool():
    # 200 x 100 cells, each with a 2 x 2 cluster of points (0.02 apart) that
    # grows into one region of its own.
    result, lines = run_child("""
        nx, ny = 200, 100
        k = np.arange(4)
        square = np.column_stack([(k % 2) * 0.02, (k // 2) * 0.02, np.zeros(4)])
        cx, cy = np.meshgrid(np.arange(nx) + 0.5, np.arange(ny) + 0.5, indexing="ij")
        centres = np.column_stack([cx.ravel(), cy.ravel(), np.zeros(nx * ny)])
        pts = (centres[:, None, :] + square[None]).reshape(-1, 3).astype(np.float32)
        normals = np.tile(np.float32([0, 0, 1]), (len(pts), 1))
        progress = sorvane.Progress()
        busy = [0]

        def count_started():
            # A chunk that has not started still shows its initial status.
            started = [s["phase"] == 1 or (s["phase"] == 0 and s["fail_threshold"] != 0.9)
                       for s in progress.chunk_statuses()]
            busy[0] = max(busy[0], sum(started))

        limit_memory(1024)
        (labels, info), extra_threads = threads_during(
            lambda: sorvane.segment_planar_regions(
                pts, normals, normal_mode="use_provided",
                params={"tau": 3, "enable_seed_gating": False},
                chunking={"mode": "explicit", "chunk_x": nx, "chunk_y": ny}, progress=progress),
            poll=count_started)
        per_cluster = labels.reshape(-1, 4)
        statuses = progress.chunk_statuses()
        emit(extra_threads=extra_threads, busy=busy[0], chunks=info["num_chunks"],
             uniform=bool((per_cluster == per_cluster[:, :1]).all()),
             distinct=len(np.unique(per_cluster[:, 0])), lowest=int(labels.min()),
             done=progress.done(), total=progress.total(), statuses=len(statuses),
             finished=sum(s["phase"] == 2 for s in statuses))
    """)
    assert result.pop("extra_threads") <= len(os.sched_getaffinity(0))
    assert result.pop("busy") <= len(os.sched_getaffinity(0))
    assert result == {"chunks": 20000, "uniform": True, "distinct": 20000, "lowest": 0,
                      "done": 20004, "total": 20004, "statuses": 20000, "finished": 20000}
    assert stage_line(lines, 2) == "[sorvane] Stage 2/6: chunking prepared with 20000 chunk(s)"
    counts = stage3_counts(lines)
    assert sorted(counts) == [(1, 20000)] + [(k, 20000) for k in range(2000, 20001, 2000)]


@pytest.mark.threads
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3,
                    reason="needs 3 CPUs or more to narrow the affinity to 2")
def test_workers_stay_within_the_cpus_of_the_affinity():
    # 8 x 8 cells of a slightly noisy floor, each with enough points that the
    # workers run side by side.
    cpus = sorted(os.sched_getaffinity(0))[:2]
    result, _ = run_child(f"""
        os.sched_setaffinity(0, {cpus})
        rng = np.random.default_rng(3)
        cells = np.stack(np.meshgrid(np.arange(8), np.arange(8), indexing="ij"), -1)
        xy = (cells.reshape(64, 1, 2) + rng.uniform(0.05, 0.95, (64, 1500, 2))).reshape(-1, 2)
        pts = np.column_stack([xy, rng.normal(0, 0.002, len(xy))]).astype(np.float32)
        (labels, info), extra_threads = threads_during(
            lambda: sorvane.segment_planar_regions(
                pts, chunking={{"mode": "explicit", "chunk_x": 8, "chunk_y": 8}}))
        emit(extra_threads=extra_threads, chunks=info["num_chunks"])
    """)
    assert result["chunks"] == 64
    assert 1 <= result["extra_threads"] <= 2


# ---- grids too fine for the cloud ---------------------------------------------------

TOO_FINE = r"^chunking: the explicit grid of {} cells {}; use smaller chunk_x, chunk_y and chunk_z$"
TOO_MANY = r"would make up to \d+ chunks for 3000 points, more than the 1048576 allowed"


@pytest.mark.parametrize("grid, message", [
    ((10**4, 10**4, 10**4), TOO_MANY),
    ((2**40, 1, 1), TOO_MANY),
    ((2**32, 2**32, 2**32), r"has more cells than 64-bit cell ids can number"),
])
def test_grid_too_fine_fails_fast(grid, message):
    result, lines = run_child(f"""
        rng = np.random.default_rng(6)
        pts = rng.uniform(0, 2, (3000, 3)).astype(np.float32)
        limit_memory(1024)
        nx, ny, nz = {grid}
        try:
            sorvane.segment_planar_regions(
                pts, chunking={{"mode": "explicit", "chunk_x": nx, "chunk_y": ny, "chunk_z": nz}})
            emit(error=None)
        except Exception as e:
            emit(error=type(e).__name__, message=str(e))
    """)
    assert result["error"] == "ValueError"
    assert re.match(TOO_FINE.format(" x ".join(map(str, grid)), message), result["message"])
    assert not any(s.startswith("[sorvane] Stage 2/6") for s in lines)


@pytest.mark.threads
def test_huge_grid_over_a_wide_sparse_cloud_is_accepted(capfd):
    # Eight flat patches at the corners of a 10 km cube: cells of 1 m hold the
    # halo boxes within one or two cells, so the chunks stay few.
    rng = np.random.default_rng(8)
    corners = [(x, y, z) for x in (0, 1e4) for y in (0, 1e4) for z in (0, 1e4)]
    pts = np.concatenate([plane_patch(rng, 2000, origin=c, size=(0.5, 0.5)) for c in corners])
    grid = {"mode": "explicit", "chunk_x": 10**4, "chunk_y": 10**4, "chunk_z": 10**4}
    labels, info, lines = segment(capfd, pts, chunking=grid)
    assert info["num_chunks"] == 8
    per_patch = labels.reshape(8, -1)
    assert (per_patch == per_patch[:, :1]).mean() > 0.99
    assert len(np.unique(per_patch[:, 0])) == 8


@pytest.mark.parametrize("counts", [(300, 200, 150), (1000, 7, 1)])
def test_chunks_of_a_large_grid_match_brute_force(native_program, tmp_path, counts):
    # More cells than halo box cells: the chunks come from the boxes' own list.
    exe = native_program("chunk_check")
    pts = np.random.default_rng(5).uniform((0, 0, 0), (3, 2, 1.5), (1500, 3)).astype(np.float32)
    got = native_chunks(exe, tmp_path, pts, 1e-3, 3.0, True, "explicit", counts)
    assert got == brute_chunks(pts, 1e-3, 3.0, counts)


# ---- non-finite rows ----------------------------------------------------------------

QUADRANTS = [(0.0, 0.0), (2.0, 0.0), (0.0, 2.0), (2.0, 2.0)]
POISON = np.float32([[np.inf, 0.5, 0.0], [np.nan, np.nan, np.nan], [-np.inf, np.inf, np.nan],
                     [0.5, -np.inf, 0.0]])


def four_patches():
    """Four 1 x 1 patches of z = 0 in the quadrants of a 3 x 3 square, 1500 points each."""
    rng = np.random.default_rng(12)
    return np.concatenate([plane_patch(rng, 1500, origin=(x + 0.2, y + 0.2, 0.0), size=(0.8, 0.8))
                           for x, y in QUADRANTS])


@pytest.mark.threads
def test_non_finite_rows_leave_the_chunks_of_finite_points(capfd):
    pts = four_patches()
    grid = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}
    results = {}
    for rows in (0, len(POISON)):
        progress = sorvane.Progress()
        labels, info, lines = segment(capfd, np.concatenate([pts, POISON[:rows]]), chunking=grid,
                                      progress=progress)
        per_patch = labels[:len(pts)].reshape(4, -1)
        assert (per_patch == per_patch[:, :1]).mean() > 0.99
        assert len(np.unique(per_patch[:, 0])) == 4
        results[rows] = (info["num_chunks"], stage_line(lines, 2), len(progress.chunk_statuses()))
    assert results[0] == results[len(POISON)] == (
        4, "[sorvane] Stage 2/6: chunking prepared with 4 chunk(s)", 4)


@pytest.mark.parametrize("counts", [(2, 2, 1), (3, 2, 2), (1, 1, 1)])
def test_non_finite_rows_go_to_their_clamped_cell(native_program, tmp_path, counts):
    exe = native_program("chunk_check")
    pts = np.random.default_rng(5).uniform((0, 0, 0), (3, 2, 1.5), (1500, 3)).astype(np.float32)
    expected = {cid: (core, halo) for cid, core, halo in
                native_chunks(exe, tmp_path, pts, 0.03, 3.0, True, "explicit", counts)}
    # Each row's clamped cell: NaN and -inf at cell 0, +inf at the last cell,
    # and 0.5 or 0.0 in cell 0 of every grid here.
    n = np.array(counts)
    for k, row in enumerate(POISON):
        cell = np.where(row == np.inf, n - 1, 0)
        cid = (cell[0] * counts[1] + cell[1]) * counts[2] + cell[2]
        core, halo = expected[cid]
        expected[cid] = (core + [len(pts) + k], halo + [len(pts) + k])
    got = native_chunks(exe, tmp_path, np.concatenate([pts, POISON]), 0.03, 3.0, True,
                        "explicit", counts)
    assert got == [(cid, *expected[cid]) for cid in sorted(expected)]
