"""The KD-tree over a large cloud through the tree_check program: the leaf
order and the unsorted radius search results of an index built on one thread
over the finite rows, for clouds with exact duplicates, no spread on an axis,
split values shared by many points, and rows with non-finite coordinates."""

import pytest

from conftest import run_native


@pytest.mark.parametrize("shape, n, bad, least_found", [
    ("uniform", 200_000, 0, 10_000),
    ("uniform", 200_000, 1_000, 10_000),   # non-finite rows left out of the index
    ("duplicates", 150_000, 0, 10_000),    # hundreds of copies of each position
    ("plane", 150_000, 300, 10_000),       # no spread in z
    ("lattice", 216_000, 0, 3_000),        # split values equal to whole layers of points
    ("uniform", 65_536 + 7, 7, 1_000),     # 2^16 indexed points
])
def test_tree_is_the_single_thread_tree(native_program, shape, n, bad, least_found):
    out = run_native(native_program("tree_check"), shape, n, bad)
    assert out[:2] == [f"indexed {n - bad} of {n}", "order same"]
    word, same, queries, found = out[2].split()
    assert (word, same, queries) == ("radius", "same", "300")
    assert int(found) >= least_found
