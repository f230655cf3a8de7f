"""spatial_subsample_mask: greedy minimum-distance thinning in input order."""

import math
import threading
from fractions import Fraction

import numpy as np
import pytest

from subsampling import spatial_subsample_mask
from thread_helpers import ticks_during

nan, inf = np.nan, np.inf


def greedy_mask(points, min_distance):
    """Brute-force greedy pass on the given float32 coordinates: point k is kept
    when no earlier kept point q has (dx*dx + dy*dy) + dz*dz <= r*r, with the
    differences in float32 and the rest in float32 too, or in float64 where
    r*r overflows a float and r is finite."""
    p = np.asarray(points, dtype=np.float32).reshape(-1, 3)
    n = len(p)
    keep = np.zeros(n, bool)
    alive = np.ones(n, bool)
    with np.errstate(all="ignore"):
        r = np.float32(min_distance)   # as the call narrows it, to inf above the float range
        r2 = r * r
        wide = np.isinf(r2) and np.isfinite(r)
        if wide:
            r2 = np.float64(r) * np.float64(r)
        for k in range(n):
            if not alive[k]:
                continue
            keep[k] = True
            d = (p[k + 1:] - p[k]).astype(np.float64 if wide else np.float32)
            d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
            alive[k + 1:] &= ~(d2 <= r2)
    return keep


def first_of_each_row(points):
    """Mask of the first occurrence of every distinct row."""
    _, first = np.unique(np.asarray(points), axis=0, return_index=True)
    mask = np.zeros(len(points), bool)
    mask[first] = True
    return mask


def f32(rows):
    return np.array(rows, dtype=np.float32).reshape(-1, 3)


# ---- module and call form ---------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 7])
def test_result_is_bool_vector_of_n(n, rng):
    mask = spatial_subsample_mask(rng.random((n, 3), dtype=np.float32), 0.5)
    assert mask.dtype == np.bool_ and mask.shape == (n,) and mask.flags.c_contiguous


def test_keywords_and_positions_give_the_same_mask(rng):
    pts = rng.random((500, 3), dtype=np.float32)
    a = spatial_subsample_mask(pts, 0.1)
    b = spatial_subsample_mask(coords=pts, min_distance=0.1)
    c = spatial_subsample_mask(pts, min_distance=0.1)
    assert np.array_equal(a, b) and np.array_equal(a, c)


# ---- the greedy rule on hand-built clouds ------------------------------------

@pytest.mark.parametrize("rows, r, expected", [
    ([[1, 2, 3]], 1.0, [1]),
    ([[1, 2, 3], [1, 2, 3]], 1.0, [1, 0]),
    ([[0, 0, 0], [1, 0, 0]], 1.0, [1, 0]),                      # inclusive test
    ([[0, 0, 0], [1.0001, 0, 0]], 1.0, [1, 1]),
    ([[0, 0, 0], [0.6, 0, 0], [1.2, 0, 0]], 1.0, [1, 0, 1]),    # dropped point suppresses nothing
    ([[0.6, 0, 0], [0, 0, 0], [1.2, 0, 0]], 1.0, [1, 0, 0]),
    ([[0, 0, 0], [0.6, 0.6, 0.6], [0.5, 0.5, 0.5]], 1.0, [1, 1, 0]),   # diagonal: |d| = 1.039
    ([[0, 0, 0], [nan, 0, 0], [0.5, 0, 0]], 1.0, [1, 1, 0]),    # NaN row kept, suppresses nothing
    ([[0, 0, 0], [0, 0, nan], [0, 0, nan]], 1.0, [1, 1, 1]),
    ([[0, 0, 0], [inf, 0, 0], [inf, 0, 0], [-inf, 0, 0]], 1.0, [1, 1, 1, 1]),
], ids=["single", "duplicate", "at-distance", "beyond", "line", "line-reordered",
        "diagonal", "nan-row", "nan-duplicates", "infinite-rows"])
def test_hand_built_masks(rows, r, expected):
    mask = spatial_subsample_mask(f32(rows), r)
    assert mask.tolist() == [bool(e) for e in expected]
    assert np.array_equal(mask, greedy_mask(rows, r))


def test_later_kept_point_far_from_dropped_chain():
    # Each point is 0.6 from the previous one: kept, dropped, kept, dropped, ...
    pts = f32([[0.6 * i, 0, 0] for i in range(10)])
    assert spatial_subsample_mask(pts, 1.0).tolist() == [i % 2 == 0 for i in range(10)]


