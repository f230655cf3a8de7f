"""Instruction counts of a benchmark child run, per build, under callgrind.

Runs `valgrind --tool=callgrind python bench/SCRIPT --child ARGS...` once per
build, with PYTHONPATH set to that build's folder, and counts the
instructions (Ir) spent in the build's own shared objects (the modules'
self cost, inlined code included; Python, NumPy and the C and C++ runtimes
left out), next to the whole run's count; below each build, the three other
objects that spent the most. The build's count repeats exactly from run to
run of a single-threaded call, so it separates small differences that wall
times blur; the whole run's count also holds the spinning of NumPy's BLAS
threads and moves by a few percent. A run is 20 to 100 times slower than
without callgrind.

Usage:
  .venv/bin/python bench/instructions.py --builds A,B bench_kettrel.py depth_frame normals
  .venv/bin/python bench/instructions.py --builds A bench_estimate.py laser_sheet 460600
"""

import argparse
import collections
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def self_cost_by_object(path):
    """{object file: instructions} of a callgrind output file, and its total.
    The cost line after each calls= line is the call's inclusive cost, so it is
    skipped; names may be given once as "(id) name" and then as "(id)"."""
    names, cost, total = {}, collections.Counter(), 0
    ob, skip, columns, ir = None, False, 1, 0
    with open(path) as f:
        for line in f:
            if line[0] in "0123456789+-*":
                if skip:
                    skip = False
                    continue
                fields = line.split()
                if len(fields) > columns + ir:
                    cost[ob] += int(fields[columns + ir])
            elif line.startswith(("ob=", "cob=")):
                key, _, name = line.partition("=")[2].strip().partition(" ")
                name = names.setdefault(key, name or key)
                if line[0] == "o":
                    ob = name
            elif line.startswith("calls="):
                skip = True
            elif line.startswith("positions:"):
                columns = len(line.split()) - 1
            elif line.startswith("events:"):
                ir = line.split()[1:].index("Ir")
            elif line.startswith("totals:"):
                total = int(line.split()[1 + ir])
    return cost, total


def count(build, script, args):
    """(instructions in the build's objects, of the whole run, {other object:
    instructions}) of one child run."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
               sys.executable, str(HERE / script), "--child", *args]
        res = subprocess.run(cmd, env=dict(os.environ, PYTHONPATH=build),
                             capture_output=True, text=True)
        if res.returncode != 0:
            raise SystemExit(f"{build}: {script} failed:\n{res.stderr[-3000:]}")
        module = res.stdout.strip().splitlines()[-1]
        if f'"module": "{build}{os.sep}' not in module:
            raise SystemExit(f"{build}: module was not loaded from there: {module}")
        cost, total = self_cost_by_object(out)
    mine = {ob for ob in cost if ob.startswith(build + os.sep)}
    return sum(cost[ob] for ob in mine), total, {ob: n for ob, n in cost.items() if ob not in mine}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", required=True, help="comma list of build folders")
    ap.add_argument("script", help="benchmark script in bench/ with a --child mode")
    ap.add_argument("args", nargs="+", help="the child's arguments")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]
    print(f"{args.script} --child {' '.join(args.args)}")
    print(f"{'build':<40}{'own instructions':>20}{'all instructions':>20}{'own / b1':>10}")
    first = None
    for b in builds:
        own, total, other = count(b, args.script, args.args)
        first = first or own
        print(f"{b:<40}{own:>20,}{total:>20,}{own / first:>10.3f}")
        top = sorted(other.items(), key=lambda item: -item[1])[:3]
        print("    largest others: " + ", ".join(f"{os.path.basename(ob)} {n:.3g}" for ob, n in top),
              flush=True)


if __name__ == "__main__":
    main()
