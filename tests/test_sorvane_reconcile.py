"""sorvane: cross-chunk reconciliation and leftover reassignment, through
segment_planar_regions and through check programs on hand-built chunks."""

import math

import numpy as np
import pytest

from conftest import plane_patch, run_native
from float_sums import blocked_mean
from sorvane_helpers import TWO_CHUNKS, dominant_share, segment, stage_line


def fold(angle_deg, n=20000):
    """Two 2 x 2 patches meeting at x = 2 with a bend of angle_deg."""
    rng = np.random.default_rng(11)
    a = plane_patch(rng, n // 2, size=(2.0, 2.0))
    t = math.radians(angle_deg)
    b = plane_patch(rng, n // 2, origin=(2.0, 0.0, 0.0), u=(math.cos(t), 0.0, math.sin(t)),
                    size=(2.0, 2.0))
    return np.concatenate([a, b])


# ---- reconciliation ------------------------------------------------------------

@pytest.mark.parametrize("merge, n_labels", [
    ({}, 1),
    ({"enabled": False}, 2),
    ({"angle_deg": -3}, 1),             # acts as 0: parallel normals still pass
    ({"angle_deg": float("nan")}, 1),
    ({"distance_factor": -1}, 1),       # acts as 0: centroids lie exactly on the planes
    ({"distance_factor": float("nan")}, 1),
])
def test_plane_crossing_a_chunk_border(capfd, flat_plane, merge, n_labels):
    labels, info, lines = segment(capfd, flat_plane, chunking=TWO_CHUNKS, merge=merge)
    assert info["num_chunks"] == 2 and info["num_regions_pre_merge"] == 2
    assert info["num_regions_post_merge"] == n_labels
    assert len(np.unique(labels)) == n_labels
    assert stage_line(lines, 4) == "[sorvane] Stage 4/6: reconciliation " + (
        "disabled" if merge.get("enabled") is False else "enabled")
    if n_labels == 2:
        # Each half carries the label of its own chunk's region.
        left, right = labels[flat_plane[:, 0] < 1.9], labels[flat_plane[:, 0] > 2.1]
        assert len(set(left)) == len(set(right)) == 1 and left[0] != right[0]


@pytest.mark.parametrize("merge, merged", [
    ({"distance_factor": 20}, False),                    # 10 degrees > 5
    ({"distance_factor": 20, "angle_deg": 15}, True),
    ({"distance_factor": 20, "angle_deg": 120}, True),   # acts as 90
    ({"distance_factor": 20, "angle_deg": float("nan")}, True),
    ({"angle_deg": 15}, False),                          # centroids too far off the planes
])
def test_fold_across_a_chunk_border(capfd, merge, merged):
    pts = fold(10.0)
    labels, info, _ = segment(capfd, pts, chunking=TWO_CHUNKS, merge=merge)
    assert info["num_regions_pre_merge"] == 2
    a = labels[: len(pts) // 2][pts[: len(pts) // 2, 0] < 1.8]
    b = labels[len(pts) // 2:][pts[len(pts) // 2:, 0] > 2.2]
    assert len(np.unique(a)) == len(np.unique(b)) == 1
    assert (a[0] == b[0]) == merged


@pytest.mark.parametrize("args, groups, labels", [
    ((1, 5, 3), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),     # A-B-C chain, D alone and empty
    ((0, 5, 3), 4, [0, 0, -1, 1, 1, -1, 2, 2, 2]),
    ((1, 90, 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),    # zero normal: exactly 90 degrees
    ((1, 89.9, 3), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, 120, 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, "nan", 3), 1, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
    ((1, -3, 3), 4, [0, 0, -1, 1, 1, -1, 2, 2, 2]),
    ((1, 5, "nan"), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),  # acts as 0; distances are exactly 0
    ((1, 5, -1), 2, [0, 0, -1, 0, 0, -1, 0, 0, 0]),
])
def test_reconcile_hand_built_chunks(native_program, args, groups, labels):
    exe = native_program("reconcile_check")
    out = run_native(exe, *args)
    assert out[0] == "[sorvane] Stage 4/6: reconciliation " + ("enabled" if args[0] else "disabled")
    assert out[1] == f"4 {groups}"
    assert list(map(int, out[2].split())) == labels
    planes = [list(map(float, line.split())) for line in out[3:]]
    assert len(planes) == groups
    pts = np.array([[i, i % 3, 0.5 * (i % 2)] for i in range(9)], np.float32)
    for g, plane in enumerate(planes):
        mine = pts[np.array(labels) == g]
        if len(mine) == 0:
            # A group that received no point: the fit of an empty region.
            assert plane == [0, 0, 0, 0, 0, 1, 0]
        else:
            assert np.allclose(plane[:3], mine.mean(axis=0), atol=1e-6)
            assert abs(np.linalg.norm(plane[3:6]) - 1) < 1e-5


UNEVEN_REGIONS = 400
BIG_REGION = 150
# Regions whose points all lie outside the chunk's core: empty groups (the
# first but not the last).
HALO_ONLY = [0, *range(13, UNEVEN_REGIONS - 1, 13), UNEVEN_REGIONS - 2]


def uneven_regions(n=200_000):
    """Points on the planes of regions of very uneven sizes (BIG_REGION holds
    over half of them), each region's points spread over the whole index
    range. Returns the points, each point's region (-1 for about 3%) and
    whether it lies in the core (not for HALO_ONLY regions and 2% of the rest)."""
    rng = np.random.default_rng(31)
    r = UNEVEN_REGIONS
    weights = rng.lognormal(0.0, 1.5, r)
    weights[BIG_REGION] = 1.2 * weights.sum()
    sizes = np.maximum(4, (weights / weights.sum() * 0.97 * n).astype(int))
    region = np.concatenate([np.repeat(np.arange(r), sizes), np.full(n - sizes.sum(), -1)])
    rng.shuffle(region)
    in_core = ~np.isin(region, HALO_ONLY) & (rng.random(n) > 0.02)

    normal = rng.normal(size=(r, 3))
    normal /= np.linalg.norm(normal, axis=1)[:, None]
    u = np.cross(normal, rng.normal(size=(r, 3)))
    u /= np.linalg.norm(u, axis=1)[:, None]
    v = np.cross(normal, u)
    centre = rng.uniform(100, 1000, (r, 3))
    scale = rng.uniform(0.5, 5.0, r)[:, None]
    k = np.where(region < 0, 0, region)
    s, t = rng.uniform(-1, 1, (2, n, 1))
    off = rng.normal(0, 1e-3, (n, 1))
    pts = centre[k] + scale[k] * (s * u[k] + t * v[k] + off * normal[k])
    pts[region < 0] = rng.uniform(0, 1000, (int((region < 0).sum()), 3))
    return pts.astype(np.float32), region, in_core


def test_group_planes_of_a_large_chunk(native_program, tmp_path):
    pts, region, in_core = uneven_regions()
    r = UNEVEN_REGIONS
    pts.tofile(tmp_path / "points.bin")
    np.column_stack([region, in_core]).astype(np.int32).tofile(tmp_path / "regions.bin")
    out = run_native(native_program("reconcile_check"), "groups", tmp_path / "points.bin",
                     tmp_path / "regions.bin", r)
    assert out[:2] == ["[sorvane] Stage 4/6: reconciliation disabled", f"{r} {r}"]
    labels = np.fromstring(out[2], dtype=np.int64, sep=" ")
    expected = np.where(in_core, region, -1)
    assert np.array_equal(labels, expected)
    planes = np.array([line.split() for line in out[3:]], dtype=np.float64)
    assert planes.shape == (r, 7)
    centroid, normal = planes[:, :3].astype(np.float32), planes[:, 3:6].astype(np.float32)
    counts = np.bincount(expected[expected >= 0], minlength=r)
    assert np.array_equal(planes[:, 6], counts)
    assert list(np.flatnonzero(counts == 0)) == HALO_ONLY
    assert counts[BIG_REGION] > counts.sum() / 2

    # Each group's points in ascending index order, the unlabelled ones last.
    order = np.argsort(np.where(expected < 0, r, expected), kind="stable")
    members = np.split(order, np.cumsum(counts))[:r]
    wrong_centroid, wrong_normal = [], []
    for g, m in enumerate(members):
        if len(m) == 0:
            want = np.float32([0, 0, 0])
            wrong_normal += [g] if normal[g].tolist() != [0, 0, 1] else []
        else:
            want = blocked_mean(pts[m])
            q = pts[m].astype(np.float64)
            axis = np.linalg.svd(q - q.mean(axis=0), full_matrices=False)[2][-1]
            unit = abs(np.linalg.norm(normal[g]) - 1) < 1e-5
            wrong_normal += [g] if not (unit and abs(axis @ normal[g]) > 0.999) else []
        wrong_centroid += [g] if not np.array_equal(centroid[g], want) else []
    assert (wrong_centroid, wrong_normal) == ([], [])


@pytest.mark.parametrize("mode, g_placed, first_cluster", [
    ("tol-at", True, 1),        # plane distance equal to the tolerance: placed
    ("tol-beyond", False, 1),   # one float step beyond: a cluster of its own
    ("no-regions", False, 0),   # no region: clusters numbered from 0
    ("after-gap", True, 8),     # clusters follow the largest label (7)
])
def test_reassign_hand_built_leftovers(native_program, mode, g_placed, first_cluster):
    exe = native_program("reassign_check")
    out = run_native(exe, mode)
    g, a, b = map(int, out[0].split())
    placed, left = map(int, out[1].split())
    assert a == b                       # the far pair is one component
    assert placed == int(g_placed) and left == 3 - placed
    if g_placed:
        assert g == 0 and a == first_cluster
        # Region 0 was refit with g among its 26 points.
        z, members = out[2].split()
        assert int(members) == 26 and float(z) == pytest.approx(0.09 / 26, rel=1e-5)
    else:
        assert {g, a} == {first_cluster, first_cluster + 1}
        if mode != "no-regions":
            assert out[2] == "0 25"


def test_whole_cloud_pass_refits_only_the_regions_it_touched(native_program):
    out = run_native(native_program("reassign_check"), "labelled")
    assert out[0] == "0 2 2"     # g joins region 0; the far pair becomes cluster 2
    assert float(out[1]) == pytest.approx(0.09 / 26, rel=1e-5)
    assert out[2] == "9 9 9 1 0 0"


# ---- leftover reassignment settings -------------------------------------------

@pytest.mark.parametrize("params, enabled", [
    ({}, True),
    ({"global_reassign_enabled": False, "refine_unassigned": True}, False),
    ({"global_reassign_enabled": True, "refine_unassigned": False}, True),
    ({"refine_unassigned": False}, False),
    ({"global_reassign_enabled": None}, False),
    ({"local_reassign_enabled": False}, True),
    ({"local_reassign_enabled": False, "refine_unassigned": 0}, False),
])
def test_global_reassign_precedence(capfd, params, enabled):
    rng = np.random.default_rng(9)
    pts = np.concatenate([plane_patch(rng, 8000, size=(2.0, 2.0)),
                          rng.uniform((0, 0, 0.3), (2, 2, 1.5), (400, 3)).astype(np.float32)])
    labels, info, lines = segment(capfd, pts, params=params)
    assert stage_line(lines, 5) == "[sorvane] Stage 5/6: global leftover reassignment " + (
        "enabled" if enabled else "disabled")
    assert info["num_unassigned"] == int((labels < 0).sum())
    if enabled:
        assert labels.min() >= 0
    else:
        # The scattered points stay without a label.
        assert (labels[8000:] < 0).mean() > 0.5
    # New clusters are numbered after the largest region label.
    assert dominant_share(labels[:8000], np.ones(8000, bool))[1] > 0.95
