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


def depth_frame(seed=0, width=640, height=480, focal=760.0, noise=0.002):
    """A depth-camera frame of width x height rays in raster order: a camera
    0.6 m above a table top (z = 0), pitched 50 degrees down, sees the table,
    a 24 x 18 x 12 cm box on it and a wall at y = 0.68 m. The centre ray meets
    the table 0.78 m away, where neighbouring rays land 1.03 mm apart across
    and 1.35 mm along the view. Each range has `noise` (m) added; a third of the
    rays, in smooth random blobs of about 40 pixels, are missing (NaN rows)."""
    rng = np.random.default_rng(seed)
    pitch = np.radians(50.0)
    origin = np.array([0.0, 0.0, 0.6])
    forward = np.array([0.0, np.cos(pitch), -np.sin(pitch)])
    up = np.array([0.0, np.sin(pitch), np.cos(pitch)])
    row, col = np.mgrid[0:height, 0:width]
    x = (col.ravel() - (width - 1) / 2) / focal
    y = (row.ravel() - (height - 1) / 2) / focal
    ray = forward + x[:, None] * [1.0, 0.0, 0.0] - y[:, None] * up
    ray /= np.linalg.norm(ray, axis=1, keepdims=True)
    wall_y, box_lo, box_hi = 0.68, np.array([0.06, 0.30, 0.0]), np.array([0.30, 0.48, 0.12])
    with np.errstate(divide="ignore", invalid="ignore"):
        t_table = -origin[2] / ray[:, 2]
        t_table[~((t_table > 0) & (t_table * ray[:, 1] <= wall_y))] = np.inf
        t_wall = wall_y / ray[:, 1]
        t_wall[~((t_wall > 0) & (origin[2] + t_wall * ray[:, 2] >= 0))] = np.inf
        near, far = (box_lo - origin) / ray, (box_hi - origin) / ray
        t_in = np.minimum(near, far).max(axis=1)
        t_out = np.maximum(near, far).min(axis=1)
        t_box = np.where((t_in <= t_out) & (t_in > 0), t_in, np.inf)
    t = np.minimum(np.minimum(t_table, t_wall), t_box) + rng.normal(0.0, noise, len(ray))
    pts = origin + t[:, None] * ray
    # Missing rays: the lowest third of a coarse random grid, bilinearly upsampled.
    grid = rng.normal(size=(height // 40 + 2, width // 40 + 2))

    def spread(n, m):
        return np.maximum(0.0, 1.0 - np.abs(np.linspace(0, m - 1, n)[:, None] - np.arange(m)))

    field = (spread(height, grid.shape[0]) @ grid @ spread(width, grid.shape[1]).T).ravel()
    pts[np.argsort(field, kind="stable")[: len(field) // 3]] = np.nan
    return pts.astype(np.float32)


def laser_sheet(seed=0, lines=940, per_line=490, step=0.00245, noise=0.001):
    """A laser scan of a table top, one scan line after another: `lines` lines
    along x of `per_line` points `step` (m) apart, the lines 1.5 mm apart at
    y = 0 widening evenly to 2.2 mm at the far end (1.2 x 1.74 m). On the
    table (a gentle relief of 4 mm) stand two boxes, 10 and 6 cm high, and a
    dome of 9 cm radius; `noise` (m) is added to the heights."""
    rng = np.random.default_rng(seed)
    y = np.concatenate([[0.0], np.cumsum(np.linspace(0.0015, 0.0022, lines - 1))])
    x, y = np.meshgrid(np.arange(per_line) * step, y)
    z = 0.004 * np.sin(5.0 * x) * np.cos(4.0 * y)
    z[(abs(x - 0.35) < 0.15) & (abs(y - 0.5) < 0.1)] = 0.10
    z[(abs(x - 0.85) < 0.08) & (abs(y - 1.1) < 0.08)] = 0.06
    dome = 0.09**2 - (x - 0.8) ** 2 - (y - 0.45) ** 2
    z[dome > 0] = np.sqrt(dome[dome > 0])
    z += rng.normal(0.0, noise, z.shape)
    return np.column_stack([x.ravel(), y.ravel(), z.ravel()]).astype(np.float32)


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
