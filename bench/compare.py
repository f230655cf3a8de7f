"""Before/after timings of every call for two builds, measured in one run.

Each measurement runs in a child process whose PYTHONPATH is one build's
folder, so both builds are timed on the same machine at nearly the same time.
A child builds its scene (seeded, so both builds get the same points), then
times the call `repeats` times and reports the best wall time; console lines
of the calls are discarded. The parent runs one child per build and turn,
timing the call once, for 5 turns at up to 1e5 points and 3 above, and keeps
each build's best; the builds swap places from one turn to the next (before
first on turns 1, 3, ..., after first on turns 2, 4, ...), since the build
timed second tends to come out slower. The table gives, per call and size,
the best time of each build, the speed-up (before / after), the growth
t(4e6) / t(1e6) of each build on the 4e6 row, and whether both builds
returned the same result on every turn (a digest of every returned field but
the timings; "-" for the randomized segment_planar_regions).

Calls and scenes:
  segment       segment_planar_regions, rooms scene, chunking {"mode": "auto"}
  grower_init   the SeededGrower constructor (tree and normals), rooms scene
  grow          SeededGrower.grow from the point nearest the centre of the first
                room's floor (a 30 m^2 plane), rooms scene; construction untimed
  planes        kettrel.segment_planes, box scene (six faces of a cube at a fixed
                417 points per m^2, 2 mm noise), params {"seed": 0}
  estimate      estimate_parameters, rooms scene, default sample size, seed 0
  subsample     spatial_subsample_mask, uniform 10 m cube, min_distance 0.1
  merge_tiles   merge_planar_regions, tiled terrain of bench_bramid.py
                (1 m tiles, shuffled points), default settings
  merge_points  merge_planar_regions, the same terrain with a label per point

Usage:
  .venv/bin/python bench/compare.py --before /work/base/build-dev --after build-main
  .venv/bin/python bench/compare.py --before A --after B --calls grow,planes --sizes 1e5,1e6
"""

import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

from common import Quiet

BENCH = pathlib.Path(__file__).resolve().parent
SIZES = (100_000, 1_000_000, 4_000_000)
CALLS = ("segment", "grower_init", "grow", "planes", "estimate", "subsample",
         "merge_tiles", "merge_points")
TIMING = ("elapsed_seconds", "estimate_seconds")
BOX_DENSITY = 166_667 / 400.0      # points per m^2 of each face


def repeats_for(n):
    return 5 if n <= 100_000 else 3


# ---- child: one call, one size, one build --------------------------------------

def digest(*parts):
    """Hash of arrays and dicts (timing fields dropped)."""
    h = hashlib.sha1()
    for p in parts:
        if isinstance(p, np.ndarray):
            h.update(str((p.dtype, p.shape)).encode())
            h.update(np.ascontiguousarray(p).tobytes())
        else:
            if isinstance(p, dict):
                p = {k: v for k, v in p.items() if k not in TIMING}
            h.update(json.dumps(p).encode())
    return h.hexdigest()[:12]


def rooms(n):
    from bench_sorvane_segment import rooms_scene
    return rooms_scene(np.random.default_rng(2024), n)[0]


def terrain(n):
    from bench_bramid import tiled_surface
    rng = np.random.default_rng(2024)
    pts, labels, _ = tiled_surface(rng, n)
    order = rng.permutation(n)
    return np.ascontiguousarray(pts[order]), np.ascontiguousarray(labels[order])