def test_rounding_at_a_cell_border_is_still_found():
    # d = -(1 + 2^-24) rounds to -1, so d2 == r2 and the second point is
    # suppressed, although its cell lies outside cell(p - r) .. cell(p + r).
    pts = f32([[2, 0, 0], [1 - 2.0**-24, 0, 0], [0, 0, 50]])
    assert spatial_subsample_mask(pts, 1.0).tolist() == [True, False, True]
    assert greedy_mask(pts, 1.0).tolist() == [True, False, True]


# ---- comparison with the brute-force pass ---------------------------------

def uniform_cloud(rng, n=3000):
    return rng.uniform(-2.0, 3.0, (n, 3)).astype(np.float32)


def clustered_cloud(rng, n=3000):
    centres = rng.uniform(-5, 5, (12, 3))
    which = rng.integers(0, len(centres), n)
    scale = rng.choice([0.02, 0.1, 0.5], len(centres))[which][:, None]
    return (centres[which] + rng.normal(0, 1, (n, 3)) * scale).astype(np.float32)


def duplicate_cloud(rng, n=3000):
    base = rng.uniform(0, 2, (n // 6, 3)).astype(np.float32)
    pts = base[rng.integers(0, len(base), n)]
    # a few exact grid values so that distances hit r exactly
    pts[: n // 10] = np.round(pts[: n // 10] * 4) / 4
    return pts


def surface_cloud(rng, n=3000):
    xy = rng.uniform(0, 4, (n, 2))
    z = 0.3 * np.sin(2 * xy[:, 0]) * np.cos(xy[:, 1])
    return np.column_stack([xy, z]).astype(np.float32)


@pytest.mark.parametrize("make", [uniform_cloud, clustered_cloud, duplicate_cloud, surface_cloud])
@pytest.mark.parametrize("r", [0.05, 0.25, 1.0, 7.0])
def test_matches_brute_force(make, r, rng):
    pts = make(rng)
    assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


@pytest.mark.parametrize("offset, r", [(1e6, 0.3), (-3e5, 0.05), (1e7, 2.0)])
def test_large_offsets_match_brute_force(offset, r, rng):
    pts = (rng.uniform(0, 20, (3000, 3)) + offset).astype(np.float32)
    assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


@pytest.mark.parametrize("outlier, first", [
    ([-1e4, -1e4, -1e4], False), ([-1e5, -1e5, -1e5], False), ([-1e5, -1e5, -1e5], True),
    ([0, -3e5, 0], False), ([-9.2e18, 0, 0], True),
], ids=["1e4", "1e5", "1e5-first", "one-axis", "int64-min"])
def test_far_outlier_leaves_the_cluster_alone(outlier, first, rng):
    # Millimetre detail next to a far point: the distances stay those of the
    # caller's coordinates (float32 steps near 1e5 are 2^-7, coarser than r).
    cluster = rng.uniform(-0.05, 0.05, (2000, 3)).astype(np.float32)
    pts = np.vstack([f32(outlier), cluster] if first else [cluster, f32(outlier)])
    r = 0.004
    mask = spatial_subsample_mask(pts, r)
    assert np.array_equal(mask, greedy_mask(pts, r))
    rest = mask[1:] if first else mask[:-1]
    assert np.array_equal(rest, spatial_subsample_mask(cluster, r))


def test_huge_distance_on_a_huge_span(rng):
    # r*r overflows a float: the test is made in double, not waved through.
    pts = rng.uniform(-5e29, 5e29, (5000, 3)).astype(np.float32)
    r = 2e28
    mask = spatial_subsample_mask(pts, r)
    assert np.array_equal(mask, greedy_mask(pts, r))
    assert mask.sum() > 4000


def sheet(rng, n=6000):
    xy = rng.uniform(0, 1, (n, 2))
    return np.column_stack([xy, 0.05 * np.sin(6 * xy[:, 0])]).astype(np.float32)


@pytest.mark.parametrize("order", ["random", "x", "x-reversed", "rows", "rows-reversed"])
def test_input_order_decides_whatever_the_layout(order, rng):
    # Sorted input makes long chains of points that wait on earlier ones.
    pts = sheet(rng)
    by_rows = np.lexsort((pts[:, 0], pts[:, 1]))
    perm = {"random": rng.permutation(len(pts)), "x": np.argsort(pts[:, 0]),
            "x-reversed": np.argsort(-pts[:, 0]), "rows": by_rows,
            "rows-reversed": by_rows[::-1]}[order]
    pts = pts[perm]
    for r in (0.03, 0.011):
        assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


def terrain(rng, n):
    xy = rng.uniform(0, 4, (n, 2))
    z = 0.3 * np.sin(2 * xy[:, 0]) * np.cos(xy[:, 1])
    return np.column_stack([xy, z]).astype(np.float32)


def with_far_corner(pts):
    return np.vstack([pts[:1], f32([[1e3, 1e3, 1e3]]), pts[1:]])


# The box of occupied cells decides how cells are numbered: a small box is
# numbered densely, a box up to some times larger densely over wider cells, a
# larger one through a hash of the occupied cells. Each layout, in several
# row orders, against the brute force.
@pytest.mark.parametrize("cloud, r", [
    (lambda rng: rng.uniform(0, 1, (6000, 3)).astype(np.float32), 0.1),   # dense
    (lambda rng: terrain(rng, 8000), 0.03),                               # wider cells
    (lambda rng: with_far_corner(terrain(rng, 8000)), 0.03),              # hashed
], ids=["small-box", "surface-box", "far-corner"])
@pytest.mark.parametrize("order", ["random", "x", "x-reversed"])
def test_cell_layouts_match_brute_force(cloud, r, order, rng):
    pts = cloud(rng)
    perm = {"random": rng.permutation(len(pts)), "x": np.argsort(pts[:, 0], kind="stable"),
            "x-reversed": np.argsort(pts[:, 0], kind="stable")[::-1]}[order]
    pts = pts[perm]
    assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


def test_kept_points_are_farther_apart_than_r(rng):
    pts = clustered_cloud(rng, 6000)
    r = 0.05
    kept = pts[spatial_subsample_mask(pts, r)]
    d = kept[:, None, :] - kept[None, :, :]
    d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
    np.fill_diagonal(d2, np.inf)
    assert d2.min() > np.float32(r) * np.float32(r)


def test_kept_points_can_be_nearer_than_r_by_an_ulp():
    # The float32 formula rounds d2 above r*r while the exact distance is
    # about half an ulp of r short of it: both points are kept.
    r = np.float32(0.72442227602005)
    q = np.float32([-0.011589615605771542, 0.7154823541641235, 0.1128639429807663])
    assert spatial_subsample_mask(np.vstack([np.zeros(3, np.float32), q]), r).tolist() == [True, True]
    exact_d2 = sum(Fraction(float(v)) ** 2 for v in q)
    assert exact_d2 < Fraction(float(r)) ** 2
    assert float(r) - math.sqrt(float(exact_d2)) == pytest.approx(3.2e-8, rel=0.02)


# ---- argument conversion ----------------------------------------------------

def unaligned_copy(points):
    """A C-ordered float32 copy whose data starts one byte past an alignment."""
    p = np.ascontiguousarray(points, dtype=np.float32)
    out = np.frombuffer(bytearray(p.nbytes + 1), dtype=np.float32, offset=1).reshape(p.shape)
    out[...] = p
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


def test_float64_list_fortran_and_strided_inputs_agree(rng):
    base = rng.uniform(0, 3, (2000, 3))
    expected = spatial_subsample_mask(base.astype(np.float32), 0.2)
    wide = np.zeros((2000, 6), np.float32)
    wide[:, ::2] = base
    for variant in (base,                                        # float64
                    base.astype(np.float32).tolist(),            # list of lists
                    np.asfortranarray(base.astype(np.float32)),  # Fortran order
                    wide[:, ::2],                                # strided view
                    unaligned_copy(base)):                       # misaligned rows
        assert np.array_equal(spatial_subsample_mask(variant, 0.2), expected)


def test_integer_coords_are_accepted():
    pts = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]], dtype=np.int64)
    assert spatial_subsample_mask(pts, 1).tolist() == [True, False, True]


