"""The four modules' entry: the interpreter version check, the docstrings,
repeated imports, the names each module registers and sub-interpreters."""

import glob
import importlib
import shutil
import subprocess
import sys

import numpy as np
import pytest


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


# Per module: the names it registers and the functions among them.
NAMES = {
    "sorvane": ({"Progress", "SeededGrower", "_SorvaneProgress", "estimate_parameters",
                 "segment_planar_regions"}, ["segment_planar_regions", "estimate_parameters"]),
    "kettrel": ({"_KettrelProgress", "Progress", "segment_planes"}, ["segment_planes"]),
    "bramid": ({"Progress", "_BramidProgress", "merge_planar_regions"}, ["merge_planar_regions"]),
    "subsampling": ({"spatial_subsample_mask"}, ["spatial_subsample_mask"]),
}


@pytest.mark.parametrize("module", sorted(NAMES))
def test_module_registers_only_its_names(module):
    mod = importlib.import_module(module)
    names, functions = NAMES[module]
    assert {k for k in vars(mod) if not k.startswith("__")} == names
    assert [n for n in dir(mod) if not n.startswith("__")] == sorted(names)
    for name in functions:
        assert getattr(mod, name).__doc__.startswith(f"{name}(coords")


@pytest.mark.parametrize("module", sorted(NAMES))
def test_repeated_import_gives_the_same_module(module):
    first = sys.modules.pop(module)
    again = importlib.import_module(module)
    assert again is first
    for name in NAMES[module][1]:
        assert getattr(again, name) is getattr(first, name)


# A small call per module, made on a 20 x 20 grid of 0.1 m; its result is
# compared by repr.
GRID = "np.c_[np.arange(400) % 20, np.arange(400) // 20, np.zeros(400)].astype(np.float32) * 0.1"
SUBINTERPRETER_CALLS = {
    "sorvane": "sorvane.estimate_parameters(pts)[:3]",
    "kettrel": "kettrel.segment_planes(pts, params={'min_points': 100})[1]['num_planes']",
    "bramid": "bramid.merge_planar_regions(pts, (pts[:, 0] > 1).astype(np.int32), {})[1]"
              "['num_output_regions']",
    "subsampling": "int(subsampling.spatial_subsample_mask(pts, 0.15).sum())",
}

# Imports the module in an isolated sub-interpreter, then in a legacy one that
# shares the main interpreter's lock, where it also makes the call; prints
# "isolated: <error>" and "legacy: <repr of the result>".
SUBINTERPRETERS = r"""
import sys
import _xxsubinterpreters as xi
module, grid, call = sys.argv[1:]
isolated = xi.create()
try:
    xi.run_string(isolated, f"import {module}")
    print("isolated: imported")
except xi.RunFailedError as exc:
    print("isolated:", exc)
legacy = xi.create(isolated=False)
xi.run_string(legacy, "\n".join([
    "import warnings",
    "warnings.simplefilter('ignore')",   # NumPy's warning about sub-interpreters
    f"import numpy as np, {module}",
    f"pts = {grid}",
    f"print('legacy:', repr({call}))",
]))
"""


@pytest.mark.parametrize("module", sorted(SUBINTERPRETER_CALLS))
def test_isolated_subinterpreters_refuse_the_module_legacy_ones_run_it(module):
    call = SUBINTERPRETER_CALLS[module]
    res = subprocess.run([sys.executable, "-c", SUBINTERPRETERS, module, GRID, call],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr[-2000:]
    namespace = {"np": np, module: importlib.import_module(module)}
    namespace["pts"] = eval(GRID, namespace)
    expected = repr(eval(call, namespace))   # the same call in this interpreter
    lines = [line for line in res.stdout.splitlines() if not line.startswith("[")]
    assert lines == [f"isolated: <class 'ImportError'>: module {module} does not support "
                     "loading in subinterpreters", f"legacy: {expected}"]
