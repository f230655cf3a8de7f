"""The threaded paths: calls that run without the interpreter lock while other
Python threads poll and cancel them, and calls made from several threads at
once. Run under ThreadSanitizer by scripts/tsan.sh; here they also check what
the threads observe."""

import os
import subprocess
import sys

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
import subsampling
from conftest import SANITIZED, box_scene, plane_patch, room_scene
from thread_helpers import Poller, run_together

pytestmark = pytest.mark.threads


def scene(n_per_face, seed=7, noise=0.001):
    pts, _ = box_scene(np.random.default_rng(seed), n_per_face, size=2.0, noise=noise)
    return pts


SORVANE_PARAMS = {"epsilon": 0.05, "tau": 30}
SORVANE_CHUNKS = {"mode": "explicit", "chunk_x": 3, "chunk_y": 2, "chunk_z": 1}
BRAMID_CONTACT = "Building adjacency graph..."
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


def check_kettrel(labels, info, n):
    assert labels.dtype == np.int32 and labels.shape == (n,)
    assert labels.min() >= -1 and labels.max() < max(info["num_planes"], 1)
    sizes = np.bincount(labels[labels >= 0], minlength=info["num_planes"])
    assert [p["size"] for p in info["planes"]] == sizes.tolist()


def labelled_grid(n_side, spacing=0.01):
    xs, ys = np.meshgrid(np.arange(n_side), np.arange(n_side), indexing="ij")
    pts = np.column_stack([xs.ravel() * spacing, ys.ravel() * spacing,
                           np.zeros(xs.size)]).astype(np.float32)
    # Strips of 20 columns: neighbouring strips touch and lie in one plane.
    labels = (xs.ravel() // 20).astype(np.int32) * 3 + 5
    labels[::97] = -7
    return pts, labels


# ---- cancel requests from another thread -------------------------------------------

# What the poller reads in every round: each method of the object, so that the
# thread checker sees them all race with the call, and (done, total).

def read_sorvane(p):
    done, total = p.done(), p.total()
    assert 0 <= done and (total == 0 or done <= total)
    check_statuses(p.chunk_statuses())
    p.cancelled()
    return done, total


def read_kettrel(p):
    done, total = p.done(), p.total()
    assert 0 <= done and (total == 0 or done <= total)
    p.stage(), p.current_best_support(), p.planes_found(), p.active_points_remaining()
    p.cancelled()
    return done, total


def read_bramid(p):
    done, total = p.done(), p.total()
    assert 0 <= done <= 4
    p.stage(), p.cancelled()
    return done, total


MODULES = {"sorvane": (sorvane._SorvaneProgress, read_sorvane),
           "kettrel": (kettrel._KettrelProgress, read_kettrel),
           "bramid": (bramid._BramidProgress, read_bramid)}


def sorvane_room():
    pts, _ = room_scene(np.random.default_rng(3), 200_000)

    def call(p):
        return sorvane.segment_planar_regions(pts, chunking={"target_points_per_chunk": 50_000},
                                              progress=p)

    def check(result, progress, polls):
        labels, info = result
        n = info["num_chunks"]
        assert n >= 4
        assert info["cancelled"] is True
        assert progress.done() == progress.total() == n + 4
        final = progress.chunk_statuses()
        assert [s["chunk"] for s in final] == list(range(n))
        assert all(s["phase"] == 2 for s in final)
        assert all(s["fail_threshold"] == np.float32(0.9) for s in final)
        # The poller saw the run while it went on.
        assert polls and any(done < total for done, total in polls)
        assert all(total == n + 4 for _, total in polls)
        # The next run starts with the flag cleared.
        _, again = sorvane.segment_planar_regions(pts[:5000], progress=progress)
        assert again["cancelled"] is False

    return "sorvane", call, lambda p: bool(p.chunk_statuses()), 0.001, check


def sorvane_box():
    pts = scene(4000)

    def call(p):
        return sorvane.segment_planar_regions(pts, params=SORVANE_PARAMS,
                                              chunking=SORVANE_CHUNKS, progress=p)

    def check(result, progress, polls):
        labels, info = result
        assert info["num_chunks"] >= 4
        # The request came after the run's reset: reported, but the run is complete.
        assert info["cancelled"] is True
        check_sorvane_labels(labels, info, len(pts))
        assert progress.done() == progress.total() == info["num_chunks"] + 4
        final = progress.chunk_statuses()
        assert len(final) == info["num_chunks"] and all(s["phase"] == 2 for s in final)

    return "sorvane", call, lambda p: bool(p.chunk_statuses()), 0.0, check


def kettrel_box(when):
    def make():
        pts = scene(5000, seed=3)

        def call(p):
            return kettrel.segment_planes(pts, params={"epsilon": 0.02, "min_points": 200},
                                          progress=p)

        def ready(p):
            if when == "normals":
                return p.stage() == "Computing normals..."
            return p.planes_found() >= 1

        def check(result, progress, polls):
            labels, info = result
            assert info["cancelled"] is True
            check_kettrel(labels, info, len(pts))
            assert progress.stage() != "Done"
            if when == "normals":
                # Seen at the search's first report: nothing is labelled.
                assert info["num_planes"] == 0 and np.all(labels == -1)
            else:
                assert 1 <= info["num_planes"] < 6

        return "kettrel", call, ready, 0.0, check

    return make


def kettrel_cluttered_box():
    rng = np.random.default_rng(9)
    pts, _ = box_scene(rng, 20000)
    clutter = rng.uniform(0.2, 1.8, (20000, 3)).astype(np.float32)
    pts = np.concatenate([pts, clutter])

    def call(p):
        return kettrel.segment_planes(
            pts, params={"min_points": 500, "max_iterations_per_plane": 10**6}, progress=p)

    def check(result, p, polls):
        labels, stats = result
        assert stats["cancelled"] is True
        assert 1 <= stats["num_planes"] <= 6 and stats["num_planes"] == p.planes_found()
        assert p.stage() != "Done" and p.done() < p.total()
        assert p.done() == sum(pl["size"] for pl in stats["planes"])
        for k, plane in enumerate(stats["planes"]):
            assert plane["size"] == int(np.sum(labels == k))

    return "kettrel", call, lambda p: p.planes_found() >= 1, 0.001, check


def bramid_strips():
    pts, labels = labelled_grid(400)
    original = labels.copy()

    def call(p):
        return bramid.merge_planar_regions(pts, labels, {"neighbor_radius": 0.015}, p)

    def check(result, progress, polls):
        out, info = result
        assert info["cancelled"] is True
        np.testing.assert_array_equal(out, original)
        np.testing.assert_array_equal(labels, original)
        assert progress.stage() != "Done"

    return "bramid", call, lambda p: p.done() >= 1 and p.stage() != "Done", 0.0, check


def bramid_contact_stage():
    rng = np.random.default_rng(7)
    n = 400_000
    xy = rng.uniform(0, 14, (n, 2))
    pts = np.column_stack([xy, rng.normal(0, 0.002, n)]).astype(np.float32)
    labels = (np.floor(xy[:, 0]) * 14 + np.floor(xy[:, 1])).astype(np.int32)
    labels[::97] = -7
    labels_before = labels.copy()

    def call(p):
        return bramid.merge_planar_regions(pts, labels, {}, p)

    def check(result, p, polls):
        out, stats = result
        assert stats["cancelled"] is True
        np.testing.assert_array_equal(out, labels_before)
        assert stats["elapsed_seconds"] == 0.0
        assert stats["num_output_regions"] == 0 and stats["num_merge_candidates"] == 0
        assert stats["num_points"] == n and stats["num_input_regions"] == 196
        assert stats["num_planar_regions"] == 196
        assert (p.done(), p.total(), p.stage(), p.cancelled()) == (1, 4, BRAMID_CONTACT, True)
        # The same object runs to the end once more: the call's reset clears the flag.
        out, stats = call(p)
        assert stats["cancelled"] is False and stats["num_output_regions"] == 1
        assert (p.done(), p.stage()) == (4, "Done")

    return "bramid", call, lambda p: p.stage() == BRAMID_CONTACT, 0.0, check


# Each case makes (module, call(progress), ready(progress), seconds between
# polls, check(result, progress, the (done, total) readings after the request)).
CANCEL_CASES = {
    "sorvane room": sorvane_room,
    "sorvane box": sorvane_box,
    "kettrel during normals": kettrel_box("normals"),
    "kettrel during the search": kettrel_box("search"),
    "kettrel cluttered box": kettrel_cluttered_box,
    "bramid strips": bramid_strips,
    "bramid contact stage": bramid_contact_stage,
}


@pytest.mark.parametrize("case", list(CANCEL_CASES))
def test_cancel_from_another_thread(case):
    # Another thread reads the progress object until the run shows `ready`,
    # requests the cancel once and goes on reading until the call returns.
    module, call, ready, pause, check = CANCEL_CASES[case]()
    make, read = MODULES[module]
    progress = make()
    requested, after = [], []

    def poll():
        reading = read(progress)
        if requested:
            after.append(reading)
        elif ready(progress):
            progress.request_cancel()
            requested.append(reading)

    with Poller(poll, pause):
        result = call(progress)
    assert requested, "the poller never saw the run"
    check(result, progress, after)


def test_segment_survives_resets_from_another_thread():
    # A reset in the middle of a run empties the per-chunk lists; the workers'
    # later reports must be dropped, not written out of range.
    pts = scene(3000, seed=11)
    progress = sorvane._SorvaneProgress()

    def poll():
        progress.reset(0)
        check_statuses(progress.chunk_statuses())

    with Poller(poll) as poller:
        labels, info = sorvane.segment_planar_regions(
            pts, params=SORVANE_PARAMS, chunking=SORVANE_CHUNKS, progress=progress)
    assert poller.rounds > 0
    check_sorvane_labels(labels, info, len(pts))


# ---- calls on several threads at once ------------------------------------------------

def test_segmentations_on_several_threads_at_once():
    clouds = [scene(1500, seed=s) for s in range(3)]
    results = run_together(*(lambda c=c: sorvane.segment_planar_regions(
        c, params=SORVANE_PARAMS, chunking={"mode": "explicit", "chunk_x": 2}) for c in clouds))
    for cloud, (labels, info) in zip(clouds, results):
        check_sorvane_labels(labels, info, len(cloud))
        assert info["num_regions_post_merge"] >= 6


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

    def run(k):
        return [(seed, grower.grow(seed)[0])
                for seed in (seeds[(k + rep) % len(seeds)] for rep in range(3))]

    results = [r for rs in run_together(*(lambda k=k: run(k) for k in range(4))) for r in rs]
    assert len(results) == 12
    for seed, members in results:
        np.testing.assert_array_equal(members, expected[seed])


def test_merges_and_plane_searches_on_several_threads_at_once():
    pts, labels = labelled_grid(120)
    cube = scene(800, seed=9)

    def merge():
        return bramid.merge_planar_regions(pts, labels, {"neighbor_radius": 0.015},
                                           bramid._BramidProgress())

    def planes(k):
        return kettrel.segment_planes(cube, params={"min_points": 100, "seed": k},
                                      progress=kettrel._KettrelProgress())

    m0, k0, m1, k1 = run_together(merge, lambda: planes(0), merge, lambda: planes(1))
    np.testing.assert_array_equal(m0[0], m1[0])
    for result in (k0, k1):
        check_kettrel(*result, len(cube))


def test_subsample_masks_on_several_threads_share_one_array():
    pts = np.random.default_rng(1).uniform(0, 1, (20000, 3)).astype(np.float32)
    before = pts.copy()
    expected = subsampling.spatial_subsample_mask(pts, 0.05)
    masks = run_together(*[lambda: subsampling.spatial_subsample_mask(pts, 0.05)] * 4)
    for m in masks:
        np.testing.assert_array_equal(m, expected)
    np.testing.assert_array_equal(pts, before)


def shared_progress_calls():
    cube = scene(1200, seed=4)
    grid, grid_labels = labelled_grid(150)
    return {
        "kettrel": (kettrel._KettrelProgress, lambda p: kettrel.segment_planes(
            cube, params={"min_points": 100}, progress=p)),
        "bramid": (bramid._BramidProgress, lambda p: bramid.merge_planar_regions(
            grid, grid_labels, {"neighbor_radius": 0.015}, p)),
        "sorvane": (sorvane._SorvaneProgress, lambda p: sorvane.segment_planar_regions(
            cube, params=SORVANE_PARAMS, chunking=SORVANE_CHUNKS, progress=p)),
    }


@pytest.mark.parametrize("module", ["kettrel", "bramid", "sorvane"])
def test_one_progress_object_shared_by_concurrent_calls(module):
    # Each call resets the shared record and reports into it; the record
    # must stay consistent and every call must complete.
    make, call = shared_progress_calls()[module]
    progress = make()
    with Poller(lambda: (progress.done(), progress.total(), progress.cancelled())):
        results = run_together(*[lambda: call(progress)] * 3)
    assert len(results) == 3
    for labels, info in results:
        assert labels.dtype == np.int32 and info["cancelled"] is False
    first = results[0][0]
    if module != "sorvane":  # sorvane draws its seeds at random
        for labels, _ in results[1:]:
            np.testing.assert_array_equal(labels, first)


# ---- worker threads that cannot be started ---------------------------------------------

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


@pytest.mark.skipif(SANITIZED,
                    reason="the sanitizers need more address space than the limit allows")
def test_segment_survives_workers_that_cannot_be_started():
    # Up to one worker per hardware thread: when the system refuses one, the
    # workers already started must be joined before the error leaves (else
    # std::terminate).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD_WITH_FEW_THREADS], capture_output=True,
                         text=True, timeout=300, env=env)
    assert res.returncode == 0, res.stderr[-2000:]
    assert res.stdout.splitlines()[-1] in ("completed", "refused RuntimeError",
                                           "refused MemoryError")
