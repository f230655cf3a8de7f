# Shared by scripts/sanitize.sh and scripts/tsan.sh (sourced, not run).
# Expects ROOT to be the repository root.

PY="$ROOT/.venv/bin/python"

san_log() { echo "[$SAN_STAGE] $*"; }

san_require_venv() {
    if [ ! -x "$PY" ]; then
        echo "[$SAN_STAGE] $PY is missing: run scripts/setup.sh first" >&2
        exit 1
    fi
}

# san_build DIR SANITIZERS [FLAGS]: configures (quick when nothing changed) and
# builds the four modules and the check programs (into DIR/native, where the
# tests find them), Debug at -O1 plus FLAGS, instrumented with the given
# -fsanitize= list.
san_build() {
    local dir="$1" sanitizers="$2" flags="${3:-}"
    cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-g -O1${flags:+ $flags}" -DSANITIZE="$sanitizers" -DBUILD_NATIVE_CHECKS=ON \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
        -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$ROOT/$dir" >/dev/null
    cmake --build "$ROOT/$dir"
}

# san_canary DIR SANITIZERS: builds tests/sanitizers/canary.c, a module whose
# functions each commit one fault, into DIR/canary (only when it changed).
san_canary() {
    local dir="$ROOT/$1/canary" sanitizers="$2"
    local suffix include so
    suffix="$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
    include="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    so="$dir/canary$suffix"
    mkdir -p "$dir"
    if [ ! "$so" -nt "$ROOT/tests/sanitizers/canary.c" ]; then
        gcc -shared -fPIC -g -O1 -fno-omit-frame-pointer -fsanitize="$sanitizers" \
            -fno-sanitize-recover=all -pthread -I"$include" \
            "$ROOT/tests/sanitizers/canary.c" -o "$so"
    fi
}

# san_expect_report PATTERN STATEMENT: runs STATEMENT with the canary module
# imported (through san_python, defined by each stage) and fails unless the
# process exits non-zero with PATTERN in its report: proof that the runtime is
# loaded, that its reports fail the run and that no suppression hides them.
san_expect_report() {
    local pattern="$1" statement="$2" out
    if out="$(san_python -c "import canary; $statement" 2>&1)"; then
        echo "[$SAN_STAGE] self-check failed: '$statement' exited 0" >&2
        exit 1
    fi
    if ! grep -q "$pattern" <<<"$out"; then
        echo "[$SAN_STAGE] self-check failed: no '$pattern' report for '$statement':" >&2
        tail -n 20 <<<"$out" >&2
        exit 1
    fi
}

# san_run_tests DIR PYTEST_ARGS...: runs pytest through san_python with the
# sanitizer's reports written to files, since pytest's capture would swallow a
# report written while a test runs when the runtime then ends the process.
# Fails when pytest fails or when any report was written.
san_run_tests() {
    local reports="$ROOT/$1/reports" status=0
    shift
    rm -rf "$reports"
    mkdir -p "$reports"
    SAN_LOG="$reports/report" san_python -m pytest -q -p no:cacheprovider "$@" || status=$?
    # The leak checker's own tracer thread now and then crashes while it stops
    # the process's threads at exit; that is no finding: run once more.
    if compgen -G "$reports/report*" >/dev/null &&
        grep -q "LeakSanitizer has encountered a fatal error" "$reports"/report* &&
        ! grep -qE "ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error|ThreadSanitizer" \
            "$reports"/report*; then
        echo "[$SAN_STAGE] the leak checker's tracer failed at exit; running again" >&2
        cat "$reports"/report* >&2
        rm -rf "$reports"
        mkdir -p "$reports"
        status=0
        SAN_LOG="$reports/report" san_python -m pytest -q -p no:cacheprovider "$@" || status=$?
    fi
    if compgen -G "$reports/report*" >/dev/null; then
        echo "[$SAN_STAGE] sanitizer reports:" >&2
        cat "$reports"/report* >&2
        if [ "$status" -eq 0 ]; then status=1; fi
    fi
    if [ "$status" -ne 0 ]; then
        echo "[$SAN_STAGE] FAILED (status $status)" >&2
    fi
    return "$status"
}

# san_expect_test_report DIR PATTERN STATEMENT: the same through pytest and
# san_run_tests, for a fault committed inside a test, where pytest captures
# the output.
san_expect_test_report() {
    local dir="$1" pattern="$2" statement="$3" out
    local test_file="$ROOT/$dir/canary/test_canary_fault.py"
    printf 'import canary\n\n\ndef test_fault():\n    %s\n' "$statement" > "$test_file"
    if out="$(san_run_tests "$dir" "$test_file" 2>&1)"; then
        echo "[$SAN_STAGE] self-check failed: a fault inside a test passed" >&2
        exit 1
    fi
    if ! grep -q "$pattern" <<<"$out"; then
        echo "[$SAN_STAGE] self-check failed: no '$pattern' report from inside a test:" >&2
        tail -n 20 <<<"$out" >&2
        exit 1
    fi
}

# san_check_modules DIR: the modules must load from the instrumented build.
san_check_modules() {
    san_python -c "
import sys
import bramid, kettrel, sorvane, subsampling
stray = [m.__file__ for m in (bramid, kettrel, sorvane, subsampling)
         if not m.__file__.startswith('$ROOT/$1/')]
sys.exit('not the instrumented build: %s' % stray if stray else 0)"
}
