"""Clouds of 2^32 rows or more: every entry point refuses the coordinate array,
or any other array-like, before converting it. The arrays are zero-stride
views, which cost no memory until converted; each call runs in a child process
whose address space leaves no room for a converted copy (48 GiB of float32
rows). Array-likes below the limit convert as NumPy arrays do."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
import subsampling
from array_likes import ARRAY_LIKES
from conftest import SANITIZED

MESSAGE = "coords must have fewer than 4294967296 (2^32) rows"

# Each entry point called on `coords`, with the other arguments it needs.
# `labels` is a zero-stride int32 view of as many rows as `coords`.
CALLS = {
    "segment_planar_regions": "sorvane.segment_planar_regions(coords)",
    "SeededGrower": "sorvane.SeededGrower(coords)",
    "estimate_parameters": "sorvane.estimate_parameters(coords)",
    "segment_planes": "kettrel.segment_planes(coords)",
    "merge_planar_regions": "bramid.merge_planar_regions(coords, labels)",
    "spatial_subsample_mask": "subsampling.spatial_subsample_mask(coords, 0.1)",
}

CHILD = """
import json, resource, sys
import numpy as np
import bramid, kettrel, sorvane, subsampling
from array_likes import ARRAY_LIKES

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith(key + ":"))

call, rows, dtype, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
cap = status("VmSize") + (2 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
coords = np.broadcast_to(np.zeros((1, 3), dtype), (rows, 3))
if kind != "ndarray":
    coords = ARRAY_LIKES[kind](coords)
labels = np.broadcast_to(np.int32(0), (rows,))
peak = status("VmHWM")
try:
    eval(call)
    outcome = "returned"
except Exception as exc:
    outcome = f"{type(exc).__name__}: {exc}"
print(json.dumps({"outcome": outcome, "growth": status("VmHWM") - peak}))
"""


def call_capped(call, rows, dtype="float32", kind="ndarray"):
    """Runs `call` in a child under the address-space cap, `coords` given as
    `kind` (an ndarray or a key of ARRAY_LIKES); returns ("<exception type>:
    <message>" or "returned", peak resident growth in bytes)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD, call, str(rows), dtype, kind],
                         capture_output=True, text=True, timeout=300, env=env)
    assert res.returncode == 0, res.stderr[-3000:]
    result = json.loads(res.stdout.splitlines()[-1])
    return result["outcome"], result["growth"]


# How the coordinates are given: an ndarray of either dtype, and each other
# array-like kind over a view of one of them.
KINDS = [("ndarray", "float32"), ("ndarray", "float64"), ("memoryview", "float32"),
         ("__array__", "float64"), ("__array_interface__", "float32"),
         ("__array_struct__", "float64")]


@pytest.mark.parametrize("kind, dtype", KINDS)
@pytest.mark.parametrize("entry", sorted(CALLS))
def test_refuses_2_to_the_32_rows_before_converting(entry, kind, dtype):
    # float64 rows would need a converted copy; float32 ones a contiguous one.
    # For bramid the labels come after coords and are not converted either.
    outcome, growth = call_capped(CALLS[entry], 2**32, dtype, kind)
    assert outcome == f"ValueError: {MESSAGE}"
    assert growth < 64 << 20


# A later argument that fails to convert; coords are refused before it is tried.
LATER_ARGUMENT = {
    "segment_planar_regions": "sorvane.segment_planar_regions(coords, params=[])",
    "SeededGrower": "sorvane.SeededGrower(coords, params=[])",
    "estimate_parameters": "sorvane.estimate_parameters(coords, sample_size=-1)",
    "segment_planes": "kettrel.segment_planes(coords, params=[])",
    "merge_planar_regions": "bramid.merge_planar_regions(coords, [object()])",
    "spatial_subsample_mask": "subsampling.spatial_subsample_mask(coords, 'near')",
}


@pytest.mark.parametrize("kind", ["ndarray", "memoryview", "__array__"])
@pytest.mark.parametrize("entry", sorted(LATER_ARGUMENT))
def test_refuses_rows_before_a_later_argument_fails(entry, kind):
    outcome, _ = call_capped(LATER_ARGUMENT[entry], 2**32, kind=kind)
    assert outcome == f"ValueError: {MESSAGE}"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts where the cap "
                                      "refuses the copy")
