"""Helpers shared by the sorvane test files: parsing the check program's
output and running segment_planar_regions with its console lines."""

import re

import numpy as np

import sorvane


F32 = np.float32


def floats(line):
    return np.array([float(v) for v in line.split()], dtype=np.float32)


def index_sets(lines, prefix=""):
    return [frozenset(int(v) for v in ln[len(prefix):].split()) for ln in lines
            if ln.startswith(prefix)]


def z_normals(n):
    return np.tile(np.array([0, 0, 1], np.float32), (n, 1))


def segment(capfd, coords, *args, **kwargs):
    """Runs segment_planar_regions; returns labels, info and the console lines."""
    capfd.readouterr()
    labels, info = sorvane.segment_planar_regions(coords, *args, **kwargs)
    return labels, info, capfd.readouterr().out.splitlines()


def stage_line(lines, stage):
    return next(s for s in lines if s.startswith(f"[sorvane] Stage {stage}/6: "))


def stage3_counts(lines):
    found = [re.fullmatch(r"\[sorvane\] Stage 3/6: segmented chunks (\d+)/(\d+)", s)
             for s in lines]
    return [(int(m.group(1)), int(m.group(2))) for m in found if m]


def dominant_share(labels, mask):
    """(label covering most points of the mask, its share of the mask)."""
    vals, counts = np.unique(labels[mask], return_counts=True)
    k = counts.argmax()
    return vals[k], counts[k] / mask.sum()


TWO_CHUNKS = {"mode": "explicit", "chunk_x": 2}
