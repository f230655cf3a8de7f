"""Property-based checks of the Python API with hostile inputs: random shapes,
dtypes and memory orders, NaN and infinite values, duplicate points, huge and
tiny settings. Every call returns a well-formed result or raises one of its
stated exceptions, and never writes into the caller's arrays."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bramid
import kettrel
import sorvane
import subsampling
from conftest import SANITIZED

# Derandomized, so that every run (CI included) tries the same examples.
PROPERTY = settings(max_examples=25 if SANITIZED else 150, deadline=None, print_blob=True,
                    derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# ---- inputs --------------------------------------------------------------------

SPECIAL = [0.0, -0.0, 1e-45, 1e-38, 3e38, -3e38, 1e30, math.inf, -math.inf, math.nan]
FLOAT_DTYPES = ["<f4", "<f8", ">f4", "<f2"]
INT_DTYPES = ["<i4", "<i8", "|u1"]


def shape_cloud(kind, n, rng):
    """n float64 points of one kind of scene."""
    if kind == "scatter":
        return rng.uniform(-1, 1, (n, 3))
    if kind == "plane":
        return np.column_stack([rng.uniform(0, 1, (n, 2)), np.zeros(n)])
    if kind == "two planes":
        half = n // 2
        a = np.column_stack([rng.uniform(0, 1, (half, 2)), np.zeros(half)])
        b = np.column_stack([rng.uniform(0, 1, n - half), np.zeros(n - half),
                             rng.uniform(0, 1, n - half)])
        return np.vstack([a, b])
    if kind == "line":
        t = rng.uniform(0, 1, n)
        return np.column_stack([t, 2 * t, -t])
    if kind == "grid":
        side = max(int(math.ceil(math.sqrt(n))), 1)
        k = np.arange(n)
        return np.column_stack([(k % side) * 0.05, (k // side) * 0.05, np.zeros(n)])
    return np.zeros((n, 3))  # one point, repeated


def lengths(draw, scale, relative, absolute):
    """A length setting: mostly a fraction of the scene's size, else an absolute extreme."""
    if draw(st.integers(0, 3)):
        return draw(st.sampled_from(relative)) * scale
    return draw(st.sampled_from(absolute))


def some_of(draw, settings_dict, always=()):
    """The settings in `always` and a random part of the others (each 40% of the time)."""
    return {k: v for k, v in settings_dict.items() if k in always or draw(st.integers(0, 9)) < 4}


