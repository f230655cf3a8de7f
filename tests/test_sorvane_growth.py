"""sorvane: where the growers take their per-point state from. The chunk
grower reads each point's normal from the chunk normals when they hold the
point, whatever order they list their points in, and from the cloud
otherwise; SeededGrower.grow keeps its state in a table that grows with the
region and moves to an array over the cloud for large regions."""

import subprocess

import numpy as np
import pytest

import sorvane
from conftest import grid_plane

def run_check(exe, args, points, normals):
    rows = np.hstack([np.asarray(points, np.float32), np.asarray(normals, np.float32)])
    text = "\n".join(" ".join(repr(float(v)) for v in row) for row in rows) + "\n"
    res = subprocess.run([str(exe), *map(str, args)], input=text, capture_output=True,
                         text=True, check=True)
    return res.stdout.splitlines()


def index_sets(lines, prefix):
    return [frozenset(int(v) for v in ln[len(prefix):].split()) for ln in lines
            if ln.startswith(prefix)]


# Two floor patches of 15 x 30 points at spacing 0.02, far apart: A (points
# 0..449) with given normals alternating like a checkerboard between (0, 0, 1)
# and (1, 0, 0), and B (450..899), lower in x and so first in the tree's leaf
# order, with (0, 0, 1) throughout. The cloud's own normals are (0, 1, 0). A
# point takes part in growth exactly when it reads (0, 0, 1): the seed loop
# ends with a region of A's upright points when A reads its given normals,
# and one of all of B when B does; the leftover pass then gives the rest of
# a patch to its region.
PATCH = grid_plane(15, 30, spacing=0.02)
TWO_PATCHES = np.concatenate([PATCH, PATCH - np.float32([5, 0, 0])])
UPRIGHT = (np.arange(450) // 30 + np.arange(450) % 30) % 2 == 0
GIVEN = np.concatenate([np.where(UPRIGHT[:, None], np.float32([0, 0, 1]), np.float32([1, 0, 0])),
                        np.tile(np.float32([0, 0, 1]), (450, 1))])
A, B = frozenset(range(450)), frozenset(range(450, 900))


@pytest.mark.parametrize("given, order, final, regions, unassigned", [
    (-1, "ascending", (0, 900), [], A | B),    # no chunk normals: the cloud's everywhere
    (0, "ascending", (0, 900), [], A | B),     # chunk normals of no point
    (450, "ascending", (1, 675), [A], B),      # of A only
    (450, "descending", (1, 675), [A], B),
    (900, "ascending", (2, 225), [A, B], frozenset()),
    (900, "descending", (2, 225), [A, B], frozenset()),
])
def test_chunk_grower_takes_each_normal_from_where_it_is(native_program, given, order, final,
                                                         regions, unassigned):
    exe = native_program("grower_check")
    lines = run_check(exe, ["chunk_normals", given, order], TWO_PATCHES, GIVEN)
    report = [tuple(map(int, ln.split()[1:])) for ln in lines if ln.startswith("final ")]
    assert report == [final]
    assert sorted(index_sets(lines, "region "), key=min) == regions
    assert index_sets(lines, "unassigned ")[0] == unassigned


def square_patches(sides, gap=1.0):
    """Coplanar square grids of spacing 0.02 in a row along x, `gap` apart."""
    parts, x = [], 0.0
    for side in sides:
        patch = grid_plane(side, side, spacing=0.02)
        parts.append(patch + np.float32([x, 0, 0]))
        x += (side - 1) * 0.02 + gap
    return np.concatenate(parts)


# Patches of 100, 900 and 10000 points and, far from them, 60000 points
# scattered in a cube: growing the smallest patch keeps its state in the
# table throughout, the middle one moves it to the array on the way, the
# largest soon does.
SIDES = (10, 30, 100)
CLUTTER = np.random.default_rng(5).uniform(0.0, 2.0, (60000, 3)).astype(np.float32) + 100


@pytest.mark.parametrize("patch", range(len(SIDES)))
@pytest.mark.parametrize("params", [{}, {"perform_cca": False}])
def test_grow_returns_exactly_the_seed_patch(patch, params):
    pts = np.concatenate([square_patches(SIDES), CLUTTER])
    starts = np.cumsum([0] + [s * s for s in SIDES])
    grower = sorvane.SeededGrower(pts, params={"tau": 50, **params})
    for seed in (starts[patch], starts[patch + 1] - 1, (starts[patch] + starts[patch + 1]) // 2):
        idx, info = grower.grow(int(seed))
        assert np.array_equal(idx, np.arange(starts[patch], starts[patch + 1])), seed
        assert info["num_points"] == SIDES[patch] ** 2
