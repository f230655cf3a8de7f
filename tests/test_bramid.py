"""bramid.merge_planar_regions: relabelling, the merge test, contacts,
settings, non-finite rows and argument errors. Its progress object is in
test_progress.py and test_threads.py."""

import math

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
from conftest import grid_plane

NAN = float("nan")


def merge(coords, labels, params=None, progress=None):
    return bramid.merge_planar_regions(coords, labels, params or {}, progress)


def tile(nx=10, ny=10, spacing=0.01, x0=0.0, y0=0.0, z=0.0):
    """A flat nx x ny grid whose lower corner is (x0, y0) in the plane z."""
    g = grid_plane(nx, ny, spacing, z)
    g[:, 0] += np.float32(x0)
    g[:, 1] += np.float32(y0)
    return g


def tilted_tile(deg, nx=10, ny=10, spacing=0.01, x0=0.1):
    """A tile hinged at x = x0 on the plane z = 0 and rotated about that edge."""
    s = np.arange(nx) * spacing + spacing
    t = np.arange(ny) * spacing
    ss, tt = (a.ravel() for a in np.meshgrid(s, t, indexing="ij"))
    a = math.radians(deg)
    return np.column_stack([x0 + ss * math.cos(a), tt, ss * math.sin(a)]).astype(np.float32)


def scene(*parts):
    """Concatenates (points, label) parts into one cloud and its label array."""
    pts = np.concatenate([p for p, _ in parts]).astype(np.float32)
    labels = np.concatenate([np.full(len(p), lab, np.int32) for p, lab in parts])
    return pts, labels


