"""The progress objects of sorvane, kettrel and bramid: new objects, reset,
refusal of another module's object, and the state a call leaves."""

import numpy as np
import pytest

import kettrel
import sorvane
from conftest import grid_plane
from kettrel_helpers import parallel_planes, progress_state, run

COORDS = grid_plane(6, 5, 0.1)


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


def test_new_progress_object():
    assert progress_state(kettrel.Progress()) == (0, 0, False, "Idle", 0, 0, 0)


def test_progress_reset():
    p = kettrel.Progress()
    p.request_cancel()
    assert p.cancelled()
    p.reset(5)
    assert progress_state(p) == (0, 5, False, "Idle", 0, 5, 0)
    p.reset(-3)
    assert (p.total(), p.active_points_remaining()) == (-3, -3)
    p.reset(np.int64(2**62))
    assert p.total() == 2**62
    with pytest.raises(TypeError):
        p.reset(2.5)
    assert p.total() == 2**62


def test_progress_after_a_completed_run():
    p = kettrel.Progress()
    labels, stats = run(parallel_planes(), params={"cluster_epsilon": 0.5}, progress=p)
    assert progress_state(p) == (777, 777, False, "Done", 3, 0, 0)
    assert stats["num_planes"] == 3 and not stats["cancelled"]


def test_progress_subclass_is_accepted():
    class Mine(kettrel.Progress):
        pass

    p = Mine()
    run(grid_plane(12, 12, 0.1), progress=p)
    assert p.stage() == "Done" and p.planes_found() == 1


def test_cancel_before_the_call_is_cleared():
    p = kettrel.Progress()
    p.request_cancel()
    labels, stats = run(grid_plane(12, 12, 0.1), progress=p)
    assert not stats["cancelled"] and stats["num_planes"] == 1 and p.stage() == "Done"


@pytest.mark.parametrize("module", ["sorvane", "bramid"])
def test_other_modules_progress_is_refused(module):
    other = pytest.importorskip(module)
    if not hasattr(other, "Progress"):
        pytest.skip(f"{module} has no progress class in this build")
    with pytest.raises(TypeError):
        run(COORDS, progress=other.Progress())
