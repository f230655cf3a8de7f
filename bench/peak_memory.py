"""Peak resident memory of kettrel.segment_planes on the cases of bench_kettrel.py.

Each build runs in a child process whose PYTHONPATH is that build's folder
(which the child checks). The child makes the case's cloud, hands the heap's
free pages back (malloc_trim), resets its peak resident size (VmHWM, by
writing 5 to /proc/self/clear_refs), runs one call
with the case's params and reads VmHWM again. Per build: the peak during the
call, and its growth over the resident size just before the call, in MiB and
in bytes per finite row.

Usage: .venv/bin/python bench/peak_memory.py --builds A,B --cases depth_frame,laser_sheet
"""

import argparse
import ctypes
import json
import os
import sys

import numpy as np

from bench_kettrel import CASES, SCANS, case_params, make_cloud
from common import Quiet, comma_list, run_in_build


def status(key):
    """A /proc/self/status entry in bytes."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))


def child(case):
    import kettrel
    pts, _ = make_cloud(case)
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    with Quiet():
        kettrel.segment_planes(pts, params=case_params(case))
    print(json.dumps({"before": before, "peak": status("VmHWM"), "module": kettrel.__file__}))


def main():
    names = [*CASES, *SCANS]
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--builds", required=True, help="comma list of build folders")
    ap.add_argument("--cases", default=",".join(SCANS), help=f"comma list of {', '.join(names)}")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]
    for k, b in enumerate(builds):
        print(f"b{k + 1}: {b}")
    head = f"{'case':<12}{'finite rows':>12}"
    for k in range(len(builds)):
        head += f"{f'b{k + 1} peak MiB':>14}{f'b{k + 1} growth MiB':>16}{f'b{k + 1} B/row':>10}"
    print(head)
    for case in comma_list(args.cases, names, ap):
        finite = int(np.isfinite(make_cloud(case)[0]).all(axis=1).sum())
        row = f"{case:<12}{finite:>12,}"
        for b in builds:
            got = run_in_build(__file__, b, (case,), case)
            if got:
                peak, grown = got["peak"], got["peak"] - got["before"]
                row += f"{peak / 2**20:>14.1f}{grown / 2**20:>16.1f}{grown / finite:>10.0f}"
            else:
                row += f"{'failed':>14}{'-':>16}{'-':>10}"
        print(row, flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
