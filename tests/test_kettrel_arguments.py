"""kettrel.segment_planes: argument checks and their messages, the state
they leave in the progress object, and the argument forms it accepts."""

import numpy as np
import pytest

import kettrel
from conftest import grid_plane
from kettrel_helpers import F32, run, same_result, up_normals


# ---- arguments and errors --------------------------------------------------------

N = 30
COORDS = grid_plane(6, 5, 0.1)


def untouched(p):
    return p.total() == 7 and p.cancelled()


def reset_to_n(p):
    return (p.total(), p.done(), p.cancelled(), p.stage()) == (N, 0, False, "Idle")


@pytest.mark.parametrize("args, kwargs, message, state", [
    ((np.zeros((N, 2), F32),), {}, "coords must be a (N,3) float array", untouched),
    ((np.zeros(N, F32),), {}, "coords must be a (N,3) float array", untouched),
    ((np.zeros((N, 3, 1), F32),), {}, "coords must be a (N,3) float array", untouched),
    ((COORDS,), {"normal_mode": "Compute"}, "normal_mode must be 'compute' or 'use_provided'",
     reset_to_n),
    ((COORDS,), {"normal_mode": ""}, "normal_mode must be 'compute' or 'use_provided'",
     reset_to_n),
    ((COORDS,), {"normal_mode": "use_provided"}, "normal_mode='use_provided' requires normals",
     reset_to_n),
    ((COORDS,), {"normal_mode": "use_existing"}, "normal_mode='use_provided' requires normals",
     reset_to_n),
    ((COORDS, np.zeros((N, 2))), {"normal_mode": "use_provided"},
     "normals must be a (N,3) float array", reset_to_n),
    ((COORDS, np.zeros((N + 1, 3))), {"normal_mode": "use_provided"},
     "normals must have the same number of rows as coords", reset_to_n),
    ((COORDS, np.zeros((N + 1, 2))), {"normal_mode": "use_existing"},
     "normals must be a (N,3) float array", reset_to_n),
    ((COORDS,), {"params": {"seed": -1}}, None, untouched),
    ((COORDS,), {"params": {"seed": 2**32}}, None, untouched),
    ((COORDS,), {"params": {"seed": 1.0}}, None, untouched),
    ((COORDS,), {"params": {"seed": np.float64(3)}}, None, untouched),
    ((COORDS,), {"params": {"seed": "3"}}, None, untouched),
    ((COORDS,), {"params": {"seed": None}}, None, untouched),
    ((COORDS,), {"params": {"seed": 1 + 2j}}, None, untouched),
    ((COORDS,), {"params": {"min_points": 5.0}}, None, untouched),
    ((COORDS,), {"params": {"max_iterations_per_plane": -1}}, None, untouched),
    ((COORDS,), {"params": {"epsilon": "0.1"}}, None, untouched),
    ((COORDS,), {"params": {"epsilon": 0.1, "probability": None}}, None, untouched),
])
def test_runtime_errors(args, kwargs, message, state):
    p = kettrel.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(RuntimeError) as err:
        kettrel.segment_planes(*args, progress=p, **kwargs)
    if message is not None:
        assert str(err.value) == message
    else:
        assert str(err.value).startswith("Unable to cast Python instance of type ")
    assert state(p)


def test_unconvertible_normals_raise_numpys_error():
    bad = [[1.0, 2.0, 3.0], [1.0, 2.0]]
    with pytest.raises(Exception) as numpy_err:
        np.asarray(bad, dtype=F32)
    p = kettrel.Progress()
    with pytest.raises(type(numpy_err.value)):
        run(COORDS[:2], bad, normal_mode="use_provided", progress=p)
    assert p.total() == 2 and p.stage() == "Idle"


@pytest.mark.parametrize("args, kwargs", [
    ((COORDS, None, "compute"), {}),
    ((COORDS,), {"params": None}),
    ((COORDS,), {"params": [("seed", 1)]}),
    ((COORDS,), {"progress": object()}),
    ((COORDS,), {"normal_mode": 5}),
    ((COORDS,), {"mode": "compute"}),
    (([["a", "b", "c"]],), {}),
    ((), {}),
])
def test_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        kettrel.segment_planes(*args, **kwargs)


INT_GRID = grid_plane(6, 5, 1.0)


@pytest.mark.parametrize("coords", [
    INT_GRID.astype(np.float64), INT_GRID.tolist(), np.asfortranarray(INT_GRID),
    INT_GRID.astype(np.int64),
])
def test_coords_are_cast_to_float32(coords):
    expected = run(np.asarray(coords, F32))
    assert same_result(run(coords), expected)


@pytest.mark.parametrize("kwargs", [
    {"normal_mode": b"compute"},
    {"normal_mode": "compute", "params": {"unknown_key": "x", "Epsilon": None}},
])
def test_accepted_argument_forms(kwargs):
    assert same_result(run(COORDS, **kwargs), run(COORDS))


def test_dict_subclass_params():
    class Settings(dict):
        pass

    assert same_result(run(COORDS, params=Settings(min_points=1000)),
                       run(COORDS, params={"min_points": 1000}))


def test_compute_mode_ignores_normals():
    expected = run(COORDS)
    for junk in ("junk", np.zeros((3, 2)), [[1, 2], [3]], object()):
        assert same_result(run(COORDS, junk), expected)


def test_use_existing_is_use_provided():
    normals = up_normals(N)
    params = {"min_points": 10}
    a = run(COORDS, normals, normal_mode="use_provided", params=params)
    b = run(COORDS, normals, normal_mode="use_existing", params=params)
    c = run(COORDS, normals.tolist(), normal_mode=bytearray(b"use_provided"), params=params)
    assert same_result(a, b) and same_result(a, c) and a[1]["num_planes"] == 1


def test_provided_normals_are_not_normalised():
    pts = grid_plane(12, 12, 0.1)
    assert run(pts, up_normals(144), normal_mode="use_provided")[1]["num_planes"] == 1
    # |dot| = 0.5 is below cos(25 deg): half-length normals fail the normal test.
    assert run(pts, 0.5 * up_normals(144), normal_mode="use_provided")[1]["num_planes"] == 0