def test_caller_arrays_are_not_written(rng):
    for pts in (rng.uniform(0, 1, (3000, 3)).astype(np.float32),
                np.asfortranarray(rng.uniform(0, 1, (3000, 3)))):
        before = pts.copy()
        spatial_subsample_mask(pts, 0.05)
        assert np.array_equal(pts, before)
    ro = rng.uniform(0, 1, (300, 3)).astype(np.float32)
    ro.flags.writeable = False
    assert np.array_equal(spatial_subsample_mask(ro, 0.1), greedy_mask(ro, 0.1))


@pytest.mark.parametrize("r, same_as", [
    (1, 1.0), (True, 1.0), (np.float64(0.5), 0.5), (np.float32(0.5), 0.5), (np.int32(2), 2.0),
])
def test_min_distance_number_types(r, same_as, rng):
    pts = rng.uniform(0, 4, (500, 3)).astype(np.float32)
    assert np.array_equal(spatial_subsample_mask(pts, r), spatial_subsample_mask(pts, same_as))


def test_min_distance_is_narrowed_to_float32():
    # 1 + 2^-30 rounds to 1.0f: the point at exactly 1 is suppressed.
    pts = f32([[0, 0, 0], [1, 0, 0]])
    assert spatial_subsample_mask(pts, 1 + 2.0**-30).tolist() == [True, False]


