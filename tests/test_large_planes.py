"""Planes of hundreds of thousands of points, and planes far from the origin,
lie on their points. The centroid, scatter and distance sums of the fits run
over every member, and a single float32 accumulator over that many terms puts
the plane centimetres off; far from the origin, where float32 coordinates
take few values, raw coordinates summed round the same way on every add, so
the centroids sum offsets from a point of the set. The reference is the
float64 mean and least-squares plane of the same float32 points."""

import subprocess

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
from conftest import far_wall, plane_error, reference_plane, tilted_floor


def quiet(capfd, call, *args, **kwargs):
    result = call(*args, **kwargs)
    capfd.readouterr()
    return result


@pytest.fixture(scope="module")
def fit_raw(native_program):
    """kettrel's fit_plane of all rows of pts: (centroid, normal)."""
    exe = native_program("kettrel_check")

    def fit(pts):
        res = subprocess.run([str(exe), "fit_raw"], capture_output=True, check=True,
                             input=np.ascontiguousarray(pts, "<f4").tobytes())
        out = res.stdout.split()
        assert out[0] == b"1" and int(out[8]) == len(pts)
        # Nine digits give back the float32, not the double: 512345.59375
        # prints as 512345.594.
        return [float(np.float32(v)) for v in out[1:4]], [float(np.float32(v)) for v in out[4:7]]

    return fit


# One accumulator: 8.4 cm and 32 cm off, normals 9e-4 and 5e-4 degrees off.
@pytest.mark.parametrize("height", [20.0, 60.0])
def test_fit_of_a_million_points(fit_raw, height):
    pts = tilted_floor(1_000_000, 50.0, height)
    offset, angle, _ = plane_error(pts, *fit_raw(pts))
    assert offset < 2e-5 and angle < 1e-4


# One accumulator: 3.8 cm and 2.7 cm off, points up to 4.8 and 3.6 cm from it.
@pytest.mark.parametrize("height, upright", [(60.0, False), (0.0, True)])
def test_segment_planes_takes_the_floor_on_its_points(capfd, height, upright):
    pts = tilted_floor(250_000, 40.0, height, upright)
    labels, stats = quiet(capfd, kettrel.segment_planes, pts, params={"epsilon": 0.03})
    assert stats["num_planes"] == 1
    plane = stats["planes"][0]
    mine = labels == 0
    assert plane["size"] == mine.sum() > 0.99 * len(pts)
    offset, angle, farthest = plane_error(pts[mine], plane["centroid"], plane["normal"])
    assert offset < 1e-4 and angle < 1e-4 and farthest < 0.011


# One accumulator: the refits of the large region drift off the floor, which
# falls apart into some 1250 labels.
def test_segment_planar_regions_keeps_the_floor_whole(capfd):
    pts = tilted_floor(500_000, 28.0, 60.0)
    labels, _ = quiet(capfd, sorvane.segment_planar_regions, pts,
                      params={"epsilon": 0.03, "tau": 100, "alpha_deg": 20.0})
    assert np.unique(labels).tolist() == [0]


# One accumulator: two labels of two tiles each.
def test_merge_planar_regions_joins_the_tiles_of_a_floor():
    pts = tilted_floor(500_000, 20.0, 60.0)
    tiles = (np.floor(pts[:, 0] / 10) * 2 + np.floor(pts[:, 1] / 10)).astype(np.int32)
    assert np.unique(tiles).tolist() == [0, 1, 2, 3]
    labels, _ = bramid.merge_planar_regions(pts, tiles)
    assert np.unique(labels).tolist() == [0]


# ---- far from the origin ------------------------------------------------------

# Raw coordinates summed: the centroid 1.1 cm, 28 cm and 1.1 m off the points'
# mean along the normal, points up to 2.0 cm, 30 cm and 1.1 m from the plane.
# The float32 wall takes 10, 3 and 1 values of x; at 512 km it is exactly flat.
@pytest.mark.parametrize("x0", [20_000.3, 123_456.7, 512_345.6])
def test_segment_planes_puts_a_far_wall_on_its_points(capfd, x0):
    pts = far_wall(x0)
    labels, stats = quiet(capfd, kettrel.segment_planes, pts, params={"epsilon": 0.03})
    assert stats["num_planes"] == 1
    plane = stats["planes"][0]
    mine = pts[labels == 0].astype(np.float64)
    assert plane["size"] == len(mine) > 0.99 * len(pts)
    normal = np.array(plane["normal"], np.float64)
    offset = normal @ (np.array(plane["centroid"], np.float64) - mine.mean(axis=0))
    distance = np.abs(mine @ normal + plane["d"])
    c_ref, n_ref = reference_plane(pts[labels == 0])
    # A float32 centroid and offset d round each by up to half a step of x.
    step = float(np.spacing(np.float32(x0)))
    assert abs(offset) <= step / 2
    assert distance.max() <= np.abs((mine - c_ref) @ n_ref).max() + step
    if np.unique(pts[:, 0]).size == 1:
        assert offset == 0 and distance.max() == 0