def same_partition(a, b):
    """True when two label arrays group the points alike."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


# ---------------------------------------------------------------- relabelling

def test_unmerged_labels_are_renumbered_by_first_appearance():
    far = [tile(x0=10.0 * k) for k in range(3)]
    pts = np.concatenate([far[0][:50], far[1], far[0][50:], far[2]])
    labels = np.concatenate([np.full(50, 42), np.full(100, 7), np.full(50, 42),
                             np.full(100, 1000)]).astype(np.int32)
    out, stats = merge(pts, labels)
    expect = np.concatenate([np.full(50, 0), np.full(100, 1), np.full(50, 0), np.full(100, 2)])
    np.testing.assert_array_equal(out, expect)
    assert stats["num_input_regions"] == 3 and stats["num_output_regions"] == 3


def test_four_points_42_7_42_1000():
    pts = np.array([[0, 0, 0], [5, 0, 0], [0, 0.5, 0], [10, 0, 0]], np.float32)
    out, stats = merge(pts, np.array([42, 7, 42, 1000], np.int32))
    assert out.tolist() == [0, 1, 0, 2]
    assert out.dtype == np.int32 and out.shape == (4,)


def test_negative_labels_become_minus_one():
    pts, labels = scene((tile(), 3), (tile(x0=0.1), 5))
    labels[::7] = -7
    labels[::11] = -1
    labels[5] = np.iinfo(np.int32).min
    out, stats = merge(pts, labels)
    neg = labels < 0
    assert (out[neg] == -1).all()
    assert (out[~neg] == 0).all()
    assert stats["num_input_regions"] == 2 and stats["num_output_regions"] == 1


def test_all_labels_negative():
    pts = tile()
    out, stats = merge(pts, np.full(len(pts), -3, np.int32))
    assert (out == -1).all()
    assert stats["num_input_regions"] == 0
    assert stats["num_adjacency_pairs"] == 0 and stats["num_output_regions"] == 0


def test_labels_n_by_1_give_flat_result():
    pts, labels = scene((tile(), 3), (tile(x0=0.1), 5), (tile(x0=5.0), 9))
    flat, stats_flat = merge(pts, labels)
    column, stats_column = merge(pts, labels.reshape(-1, 1))
    assert column.shape == (len(pts),)
    np.testing.assert_array_equal(column, flat)
    assert column.tolist()[::100] == [0, 0, 1]


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_empty_cloud(dtype):
    progress = bramid.Progress()
    out, stats = merge(np.zeros((0, 3), np.float32), np.zeros(0, dtype), progress=progress)
    assert out.shape == (0,) and out.dtype == np.int32
    assert list(stats) == ["num_points", "num_input_regions", "num_planar_regions",
                           "num_adjacency_pairs", "num_merge_candidates", "num_output_regions",
                           "elapsed_seconds", "cancelled"]
    assert all(stats[k] == 0 for k in list(stats)[:6])
    assert stats["cancelled"] is False
    assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")


def test_result_is_new_and_inputs_untouched():
    pts, labels = scene((tile(), 0), (tile(x0=5.0), 1))
    pts_before, labels_before = pts.copy(), labels.copy()
    out, _ = merge(pts, labels)
    assert out is not labels and not np.shares_memory(out, labels)
    np.testing.assert_array_equal(out, labels)
    np.testing.assert_array_equal(pts, pts_before)
    np.testing.assert_array_equal(labels, labels_before)


# ------------------------------------------------------------- the merge test

def tiles_on_plane(nx_tiles, ny_tiles, label_of, size=10, spacing=0.01):
    """A flat grid cut into nx_tiles x ny_tiles tiles, labelled by label_of(i, j)."""
    parts = []
    for i in range(nx_tiles):
        for j in range(ny_tiles):
            parts.append((tile(size, size, spacing, i * size * spacing, j * size * spacing),
                          label_of(i, j)))
    return scene(*parts)


def test_tiles_of_one_plane_merge_back_into_one():
    pts, labels = tiles_on_plane(4, 3, lambda i, j: 100 - 7 * (3 * i + j))
    out, stats = merge(pts, labels)
    assert (out == 0).all()
    assert stats["num_input_regions"] == 12 and stats["num_planar_regions"] == 12
    assert stats["num_output_regions"] == 1
    # 4 x 3 tiles: 17 edge neighbours and 12 diagonal ones touch
    assert stats["num_adjacency_pairs"] == 17 + 12


def test_noisy_tiles_of_one_plane_merge(rng):
    n = 4000
    xy = rng.uniform(0, 1, (n, 2))
    z = 0.3 * xy[:, 0] + 0.1 * xy[:, 1] + rng.normal(0, 0.002, n)
    pts = np.column_stack([xy, z]).astype(np.float32)
    labels = (np.floor(xy[:, 0] * 3) * 3 + np.floor(xy[:, 1] * 3)).astype(np.int32) * 10
    out, stats = merge(pts, labels)
    assert stats["num_input_regions"] == 9
    assert (out == 0).all()


@pytest.mark.parametrize("second, params, merged", [
    (tile(x0=0.1), {}, True),
    (tilted_tile(20.0), {}, False),
    (tilted_tile(5.0), {}, True),
    (tilted_tile(20.0), {"normal_angle_deg": 25.0}, True),
    (tilted_tile(20.0), {"normal_angle_deg": 90.0}, True),
    (tile(x0=0.1, z=0.04), {}, False),          # parallel, 0.04 apart
    (tile(x0=0.1, z=0.02), {}, True),
    (tile(x0=0.1, z=0.04), {"plane_distance_threshold": 0.05}, True),
    (tile(x0=0.1), {"min_region_size": 101}, False),
    (tile(x0=0.1), {"min_region_size": 100}, True),
], ids=["coplanar", "tilted20", "tilted5", "tilted20-angle25", "tilted20-angle90",
        "offset004", "offset002", "offset004-dist005",
        "size101", "size100"])
def test_pair_merge_test(second, params, merged):  # the tiles touch in every case
    pts, labels = scene((tile(), 3), (second, 5))
    out, stats = merge(pts, labels, params)
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_merge_candidates"] == int(merged)
    assert stats["num_output_regions"] == (1 if merged else 2)
    assert out[0] == 0 and out[-1] == (0 if merged else 1)


def xz_tile(ns, nt, x0):
    """A grid in the plane y = 0 spanned by -z (ns rows) and -x (nt columns)."""
    s, t = np.arange(ns) * 0.01, np.arange(nt) * 0.01
    ss, tt = (a.ravel() for a in np.meshgrid(s, t, indexing="ij"))
    return np.column_stack([x0 - tt, np.zeros_like(ss), -ss]).astype(np.float32)


def test_opposite_normals_count_as_parallel():
    # The solver returns the normals of these two tile shapes with opposite
    # signs; only the angle of their lines counts.
    pts, labels = scene((xz_tile(10, 10, 0.0), 0), (xz_tile(20, 5, -0.1), 1))
    out, stats = merge(pts, labels, {"normal_angle_deg": 0.0})
    assert stats["num_merge_candidates"] == 1
    assert (out == 0).all()


@pytest.mark.parametrize("layout, candidates", [
    ("chain", 2),      # A-B and B-C touch, A and C do not
    ("triangle", 3),   # every pair touches: the last pair is already joined
])
def test_transitive_merges(layout, candidates):
    if layout == "chain":
        pts, labels = scene((tile(), 1), (tile(x0=0.1), 2), (tile(x0=0.2), 3))
    else:
        pts, labels = scene((tile(20, 10), 1), (tile(10, 5, x0=0.2), 2),
                            (tile(10, 5, x0=0.2, y0=0.05), 3))
    out, stats = merge(pts, labels)
    assert stats["num_adjacency_pairs"] == candidates
    assert stats["num_merge_candidates"] == candidates
    assert (out == 0).all()


def contact_scene(pairs):
    """Two coplanar grids far apart, bridged by `pairs` point pairs 0.01 apart."""
    a = tile(10, 10, 0.1)
    b = tile(10, 10, 0.1, x0=3.0)
    bridge_a = np.array([[1.5, 0.3 * k, 0.0] for k in range(pairs)], np.float32).reshape(-1, 3)
    bridge_b = bridge_a + np.float32([0.01, 0.0, 0.0])
    return scene((np.concatenate([a, bridge_a]), 0), (np.concatenate([b, bridge_b]), 1))


@pytest.mark.parametrize("pairs, min_contact, merged", [
    (1, 2, True), (1, 3, False),
    (2, 4, True), (1, 4, False),
    (3, 5, True), (2, 5, False),
    (3, 6, True), (3, 7, False),
])
def test_contact_counts_are_even(pairs, min_contact, merged):
    pts, labels = contact_scene(pairs)
    out, stats = merge(pts, labels, {"min_contact_points": min_contact})
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize("gap, touching", [(0.5, False), (0.49, True)])
def test_contact_radius_is_strict(gap, touching):
    # Columns x = 0 and x = gap; the squared distance 0.25 equals the bound.
    a = tile(5, 5, 1.0, x0=-4.0)
    b = tile(5, 5, 1.0, x0=gap)
    out, stats = merge(*scene((a, 0), (b, 1)), {"neighbor_radius": 0.5})
    assert stats["num_adjacency_pairs"] == int(touching)
    assert stats["num_output_regions"] == (1 if touching else 2)


@pytest.mark.parametrize("radius", [0.0, NAN, -1.0, 1e-9])
def test_coincident_points_touch_at_the_smallest_radius(radius):
    a = tile()
    b = tile(x0=0.09)      # its first column coincides with a's last one
    out, stats = merge(*scene((a, 0), (b, 1)), {"neighbor_radius": radius})
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == 1
    a2, b2 = tile(), tile(x0=0.1)      # 0.01 apart: no contact at radius 1e-6
    out, stats = merge(*scene((a2, 0), (b2, 1)), {"neighbor_radius": radius})
    assert stats["num_adjacency_pairs"] == 0


# ------------------------------------------------------ settings and clamps

EXACT_PAIR = scene((tile(), 0), (tile(x0=0.1), 1))        # exact z = 0 grids
LIFTED_PAIR = scene((tile(), 0), (tile(x0=0.1, z=0.001), 1))


@pytest.mark.parametrize("pair, params, planar, merged", [
    # planarity 1 passes a threshold of 5 clamped to 1
    (EXACT_PAIR, {"planarity_threshold": 5.0}, 2, True),
    # NaN: no region counts as planar, yet the merge test lets all through
    (EXACT_PAIR, {"planarity_threshold": NAN}, 0, True),
    # -3 degrees clamps to 0, which exactly parallel normals pass
    (EXACT_PAIR, {"normal_angle_deg": -3.0}, 2, True),
    # NaN angle: every angle passes
    (scene((tile(), 0), (tilted_tile(25.0), 1)), {"normal_angle_deg": NAN}, 2, True),
    (scene((tile(), 0), (tilted_tile(25.0), 1)), {}, 2, False),
    # NaN distance clamps to 0: exact planes pass, an offset of 0.001 fails
    (EXACT_PAIR, {"plane_distance_threshold": NAN}, 2, True),
    (LIFTED_PAIR, {"plane_distance_threshold": NAN}, 2, False),
    (LIFTED_PAIR, {"plane_distance_threshold": -1.0}, 2, False),
    (LIFTED_PAIR, {}, 2, True),
    (EXACT_PAIR, {"min_contact_points": -2, "min_region_size": 0}, 2, True),
    (EXACT_PAIR, {"unknown_key": "ignored"}, 2, True),
])
def test_clamps_and_nan_thresholds(pair, params, planar, merged):
    out, stats = merge(*pair, params)
    assert stats["num_planar_regions"] == planar
    assert stats["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize("params", [
    {"neighbor_radius": "0.1"},
    {"min_contact_points": 3.0},
    {"min_region_size": None},
    {"planarity_threshold": [0.5]},
])
def test_bad_setting_is_a_cast_error_reported_before_progress(params):
    pts, labels = EXACT_PAIR
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type") as err:
        merge(pts, labels, params, progress=5)
    assert "<class 'int'>" not in str(err.value)


# ------------------------------------------------------------- region summary

def blob(n_side=5, spacing=0.1):
    """A cubic lattice: three equal covariance eigenvalues."""
    g = np.arange(n_side) * spacing
    return np.array(np.meshgrid(g, g, g, indexing="ij")).reshape(3, -1).T.astype(np.float32)


@pytest.mark.parametrize("points, params, planar", [
    (blob(), {}, 1),                                    # isotropic: 2/3 >= 0.6
    (blob(), {"planarity_threshold": 0.7}, 0),
    (np.array([[1.0, 2.0, 3.0]], np.float32), {"min_region_size": 1}, 0),   # planarity 0
    (np.array([[1.0, 2.0, 3.0]] * 5, np.float32),
     {"min_region_size": 1, "planarity_threshold": 0.0}, 1),                # still valid
    (tile(10, 10, 1e-5), {}, 0),                         # eigenvalue sum below 1e-8
    (tile(10, 10, 1e-5), {"planarity_threshold": 0.0}, 1),
    (np.column_stack([np.linspace(0, 1, 30), np.linspace(0, 2, 30),
                      np.linspace(0, 3, 30)]).astype(np.float32), {}, 1),    # a line scores 1
    # a non-finite row leaves the plane to the finite members
    (np.vstack([tile(), [[NAN, 0.0, 0.0]]]).astype(np.float32), {}, 1),
    (np.vstack([tile(), [[np.inf, 0.0, 0.0]]]).astype(np.float32), {}, 1),
    (np.full((30, 3), NAN, np.float32), {}, 0),                              # no finite member
    (np.vstack([tile(), [[3e38, 3e38, 3e38]]]).astype(np.float32), {}, 0),   # sums overflow
])
def test_planar_count(points, params, planar):
    out, stats = merge(points, np.zeros(len(points), np.int32), params)
    assert stats["num_input_regions"] == 1
    assert stats["num_planar_regions"] == planar
    assert out.tolist() == [0] * len(points)


def test_unusable_region_is_never_merged():
    a, b = tile(), tile(x0=0.1)
    b_bad = np.vstack([b, [[3e38, 3e38, 3e38]], [[3e38, 3e38, 3e38]]]).astype(np.float32)
    out, stats = merge(*scene((a, 0), (b_bad, 1)))
    assert stats["num_planar_regions"] == 1
    assert stats["num_adjacency_pairs"] == 1
    assert stats["num_output_regions"] == 2


# -------------------------------------------------- NaN rows in the cloud

@pytest.mark.parametrize("where", ["first", "middle", "last", "all three"])
@pytest.mark.parametrize("nan_label", [-1, 77])
def test_nan_rows_change_nothing_for_finite_points(where, nan_label):
    pts, labels = tiles_on_plane(3, 2, lambda i, j: 10 * i + j)
    pts[100:200, 2] += np.float32(0.2)            # one tile lifted off the plane
    n = len(pts)
    rows = {"first": [0], "middle": [n // 2], "last": [n], "all three": [0, n // 2, n]}[where]
    nan_pts = np.insert(pts, rows, np.float32([NAN, 0.05, NAN]), axis=0)
    nan_labels = np.insert(labels, rows, nan_label)
    finite = ~np.isnan(nan_pts).any(axis=1)

    ref, ref_stats = merge(pts, labels)
    out, stats = merge(nan_pts, nan_labels)
    assert ref_stats["num_output_regions"] == 2
    assert stats["num_adjacency_pairs"] == ref_stats["num_adjacency_pairs"]
    assert stats["num_merge_candidates"] == ref_stats["num_merge_candidates"]
    if nan_label < 0:
        np.testing.assert_array_equal(out[finite], ref)
        assert (out[~finite] == -1).all()
        assert stats["num_output_regions"] == ref_stats["num_output_regions"]
    else:
        # the NaN rows form one unusable region of their own
        assert same_partition(out[finite], ref)
        assert len(set(out[~finite].tolist())) == 1
        assert out[~finite][0] not in set(out[finite].tolist())
        assert stats["num_planar_regions"] == ref_stats["num_planar_regions"]


@pytest.mark.parametrize("extra", [
    [[np.inf, 0, 0], [-np.inf, 1, 2]],
    [[3e38, 3e38, -3e38], [-3e38, 0, 3e38]],
    [[np.inf, np.nan, -np.inf], [1e-30, -1e-30, 0]],
    [[3e38, 0, 0], [3.4e38, 0, 0], [-3.4e38, 0, 0]],
    [[0, -np.inf, 0], [5, np.inf, 5], [np.inf, 1, 1]],
])
def test_far_and_infinite_rows_leave_the_rest_alone(extra):
    pts, labels = tiles_on_plane(3, 2, lambda i, j: 10 * i + j)
    pts[100:200, 2] += np.float32(0.2)
    ref, ref_stats = merge(pts, labels)
    extra = np.asarray(extra, np.float32)
    out, stats = merge(np.vstack([extra, pts]),
                       np.concatenate([np.full(len(extra), -1, np.int32), labels]))
    np.testing.assert_array_equal(out[len(extra):], ref)
    assert stats["num_adjacency_pairs"] == ref_stats["num_adjacency_pairs"]


@pytest.mark.parametrize("row", [
    [NAN, NAN, NAN],
    [0.15, 0.05, NAN],
    [np.inf, 0.05, 0.0],
    [0.15, -np.inf, 0.0],
])
@pytest.mark.parametrize("hit_labels", [[0], [1, 11], [0, 1, 10, 11, 20, 21]])
def test_non_finite_members_leave_the_plane_to_the_finite_ones(row, hit_labels):
    pts, labels = tiles_on_plane(3, 2, lambda i, j: 10 * i + j)
    pts[100:200, 2] += np.float32(0.2)            # tile 1 lifted off the plane
    ref, ref_stats = merge(pts, labels)
    at = [np.nonzero(labels == lab)[0][k] for lab in hit_labels for k in (0, 37, 99)]
    bad_pts = np.insert(pts, at, np.float32(row), axis=0)
    bad_labels = np.insert(labels, at, np.repeat(hit_labels, 3))
    finite = np.isfinite(bad_pts).all(axis=1)

    out, stats = merge(bad_pts, bad_labels)
    np.testing.assert_array_equal(out[finite], ref)
    for lab in hit_labels:
        assert (out[bad_labels == lab] == ref[labels == lab][0]).all()
    counters = list(stats)[1:6]
    assert [stats[k] for k in counters] == [ref_stats[k] for k in counters]
    assert ref_stats["num_output_regions"] == 2


@pytest.mark.parametrize("min_size, merged", [(100, True), (101, False), (105, False)])
def test_only_finite_members_count_toward_the_region_size(min_size, merged):
    # 100 finite members and 5 NaN rows: the size is 100, the plane is the grid's
    b = np.vstack([tile(x0=0.2), np.full((5, 3), NAN, np.float32)])
    out, stats = merge(*scene((tile(20, 10), 0), (b, 1)), {"min_region_size": min_size})
    assert stats["num_planar_regions"] == (2 if merged else 1)
    assert stats["num_output_regions"] == (1 if merged else 2)


# A strip of 8 finite points beside a plane of 2000, both at z = 0.
STRIP_SCENE = scene((tile(50, 40), 0), (tile(4, 2, x0=0.5), 1))


@pytest.mark.parametrize("rows, min_size, merged", [
    ([], 20, False),
    ([[NAN, NAN, NAN]] * 30, 20, False),
    ([[np.inf, 0.0, 0.0]] * 30, 20, False),
    ([[0.5, -np.inf, NAN]] * 15 + [[0.51, 0.0, np.inf]] * 15, 20, False),
    ([[NAN, NAN, NAN]] * 30, 9, False),
    ([[NAN, NAN, NAN]] * 30, 8, True),
    ([], 8, True),
], ids=["alone", "nan", "inf", "mixed", "nan, size 9", "nan, size 8", "alone, size 8"])
def test_rows_without_a_position_do_not_make_a_region_big_enough(rows, min_size, merged):
    pts, labels = STRIP_SCENE
    rows = np.asarray(rows, np.float32).reshape(-1, 3)
    pts = np.vstack([pts, rows])
    labels = np.concatenate([labels, np.ones(len(rows), np.int32)])
    out, stats = merge(pts, labels, {"neighbor_radius": 0.1, "min_region_size": min_size})
    assert stats["num_output_regions"] == (1 if merged else 2)
    assert stats["num_planar_regions"] == (2 if merged else 1)
    # the non-finite rows keep the label of the strip they belong to
    assert (out[2000:] == (0 if merged else 1)).all()


# -------------------------------------------------------- NumPy reference

def reference_merge(pts, labels, radius=0.05, min_contact=5, planarity_min=0.6,
                    angle_max=10.0, dist_max=0.03, size_min=20):
    """Brute-force merge in NumPy: float32 contact distances, float64 planes."""
    pts32 = pts.astype(np.float32)
    regions = sorted({int(v) for v in labels if v >= 0})
    index = {lab: k for k, lab in enumerate(regions)}
    geo = []
    for lab in regions:
        member = pts.astype(np.float64)[labels == lab]
        c = member.mean(axis=0)
        w, v = np.linalg.eigh(np.cov((member - c).T, bias=True))
        s = w.sum()
        planarity = max(1 - w[0] / s, 0.0) if s > 1e-8 else 0.0
        geo.append((len(member), c, v[:, 0], planarity))
    r2 = np.float32(radius) * np.float32(radius)
    counts = {}
    for i in range(len(pts)):
        if labels[i] < 0:
            continue
        d = pts32 - pts32[i]
        d2 = ((np.float32(0) + d[:, 0] * d[:, 0]) + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        for j in np.nonzero(d2 < r2)[0]:
            if labels[j] >= 0 and labels[j] != labels[i]:
                key = (min(labels[i], labels[j]), max(labels[i], labels[j]))
                counts[key] = counts.get(key, 0) + 1
    parent = list(range(len(regions)))

    def root(k):
        while parent[k] != k:
            k = parent[k]
        return k

    candidates = 0
    for (la, lb), count in counts.items():
        (na, ca, va, pa), (nb, cb, vb, pb) = geo[index[la]], geo[index[lb]]
        angle = math.degrees(math.acos(min(abs(float(va @ vb)), 1.0)))
        offset = max(abs(va @ (cb - ca)), abs(vb @ (ca - cb)))
        if (count >= min_contact and min(na, nb) >= size_min and min(pa, pb) >= planarity_min
                and angle <= angle_max and offset <= dist_max):
            candidates += 1
            parent[root(index[la])] = root(index[lb])
    out, numbering = np.full(len(pts), -1, np.int32), {}
    for p, lab in enumerate(labels):
        if lab >= 0:
            out[p] = numbering.setdefault(root(index[lab]), len(numbering))
    return out, len(counts), candidates


def test_matches_numpy_reference_on_a_tiled_scene(rng):
    # 6 x 5 tiles of one plane; some lifted by 0.1, some tilted by 30 degrees
    # about their own centre, so every decision is far from its threshold.
    parts, label_values = [], rng.permutation(1000)[:30]
    for k in range(30):
        i, j = divmod(k, 5)
        uv = rng.uniform(0, 0.2, (70, 2))
        u, w = uv[:, 0] - 0.1, np.zeros(70)
        kind = rng.integers(0, 4)
        if kind == 1:
            w = w + 0.1
        elif kind == 2:
            u, w = u * math.cos(0.52), u * math.sin(0.52)
        p = np.column_stack([0.2 * i + 0.1 + u, 0.2 * j + uv[:, 1], w + rng.normal(0, 1e-4, 70)])
        parts.append((p, label_values[k]))
    pts, labels = scene(*parts)
    labels[rng.choice(len(labels), 40, replace=False)] = -1
    labels[rng.choice(len(labels), 10, replace=False)] = -9
    order = rng.permutation(len(pts))
    pts, labels = pts[order], labels[order]

    out, stats = merge(pts, labels, {"neighbor_radius": 0.04})
    ref, pairs, candidates = reference_merge(pts, labels, radius=0.04)
    assert stats["num_adjacency_pairs"] == pairs
    assert stats["num_merge_candidates"] == candidates
    np.testing.assert_array_equal(out, ref)
    assert 1 < stats["num_output_regions"] < 30


def test_adjacency_pairs_match_brute_force_on_random_labels(rng):
    pts = rng.uniform(0, 1, (1500, 3)).astype(np.float32)
    labels = rng.integers(-2, 40, len(pts)).astype(np.int32)
    _, stats = merge(pts, labels, {"neighbor_radius": 0.08})
    _, pairs, _ = reference_merge(pts, labels, radius=0.08)
    assert stats["num_adjacency_pairs"] == pairs


def brute_force_contact_counts(pts, labels, radius):
    """Contact count of every touching label pair, by all float32 distances."""
    r2 = np.float32(radius) * np.float32(radius)
    keys = []
    for start in range(0, len(pts), 500):
        d = pts[start:start + 500, None, :] - pts[None, :, :]
        sq = d * d
        d2 = ((np.float32(0) + sq[..., 0]) + sq[..., 1]) + sq[..., 2]
        i, j = np.nonzero(d2 < r2)
        li, lj = labels[i + start], labels[j]
        keep = (li >= 0) & (lj >= 0) & (li != lj)
        keys.append(np.minimum(li, lj)[keep].astype(np.int64) << 32 | np.maximum(li, lj)[keep])
    _, counts = np.unique(np.concatenate(keys), return_counts=True)
    return counts


ANY_PLANE = {"min_region_size": 1, "planarity_threshold": 0.0, "normal_angle_deg": 90.0,
             "plane_distance_threshold": 100.0}


@pytest.mark.parametrize("n, regions, radius", [
    (3000, 40, 0.3),        # about 340 hits a point, over a few hundred pairs
    (5000, 4700, 0.115),    # regions beyond 4096, most pairs of count 2
])
def test_contact_counts_match_brute_force(n, regions, radius):
    rng = np.random.default_rng(regions)
    pts = rng.uniform(0, 1, (n, 3)).astype(np.float32)
    labels = (rng.permutation(n) % regions).astype(np.int32)
    labels[rng.random(n) < 0.05] = -1
    counts = brute_force_contact_counts(pts, labels, radius)
    for k in sorted({1, 3, 4, *np.quantile(counts, [0.1, 0.5, 0.9, 1.0]).astype(int)}):
        _, stats = merge(pts, labels, {**ANY_PLANE, "neighbor_radius": radius,
                                       "min_contact_points": int(k)})
        assert stats["num_adjacency_pairs"] == len(counts)
        assert stats["num_merge_candidates"] == (counts >= k).sum(), k


# ------------------------------------------------------------ errors

GOOD_PTS, GOOD_LABELS = EXACT_PAIR


@pytest.mark.parametrize("coords, labels, message", [
    (np.zeros((4, 2), np.float32), np.zeros((4, 2), np.int32), "coords must be a (N,3) float array"),
    (np.zeros(12, np.float32), np.zeros(4, np.int32), "coords must be a (N,3) float array"),
    (np.zeros((4, 3, 1), np.float32), np.zeros(4, np.int32), "coords must be a (N,3) float array"),
    (np.zeros((4, 3), np.float32), np.zeros((4, 2), np.int32),
     "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3), np.float32), np.zeros((1, 4), np.int32),
     "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3), np.float32), np.zeros((4, 1, 1), np.int32),
     "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3), np.float32), np.zeros((5, 2), np.int32),
     "labels must be a (N,) or (N,1) int array"),
    (np.zeros((4, 3), np.float32), np.zeros(5, np.int32),
     "labels length must match coords row count"),
    (np.zeros((4, 3), np.float32), np.zeros((3, 1), np.int32),
     "labels length must match coords row count"),
])
def test_shape_errors_in_order(coords, labels, message):
    progress = bramid.Progress()
    progress.reset(9)
    with pytest.raises(RuntimeError) as err:
        # a bad setting and a bad progress object come later
        merge(coords, labels, {"neighbor_radius": "x"}, progress)
    assert str(err.value) == message
    assert (progress.total(), progress.stage()) == (9, "Idle")


PERPENDICULAR = scene((tile(), 0), (tilted_tile(90.0), 1))
FLOATS = (np.float16, np.float32, np.float64, np.longdouble)


def label_form(labels, form):
    return {"flat": labels, "column": labels.reshape(-1, 1),
            "strided": np.repeat(labels, 2)[::2], "buffer": memoryview(labels),
            "list": labels.tolist()}[form]


def assert_refused_before_any_work(pts, labels):
    progress = bramid.Progress()
    progress.reset(9)
    with pytest.raises(ValueError, match="^labels must fit in int32$"):
        merge(pts, labels, progress=progress)
    assert (progress.total(), progress.stage()) == (9, "Idle")


@pytest.mark.parametrize("dtype, values", [
    (np.int64, [0, 2**32]),            # would wrap to 0: one label for both planes
    (np.int64, [0, 2**31]),
    (np.int64, [-2**31 - 1, 0]),
    (np.uint32, [0, 2**32 - 1]),       # would wrap to -1: unlabelled
    (np.uint32, [2**31, 0]),
    (np.uint64, [0, 2**63]),
])
@pytest.mark.parametrize("form", ["flat", "column", "strided", "buffer"])
def test_labels_outside_int32_are_refused(dtype, values, form):
    pts, _ = PERPENDICULAR
    assert_refused_before_any_work(pts, label_form(np.repeat(np.array(values, dtype), 100), form))


# NumPy's cast turns each bad value into -2^31, which would unlabel its plane.
@pytest.mark.parametrize("dtype, values", [
    (np.float64, [0.0, 1e10]),
    (np.float64, [-3e9, 0.0]),
    (np.float64, [2147483648.0, 0.0]),
    (np.float64, [0.0, -2147483649.0]),
    (np.float32, [0.0, 2.0**31]),
    (np.float32, [-2.0**31 - 256, 0.0]),   # the next float32 below -2^31
    (np.longdouble, [np.longdouble(2**31), 0.0]),
    (np.longdouble, [0.0, np.longdouble(-2**31 - 1)]),
    *[(dtype, [0.0, bad]) for dtype in FLOATS for bad in (NAN, math.inf, -math.inf)],
])
@pytest.mark.parametrize("form", ["flat", "column", "strided", "buffer", "list"])
def test_float_labels_outside_int32_are_refused(dtype, values, form):
    pts, _ = PERPENDICULAR
    assert_refused_before_any_work(pts, label_form(np.repeat(np.array(values, dtype), 100), form))


@pytest.mark.parametrize("dtype", [np.int64, np.uint32, np.uint64])
def test_wide_labels_within_int32_keep_their_meaning(dtype):
    pts, labels = scene((tile(), 2**31 - 1), (tile(x0=0.1), 5), (tile(x0=5.0), 0))
    if np.issubdtype(dtype, np.signedinteger):
        labels[::9] = -7
        labels[4] = -2**31
    out, stats = merge(pts, labels.astype(dtype))
    ref, ref_stats = merge(pts, labels)
    np.testing.assert_array_equal(out, ref)
    assert stats["num_output_regions"] == ref_stats["num_output_regions"] == 2


# Four tiles 1 m apart: equal labels make one region, a negative one none.
SEPARATE_TILES = scene(*((tile(x0=float(k)), 0) for k in range(4)))


@pytest.mark.parametrize("dtype, values, cast", [
    (np.float64, [2.7, 2.2, -0.5, -1.5], [2, 2, 0, -1]),
    (np.float64, [2147483647.5, 2147483647.0, -2147483648.9, 0.0],
     [2**31 - 1, 2**31 - 1, -2**31, 0]),
    (np.float32, [2.0**31 - 128, -2.0**31, -0.9, 0.0], [2**31 - 128, -2**31, 0, 0]),
    (np.float16, [65504.0, -65504.0, 2.7, 2.0], [65504, -65504, 2, 2]),
    (np.longdouble, [np.nextafter(np.longdouble(2**31), 0), 2**31 - 1,
                     np.nextafter(np.longdouble(-2**31 - 1), 0), 0.0],
     [2**31 - 1, 2**31 - 1, -2**31, 0]),
    (None, [2.7, 2.2, -0.5, 2147483647.5], [2, 2, 0, 2**31 - 1]),   # a list
])
def test_float_labels_within_int32_truncate_toward_zero(dtype, values, cast):
    pts, _ = SEPARATE_TILES
    per_tile = len(pts) // 4
    labels = np.repeat(np.array(values, dtype or np.float64), per_tile)
    out, stats = merge(pts, labels if dtype else labels.tolist())
    ref, ref_stats = merge(pts, np.repeat(np.array(cast, np.int32), per_tile))
    np.testing.assert_array_equal(out, ref)
    del stats["elapsed_seconds"], ref_stats["elapsed_seconds"]
    assert stats == ref_stats


BIG_LABELS = {"int64": np.array([0, 2**32, 1, 2], np.int64),
              "float64": np.array([0.0, NAN, 1.0, 2.0])}


@pytest.mark.parametrize("big, as_list", [("int64", False), ("float64", False), ("float64", True)])
@pytest.mark.parametrize("coords, shape, error, message", [
    (np.zeros((4, 2), np.float32), (4,), RuntimeError, "coords must be a (N,3) float array"),
    (np.zeros((4, 3), np.float32), (2, 2), RuntimeError,
     "labels must be a (N,) or (N,1) int array"),
    (np.zeros((5, 3), np.float32), (4,), RuntimeError,
     "labels length must match coords row count"),
    (np.zeros((4, 3), np.float32), (4,), ValueError, "labels must fit in int32"),
])
def test_label_range_is_checked_after_the_shapes_and_before_the_settings(big, as_list, coords,
                                                                          shape, error, message):
    labels = BIG_LABELS[big].reshape(shape)
    if as_list:
        labels = labels.tolist()
    progress = bramid.Progress()
    progress.reset(9)
    with pytest.raises(Exception) as err:
        merge(coords, labels, {"neighbor_radius": "x"}, progress)
    assert type(err.value) is error and str(err.value) == message
    assert (progress.total(), progress.stage()) == (9, "Idle")


@pytest.mark.parametrize("progress, name", [
    (kettrel.Progress(), "_KettrelProgress"),
    (sorvane.Progress(), "_SorvaneProgress"),
    (5, "int"),
    ("x", "str"),
    (object(), "object"),
    (bramid.Progress, type(bramid.Progress).__name__),   # the class, not an instance
])
def test_progress_of_another_class_is_a_type_error(progress, name):
    with pytest.raises(TypeError, match=f"^progress must be None or a bramid.Progress, not {name}$"):
        merge(GOOD_PTS, GOOD_LABELS, {}, progress)
    # the shapes are still checked first
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        merge(np.zeros((4, 2), np.float32), np.zeros(4, np.int32), {}, progress)


class OwnProgress(bramid.Progress):
    def __init__(self):
        super().__init__()
        self.note = "mine"


@pytest.mark.parametrize("progress", [None, bramid.Progress(), OwnProgress()])
def test_progress_none_or_bramid_progress_is_accepted(progress):
    ref, _ = merge(*EXACT_PAIR)
    out, stats = merge(*EXACT_PAIR, {}, progress)
    np.testing.assert_array_equal(out, ref)
    assert stats["cancelled"] is False
    if progress is not None:
        assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")


@pytest.mark.parametrize("args", [
    (GOOD_PTS, GOOD_LABELS, None),
    ([["a", "b", "c"]], [0]),
    (GOOD_PTS, [["x"]] * len(GOOD_PTS)),
    (GOOD_PTS, [2**40] * len(GOOD_PTS)),   # NumPy refuses a wide integer in a list
    (GOOD_PTS, GOOD_LABELS, [("neighbor_radius", 1.0)]),
])
def test_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError):
        bramid.merge_planar_regions(*args)


def test_array_likes_are_converted():
    pts, labels = EXACT_PAIR
    ref, _ = merge(pts, labels)
    out, _ = merge(pts.astype(np.float64).tolist(), labels.astype(np.float64))
    np.testing.assert_array_equal(out, ref)
    out, _ = merge(np.asfortranarray(pts.astype(np.float64)), labels.astype(np.int64))
    np.testing.assert_array_equal(out, ref)


def test_call_forms_agree():
    pts, labels = EXACT_PAIR
    a, _ = bramid.merge_planar_regions(pts, labels)
    b, _ = bramid.merge_planar_regions(pts, labels, {}, None)
    c, _ = bramid.merge_planar_regions(progress=None, params={}, labels=labels, coords=pts)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
