"""Scene generators, timing and child-process helpers for the benchmark scripts."""

import json
import os
import subprocess
import sys
import time

import numpy as np


def uniform_cloud(rng, n):
    """n points uniform in a 10 m cube."""
    return rng.uniform(0.0, 10.0, (n, 3)).astype(np.float32)


def surface_cloud(rng, n, noise=0.002):
    """n points on a gently curved terrain-like sheet of 10 x 10 m."""
    xy = rng.uniform(0.0, 10.0, (n, 2))
    z = 0.3 * np.sin(xy[:, 0] * 0.7) * np.cos(xy[:, 1] * 0.5) + rng.normal(0.0, noise, n)
    return np.column_stack([xy, z]).astype(np.float32)


def best_time(fn, repeat=3):
    """The shortest wall time of `repeat` calls of fn(), and its last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def print_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join(f"{{:>{w}}}" for w in widths)
    print(line.format(*header))
    for row in rows:
        print(line.format(*row))


class Quiet:
    """Sends the process's standard output to /dev/null for a while."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def run_in_build(script, build, args, what):
    """Runs `script --child *args` in a child process whose PYTHONPATH is the
    build folder `build` (None: this process's) and returns the JSON object of
    the child's last output line, or None after telling stderr that `what`
    failed. The object's "module" (the imported module's file) must lie in
    `build`."""
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build
    cmd = [sys.executable, str(script), "--child", *map(str, args)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        where = build or "PYTHONPATH"
        sys.stderr.write(f"{what} with {where} failed:\n{res.stderr}\n")
        return None
    out = json.loads(res.stdout.strip().splitlines()[-1])
    if build and not out["module"].startswith(build + os.sep):
        raise SystemExit(f"{build}: module was loaded from {out['module']}")
    return out


def comma_list(text, allowed, ap):
    """The items of a comma list, each checked against `allowed` (argparse error)."""
    items = text.split(",")
    for item in items:
        if item not in allowed:
            ap.error(f"unknown {item!r}; choose from {', '.join(allowed)}")
    return items