# Raw coordinates summed: the centroid 10 m off along y and a horizontal plane.
def test_segment_planes_gives_a_utm_wall_its_normal_and_centroid(capfd):
    pts = far_wall(500_000.0, y0=5_000_000.0, along_x=True)
    assert np.unique(pts[:, 1]).tolist() == [5e6]
    labels, stats = quiet(capfd, kettrel.segment_planes, pts, params={"epsilon": 0.03})
    plane = stats["planes"][0]
    assert np.abs(plane["normal"]).tolist() == [0.0, 1.0, 0.0]
    assert plane["centroid"][1] == 5e6 and abs(plane["d"]) == 5e6
    mean = pts[labels == 0].astype(np.float64).mean(axis=0)
    step = np.spacing(np.float32(np.abs(mean)))
    assert np.all(np.abs(np.array(plane["centroid"]) - mean) <= step)


# Raw coordinates summed: two labels.
def test_merge_planar_regions_joins_the_halves_of_a_far_wall():
    pts = far_wall(123_456.7)
    halves = (pts[:, 1] >= np.float32(300_010.0)).astype(np.int32)
    labels, _ = bramid.merge_planar_regions(pts, halves)
    assert np.unique(labels).tolist() == [0]


# Heights stored to the centimetre take 3 values; raw coordinates summed put
# the plane 3.4 mm off.
def test_fit_of_a_roof_stored_to_the_centimetre(fit_raw):
    rng = np.random.default_rng(0)
    n = 50_000
    u, v = rng.uniform(0.0, 40.0, (2, n))
    z = np.round(2_500.37 + rng.normal(0.0, 0.002, n), 2)
    pts = np.column_stack([u, v, z]).astype(np.float32)
    offset, angle, _ = plane_error(pts, *fit_raw(pts))
    assert offset < 2e-5 and angle < 1e-4


def exactly_flat_wall(value, along_x, n=500):
    """n points of a 2 m x 1 m wall whose float32 x (or y, along_x) is one value."""
    rng = np.random.default_rng(0)
    s, t = rng.uniform(size=(2, n))
    if along_x:
        pts = np.column_stack([500_000.0 + 2 * s, np.full(n, value), t])
    else:
        pts = np.column_stack([np.full(n, value), 300_000.0 + 2 * s, t])
    return pts.astype(np.float32)


# A hypothesis centroid ((a + b) + c) / 3 came out one float32 step (0.25 m,
# 0.5 m) off the wall, so every point lay beyond epsilon: no plane.
@pytest.mark.parametrize("value, along_x", [
    (3_239_511.4, False),
    (3_530_639.6, False),
    (5_633_472.9, True),
])
def test_segment_planes_takes_an_exactly_flat_far_wall_whole(capfd, value, along_x):
    pts = exactly_flat_wall(value, along_x)
    assert np.unique(pts[:, 1 if along_x else 0]).size == 1
    labels, stats = quiet(capfd, kettrel.segment_planes, pts,
                          params={"epsilon": 0.03, "seed": 1})
    assert stats["num_planes"] == 1 and labels.tolist() == [0] * len(pts)


def tilted_wall(corner, n=40_000):
    """The wall of 20 m x 10 m turned 30 degrees from the x axis, corner at
    x = y = corner, 2 mm noise; made in float64, returned as float32."""
    rng = np.random.default_rng(1)
    s, t = rng.uniform(size=(2, n, 1))
    along = np.array([np.cos(np.radians(30)), np.sin(np.radians(30)), 0.0])
    pts = (np.array([corner, corner, 0.0]) + 20 * s * along + 10 * t * np.array([0, 0, 1.0])
           + rng.normal(0.0, 0.002, (n, 3)))
    return pts.astype(np.float32)


# Measured from the origin: 3 planes as passed, 1 when moved; 9,101 labels differed.
def test_segment_planes_labels_a_far_wall_as_its_exactly_moved_copy(capfd):
    pts = tilted_wall(400_000.0)
    shift = np.array([400_000.0, 400_000.0, 0.0], np.float32)
    moved = pts - shift
    assert np.array_equal(moved + shift, pts)  # the move is exact in float32
    settings = {"epsilon": 0.03, "min_points": 1000, "seed": 7}
    far, far_stats = quiet(capfd, kettrel.segment_planes, pts, params=settings)
    near, _ = quiet(capfd, kettrel.segment_planes, moved, params=settings)
    assert far_stats["num_planes"] == 1
    assert np.array_equal(far, near)
