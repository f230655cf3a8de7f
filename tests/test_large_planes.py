"""Planes of hundreds of thousands of points, away from the origin, lie on
their points: the centroid, scatter and distance sums of the fits run over
every member, and a single float32 accumulator over that many terms puts the
plane centimetres off. The reference is the float64 least-squares plane of
the same float32 points."""

import subprocess

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
from conftest import plane_error, tilted_floor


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
        return [float(v) for v in out[1:4]], [float(v) for v in out[4:7]]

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