@pytest.mark.parametrize("args, kwargs", [
    ((f32([[0, 0, 0]]), "0.5"), {}),
    ((f32([[0, 0, 0]]), "x"), {}),
    ((f32([[0, 0, 0]]), None), {}),
    ((f32([[0, 0, 0]]), 1 + 1j), {}),
    ((f32([[0, 0, 0]]), [0.5]), {}),
    ((f32([[0, 0, 0]]), (0.5,)), {}),
    ((f32([[0, 0, 0]]), 10**400), {}),
    ((f32([[0, 0, 0]]),), {}),
    ((f32([[0, 0, 0]]), 0.5, 1), {}),
    ((f32([[0, 0, 0]]),), {"radius": 0.5}),
    ((f32([[0, 0, 0]]), 0.5), {"coords": f32([[0, 0, 0]])}),
    (([["a", "b", "c"]], 0.5), {}),
    ((object(), 0.5), {}),
], ids=["numeric-text", "text", "none", "complex", "list", "tuple", "huge-int", "missing",
        "surplus", "unknown-keyword", "duplicate-keyword", "text-coords", "object-coords"])
def test_refused_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        spatial_subsample_mask(*args, **kwargs)


@pytest.mark.parametrize("shape", [(5,), (5, 2), (5, 3, 1), (0,), (3, 4)])
@pytest.mark.parametrize("r", [0.5, 0.0])
def test_wrong_shape_is_reported_before_min_distance(shape, r):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        spatial_subsample_mask(np.zeros(shape, np.float32), r)


@pytest.mark.parametrize("r", [0.0, -0.0, -1.0, nan, -inf, 1e-50, 2.0**-150])
@pytest.mark.parametrize("n", [0, 4])
def test_min_distance_must_be_positive(r, n):
    with pytest.raises(RuntimeError, match=r"^min_distance must be > 0$"):
        spatial_subsample_mask(np.zeros((n, 3), np.float32), r)


def test_empty_cloud_with_positive_distance():
    assert spatial_subsample_mask(np.zeros((0, 3), np.float32), 0.5).shape == (0,)


# ---- non-finite values -------------------------------------------------------

@pytest.mark.parametrize("rows, expected", [
    ([[nan, 0, 0], [0, 0, 0], [0.5, 0, 0], [3, 0, 0]], [1, 1, 0, 1]),
    ([[0, nan, 7], [0, 0, 0], [0, 0.5, 0], [0, 0.2, 7.5]], [1, 1, 0, 1]),
    ([[nan, nan, nan], [5, 5, 5], [5, 5, 5.9], [nan, nan, nan]], [1, 1, 0, 1]),
], ids=["x", "y", "all-axes"])
def test_nan_in_row_zero_does_not_poison_the_origin(rows, expected):
    mask = spatial_subsample_mask(f32(rows), 1.0)
    assert mask.tolist() == [bool(e) for e in expected]
    assert np.array_equal(mask, greedy_mask(rows, 1.0))


def test_nan_in_row_zero_of_a_real_cloud(rng):
    pts = clustered_cloud(rng, 3000)
    pts[0, 1] = nan
    assert np.array_equal(spatial_subsample_mask(pts, 0.1), greedy_mask(pts, 0.1))
    assert spatial_subsample_mask(pts, 0.1).sum() < 3000


