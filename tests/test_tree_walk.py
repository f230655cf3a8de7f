"""The tree's box walk (whole subtrees inside the ball listed without their
points tested, subtrees outside passed over) against the index's own radius
search, through tests/native/common/walk_check.cpp: the same points in the
same order and counts equal to their number, for every query and bound
tried, on clouds chosen to break it."""

import pytest

from conftest import run_native

CLOUDS = ["cube", "sheet", "frame", "coincident", "far", "deep"]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("cloud", CLOUDS)
def test_box_walk_lists_the_index_walk(native_program, cloud, seed):
    out = dict(line.split() for line in run_native(native_program("walk_check"), cloud, seed))
    assert int(out["searches"]) > 5000 and int(out["found"]) > 1000000
    assert (out["order"], out["count"]) == ("0", "0")
    # Most points found come in whole leaves or subtrees, so the fast path
    # is the one checked.
    assert int(out["whole"]) > 0.5 * int(out["found"])
    assert float(out["bytes"]) <= 32.0


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_split_thresholds_decide_the_walks_side(native_program, seed):
    # The unit orders and small units compare a query with one float per
    # split in place of the walk's own sum: the two must agree for every
    # query, at the threshold and beside it, for splits of every size.
    out = dict(line.split() for line in run_native(native_program("walk_check"), "thresholds", seed))
    assert int(out["pairs"]) > 20000
    assert out["mismatches"] == "0"
