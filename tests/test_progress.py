"""The progress objects of sorvane, kettrel and bramid, in tables over the
modules: the class and its methods, a new object, reset, refusal of another
module's object, the state a call leaves behind, and cancel requests in the
stages where bramid does not look for them."""

from unittest import mock

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
from conftest import grid_plane, plane_patch
from kettrel_helpers import parallel_planes, progress_state
from thread_helpers import Poller


def touching_tiles():
    """Two touching 10 x 10 grids of z = 0, labelled 0 and 1: they merge into one."""
    a = grid_plane(10, 10, 0.01)
    return np.concatenate([a, a + np.float32([0.1, 0, 0])]), np.repeat(np.int32([0, 1]), 100)


def small_plane():
    return plane_patch(np.random.default_rng(7), 2000, size=(4.0, 2.0))


CLASSES = {"sorvane": sorvane._SorvaneProgress, "kettrel": kettrel._KettrelProgress,
           "bramid": bramid._BramidProgress}
MODULES = {"sorvane": sorvane, "kettrel": kettrel, "bramid": bramid}
COMMON_METHODS = ["reset", "request_cancel", "cancelled", "done", "total"]
OWN_METHODS = {
    "sorvane": ["chunk_statuses"],
    "kettrel": ["stage", "planes_found", "active_points_remaining", "current_best_support"],
    "bramid": ["stage"],
}


def state(module, p):
    """done, total and cancelled, then the module's own readings."""
    if module == "kettrel":
        return progress_state(p)
    own = p.chunk_statuses() if module == "sorvane" else p.stage()
    return p.done(), p.total(), p.cancelled(), own


def after_reset(module, total):
    """The state after reset(total), which a new object shows with total 0."""
    return {"sorvane": (0, total, False, []),
            "kettrel": (0, total, False, "Idle", 0, total, 0),
            "bramid": (0, total, False, "Idle")}[module]


@pytest.mark.parametrize("module", sorted(CLASSES))
def test_progress_class_and_its_methods(module):
    assert MODULES[module].Progress is CLASSES[module]
    methods = [k for k in vars(CLASSES[module]) if not k.startswith("_")]
    assert methods == COMMON_METHODS + OWN_METHODS[module]


@pytest.mark.parametrize("module", sorted(CLASSES))
def test_new_progress_object(module):
    assert state(module, CLASSES[module]()) == after_reset(module, 0)


@pytest.mark.parametrize("total", [7, 5, -1, -3, 2**63 - 1, np.int64(5), np.int64(2**62)])
@pytest.mark.parametrize("module", sorted(CLASSES))
def test_reset_clears_cancel_and_stores_total(module, total):
    p = CLASSES[module]()
    p.reset(6)
    for reset in (lambda: p.reset(total), lambda: p.reset(total=total)):
        p.request_cancel()
        assert p.cancelled() is True
        reset()
        assert state(module, p) == after_reset(module, int(total))


@pytest.mark.parametrize("bad", [2.5, 3.0, "4", None, 2**63])
@pytest.mark.parametrize("module", sorted(CLASSES))
def test_reset_refuses_non_integers(module, bad):
    p = CLASSES[module]()
    p.reset(6)
    with pytest.raises(TypeError):
        p.reset(bad)
    assert p.total() == 6


# A call of each module that takes a progress object, on a cloud small
# enough to fail fast when the object is refused.
CALLS = {
    "sorvane": lambda p: sorvane.segment_planar_regions(np.zeros((0, 3), np.float32), progress=p),
    "kettrel": lambda p: kettrel.segment_planes(grid_plane(6, 5, 0.1), progress=p),
    "bramid": lambda p: bramid.merge_planar_regions(*touching_tiles(), {}, p),
}


@pytest.mark.parametrize("call, given, error, message", [
    ("sorvane", "kettrel", TypeError, None),
    ("sorvane", "bramid", TypeError, None),
    ("sorvane", "object", TypeError, None),
    ("kettrel", "sorvane", TypeError, None),
    ("kettrel", "bramid", TypeError, None),
    ("bramid", "kettrel", TypeError, "^progress must be None or a bramid.Progress"),
    ("bramid", "sorvane", TypeError, "^progress must be None or a bramid.Progress"),
    ("bramid", "object", TypeError, "^progress must be None or a bramid.Progress"),
    # A mock of the call's own class, which fakes __class__ (and so isinstance).
    ("sorvane", "mock", TypeError, None),
    ("kettrel", "mock", TypeError, None),
    ("bramid", "mock", TypeError, "^progress must be None or a bramid.Progress, not Mock$"),
])
def test_progress_of_another_module_is_refused(call, given, error, message):
    if given == "mock":
        progress = mock.Mock(spec=CLASSES[call])
    else:
        progress = object() if given == "object" else CLASSES[given]()
    with pytest.raises(error, match=message):
        CALLS[call](progress)