def test_negative_infinity_does_not_poison_the_origin():
    rows = [[-inf, 0, 0], [0, 0, 0], [0.5, 0, 0], [0.5, 0, 0]]
    assert spatial_subsample_mask(f32(rows), 1.0).tolist() == [True, True, False, False]


FAR = [[0, 0, 0], [1e30, -1e30, 5], [3e38, 3e38, 3e38], [-3e38, 0, 0]]
NAN_ROWS = [[nan, 1, 2], [5, 5, 5], [0, 0, 0], [nan, nan, nan], [1e30, 0, 0], [0, 0, nan]]
INF_ROWS = [[inf, 0, 0], [inf, 1, 1], [0, 0, 0], [-inf, 0, 0], [inf, inf, 0], [0, inf, 0]]


# Where float32 rounding of min_distance turns it into +inf.
INF_FROM = 3.4028235677973366e38


# r*r overflows a float in each: for a finite r the test is made in double
# (3e38 reaches -3e38 exactly, but not 3e38 on all axes; 2e19 reaches none of
# 1e30), and infinite coordinates are at an infinite or NaN distance. With r
# infinite, only a NaN offset (a NaN, or one infinity on both sides) fails:
# an infinite point is dropped after a finite one and drops a finite one
# after it. A finite r that rounds to +inf as a float32 takes that rule.
@pytest.mark.parametrize("rows, r, expected", [
    (FAR, inf, [1, 0, 0, 0]), (FAR, 3e38, [1, 0, 1, 0]), (FAR, 2e19, [1, 1, 1, 1]),
    (NAN_ROWS, inf, [1, 1, 0, 1, 0, 1]), (NAN_ROWS, 3e38, [1, 1, 0, 1, 0, 1]),
    (NAN_ROWS, 2e19, [1, 1, 0, 1, 1, 1]),
    (INF_ROWS, inf, [1, 1, 0, 0, 1, 0]), (INF_ROWS, 3e38, [1] * 6), (INF_ROWS, 2e19, [1] * 6),
    ([[inf, 0, 0], [0, 0, 0]], inf, [1, 0]),
    ([[0, 0, 0], [inf, 0, 0]], inf, [1, 0]),
    ([[inf, 0, 0], [inf, 5, 5]], inf, [1, 1]),
    ([[0, 0, 0], [inf, 0, 0]], 1e39, [1, 0]),
    ([[0, 0, 0], [inf, 0, 0]], INF_FROM, [1, 0]),
    ([[0, 0, 0], [inf, 0, 0]], math.nextafter(INF_FROM, 0), [1, 1]),
], ids=["far-inf", "far-3e38", "far-2e19", "nan-rows-inf", "nan-rows-3e38", "nan-rows-2e19",
        "infinite-rows-inf", "infinite-rows-3e38", "infinite-rows-2e19",
        "inf-then-finite", "finite-then-inf", "same-infinity",
        "1e39-is-inf", "rounds-to-inf", "rounds-to-largest-float"])
def test_huge_distance_keeps_what_the_greedy_rule_keeps(rows, r, expected):
    mask = spatial_subsample_mask(f32(rows), r)
    assert mask.tolist() == [bool(e) for e in expected]
    assert np.array_equal(mask, greedy_mask(rows, r))


def test_unbounded_distance_on_a_cloud(rng):
    pts = uniform_cloud(rng, 5000)
    pts[rng.choice(5000, 300, replace=False), rng.integers(0, 3, 300)] = nan
    pts[100:140, 0] = inf
    pts[140:160, 2] = -inf
    mask = spatial_subsample_mask(pts, inf)
    assert np.array_equal(mask, greedy_mask(pts, inf))
    finite = np.isfinite(pts).all(axis=1)
    assert mask[finite].sum() == 1


@pytest.mark.parametrize("r", [1e-45, 1e-40, 1e-30, 1e-20])
def test_tiny_distance_matches_brute_force(r, rng):
    # Near-duplicates close to the origin, where float spacing is fine enough
    # for offsets around sqrt(r*r); far away only exact duplicates meet.
    near = (rng.integers(0, 40, (1500, 3)) * rng.choice([1e-24, 1e-22, 1e-20], (1500, 1)))
    far = rng.uniform(0, 1, (1500, 3))
    pts = np.vstack([near, far, far[:200]]).astype(np.float32)
    pts = pts[rng.permutation(len(pts))]
    assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


