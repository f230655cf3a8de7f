"""sorvane.estimate_parameters: fixed results, the sample, rows with a
non-finite coordinate, the counts within epsilon and the interpreter lock."""

import math

import numpy as np
import pytest

import sorvane
from conftest import grid_plane, room_scene, run_native
from thread_helpers import ticks_during


# ---- results, sample and arguments ------------------------------------------

def test_empty_cloud_gives_fixed_result_without_seed_key():
    eps, tau, alpha, info = sorvane.estimate_parameters(np.zeros((0, 3), np.float32))
    assert eps == float(np.float32(0.03)) and tau == 80 and alpha == 29.0
    assert info == {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0}
    assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds"]
    assert isinstance(info["tau0"], int)


def test_single_point_uses_fallbacks():
    eps, tau, alpha, info = sorvane.estimate_parameters(np.array([[1, 2, 3]], np.float32), seed=7)
    assert eps == np.float32(0.5)
    assert tau == 3 and info["tau0"] == 3.0
    assert info["base_spacing"] == float(np.float32(0.05))
    assert alpha == pytest.approx(math.degrees(math.acos(0.875)), abs=1e-4)
    assert list(info) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds", "seed"]
    assert info["sample_size_used"] == 1 and info["seed"] == 7


def test_flat_grid_estimate():
    eps, tau, alpha, info = sorvane.estimate_parameters(grid_plane(40, 40, 0.1))
    assert info["base_spacing"] == pytest.approx(0.1414214, abs=1e-6)
    assert eps == pytest.approx(0.1414214, abs=1e-6)
    assert tau == 45 and info["tau0"] == 45.0
    assert alpha == pytest.approx(28.955, abs=1e-3)
    assert info["sample_size_used"] == 1600


BAD_ROWS = {
    "nan": [[np.nan, 0, 0], [0, np.nan, 0], [np.nan] * 3],
    # Infinities of both signs on one axis once gave the tree NaN splits.
    "inf": [[np.inf, 0, 0], [-np.inf, 0, 0], [0, 0, np.inf]],
}


@pytest.mark.parametrize("kind", sorted(BAD_ROWS))
@pytest.mark.parametrize("position", ["first", "middle", "last"])
def test_non_finite_rows_do_not_change_flat_grid_estimate(kind, position):
    grid = grid_plane(40, 40, 0.1)
    at = {"first": 0, "middle": 800, "last": len(grid)}[position]
    cloud = np.insert(grid, at, BAD_ROWS[kind], axis=0)
    eps, tau, alpha, info = sorvane.estimate_parameters(cloud)
    assert info["base_spacing"] == pytest.approx(0.1414214, abs=1e-6)
    assert eps == pytest.approx(0.1414214, abs=1e-6)
    assert tau == 45 and info["sample_size_used"] == 1600


@pytest.mark.parametrize("sample_size, used", [(0, 1), (5, 5), (10**9, 1600)])
def test_sample_size_bounds(sample_size, used):
    *_, info = sorvane.estimate_parameters(grid_plane(40, 40, 0.1), sample_size=sample_size)
    assert info["sample_size_used"] == used


def test_same_seed_same_estimate(rng):
    pts = rng.uniform(0, 1, (3000, 3)).astype(np.float32)
    a = sorvane.estimate_parameters(pts, sample_size=200, seed=11)
    b = sorvane.estimate_parameters(pts, sample_size=200, seed=11)
    assert a[:3] == b[:3] and a[3]["tau0"] == b[3]["tau0"]


def test_shuffle_order(native_program):
    exe = native_program("shuffle_check")
    lines = run_native(exe, 10, 0, 5, 0)
    assert lines[0].split() == "0 2 3 5 9 1 6 8 4 7".split()
    assert lines[1].split() == "0 2 3 1 4".split()


def median_count_cloud(counts):
    """Isolated clusters of coincident points, one sampled point per cluster."""
    pts = []
    for k, c in enumerate(counts):
        pts.extend([[100.0 * k, 0.0, 0.0]] * c)
    return np.array(pts, np.float32)


@pytest.mark.parametrize("clusters, tau, tau0, alpha", [
    ([3, 4, 1], 4, 3.5, 31.003),     # per-point counts 1,3,3,3,4,4,4,4
    ([4, 5, 1], 5, 4.5, 30.558),     # middle counts 4 and 5
    ([2, 2], 3, 3.0, 28.955),        # median 2 is raised to 3
])
def test_tau_and_alpha_from_median_count(clusters, tau, tau0, alpha):
    # Coincident points in far-apart clusters: each sampled point counts
    # exactly its own cluster, so the median runs over the cluster sizes.
    _, t, a, info = sorvane.estimate_parameters(median_count_cloud(clusters))
    assert t == tau and info["tau0"] == tau0
    assert a == pytest.approx(alpha, abs=1e-3)


@pytest.mark.parametrize("kwargs", [
    {"seed": -1}, {"seed": 2**32}, {"sample_size": 1000.0}, {"sample_size": -1},
])
def test_estimate_refuses_bad_integers(kwargs):
    with pytest.raises(TypeError):
        sorvane.estimate_parameters(np.zeros((4, 3), np.float32), **kwargs)


