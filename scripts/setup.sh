#!/usr/bin/env bash
# Sets up everything the build needs, installing only what is missing:
# Debian build tools and headers, nanoflann >= 1.5, a Python 3.12 .venv
# with the Python packages, then builds and installs the modules.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
VENV="$ROOT/.venv"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

log() { echo "[setup] $*"; }

# pip through the venv, without the notices about absent local package dirs.
venv_pip() {
    "$VENV/bin/python" -m pip "$@" 2>&1 | { grep -v 'is ignored: it is neither a file nor a directory' || true; }
}

apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        log "installing ${missing[*]}"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
    fi
}

nanoflann_ok() {
    local hdr=/usr/include/nanoflann.hpp
    [ -f "$hdr" ] || return 1
    local v
    v=$(sed -n 's/^#define NANOFLANN_VERSION 0x\([0-9a-fA-F]*\).*/\1/p' "$hdr" | head -1)
    [ -n "$v" ] && [ $((16#$v)) -ge $((16#150)) ]
}

# Debian 12 ships nanoflann 1.4.3, which lacks n_thread_build. Take the
# header-only package of Debian 13 through a private apt configuration so
# the system's sources stay untouched and apt still checks signatures.
install_newer_nanoflann() {
    local dir="$ROOT/.cache/apt-trixie"
    mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/debs"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
        > "$dir/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$dir/sources.list"
                -o "Dir::Etc::SourceParts=/nonexistent"
                -o "Dir::State::Lists=$dir/lists"
                -o "Dir::Cache=$dir"
                -o "Dir::Cache::archives=$dir/archives"
                -o "APT::Get::List-Cleanup=false")
    log "fetching libnanoflann-dev from Debian 13"
    apt-get "${opts[@]}" update -qq
    (cd "$dir/debs" && apt-get "${opts[@]}" download libnanoflann-dev)
    $SUDO dpkg -i "$dir"/debs/libnanoflann-dev_*.deb
}

find_python312() {
    if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then
        command -v python3.12; return
    fi
    local root="${PYENV_ROOT:-$HOME/.pyenv}"
    local cand
    for cand in "$root"/versions/3.12*/bin/python3.12; do
        if [ -x "$cand" ]; then echo "$cand"; return; fi
    done
    return 1
}

apt_install build-essential cmake ninja-build libeigen3-dev
candidate_nanoflann_ok() {
    local v
    v=$(apt-cache policy libnanoflann-dev 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [ -n "$v" ] && [ "$v" != "(none)" ] && dpkg --compare-versions "$v" ge 1.5
}

if ! nanoflann_ok; then
    if candidate_nanoflann_ok; then
        apt_install libnanoflann-dev
    else
        install_newer_nanoflann
    fi
fi

if [ ! -x "$VENV/bin/python" ]; then
    PY="$(find_python312)" || { echo "[setup] Python 3.12 not found" >&2; exit 1; }
    log "creating .venv with $PY"
    "$PY" -m venv "$VENV"
fi

# The packages of requirements-dev.txt at the versions of constraints.txt,
# which the suite last passed with; pip itself too.
REQS="$ROOT/requirements-dev.txt"
PINS="$ROOT/constraints.txt"
STAMP="$VENV/.requirements.stamp"
if [ ! -f "$STAMP" ] || ! cat "$REQS" "$PINS" | cmp -s - "$STAMP"; then
    log "installing Python packages"
    venv_pip install -q --upgrade pip -c "$PINS"
    venv_pip install -q -r "$REQS" -c "$PINS"
    cat "$REQS" "$PINS" > "$STAMP"
fi

# Rebuild only when a source or build file is newer than the last install.
# The build also makes the check programs of tests/native, into
# build/<wheel tag>/native, where the tests find them.
BUILD_STAMP="$VENV/.build.stamp"
if [ ! -f "$BUILD_STAMP" ] || [ -n "$(find src tests/native CMakeLists.txt pyproject.toml scripts/setup.sh -newer "$BUILD_STAMP" -print -quit)" ]; then
    log "building the modules"
    venv_pip install -q --no-build-isolation --no-deps \
        --config-settings=cmake.define.BUILD_NATIVE_CHECKS=ON .
    touch "$BUILD_STAMP"
fi