# Per module: a call that runs to its end, the progress state it leaves and
# part of its statistics.
FINISHING_RUNS = {
    "sorvane": (lambda p: sorvane.segment_planar_regions(
                    small_plane(), chunking={"mode": "explicit", "chunk_x": 2}, progress=p),
                lambda p: (p.done(), p.total(), p.cancelled(),
                           [s["phase"] for s in p.chunk_statuses()]),
                (6, 6, False, [2, 2]), {"cancelled": False, "num_chunks": 2}),
    "kettrel": (lambda p: kettrel.segment_planes(parallel_planes(), None,
                                                 params={"cluster_epsilon": 0.5}, progress=p),
                progress_state,
                (777, 777, False, "Done", 3, 0, 0), {"cancelled": False, "num_planes": 3}),
    "bramid": (lambda p: bramid.merge_planar_regions(*touching_tiles(), {}, p),
               lambda p: (p.done(), p.total(), p.cancelled(), p.stage()),
               (4, 4, False, "Done"), {"cancelled": False, "num_output_regions": 1}),
}


@pytest.mark.parametrize("start", ["new object", "cancel requested before the call", "subclass"])
@pytest.mark.parametrize("module", sorted(FINISHING_RUNS))
def test_call_runs_to_its_end_and_leaves_the_progress_done(module, start):
    call, summary, expected, stats_part = FINISHING_RUNS[module]
    if start == "subclass":
        class Mine(CLASSES[module]):
            pass
        p = Mine()
    else:
        p = CLASSES[module]()
    if start == "cancel requested before the call":
        # The call's own reset clears the request.
        p.request_cancel()
    _, stats = call(p)
    assert summary(p) == expected
    assert {k: stats[k] for k in stats_part} == stats_part


# ---- cancel requests in bramid's first and last stage ---------------------------

def labelled_square(n=400_000):
    """n points on a 14 m square of z = 0, labelled by 1 m cell (196 regions
    that merge into one), every 97th point -7."""
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 14, (n, 2))
    pts = np.column_stack([xy, rng.normal(0, 0.002, n)]).astype(np.float32)
    labels = (np.floor(xy[:, 0]) * 14 + np.floor(xy[:, 1])).astype(np.int32)
    labels[::97] = -7
    return pts, labels


# The stage during which the request comes, and what the call then gives:
# (cancelled, num_planar_regions, num_output_regions, elapsed_seconds 0.0,
# labels unchanged) and (done, stage) of the progress object.
BRAMID_LATE_REQUESTS = [
    # The first stage runs to its end; the call stops before the second.
    ("Computing region geometry...",
     (True, 196, 0, True, True), (0, "Computing region geometry...")),
    # Not seen at all: the call finishes.
    ("Writing merged labels...", (False, 196, 1, False, False), (4, "Done")),
]


@pytest.mark.threads
@pytest.mark.parametrize("stage, outcome, left", BRAMID_LATE_REQUESTS,
                         ids=[s for s, _, _ in BRAMID_LATE_REQUESTS])
def test_bramid_cancel_requested_in_a_stage_it_does_not_poll(stage, outcome, left):
    pts, labels = labelled_square()
    for _ in range(20):
        p = bramid.Progress()
        caught = []

        def poll():
            # Counted only when the stage still shows after the request,
            # so the request came before the stage ended.
            if not caught and p.stage() == stage:
                p.request_cancel()
                caught.append(p.stage() == stage)

        with Poller(poll):
            out, stats = bramid.merge_planar_regions(pts, labels, {}, p)
        if caught == [True]:
            break
    else:
        pytest.fail(f"the poller never caught {stage!r}")
    assert p.cancelled()
    assert (stats["cancelled"], stats["num_planar_regions"], stats["num_output_regions"],
            stats["elapsed_seconds"] == 0.0, np.array_equal(out, labels)) == outcome
    assert (p.done(), p.stage()) == left
