"""The threaded paths: calls that run without the interpreter lock while other
Python threads poll and cancel them, and calls made from several threads at
once. Run under ThreadSanitizer by scripts/tsan.sh; here they also check what
the threads observe."""

import threading
import time

import numpy as np
import pytest

from conftest import box_scene, plane_patch, room_scene
from kettrel_helpers import F32
from sorvane_helpers import segment

import bramid
import kettrel
import subsampling

try:  # the other modules' cases run even while sorvane cannot be imported
    import sorvane
except ImportError:
    sorvane = None


def needs_sorvane(*names):
    missing = [n for n in names if not hasattr(sorvane, n)]
    return pytest.mark.skipif(bool(missing), reason=f"sorvane lacks {', '.join(missing)}")


class Poller(threading.Thread):
    """Calls `poll` in a loop until stopped; collects its errors for the main thread."""

    def __init__(self, poll):
        super().__init__(daemon=True)
        self.poll = poll
        self.stop = threading.Event()
        self.errors = []
        self.rounds = 0

    def run(self):
        try:
            while not self.stop.is_set():
                self.poll()
                self.rounds += 1
        except BaseException as exc:  # reported by finish()
            self.errors.append(exc)

    def finish(self):
        self.stop.set()
        self.join(timeout=60)
        assert not self.is_alive()
        if self.errors:
            raise self.errors[0]


def scene(n_per_face, seed=7, noise=0.001):
    pts, _ = box_scene(np.random.default_rng(seed), n_per_face, size=2.0, noise=noise)
    return pts


SORVANE_PARAMS = {"epsilon": 0.05, "tau": 30}
SORVANE_CHUNKS = {"mode": "explicit", "chunk_x": 3, "chunk_y": 2, "chunk_z": 1}
STATUS_KEYS = ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold",
               "phase"]


def check_statuses(statuses):
    for k, entry in enumerate(statuses):
        assert list(entry) == STATUS_KEYS
        assert entry["chunk"] == k
        assert entry["phase"] in (0, 1, 2)
        assert entry["attempts"] >= 0 and entry["regions"] >= 0 and entry["remaining"] >= 0
        if entry["phase"] == 0:
            # Until its grower's final report a chunk shows every 25th attempt only.
            assert entry["attempts"] % 25 == 0


def check_sorvane_labels(labels, info, n):
    assert labels.dtype == np.int32 and labels.shape == (n,)
    assert labels.min() >= -1
    assert info["num_unassigned"] == int(np.count_nonzero(labels < 0))
    # Labels above the merged regions are new clusters, numbered without gaps.
    extra = np.unique(labels[labels >= info["num_regions_post_merge"]])
    if len(extra):
        np.testing.assert_array_equal(extra, np.arange(extra[0], extra[0] + len(extra)))


@needs_sorvane("segment_planar_regions", "_SorvaneProgress")
def test_segment_polled_and_cancelled_from_another_thread():
    pts = scene(4000)
    progress = sorvane._SorvaneProgress()
    seen = {"statuses": 0, "cancelled": False}

    def poll():
        done, total = progress.done(), progress.total()
        assert 0 <= done and (total == 0 or done <= total)
        statuses = progress.chunk_statuses()
        check_statuses(statuses)
        if statuses:
            seen["statuses"] += 1
            if not seen["cancelled"]:
                progress.request_cancel()
                seen["cancelled"] = True
        progress.cancelled()

    poller = Poller(poll)
    poller.start()
    labels, info = sorvane.segment_planar_regions(
        pts, params=SORVANE_PARAMS, chunking=SORVANE_CHUNKS, progress=progress)
    poller.finish()

    assert info["num_chunks"] >= 4
    assert seen["statuses"] > 0, "the poller never saw the run"
    # The request came after the run's reset: reported, but the run is complete.
    assert info["cancelled"] is True
    check_sorvane_labels(labels, info, len(pts))
    assert progress.done() == progress.total() == info["num_chunks"] + 4
    final = progress.chunk_statuses()
    assert len(final) == info["num_chunks"] and all(s["phase"] == 2 for s in final)


@needs_sorvane("segment_planar_regions", "_SorvaneProgress")
def test_segment_survives_resets_from_another_thread():
    # A reset in the middle of a run empties the per-chunk lists; the workers'
    # later reports must be dropped, not written out of range.
    pts = scene(3000, seed=11)
    progress = sorvane._SorvaneProgress()

    def poll():
        progress.reset(0)
        check_statuses(progress.chunk_statuses())

    poller = Poller(poll)
    poller.start()
    labels, info = sorvane.segment_planar_regions(
        pts, params=SORVANE_PARAMS, chunking=SORVANE_CHUNKS, progress=progress)
    poller.finish()
    assert poller.rounds > 0
    check_sorvane_labels(labels, info, len(pts))


