"""The check programs of tests/native join a build only with BUILD_NATIVE_CHECKS,
and a test that misses one says how to get it."""

import os
import re
import shutil
import subprocess
import sys

import pybind11
import pytest

from conftest import ROOT, missing_program_hint

CHECKS = {p.stem for p in (ROOT / "tests" / "native").glob("*/*.cpp")}
ON, OFF = "-DBUILD_NATIVE_CHECKS=ON", "-DBUILD_NATIVE_CHECKS=OFF"


def configure(tree, *defines):
    cmake = shutil.which("cmake")
    assert cmake, "cmake is not on PATH"
    # CMake is no code under test: keep a preloaded sanitizer runtime out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    res = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
                          f"-DPython_EXECUTABLE={sys.executable}",
                          f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", *defines],
                         env=env, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr[-3000:]


# Each row: the defines of successive configure runs in one folder, and the
# check programs the folder then builds.
@pytest.mark.parametrize("runs, programs", [
    ([()], set()),
    ([(OFF,)], set()),
    ([(ON,)], CHECKS),
    ([(), (ON,)], CHECKS),
    ([(ON,), (OFF,)], set()),
])
def test_check_programs_only_with_the_option(tmp_path, runs, programs):
    assert CHECKS
    for defines in runs:
        configure(tmp_path, *defines)
    ninja = (tmp_path / "build.ninja").read_text()
    assert set(re.findall(r"^build native/(\w+):", ninja, re.M)) == programs
    # Without the option, neither the configure step nor its glob checks read tests/.
    read = ninja + (tmp_path / "CMakeFiles" / "VerifyGlobs.cmake").read_text()
    assert (str(ROOT / "tests") in read) == bool(programs)


@pytest.mark.parametrize("cache, needs_configure", [
    ("BUILD_NATIVE_CHECKS:BOOL=ON\n", False),
    ("BUILD_NATIVE_CHECKS:BOOL=1\n", False),
    ("BUILD_NATIVE_CHECKS:BOOL=OFF\n", True),
    ("BUILD_NATIVE_CHECKS:UNINITIALIZED=0\n", True),
    ("SANITIZE:STRING=\n", True),
])
def test_hint_for_a_missing_check_program(tmp_path, cache, needs_configure):
    (tmp_path / "CMakeCache.txt").write_text("CMAKE_BUILD_TYPE:STRING=Release\n" + cache)
    hint = missing_program_hint(tmp_path, "chunk_check")
    assert f"cmake --build {tmp_path} --target chunk_check" in hint
    assert (f"cmake {tmp_path} -DBUILD_NATIVE_CHECKS=ON && " in hint) == needs_configure