@st.composite
def scenes(draw, min_rows=0, max_rows=50):
    """(points, size): (N,3) float64 points with structure, poison values and
    duplicates, and the size of the scene for the length settings."""
    n = draw(st.integers(min_rows, max_rows))
    kind = draw(st.sampled_from(["scatter", "plane", "two planes", "line", "grid", "same"]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    scale = draw(st.sampled_from([1.0, 1.0, 1.0, 1e-4, 1e4]))
    pts = shape_cloud(kind, n, rng) * scale
    pts += draw(st.sampled_from([0.0, 0.0, -5.0, 1e6]))
    if n and draw(st.booleans()):
        pts = pts[rng.integers(0, n, n)]  # duplicates
    for _ in range(min(n, draw(st.sampled_from([0, 0, 1, 2, 3])))):
        row, col = draw(st.integers(0, n - 1)), draw(st.integers(0, 2))
        pts[row, col] = draw(st.sampled_from(SPECIAL))
    return pts, scale


def point_sets(min_rows=0, max_rows=50):
    return scenes(min_rows, max_rows).map(lambda scene: scene[0])


@st.composite
def layouts(draw, pts, allow_ints=True):
    """The points in some dtype and memory layout, as the caller would pass them."""
    dtype = draw(st.sampled_from(FLOAT_DTYPES + (INT_DTYPES if allow_ints else [])))
    if dtype in INT_DTYPES:
        info = np.iinfo(dtype)
        base = np.nan_to_num(pts, nan=0.0, posinf=info.max, neginf=info.min)
        with np.errstate(invalid="ignore"):
            arr = np.clip(base, info.min, info.max).astype(dtype)
    else:
        with np.errstate(over="ignore", invalid="ignore"):
            arr = pts.astype(dtype)
    layout = draw(st.sampled_from(["C", "F", "strided", "transposed", "list", "misaligned",
                                   "read-only"]))
    if layout == "F":
        return np.asfortranarray(arr)
    if layout == "misaligned":
        raw = np.zeros(arr.nbytes + 1, np.uint8)[1:]
        out = raw.view(arr.dtype).reshape(arr.shape)
        out[...] = arr
        return out
    if layout == "read-only":
        arr = arr.copy()
        arr.setflags(write=False)
        return arr
    if layout == "strided":
        wide = np.repeat(arr, 2, axis=0)
        return wide[::2]
    if layout == "transposed":
        return np.ascontiguousarray(arr.T).T
    if layout == "list" and len(arr):  # [] would be one-dimensional
        return arr.tolist()
    return arr


def as_float32(arr):
    """The float32 array that the binding's forced conversion makes of arr."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.ascontiguousarray(np.asarray(arr, dtype=np.float32))


def snapshot(*arrays):
    return [np.array(a, copy=True) for a in arrays]


def assert_untouched(arrays, copies):
    for a, c in zip(arrays, copies):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, c)
            assert a.dtype == c.dtype


BAD_SHAPES = [(5,), (5, 2), (5, 4), (4, 5), (5, 3, 1), (0,), (0, 2), (1, 1, 3)]


# ---- subsampling ---------------------------------------------------------------

def thinning_oracle(pts32, r):
    """The greedy definition on the caller's coordinates; d2 and r*r in double
    where r*r overflows a float and r is finite."""
    n = len(pts32)
    keep = np.zeros(n, bool)
    if n == 0:
        return keep
    with np.errstate(all="ignore"):
        r = np.float32(r)
        r2 = np.float32(r * r)
        wide = np.isinf(r2) and np.isfinite(r)
        if wide:
            r2 = np.float64(r) * np.float64(r)
        alive = np.ones(n, bool)
        for k in range(n):
            if not alive[k]:
                continue
            keep[k] = True
            d = (pts32[k + 1:] - pts32[k]).astype(np.float64 if wide else np.float32)
            d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
            alive[k + 1:] &= ~(d2 <= r2)
    return keep


DISTANCES = st.one_of(st.sampled_from([1e-30, 1e-6, 0.01, 0.05, 0.3, 1.0, 1e3, 1e19, 1e30,
                                       3e38, math.inf]),
                      st.floats(0.001, 2.0).map(lambda v: float(np.float32(v))))


@PROPERTY
@given(data=st.data(), r=DISTANCES)
def test_subsample_mask_is_the_greedy_definition(data, r):
    pts = data.draw(point_sets(max_rows=60))
    arg = data.draw(layouts(pts))
    copies = snapshot(arg)
    mask = subsampling.spatial_subsample_mask(arg, r)
    assert_untouched([arg], copies)
    assert isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and mask.shape == (len(pts),)
    np.testing.assert_array_equal(mask, thinning_oracle(as_float32(arg), r))


@PROPERTY
@given(data=st.data(), r=st.sampled_from([0.0, -0.0, -1.0, -math.inf, math.nan, 1e-50]))
def test_subsample_refuses_distances_that_are_not_positive(data, r):
    arg = data.draw(layouts(data.draw(point_sets(max_rows=5))))
    with pytest.raises(RuntimeError, match=r"^min_distance must be > 0$"):
        subsampling.spatial_subsample_mask(arg, r)


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_subsample_refuses_bad_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        subsampling.spatial_subsample_mask(np.zeros(shape, np.float32), 0.0)


# ---- kettrel -------------------------------------------------------------------

@st.composite
def kettrel_params(draw, scale=1.0):
    n_max_trials = draw(st.sampled_from([0, 100, 150, 300]))
    p = {
        "epsilon": lengths(draw, scale, [0.001, 0.02, 0.1],
                           [0.0, -1.0, 1e-9, 1e30, math.inf, math.nan]),
        "min_points": draw(st.sampled_from([0, 3, 5, 5, 12, 2**63])),
        "normal_threshold_deg": draw(st.sampled_from([-5.0, 0.0, 25.0, 89.9, 120.0, math.nan,
                                                      math.inf])),
        "cluster_epsilon": lengths(draw, scale, [0.05, 0.3],
                                   [-1.0, 0.0, 1e-9, 1e30, math.inf, math.nan]),
        "probability": draw(st.sampled_from([0.0, 1e-9, 0.01, 0.5, 1.0, math.nan, -math.inf])),
        "max_iterations_per_plane": n_max_trials,
        "seed": draw(st.integers(0, 2**32 - 1)),
    }
    return some_of(draw, p, always=("max_iterations_per_plane", "min_points"))


def check_kettrel_result(result, n, params):
    labels, info = result
    assert isinstance(labels, np.ndarray) and labels.dtype == np.int32 and labels.shape == (n,)
    assert list(info) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds",
                          "cancelled", "planes"]
    assert info["num_points"] == n and info["cancelled"] is False
    k = info["num_planes"]
    assert len(info["planes"]) == k
    assert labels.min(initial=-1) >= -1 and labels.max(initial=-1) < k
    sizes = np.bincount(labels[labels >= 0], minlength=k)
    assert [p["size"] for p in info["planes"]] == sizes.tolist()
    assert info["num_unassigned"] == int(np.count_nonzero(labels < 0))
    min_points = max(params.get("min_points", 100), 3)
    for plane in info["planes"]:
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] >= min_points
        assert len(plane["centroid"]) == 3 and len(plane["normal"]) == 3
        if all(math.isfinite(v) for v in plane["normal"]):
            assert math.isclose(math.hypot(*plane["normal"]), 1.0, rel_tol=1e-4)


@PROPERTY
@given(data=st.data())
def test_segment_planes_results_are_well_formed(data):
    pts, scale = data.draw(scenes())
    arg = data.draw(layouts(pts))
    params = data.draw(kettrel_params(scale))
    provided = data.draw(st.booleans())
    normals = None
    if provided:
        normals = data.draw(layouts(data.draw(point_sets(len(pts), len(pts))), allow_ints=False))
    copies = snapshot(arg, normals)
    mode = "use_provided" if provided else "compute"
    first = kettrel.segment_planes(arg, normals, normal_mode=mode, params=params)
    check_kettrel_result(first, len(pts), params)
    again = kettrel.segment_planes(arg, normals, normal_mode=mode, params=params)
    np.testing.assert_array_equal(first[0], again[0])
    assert_untouched([arg, normals], copies)


@given(n=st.integers(0, 12), huge=st.sampled_from([2**63, 2**64 - 1]))
@settings(max_examples=10, deadline=None)
def test_segment_planes_with_huge_bounds_on_tiny_clouds(n, huge):
    # More points needed than there are: no search runs, however many trials it may make.
    pts = np.random.default_rng(n).uniform(0, 1, (n, 3)).astype(np.float32)
    params = {"min_points": max(n + 1, 3), "max_iterations_per_plane": huge}
    check_kettrel_result(kettrel.segment_planes(pts, params=params), n, params)


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_segment_planes_refuses_bad_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        kettrel.segment_planes(np.zeros(shape, np.float32))


# ---- bramid --------------------------------------------------------------------

LABEL_VALUES = st.sampled_from([-7, -1, 0, 1, 2, 3, 5, 9, 42, 77, 2**31 - 1, -2**31])


@st.composite
def bramid_params(draw, scale=1.0):
    p = {
        "neighbor_radius": lengths(draw, scale, [0.05, 0.2, 0.5, 0.5],
                                   [0.0, -1.0, 1e-9, 1e30, math.inf, math.nan]),
        "min_contact_points": draw(st.sampled_from([-2**31, 0, 1, 2, 5, 2**31 - 1])),
        "planarity_threshold": draw(st.sampled_from([-1.0, 0.0, 0.6, 1.0, 5.0, math.nan])),
        "normal_angle_deg": draw(st.sampled_from([-3.0, 0.0, 10.0, 90.0, 200.0, math.nan])),
        "plane_distance_threshold": lengths(draw, scale, [0.01, 0.1],
                                            [-1.0, 0.0, 1e30, math.inf, math.nan]),
        "min_region_size": draw(st.sampled_from([-2**31, 0, 1, 3, 3, 3, 20, 2**31 - 1])),
    }
    return some_of(draw, p, always=("min_region_size", "neighbor_radius"))


@st.composite
def instance_labels(draw, pts):
    """Labels of spatial blocks (so that regions touch), with some noise."""
    n = len(pts)
    with np.errstate(invalid="ignore"):
        x = np.nan_to_num(pts[:, 0], nan=0.0, posinf=0.0, neginf=0.0)
    blocks = draw(st.sampled_from([1, 2, 2, 3, 4]))
    span = np.ptp(x) if n else 0.0
    ids = np.zeros(n, np.int64) if span == 0 else np.minimum(
        ((x - x.min()) / span * blocks).astype(np.int64), blocks - 1)
    values = np.array(draw(st.lists(LABEL_VALUES, min_size=blocks, max_size=blocks)), np.int64)
    labels = values[ids]
    for _ in range(draw(st.integers(0, min(n, 4)))):
        labels[draw(st.integers(0, n - 1))] = draw(LABEL_VALUES)
    return labels


def check_merge_result(result, labels32, n):
    out, info = result
    assert isinstance(out, np.ndarray) and out.dtype == np.int32 and out.shape == (n,)
    assert list(info) == ["num_points", "num_input_regions", "num_planar_regions",
                          "num_adjacency_pairs", "num_merge_candidates", "num_output_regions",
                          "elapsed_seconds", "cancelled"]
    assert info["num_points"] == n and info["cancelled"] is False
    regions = np.unique(labels32[labels32 >= 0])
    assert info["num_input_regions"] == len(regions)
    assert 0 <= info["num_planar_regions"] <= len(regions)
    assert 0 <= info["num_merge_candidates"] <= info["num_adjacency_pairs"]
    k = info["num_output_regions"]
    assert len(regions) - info["num_merge_candidates"] <= k <= len(regions)
    np.testing.assert_array_equal(out < 0, labels32 < 0)
    # Dense labels numbered by first appearance, one per input region.
    firsts = out[out >= 0][np.sort(np.unique(out[out >= 0], return_index=True)[1])]
    np.testing.assert_array_equal(firsts, np.arange(k))
    for label in regions:
        assert len(np.unique(out[labels32 == label])) == 1


@PROPERTY
@given(data=st.data())
def test_merge_results_are_well_formed(data):
    pts, scale = data.draw(scenes())
    n = len(pts)
    arg = data.draw(layouts(pts))
    raw = data.draw(instance_labels(pts))
    form = data.draw(st.sampled_from(["int32", "int64", "float64", "column", "list"]))
    labels = {"int32": raw.astype(np.int32), "int64": raw,
              "float64": raw.astype(np.float64), "column": raw.astype(np.int32)[:, None],
              "list": raw.tolist()}[form]
    params = data.draw(bramid_params(scale))
    copies = snapshot(arg, labels)
    with_progress = data.draw(st.booleans())
    progress = bramid._BramidProgress() if with_progress else None
    result = bramid.merge_planar_regions(arg, labels, params, progress)
    check_merge_result(result, raw.astype(np.int32), n)
    if with_progress:
        assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")
    assert_untouched([arg, labels], copies)


@pytest.mark.parametrize("shape", [(6, 2), (1, 6), (6, 1, 1), ()])
def test_merge_refuses_bad_label_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^labels must be a \(N,\) or \(N,1\) int array$"):
        bramid.merge_planar_regions(np.zeros((6, 3), np.float32), np.zeros(shape, np.int32))


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_merge_refuses_bad_coords_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        bramid.merge_planar_regions(np.zeros(shape, np.float32), np.zeros((2, 2), np.int32))


# ---- sorvane -------------------------------------------------------------------

@st.composite
def sorvane_params(draw, scale=1.0):
    # Searches compare their bound with squared distances: a bound of
    # (fraction of the scene)^2 reaches that fraction.
    options = {
        "epsilon": [lengths(draw, scale * scale, [0.04, 0.1, 0.25],
                            [0.0, -1.0, 1e-9, 1e-6, 1e30, math.inf, math.nan])],
        "refit_multiplier": [-1.0, 0.0, 0.5, 1.0, 2.0, 1e30, math.inf, math.nan],
        "epsilon_multiplier": [0.0, 1e-9, 3.0, 1e30, math.inf, math.nan],
        "epsilon_multiplier_average": [-1.0, 0.0, 1.5, math.inf, math.nan],
        "search_radius_approx": [-1.0, 0.0, 0.5, 10.0, math.inf, math.nan],
        "tau": [0, 3, 5, 5, 10, 80, 2**64 - 1],
        "first_refit": [0, 1, 4, 2**64 - 1],
        "alpha_deg": [-30.0, 0.0, 27.0, 90.0, 400.0, math.nan],
        "confidence": [0.0, 0.99, 1.5, math.nan],
        "max_dist_from_cent": [-5.0, 0.0, 1e-9, 50.0, math.inf, math.nan],
        "oriented_normals": [False, True],
        "perform_cca": [False, True],
        "enable_seed_gating": [False, True],
        "seed_min_neighbors": [0, 3, 10, 2**64 - 1],
        "seed_planarity_min": [-0.5, 0.0, 0.2, 2.0, math.nan],
        "seed_scattering_max": [-0.5, 0.35, 1.0, 2.0, math.nan],
        "failrate_window": [0, 8, 64, 1000, 2**64 - 1],
        "failrate_threshold": [0.0, 0.5, 0.9, 1.0, math.nan],
        "local_reassign_enabled": [False, True],
        "global_reassign_enabled": [False, True],
        "refine_unassigned": [False, True],
    }
    return some_of(draw, {k: draw(st.sampled_from(v)) for k, v in options.items()},
                   always=("epsilon", "tau"))


@st.composite
def chunking_settings(draw):
    p = {
        "enabled": draw(st.booleans()),
        "mode": draw(st.sampled_from(["auto", "explicit", "Explicit", "", b"explicit"])),
        "target_points_per_chunk": draw(st.sampled_from([0, 1, 7, 250000, 2**64 - 1])),
        "chunk_x": draw(st.sampled_from([0, 1, 2, 3])),
        "chunk_y": draw(st.sampled_from([0, 1, 2])),
        "chunk_z": draw(st.sampled_from([1, 2])),
        "overlap_factor": draw(st.sampled_from([0.0, 2.5, 3.0, 10.0, math.nan, math.inf])),
    }
    return some_of(draw, p)


@st.composite
def merge_settings(draw):
    p = {
        "enabled": draw(st.booleans()),
        "angle_deg": draw(st.sampled_from([-10.0, 0.0, 10.0, 90.0, 400.0, math.nan])),
        "distance_factor": draw(st.sampled_from([-1.0, 0.0, 2.0, 1e30, math.inf, math.nan])),
    }
    return some_of(draw, p)


def global_reassign(params):
    if "global_reassign_enabled" in params:
        return params["global_reassign_enabled"]
    return params.get("refine_unassigned", True)


def check_segment_result(result, n, params, chunking):
    labels, info = result
    assert isinstance(labels, np.ndarray) and labels.dtype == np.int32 and labels.shape == (n,)
    assert list(info) == ["num_points", "num_chunks", "num_regions_pre_merge",
                          "num_regions_post_merge", "num_unassigned", "elapsed_seconds",
                          "cancelled"]
    assert info["num_points"] == n and info["cancelled"] is False
    assert info["num_chunks"] >= 1
    if not chunking.get("enabled", True):
        assert info["num_chunks"] == 1
    assert info["num_regions_post_merge"] <= info["num_regions_pre_merge"]
    assert labels.min(initial=-1) >= -1
    assert info["num_unassigned"] == int(np.count_nonzero(labels < 0))
    if global_reassign(params):
        assert info["num_unassigned"] == 0
    # Labels above the merged regions are new clusters, numbered without gaps.
    extra = np.unique(labels[labels >= info["num_regions_post_merge"]])
    if len(extra):
        np.testing.assert_array_equal(extra, np.arange(extra[0], extra[0] + len(extra)))


@pytest.mark.threads
@PROPERTY
@given(data=st.data())
def test_segment_planar_regions_results_are_well_formed(data):
    pts, scale = data.draw(scenes())
    arg = data.draw(layouts(pts))
    params = data.draw(sorvane_params(scale))
    chunking = data.draw(chunking_settings())
    merge = data.draw(merge_settings())
    provided = data.draw(st.sampled_from([None, "use_provided", "use_existing"]))
    normals = None
    if provided:
        normals = data.draw(layouts(data.draw(point_sets(len(pts), len(pts))), allow_ints=False))
    progress = sorvane._SorvaneProgress() if data.draw(st.booleans()) else None
    copies = snapshot(arg, normals)
    result = sorvane.segment_planar_regions(
        arg, normals, normal_mode=provided or "compute", params=params, chunking=chunking,
        merge=merge, progress=progress)
    check_segment_result(result, len(pts), params, chunking)
    if progress is not None:
        chunks = result[1]["num_chunks"]
        assert progress.done() == progress.total() == chunks + 4
        statuses = progress.chunk_statuses()
        assert len(statuses) == chunks and all(s["phase"] == 2 for s in statuses)
    assert_untouched([arg, normals], copies)


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_segment_planar_regions_refuses_bad_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        sorvane.segment_planar_regions(np.zeros(shape, np.float32))


@PROPERTY
@given(data=st.data())
def test_seeded_grower_results_are_well_formed(data):
    pts, scale = data.draw(scenes())
    n = len(pts)
    arg = data.draw(layouts(pts))
    params = data.draw(sorvane_params(scale))
    provided = data.draw(st.booleans())
    normals = None
    if provided:
        normals = data.draw(layouts(data.draw(point_sets(n, n)), allow_ints=False))
    copies = snapshot(arg, normals)
    grower = sorvane.SeededGrower(arg, normals, normal_mode="use_provided" if provided else
                                  "compute", params=params)
    for seed in sorted({data.draw(st.integers(0, max(n - 1, 0))), 0, max(n - 1, 0)}):
        if n == 0:
            with pytest.raises(RuntimeError, match=r"^seed_index out of range$"):
                grower.grow(seed)
            continue
        indices, info = grower.grow(seed)
        assert indices.dtype == np.int32 and indices.ndim == 1
        assert info == {"seed_index": seed, "num_points": len(indices),
                        "accepted": len(indices) > 0}
        assert list(info) == ["seed_index", "num_points", "accepted"]
        if len(indices):
            assert np.all(np.diff(indices) > 0) and 0 <= indices[0] and indices[-1] < n
            assert seed in indices
            assert len(indices) >= max(params.get("tau", 80), 3)
        np.testing.assert_array_equal(grower.grow(seed)[0], indices)
    with pytest.raises(RuntimeError, match=r"^seed_index out of range$"):
        grower.grow(n)
    assert_untouched([arg, normals], copies)


@PROPERTY
@given(data=st.data(), sample_size=st.sampled_from([0, 1, 5, 50000, 2**64 - 1]),
       seed=st.integers(0, 2**32 - 1))
def test_estimate_parameters_results_are_well_formed(data, sample_size, seed):
    pts = data.draw(point_sets(max_rows=60))
    arg = data.draw(layouts(pts))
    # Rows with a non-finite coordinate are left out of the estimate.
    n = int(np.isfinite(as_float32(arg)).all(axis=1).sum()) if len(pts) else 0
    copies = snapshot(arg)
    result = sorvane.estimate_parameters(arg, sample_size=sample_size, seed=seed)
    assert_untouched([arg], copies)
    eps, tau, alpha, info = result
    if n == 0:
        assert result == (pytest.approx(0.03), 80, 29.0, {
            "sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0})
        return
    assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
    assert info["sample_size_used"] == max(min(n, sample_size), 1) and info["seed"] == seed
    assert isinstance(tau, int) and tau >= 3 and info["tau0"] >= 3
    assert tau == math.floor(info["tau0"] + 0.5)
    assert eps >= 1e-4 * (1 - 1e-6)
    assert info["base_spacing"] > 0 or math.isnan(info["base_spacing"])
    assert 28.9 <= alpha <= 31.1
    assert sorvane.estimate_parameters(arg, sample_size=sample_size, seed=seed)[:3] == (
        eps, tau, alpha)


@pytest.mark.parametrize("shape", BAD_SHAPES)
def test_sorvane_calls_refuse_bad_shapes(shape):
    arr = np.zeros(shape, np.float32)
    for call in (sorvane.estimate_parameters, sorvane.SeededGrower):
        with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
            call(arr)


# ---- hostile settings objects -------------------------------------------------

class Boom(Exception):
    pass


class RaisingLookup(dict):
    """Holds the key, so the plain lookup finds it, but fetching it raises."""

    def __getitem__(self, key):
        raise Boom(key)


class BadNumber:
    def __float__(self):
        raise Boom("float")

    def __index__(self):
        raise Boom("index")

    def __bool__(self):
        raise Boom("bool")


def settings_calls():
    pts = np.random.default_rng(3).uniform(0, 1, (30, 3)).astype(np.float32)
    labels = np.arange(30, dtype=np.int32) // 10
    calls = {
        "kettrel": lambda d: kettrel.segment_planes(pts, params=d),
        "bramid": lambda d: bramid.merge_planar_regions(pts, labels, d),
    }
    for arg in ("params", "chunking", "merge"):
        calls[f"sorvane {arg}"] = (
            lambda d, arg=arg: sorvane.segment_planar_regions(pts, **{arg: d}))
    calls["sorvane grower"] = lambda d: sorvane.SeededGrower(pts, params=d)
    return calls


FLOAT_KEYS = {"kettrel": "epsilon", "bramid": "neighbor_radius", "sorvane params": "epsilon",
              "sorvane chunking": "overlap_factor", "sorvane merge": "angle_deg",
              "sorvane grower": "epsilon"}


@pytest.mark.parametrize("call", sorted(FLOAT_KEYS))
@pytest.mark.parametrize("hostile", ["raising lookup", "bad number", "huge int", "nested"])
def test_hostile_settings_objects_raise_cleanly(call, hostile):
    calls = settings_calls()
    key = FLOAT_KEYS[call]
    settings_dict = {
        "raising lookup": RaisingLookup({key: 1.0}),
        "bad number": {key: BadNumber()},
        "huge int": {key: 2**1100},  # too large for a double
        "nested": {key: {key: [1.0]}},
    }[hostile]
    expected = Boom if hostile == "raising lookup" else RuntimeError
    with pytest.raises(expected):
        calls[call](settings_dict)
