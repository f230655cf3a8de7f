"""Helpers shared by the kettrel test files: the calls, the scenes, and the
parsing of the output of tests/native/kettrel/kettrel_check.cpp."""

import numpy as np

import kettrel
from conftest import grid_plane


F32 = np.float32
UINT64_MAX = 2**64 - 1


# ---- helpers -----------------------------------------------------------------

def run(coords, normals=None, **kwargs):
    return kettrel.segment_planes(coords, normals, **kwargs)


def same_result(a, b):
    """Identical labels and plane dicts (bit for bit)."""
    return np.array_equal(a[0], b[0]) and a[1]["planes"] == b[1]["planes"]


def up_normals(n):
    return np.tile(np.array([0, 0, 1], F32), (n, 1))


def general_points(n, seed=7):
    """Points in general position in a 100-unit cube: a random plane through
    three of them has no other point within 1e-3."""
    return np.random.default_rng(seed).uniform(0, 100, (n, 3)).astype(F32)


# Each search stops at its first valid trial and takes exactly its samples.
FIRST_TRIAL = {"probability": float("nan"), "normal_threshold_deg": float("nan"),
               "epsilon": 1e-3, "cluster_epsilon": 1e6, "min_points": 3}


def parallel_planes():
    """Grids of 400, 256 and 121 points on z = 0, 1, 2 (spacing 0.1)."""
    parts = [grid_plane(20, 20, 0.1, 0.0), grid_plane(16, 16, 0.1, 1.0),
             grid_plane(11, 11, 0.1, 2.0)]
    return np.concatenate(parts)


def progress_state(p):
    return (p.done(), p.total(), p.cancelled(), p.stage(), p.planes_found(),
            p.active_points_remaining(), p.current_best_support())


def cloud_text(points, normals=None):
    rows = [str(len(points))]
    for i, p in enumerate(points):
        vals = list(p) + (list(normals[i]) if normals is not None else [])
        rows.append(" ".join(repr(float(v)) for v in vals))
    return "\n".join(rows) + "\n"


def f32s(words):
    return [F32(float(w)) for w in words]


class Extraction:
    def __init__(self, lines):
        self.reports = []
        self.planes, self.inliers = [], []
        for line in lines:
            tag, rest = line[0], line[2:]
            if tag == "R":
                stage, *nums = rest.rsplit("|", 5)
                self.reports.append((stage, *map(int, nums)))
            elif tag == "C":
                self.cancelled = rest == "1"
            elif tag == "L":
                self.labels = [int(v) for v in rest.split()]
            elif tag == "P":
                self.planes.append(rest.split())
            elif tag == "I":
                self.inliers.append([int(v) for v in rest.split()])


def extract(core, points, normals=None, *, epsilon=0.03, min_points=3, deg=25.0, cluster=-1.0,
            probability=0.01, iterations=100, seed=0, cancel_at=-1):
    if normals is None:
        normals = up_normals(len(points))
    head = f"{epsilon!r} {min_points} {deg!r} {cluster!r} {probability!r} {iterations} {seed}\n"
    return Extraction(core("extract", cancel_at, stdin=head + cloud_text(points, normals)))


def unit(v):
    v = np.asarray(v, np.float64)
    return (v / np.linalg.norm(v)).astype(F32)


PERPENDICULAR = np.tile(np.array([1, 0, 0], F32), (144, 1))
