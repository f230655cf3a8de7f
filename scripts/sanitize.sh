#!/usr/bin/env bash
# Sanitizer stage: builds the four modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug at -O1, every report fatal) in build-asan
# and runs the whole test suite against them, with the runtime preloaded into
# Python and leak checking at exit. Any report fails the run. Incremental:
# a second run rebuilds only what changed.
# Usage: scripts/sanitize.sh [pytest args...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SAN_STAGE=asan
source "$ROOT/tests/sanitizers/common.sh"

DIR=build-asan
SANITIZERS=address,undefined,float-cast-overflow
RUNTIME="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"

# Python objects go through malloc so that the sanitizer sees them too. The
# slow unwinder reaches through the interpreter's frames (built without frame
# pointers), which the leak suppressions need to tell its allocations apart.
san_python() {
    env LD_PRELOAD="$RUNTIME" PYTHONMALLOC=malloc \
        ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=8:check_initialization_order=1:strict_string_checks=1:handle_abort=1${SAN_LOG:+:log_path=$SAN_LOG}" \
        LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${SAN_LOG:+:log_path=$SAN_LOG}" \
        PYTHONPATH="$ROOT/$DIR:$ROOT/$DIR/canary:$ROOT/tests/sanitizers" \
        "$PY" "$@"
}

san_require_venv
san_log "building $SANITIZERS into $DIR"
# The library's own bounds checks (operator[] and the like) abort as well.
san_build "$DIR" "$SANITIZERS" -D_GLIBCXX_ASSERTIONS
san_canary "$DIR" "$SANITIZERS"

san_log "self-check"
san_check_modules "$DIR"
san_expect_report "heap-buffer-overflow" "canary.heap_overflow(4)"
san_expect_report "runtime error: .* is outside the range" "canary.float_to_int(1e20)"
san_expect_report "detected memory leaks" "canary.lose_memory(None)"
san_expect_test_report "$DIR" "heap-buffer-overflow" "canary.heap_overflow(4)"

san_log "running the test suite"
san_run_tests "$DIR" -p child_env "$@"
