#!/usr/bin/env bash
# Thread stage: builds the four modules with ThreadSanitizer (Debug at -O1) in
# build-tsan and runs the threaded tests against them with the runtime
# preloaded into Python: the tests marked `threads` (other Python threads, or
# a segmentation's chunk workers). Any data race or other report fails the
# run. Incremental: a second run rebuilds only what changed.
# Usage: scripts/tsan.sh [pytest args...]   (default: tests -m threads)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SAN_STAGE=tsan
source "$ROOT/tests/sanitizers/common.sh"

DIR=build-tsan
SANITIZERS=thread
RUNTIME="$(gcc -print-file-name=libtsan.so)"

san_python() {
    env LD_PRELOAD="$RUNTIME" \
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp${SAN_LOG:+:log_path=$SAN_LOG}" \
        PYTHONPATH="$ROOT/$DIR:$ROOT/$DIR/canary" \
        "$PY" "$@"
}

san_require_venv
san_log "building $SANITIZERS into $DIR"
san_build "$DIR" "$SANITIZERS"
san_canary "$DIR" "$SANITIZERS"

san_log "self-check"
san_check_modules "$DIR"
san_expect_report "data race" "canary.race(None)"
san_expect_test_report "$DIR" "data race" "canary.race(None)"

san_log "running the threaded tests"
if [ "$#" -eq 0 ]; then
    set -- tests -m threads
fi
san_run_tests "$DIR" "$@"