@pytest.mark.parametrize("shape", [(5,), (5, 2), (5, 4), (3, 5), (5, 3, 1)])
def test_estimate_refuses_bad_shapes(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        sorvane.estimate_parameters(np.zeros(shape, np.float32))


def test_estimate_accepts_lists_and_float64():
    pts = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
    assert sorvane.estimate_parameters(pts)[:3] == sorvane.estimate_parameters(
        np.array(pts, np.float64))[:3]
    with pytest.raises(TypeError):
        sorvane.estimate_parameters([["a", "b", "c"]])


# ---- rows with a non-finite coordinate ------------------------------------

def sheet(rng, n, noise, size=3.0):
    """n points on a wavy sheet of size x size with normal noise in z."""
    xy = rng.uniform(0.0, size, (n, 2))
    z = 0.2 * np.sin(xy[:, 0] * 1.3) * np.cos(xy[:, 1]) + rng.normal(0.0, noise, n)
    return np.column_stack([xy, z]).astype(np.float32)


def grid_and_isolated():
    """Half flat grid, half far-apart points: the median radius falls between
    two rungs of the ladder."""
    iso = np.column_stack([np.arange(1600) * 10.0 + 100, np.zeros(1600), np.zeros(1600)])
    return np.vstack([grid_plane(40, 40, 0.1), iso.astype(np.float32)])


# Where epsilon falls on the radius ladder: the first rung (rooms), a middle
# rung that some points stop below (noisy sheet), between two rungs (grid and
# isolated), the last rung (cube).
CLOUDS = {
    "rooms": lambda rng: room_scene(rng, 4000)[0],
    "noisy sheet": lambda rng: sheet(rng, 3000, 0.13),
    "grid and isolated": lambda rng: grid_and_isolated(),
    "cube": lambda rng: rng.uniform(0, 1, (2000, 3)).astype(np.float32),
}


def interleave_nan(cloud, rng):
    """A NaN row after every row, as a depth camera's missing returns."""
    out = np.full((2 * len(cloud), 3), np.nan, np.float32)
    out[::2] = cloud
    return out


def scatter_bad_values(cloud, rng):
    """One coordinate of random rows made NaN or an infinity of either sign."""
    out = cloud.copy()
    rows = rng.choice(len(out), len(out) // 3, replace=False)
    cols = rng.integers(0, 3, len(rows))
    out[rows, cols] = rng.choice([np.nan, np.inf, -np.inf], len(rows))
    return out


def wrap_in_infinities(cloud, rng):
    """Rows of infinities of both signs on one axis before, amid and after the cloud."""
    bad = np.array([[np.inf, 0, 0], [-np.inf, 0, 0], [0, 0, np.inf], [np.inf] * 3], np.float32)
    middle = len(cloud) // 2
    return np.vstack([bad, cloud[:middle], bad, cloud[middle:], bad])


SPOILERS = {"nan after every row": interleave_nan, "one bad coordinate": scatter_bad_values,
            "infinite rows": wrap_in_infinities}


def without_timing(result):
    *values, info = result
    return values, {k: v for k, v in info.items() if k != "estimate_seconds"}


@pytest.mark.parametrize("cloud", sorted(CLOUDS))
@pytest.mark.parametrize("spoil", sorted(SPOILERS))
@pytest.mark.parametrize("sample_size, seed", [(50000, 0), (300, 12345)])
def test_non_finite_rows_are_as_if_absent(cloud, spoil, sample_size, seed):
    rng = np.random.default_rng(8)
    pts = CLOUDS[cloud](rng)
    spoilt = SPOILERS[spoil](pts, rng)
    clean = spoilt[np.isfinite(spoilt).all(axis=1)]
    assert len(clean) < len(spoilt)
    want = sorvane.estimate_parameters(clean, sample_size=sample_size, seed=seed)
    got = sorvane.estimate_parameters(spoilt, sample_size=sample_size, seed=seed)
    assert without_timing(got) == without_timing(want)
    assert got[3]["sample_size_used"] == min(len(clean), sample_size)


@pytest.mark.parametrize("rows", [
    [[np.nan] * 3],
    [[np.inf, 0, 0], [-np.inf, 0, 0]],
    [[0, np.nan, 0], [1, 2, -np.inf], [np.nan, np.inf, 3]] * 500,
])
def test_cloud_without_finite_rows_is_like_an_empty_one(rows):
    result = sorvane.estimate_parameters(np.array(rows, np.float32), sample_size=5, seed=3)
    assert result == sorvane.estimate_parameters(np.zeros((0, 3), np.float32))
    assert list(result[3]) == ["sample_size_used", "tau0", "base_spacing", "estimate_seconds"]


# ---- counts within epsilon ------------------------------------------------

def counts_within(pts, bound):
    """Points whose float32 squared distance ((dx*dx + dy*dy) + dz*dz) is below bound."""
    counts = np.empty(len(pts), np.int64)
    for start in range(0, len(pts), 256):
        d = pts[None, :, :] - pts[start:start + 256, None, :]
        d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
        counts[start:start + 256] = (d2 < bound).sum(axis=1)
    return counts


@pytest.mark.parametrize("cloud", sorted(CLOUDS))
def test_tau0_is_the_median_count_within_epsilon(cloud):
    # Every point is sampled, so tau0 follows from epsilon by brute force.
    pts = CLOUDS[cloud](np.random.default_rng(8))
    eps, tau, _, info = sorvane.estimate_parameters(pts)
    assert info["sample_size_used"] == len(pts)
    median = float(np.median(counts_within(pts, np.float32(eps))))
    assert info["tau0"] == max(median, 3.0)
    assert tau == math.floor(info["tau0"] + 0.5)


# ---- interpreter lock -----------------------------------------------------

@pytest.mark.threads
def test_other_threads_run_while_an_estimate_runs():
    pts = sheet(np.random.default_rng(4), 20000, 0.002, size=10.0)

    def estimate(ticks):
        during = []
        for _ in range(20):
            before = ticks[0]
            sorvane.estimate_parameters(pts)
            during.append(ticks[0] - before)
            if during[-1] >= 50:
                break
        return during

    during = ticks_during(estimate)
    assert max(during) >= 50, during
