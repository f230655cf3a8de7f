#!/usr/bin/env bash
# Incremental developer build into its own folder (default build-dev), with
# the check programs of tests/native, for running the tests against it:
# PYTHONPATH=build-dev .venv/bin/python -m pytest
# Usage: scripts/dev_build.sh [build-dir] [extra cmake args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
DIR="${1:-build-dev}"; shift || true
PY="$ROOT/.venv/bin/python"
# Configures a new folder, and one from before the check programs were optional.
if [ ! -f "$DIR/build.ninja" ] || ! grep -qs '^BUILD_NATIVE_CHECKS:BOOL=ON$' "$DIR/CMakeCache.txt"; then
    cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
        -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$ROOT/$DIR" -DBUILD_NATIVE_CHECKS=ON "$@" >/dev/null
fi
cmake --build "$DIR" ${TARGETS:+--target $TARGETS}
