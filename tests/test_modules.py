"""The four modules' entry: the interpreter version check, the docstrings,
repeated imports and the names each module registers."""

import glob
import importlib
import shutil
import subprocess
import sys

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