@needs_sorvane("segment_planar_regions")
def test_segmentations_on_several_threads_at_once():
    clouds = [scene(1500, seed=s) for s in range(3)]
    results = [None] * len(clouds)

    def run(k):
        results[k] = sorvane.segment_planar_regions(
            clouds[k], params=SORVANE_PARAMS, chunking={"mode": "explicit", "chunk_x": 2})

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(clouds))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for cloud, (labels, info) in zip(clouds, results):
        check_sorvane_labels(labels, info, len(cloud))
        assert info["num_regions_post_merge"] >= 6


@needs_sorvane("SeededGrower")
def test_seeded_grows_from_several_threads_match_sequential_ones():
    rng = np.random.default_rng(5)
    pts = np.concatenate([
        plane_patch(rng, 1500, size=(1.5, 1.5)),
        plane_patch(rng, 1500, origin=(0, 0, 0), u=(1, 0, 0), v=(0, 0, 1), size=(1.5, 1.5)),
    ])
    grower = sorvane.SeededGrower(pts, params={"epsilon": 0.03, "tau": 20})
    seeds = [0, 10, 700, 1500, 1600, 2999]
    expected = {s: grower.grow(s)[0] for s in seeds}
    assert any(len(v) > 0 for v in expected.values())
    results = {}
    errors = []

    def run(k):
        try:
            for rep in range(3):
                seed = seeds[(k + rep) % len(seeds)]
                results[(k, rep)] = (seed, grower.grow(seed)[0])
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 12
    for seed, members in results.values():
        np.testing.assert_array_equal(members, expected[seed])


def check_kettrel(labels, info, n):
    assert labels.dtype == np.int32 and labels.shape == (n,)
    assert labels.min() >= -1 and labels.max() < max(info["num_planes"], 1)
    sizes = np.bincount(labels[labels >= 0], minlength=info["num_planes"])
    assert [p["size"] for p in info["planes"]] == sizes.tolist()


@pytest.mark.parametrize("when", ["normals", "search"])
def test_segment_planes_cancelled_from_another_thread(when):
    pts = scene(5000, seed=3)
    progress = kettrel._KettrelProgress()
    state = {"requested_at": None}

    def poll():
        stage = progress.stage()
        progress.done(), progress.total(), progress.current_best_support()
        planes = progress.planes_found()
        progress.active_points_remaining()
        if state["requested_at"] is None:
            ready = (stage == "Computing normals..." if when == "normals" else planes >= 1)
            if ready:
                progress.request_cancel()
                state["requested_at"] = (stage, planes)

    poller = Poller(poll)
    poller.start()
    labels, info = kettrel.segment_planes(pts, params={"epsilon": 0.02, "min_points": 200},
                                          progress=progress)
    poller.finish()
    assert state["requested_at"] is not None, "the poller never saw the run"
    assert info["cancelled"] is True
    check_kettrel(labels, info, len(pts))
    assert progress.stage() != "Done"
    if when == "normals":
        # Seen at the search's first report: nothing is labelled.
        assert info["num_planes"] == 0 and np.all(labels == -1)
    else:
        assert 1 <= info["num_planes"] < 6


