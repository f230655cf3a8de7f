"""Clouds of 2^32 rows or more: every entry point refuses the coordinate array
before converting it. The arrays are zero-stride views, which cost no memory
until converted; each call runs in a child process whose address space leaves
no room for a converted copy (48 GiB of float32 rows)."""

import json
import os
import subprocess
import sys

import pytest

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

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) << 10 for l in f if l.startswith(key + ":"))

call, rows, dtype = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cap = status("VmSize") + (2 << 30)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
coords = np.broadcast_to(np.zeros((1, 3), dtype), (rows, 3))
labels = np.broadcast_to(np.int32(0), (rows,))
peak = status("VmHWM")
try:
    eval(call)
    outcome = "returned"
except Exception as exc:
    outcome = f"{type(exc).__name__}: {exc}"
print(json.dumps({"outcome": outcome, "growth": status("VmHWM") - peak}))
"""


def call_capped(call, rows, dtype="float32"):
    """Runs `call` in a child under the address-space cap; returns
    ("<exception type>: <message>" or "returned", peak resident growth in bytes)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD, call, str(rows), dtype],
                         capture_output=True, text=True, timeout=300, env=env)
    assert res.returncode == 0, res.stderr[-3000:]
    result = json.loads(res.stdout.splitlines()[-1])
    return result["outcome"], result["growth"]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("entry", sorted(CALLS))
def test_refuses_2_to_the_32_rows_before_converting(entry, dtype):
    # float64 rows would need a converted copy; float32 ones a contiguous one.
    # For bramid the labels come after coords and are not converted either.
    outcome, growth = call_capped(CALLS[entry], 2**32, dtype)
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


@pytest.mark.parametrize("entry", sorted(LATER_ARGUMENT))
def test_refuses_rows_before_a_later_argument_fails(entry):
    outcome, _ = call_capped(LATER_ARGUMENT[entry], 2**32)
    assert outcome == f"ValueError: {MESSAGE}"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts where the cap "
                                      "refuses the copy")
@pytest.mark.parametrize("entry", sorted(CALLS))
def test_one_row_fewer_goes_on_to_the_conversion(entry):
    # Not refused by the row check: the conversion is tried, and the cap
    # makes it fail as any unconvertible argument does.
    outcome, _ = call_capped(CALLS[entry], 2**32 - 1)
    assert outcome.startswith("TypeError: ") and "incompatible" in outcome, outcome