# Just above 2^-150, r rounds up to the least float32, 2^-149, instead of to 0.
@pytest.mark.parametrize("r", [1e-45, math.nextafter(2.0**-150, 1)])
def test_tiny_distance_hand_built(r):
    # r*r underflows to 0: an offset whose square underflows still passes.
    pts = f32([[0, 0, 0], [1e-24, 0, 0], [1e-22, 0, 0], [1, 1, 1]])
    assert spatial_subsample_mask(pts, r).tolist() == [True, False, True, True]


# The clouds below used to land in one cell (NaN or saturated cell
# coordinates) and made the pass quadratic; they must stay fast.

def test_tiny_distance_on_a_large_cloud(rng):
    pts = rng.uniform(0, 1, (200_000, 3)).astype(np.float32)
    pts = np.vstack([pts, pts[:50_000]])
    mask = spatial_subsample_mask(pts, 1e-45)
    assert np.array_equal(mask, first_of_each_row(pts))


def test_many_non_finite_rows(rng):
    finite = uniform_cloud(rng, 3000)
    bad = rng.uniform(-1.0, 2.0, (300_000, 3)).astype(np.float32)
    axis = rng.integers(0, 3, len(bad))
    bad[np.arange(len(bad)), axis] = rng.choice(np.array([nan, inf, -inf], np.float32), len(bad))
    pts = np.vstack([finite[:1500], bad, finite[1500:]])
    mask = spatial_subsample_mask(pts, 0.2)
    is_bad = ~np.isfinite(pts).all(axis=1)
    assert mask[is_bad].all()
    # The finite rows get the mask of the finite rows alone.
    assert np.array_equal(mask[~is_bad], greedy_mask(finite, 0.2))


def test_huge_span_with_fine_detail(rng):
    # Far points at ~1e30 with r = 1e-3: their cell coordinates lie far beyond
    # the int64 range; the dense cluster at the origin is thinned normally.
    far = rng.uniform(1e30, 2e30, (200_000, 3)).astype(np.float32)
    far = np.vstack([far, far[:1000]])
    near = rng.uniform(0, 0.05, (2000, 3)).astype(np.float32)
    pts = np.vstack([near[:1000], far, near[1000:]])
    is_far = np.r_[np.zeros(1000, bool), np.ones(len(far), bool), np.zeros(1000, bool)]
    mask = spatial_subsample_mask(pts, 1e-3)
    assert np.array_equal(mask[is_far], first_of_each_row(pts[is_far]))
    assert np.array_equal(mask[~is_far], greedy_mask(near, 1e-3))


@pytest.mark.parametrize("value", [3.4e38, -3.4e38, 1e38])
def test_extreme_finite_coordinates_match_brute_force(value, rng):
    # Shifts that overflow to inf, and cells far beyond the int64 range.
    pts = rng.uniform(-1, 1, (2000, 3)).astype(np.float32)
    pts[::7] *= np.float32(value)
    pts[1::11] = pts[::11]          # exact duplicates
    for r in (0.5, 1e30, 1e-30):
        assert np.array_equal(spatial_subsample_mask(pts, r), greedy_mask(pts, r))


# ---- interpreter lock --------------------------------------------------------

@pytest.mark.threads
def test_a_row_rewritten_during_the_call_cannot_break_it(rng):
    # The rows are read once into the call's own copy: a writer on another
    # thread may change which mask comes back, never its soundness.
    pts = rng.uniform(0, 10, (1_000_000, 3)).astype(np.float32)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            pts[500_000] = 0.5
            pts[500_000] = 1e4

    writer = threading.Thread(target=flip)
    writer.start()
    try:
        masks = [spatial_subsample_mask(pts, 0.05) for _ in range(4)]
    finally:
        stop.set()
        writer.join()
    for mask in masks:
        assert mask.shape == (1_000_000,) and mask.dtype == np.bool_
        assert mask[0] and mask.sum() > 100_000


@pytest.mark.threads
def test_other_threads_run_while_thinning(rng):
    pts = rng.uniform(0, 60, (3_000_000, 3)).astype(np.float32)

    def work(ticks):
        before = ticks[0]
        mask = spatial_subsample_mask(pts, 0.3)
        return mask, ticks[0] - before

    mask, ticks = ticks_during(work)
    assert ticks >= 50, ticks
    assert mask.shape == (3_000_000,)
