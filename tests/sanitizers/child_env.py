"""pytest plugin for the sanitizer runs: quiets leak checking in child processes.

The sanitizer runtime is preloaded through LD_PRELOAD, which every child
process inherits. Children are the check programs and Python interpreters; an
interpreter never frees all its memory before exit, so its leak report would
fail the test that runs it. This process read its options at start-up; only
the children see the environment changed here. Python children keep the
preload, so they can still import the instrumented modules.
"""

import os


def _without_leak_check(options):
    kept = [o for o in options.split(":") if o and not o.startswith("detect_leaks=")]
    return ":".join(kept + ["detect_leaks=0"])


def pytest_configure(config):
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            os.environ[name] = _without_leak_check(os.environ[name])