def prepare(call, n):
    """Builds the scene; returns (function to time, function of its result -> digest)."""
    import bramid
    import kettrel
    import sorvane
    import subsampling

    if call == "segment":
        pts = rooms(n)
        return (lambda: sorvane.segment_planar_regions(pts, chunking={"mode": "auto"}),
                lambda r: None)
    if call == "grower_init":
        pts = rooms(n)
        return lambda: sorvane.SeededGrower(pts), lambda r: None
    if call == "grow":
        pts = rooms(n)
        seed = int(np.argmin(np.sum((pts - np.float32([3.0, 2.5, 0.0])) ** 2, axis=1)))
        grower = sorvane.SeededGrower(pts)
        return lambda: grower.grow(seed), lambda r: digest(r[0], r[1])
    if call == "planes":
        sys.path.insert(0, str(BENCH.parent / "tests"))
        from conftest import box_scene
        edge = float(np.sqrt(n / 6 / BOX_DENSITY))
        pts, _ = box_scene(np.random.default_rng(2024), n // 6, size=edge, noise=0.002)
        return (lambda: kettrel.segment_planes(pts, params={"seed": 0}),
                lambda r: digest(r[0], r[1]))
    if call == "estimate":
        pts = rooms(n)
        return lambda: sorvane.estimate_parameters(pts, seed=0), lambda r: digest(*r)
    if call == "subsample":
        pts = np.random.default_rng(2024).uniform(0.0, 10.0, (n, 3)).astype(np.float32)
        return lambda: subsampling.spatial_subsample_mask(pts, 0.1), lambda r: digest(r)
    if call in ("merge_tiles", "merge_points"):
        pts, labels = terrain(n)
        if call == "merge_points":
            labels = np.random.default_rng(7).permutation(n).astype(np.int32)
        return (lambda: bramid.merge_planar_regions(pts, labels),
                lambda r: digest(r[0], r[1]))
    raise SystemExit(f"unknown call {call}")


def child(call, n, repeats):
    import sorvane
    run, result_digest = prepare(call, n)
    best, result = float("inf"), None
    for _ in range(repeats):
        with Quiet():
            t0 = time.perf_counter()
            result = run()
            best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best, "digest": result_digest(result),
                      "module": sorvane.__file__}))


# ---- parent: the table ------------------------------------------------------------

def measure(build, call, n):
    """One timed call in a child process of the build; its JSON line, or None."""
    env = {**os.environ, "PYTHONPATH": build}
    cmd = [sys.executable, __file__, "--child", call, str(n), "1"]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(f"{call} at {n} with {build} failed:\n{res.stderr}\n")
        return None
    out = json.loads(res.stdout.strip().splitlines()[-1])
    if not out["module"].startswith(build + os.sep):
        raise SystemExit(f"{build}: modules were loaded from {out['module']}")
    return out


def cell(t):
    return "failed" if t is None else f"{t:.3f}"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b is not None else ""


def parse_sizes(text):
    return [int(float(s)) for s in text.split(",")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--before", required=True, help="folder of the reference build")
    ap.add_argument("--after", required=True, help="folder of the build under test")
    ap.add_argument("--calls", default=",".join(CALLS), help=f"comma list of {', '.join(CALLS)}")
    ap.add_argument("--sizes", default="1e5,1e6,4e6", help="comma list of point counts")
    args = ap.parse_args()
    builds = [os.path.abspath(args.before), os.path.abspath(args.after)]
    calls = args.calls.split(",")
    for c in calls:
        if c not in CALLS:
            ap.error(f"unknown call {c!r}")
    sizes = parse_sizes(args.sizes)

    print(f"before: {builds[0]}\nafter:  {builds[1]}\ncores:  {os.cpu_count()}")
    head = (f"{'call':<13}{'points':>11}{'before s':>10}{'after s':>10}{'speed-up':>9}"
            f"{'growth before':>15}{'growth after':>14}{'same':>6}")
    print(head, flush=True)
    for call in calls:
        times = {}
        for n in sizes:
            runs = [[], []]
            for turn in range(repeats_for(n)):
                order = (0, 1) if turn % 2 == 0 else (1, 0)
                for k in order:
                    runs[k].append(measure(builds[k], call, n))
            ok = [all(r) for r in runs]
            t = [min(g["seconds"] for g in runs[k]) if ok[k] else None for k in (0, 1)]
            times[n] = t
            growth = ["", ""]
            if n == 4_000_000 and 1_000_000 in times:
                growth = [ratio(t[k], times[1_000_000][k]) for k in (0, 1)]
            same = "-"
            digests = {g["digest"] for r in runs for g in r if g}
            if all(ok) and None not in digests:
                same = "yes" if len(digests) == 1 else "NO"
            print(f"{call:<13}{n:>11,}{cell(t[0]):>10}{cell(t[1]):>10}"
                  f"{ratio(t[0], t[1]):>9}{growth[0]:>15}{growth[1]:>14}{same:>6}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
