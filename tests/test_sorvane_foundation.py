"""Module entry, argument conversions and estimate_parameters of sorvane."""

import glob
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

import sorvane
from conftest import grid_plane, run_native


def other_pythons():
    found = []
    for pattern in ("/root/.pyenv/versions/3.11*/bin/python3.11",
                    "/usr/bin/python3.11", "/root/.pyenv/versions/3.13*/bin/python3.13"):
        found.extend(glob.glob(pattern))
    return found


@pytest.mark.parametrize("module", ["sorvane", "kettrel", "bramid", "subsampling"])
def test_version_check_refuses_other_interpreter(module, tmp_path):
    pythons = other_pythons()
    if not pythons:
        pytest.skip("no other Python interpreter on this machine")
    mod = __import__(module)
    shutil.copy(mod.__file__, tmp_path / f"{module}.so")
    res = subprocess.run([pythons[0], "-c", f"import {module}"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert res.returncode != 0
    last = res.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: Python version mismatch: module was compiled for "
                           "Python 3.12, but the interpreter version is incompatible: ")
    assert last.endswith(".")


@pytest.mark.parametrize("module, doc", [
    ("sorvane", "Planar region growing module"),
    ("kettrel", "Plane-only RANSAC segmentation"),
    ("bramid", "Planar region merging for instance fields"),
    ("subsampling", "Spatial subsampling utilities"),
])
def test_module_docstrings(module, doc):
    assert __import__(module).__doc__ == doc


def test_repeated_import_gives_the_same_module():
    import importlib
    import sys
    first = sys.modules.pop("sorvane")
    again = importlib.import_module("sorvane")
    assert again is first
    assert again.estimate_parameters is first.estimate_parameters


# ---- estimate_parameters ---------------------------------------------------

def test_empty_cloud_gives_fixed_result_without_seed_key():
    eps, tau, alpha, info = sorvane.estimate_parameters(np.zeros((0, 3), np.float32))
    assert eps == pytest.approx(0.03) and tau == 80 and alpha == 29.0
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
    assert tau == 45 and info["sample_size_used"] == 1603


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
    exe = native_program("tests/native/shuffle_check.cpp", "src/sorvane/parameter_estimate.cpp",
                         "src/common/cloud_tree.cpp")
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