@pytest.mark.parametrize("kind, dtype", KINDS)
@pytest.mark.parametrize("entry", sorted(CALLS))
def test_one_row_fewer_goes_on_to_the_conversion(entry, kind, dtype):
    # Not refused by the row check: the conversion is tried, and the cap
    # makes it fail as any unconvertible argument does.
    outcome, _ = call_capped(CALLS[entry], 2**32 - 1, dtype, kind)
    assert outcome.startswith("TypeError: ") and "incompatible" in outcome, outcome


# ---- array-likes below the limit ------------------------------------------------

def scene():
    """A floor and a wall of 2 x 2 with 2 mm noise, in float64, and labels
    cutting each in two halves, which bramid merges back."""
    rng = np.random.default_rng(1)
    u, v = rng.uniform(0, 2, (2, 2, 1500))
    noise = rng.normal(0, 0.002, (2, 1500))
    pts = np.concatenate([np.c_[u[0], v[0], noise[0]], np.c_[u[1], noise[1], v[1]]])
    labels = (pts[:, 0] > 1) + 2 * (np.arange(3000) >= 1500)
    return pts, labels.astype(np.int32)


PTS, LABELS = scene()
WIDE = np.zeros((3000, 6), np.float32)
WIDE[:, ::2] = PTS
SOURCES = {"float64": PTS, "float32 strided": WIDE[:, ::2],
           "float32 Fortran": np.asfortranarray(PTS, np.float32)}

# The entry points whose results are reproducible, on the scene.
RESULTS = {
    "spatial_subsample_mask": lambda c: subsampling.spatial_subsample_mask(c, 0.05),
    "segment_planes": lambda c: kettrel.segment_planes(c, params={"seed": 3})[0],
    "merge_planar_regions": lambda c: bramid.merge_planar_regions(
        c, LABELS, {"neighbor_radius": 0.1})[0],
    "estimate_parameters": lambda c: sorvane.estimate_parameters(c, sample_size=500)[:3],
    "SeededGrower": lambda c: sorvane.SeededGrower(c, params={"epsilon": 0.05}).grow(5)[0],
}


@pytest.fixture(scope="module")
def array_results():
    """Each entry point's result on each source given as an ndarray."""
    return {source: {name: call(array) for name, call in RESULTS.items()}
            for source, array in SOURCES.items()}


@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("kind", sorted(ARRAY_LIKES))
def test_array_likes_give_the_results_of_the_array(kind, source, array_results):
    coords = ARRAY_LIKES[kind](SOURCES[source])
    for name, call in RESULTS.items():
        np.testing.assert_array_equal(call(coords), array_results[source][name], err_msg=name)


class RecordedArrayMethod:
    """__array__ recording how it is called; returns `array`, or raises without one."""

    def __init__(self, array):
        self.array, self.calls = array, []

    def __array__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.array is None:
            raise RuntimeError("no array")
        return self.array


@pytest.mark.parametrize("array", [PTS, None], ids=["returns an array", "raises"])
def test_array_method_is_called_once_with_the_dtype_of_the_conversion(array):
    coords = RecordedArrayMethod(array)
    if array is None:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            subsampling.spatial_subsample_mask(coords, 0.05)
    else:
        np.testing.assert_array_equal(subsampling.spatial_subsample_mask(coords, 0.05),
                                      subsampling.spatial_subsample_mask(PTS, 0.05))
    assert coords.calls == [((np.dtype(np.float32),), {})]
