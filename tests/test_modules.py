"""The four modules' entry: the interpreter version check, the docstrings,
repeated imports and the names each module registers."""

import glob
import shutil
import subprocess

import pytest

import kettrel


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


def test_module_registers_only_its_names():
    assert kettrel.__doc__ == "Plane-only RANSAC segmentation"
    assert kettrel.Progress is kettrel._KettrelProgress
    public = {k for k in vars(kettrel) if not k.startswith("__")}
    assert public == {"_KettrelProgress", "Progress", "segment_planes"}
    assert kettrel.segment_planes.__doc__.startswith("segment_planes(coords")
    methods = [k for k in vars(kettrel.Progress) if not k.startswith("_")]
    assert methods == ["reset", "request_cancel", "cancelled", "done", "total", "stage",
                       "planes_found", "active_points_remaining", "current_best_support"]