def labelled_grid(n_side, spacing=0.01):
    xs, ys = np.meshgrid(np.arange(n_side), np.arange(n_side), indexing="ij")
    pts = np.column_stack([xs.ravel() * spacing, ys.ravel() * spacing,
                           np.zeros(xs.size)]).astype(np.float32)
    # Strips of 20 columns: neighbouring strips touch and lie in one plane.
    labels = (xs.ravel() // 20).astype(np.int32) * 3 + 5
    labels[::97] = -7
    return pts, labels


def test_merge_cancelled_from_another_thread():
    pts, labels = labelled_grid(400)
    original = labels.copy()
    progress = bramid._BramidProgress()
    state = {"requested": False}

    def poll():
        done, stage = progress.done(), progress.stage()
        assert 0 <= done <= 4
        progress.total(), progress.cancelled()
        if not state["requested"] and done >= 1 and stage != "Done":
            progress.request_cancel()
            state["requested"] = True

    poller = Poller(poll)
    poller.start()
    out, info = bramid.merge_planar_regions(pts, labels, {"neighbor_radius": 0.015}, progress)
    poller.finish()
    assert state["requested"], "the poller never saw the run"
    assert info["cancelled"] is True
    np.testing.assert_array_equal(out, original)
    np.testing.assert_array_equal(labels, original)
    assert progress.stage() != "Done"


def test_merges_and_plane_searches_on_several_threads_at_once():
    pts, labels = labelled_grid(120)
    cube = scene(800, seed=9)
    out = {}

    def merge(k):
        out[("m", k)] = bramid.merge_planar_regions(pts, labels, {"neighbor_radius": 0.015},
                                                    bramid._BramidProgress())

    def planes(k):
        out[("k", k)] = kettrel.segment_planes(cube, params={"min_points": 100, "seed": k},
                                               progress=kettrel._KettrelProgress())

    threads = [threading.Thread(target=f, args=(k,)) for k in range(2) for f in (merge, planes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(out) == 4
    np.testing.assert_array_equal(out[("m", 0)][0], out[("m", 1)][0])
    for k in range(2):
        check_kettrel(*out[("k", k)], len(cube))


def test_subsample_masks_on_several_threads_share_one_array():
    pts = np.random.default_rng(1).uniform(0, 1, (20000, 3)).astype(np.float32)
    before = pts.copy()
    expected = subsampling.spatial_subsample_mask(pts, 0.05)
    masks = [None] * 4

    def run(k):
        masks[k] = subsampling.spatial_subsample_mask(pts, 0.05)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for m in masks:
        np.testing.assert_array_equal(m, expected)
    np.testing.assert_array_equal(pts, before)


def shared_progress_calls():
    cube = scene(1200, seed=4)
    grid, grid_labels = labelled_grid(150)
    calls = {
        "kettrel": (kettrel._KettrelProgress, lambda p: kettrel.segment_planes(
            cube, params={"min_points": 100}, progress=p)),
        "bramid": (bramid._BramidProgress, lambda p: bramid.merge_planar_regions(
            grid, grid_labels, {"neighbor_radius": 0.015}, p)),
    }
    if hasattr(sorvane, "segment_planar_regions") and hasattr(sorvane, "_SorvaneProgress"):
        calls["sorvane"] = (sorvane._SorvaneProgress, lambda p: sorvane.segment_planar_regions(
            cube, params=SORVANE_PARAMS, chunking=SORVANE_CHUNKS, progress=p))
    return calls


@pytest.mark.parametrize("module", ["kettrel", "bramid", "sorvane"])
def test_one_progress_object_shared_by_concurrent_calls(module):
    # Each call resets the shared record and reports into it; the record
    # must stay consistent and every call must complete.
    calls = shared_progress_calls()
    if module not in calls:
        pytest.skip("sorvane lacks segment_planar_regions or _SorvaneProgress")
    make, call = calls[module]
    progress = make()
    results, errors = [], []

    def run():
        try:
            results.append(call(progress))
        except BaseException as exc:
            errors.append(exc)

    poller = Poller(lambda: (progress.done(), progress.total(), progress.cancelled()))
    poller.start()
    threads = [threading.Thread(target=run) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    poller.finish()
    assert not errors and len(results) == 3
    for labels, info in results:
        assert labels.dtype == np.int32 and info["cancelled"] is False
    first = results[0][0]
    if module != "sorvane":  # sorvane draws its seeds at random
        for labels, _ in results[1:]:
            np.testing.assert_array_equal(labels, first)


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


def test_cancel_from_another_thread_while_searching():
    rng = np.random.default_rng(9)
    pts, _ = box_scene(rng, 20000)
    clutter = rng.uniform(0.2, 1.8, (20000, 3)).astype(F32)
    pts = np.concatenate([pts, clutter])
    p = kettrel.Progress()
    seen = {}

    def canceller():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if p.planes_found() >= 1:
                seen["stage"] = p.stage()
                p.request_cancel()
                return
            time.sleep(0.001)

    thread = threading.Thread(target=canceller)
    thread.start()
    labels, stats = kettrel.segment_planes(
        pts, params={"min_points": 500, "max_iterations_per_plane": 10**6}, progress=p)
    thread.join()
    assert "stage" in seen
    assert stats["cancelled"] is True
    assert 1 <= stats["num_planes"] <= 6 and stats["num_planes"] == p.planes_found()
    assert p.stage() != "Done" and p.done() < p.total()
    assert p.done() == sum(pl["size"] for pl in stats["planes"])
    for k, plane in enumerate(stats["planes"]):
        assert plane["size"] == int(np.sum(labels == k))


CHILD_WITH_FEW_THREADS = """
import resource
import numpy as np
import sorvane
# Little address space: thread stacks run out after a few hundred workers.
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
pts = np.random.default_rng(0).uniform(0, 1, (1500, 3)).astype(np.float32)
try:
    sorvane.segment_planar_regions(pts, chunking={"target_points_per_chunk": 1})
    print("completed")
except (RuntimeError, MemoryError) as exc:
    print("refused", type(exc).__name__)
"""


@needs_sorvane("segment_planar_regions")
def test_segment_survives_workers_that_cannot_be_started():
    # One thread per chunk: when the system refuses one, the workers already
    # started must be joined before the error leaves (else std::terminate).
    import os
    import subprocess
    import sys

    with open("/proc/self/maps") as maps:
        if any("libasan" in line or "libtsan" in line for line in maps):
            pytest.skip("the sanitizers need more address space than the limit allows")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD_WITH_FEW_THREADS], capture_output=True,
                         text=True, timeout=300, env=env)
    assert res.returncode == 0, res.stderr[-2000:]
    assert res.stdout.splitlines()[-1] in ("completed", "refused RuntimeError",
                                           "refused MemoryError")
