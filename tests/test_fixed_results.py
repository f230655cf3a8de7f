"""Deterministic results fixed against stored values.

Each stored cloud (tests/fixtures/fixed_results_<cloud>.npz) holds its points,
the extra inputs of the calls (bramid labels, grow seeds) and every result
field of the cases below, as produced by an earlier build
(tests/fixtures/make_fixed_results.py writes them). Labels, masks and index
arrays must match element for element; dicts and floats are compared as JSON
text, whose float repr round-trips, so floats must match bit for bit. Only
timing fields are left out.
"""

import json
import pathlib

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
import subsampling

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
SCENES = ("box", "room", "room_shuffled")
CLOUDS = SCENES + ("cube",)
TIMING = ("elapsed_seconds", "estimate_seconds")

# Uniform points are no planar scene: a wider normal test lets planes be taken
# and the grower runs without seed gating. Sample sizes are kept small, as
# every sample point of the cube climbs the whole radius ladder.
CUBE_PLANES = {"epsilon": 0.05, "normal_threshold_deg": 60.0}
CUBE_GROWER = {"enable_seed_gating": False, "tau": 10, "epsilon": 0.1}

# (cloud, call, case, arguments)
CASES = [
    *[(c, "segment_planes", "seed0", {"seed": 0}) for c in SCENES],
    *[(c, "segment_planes", "seed7_cluster", {"seed": 7, "cluster_epsilon": 0.1})
      for c in SCENES],
    ("cube", "segment_planes", "seed0", {"seed": 0, **CUBE_PLANES}),
    ("cube", "segment_planes", "seed7", {"seed": 7, **CUBE_PLANES}),
    ("box", "estimate_parameters", "whole", {"seed": 0}),
    *[(c, "estimate_parameters", "sample1000", {"sample_size": 1000, "seed": 9})
      for c in ("room", "room_shuffled")],
    ("cube", "estimate_parameters", "sample250", {"sample_size": 250, "seed": 9}),
    *[(c, "grow", "default", {}) for c in SCENES],
    ("cube", "grow", "no_gating", CUBE_GROWER),
    *[(c, "merge_planar_regions", labels, {"labels": labels})
      for c in CLOUDS for labels in ("tiles", "per_point")],
    *[(c, "spatial_subsample_mask", f"r{r}", {"min_distance": r})
      for c in CLOUDS for r in (0.03, 0.1)],
]


def as_text(value):
    """JSON of a result with its timing fields removed."""
    if isinstance(value, dict):
        value = {k: v for k, v in value.items() if k not in TIMING}
    return json.dumps(value, allow_nan=True)


def kettrel_progress(p):
    return [p.done(), p.total(), p.cancelled(), p.stage(), p.planes_found(),
            p.active_points_remaining(), p.current_best_support()]


def run_case(call, args, inputs):
    """Every result field of one call, as arrays and JSON text."""
    pts = inputs["points"]
    if call == "segment_planes":
        progress = kettrel.Progress()
        labels, stats = kettrel.segment_planes(pts, params=args, progress=progress)
        return {"labels": labels, "stats": as_text(stats),
                "progress": as_text(kettrel_progress(progress))}
    if call == "estimate_parameters":
        eps, tau, alpha, info = sorvane.estimate_parameters(pts, **args)
        return {"values": as_text([eps, tau, alpha]), "info": as_text(info)}
    if call == "grow":
        grower = sorvane.SeededGrower(pts, params=args)
        regions = [grower.grow(int(s)) for s in inputs["grow_seeds"]]
        return {"indices": np.concatenate([r[0] for r in regions]),
                "sizes": np.array([len(r[0]) for r in regions]),
                "infos": as_text([r[1] for r in regions])}
    if call == "merge_planar_regions":
        labels, stats = bramid.merge_planar_regions(pts, inputs[f"labels_{args['labels']}"])
        return {"labels": labels, "stats": as_text(stats)}
    if call == "spatial_subsample_mask":
        return {"mask": subsampling.spatial_subsample_mask(pts, args["min_distance"])}
    raise ValueError(call)


def result_key(call, case, field):
    return f"{call}/{case}/{field}"


_loaded = {}


def stored(cloud):
    if cloud not in _loaded:
        with np.load(FIXTURES / f"fixed_results_{cloud}.npz") as data:
            _loaded[cloud] = dict(data)
    return _loaded[cloud]


@pytest.mark.parametrize("cloud, call, case, args", CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in CASES])
def test_result_unchanged(cloud, call, case, args):
    data = stored(cloud)
    got = run_case(call, args, data)
    expected_fields = sorted(k.rsplit("/", 1)[1] for k in data
                             if k.startswith(result_key(call, case, "")))
    assert sorted(got) == expected_fields
    for field, value in got.items():
        want = data[result_key(call, case, field)]
        if isinstance(value, str):
            assert value == str(want), field
        else:
            assert value.dtype == want.dtype and value.shape == want.shape, field
            differ = np.flatnonzero(value != want)
            assert differ.size == 0, f"{field}: {differ.size} entries differ, first at {differ[:5]}"
