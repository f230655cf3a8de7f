"""Leak and reference checks: every public call, on its normal and its error
paths, repeated a thousand times or so on small clouds. The resident memory,
the malloc heap in use and the count of Python memory blocks must stay flat,
and the arguments must not keep extra references."""

import ctypes
import gc
import os
import sys

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
import subsampling
from conftest import SANITIZED, plane_patch

# Under a sanitizer the allocator holds freed memory back (quarantine) and
# leak checking is done by the sanitizer itself: run a few calls per case to
# walk the paths, and check only the references.
CALLS = 30 if SANITIZED else 1500
SLOW_CALLS = 10 if SANITIZED else 600  # for the segmentations, about 2 ms each
WARMUP = 3 if SANITIZED else 200
PAGE = os.sysconf("SC_PAGE_SIZE")
# Growth allowed over all the calls of one case.
RESIDENT_TOLERANCE = 256 << 10
HEAP_TOLERANCE = 64 << 10


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_LIBC = ctypes.CDLL(None)
_MALLINFO2 = getattr(_LIBC, "mallinfo2", None)
if _MALLINFO2 is not None:
    _MALLINFO2.restype = _MallInfo2


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def heap_bytes():
    """Bytes in use in the main malloc arena and its mmapped chunks (glibc).

    Resident memory misses a leak as long as it fits into memory that was
    freed before; the heap in use does not."""
    if _MALLINFO2 is None:
        return 0
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def snapshot():
    gc.collect()
    return np.array([resident_bytes(), heap_bytes(), sys.getallocatedblocks()])


def growth(fn, calls=CALLS, warmup=WARMUP):
    """(resident bytes, heap bytes, Python blocks) gained over `calls` calls of fn."""
    for _ in range(warmup):
        fn()
    before = snapshot()
    for _ in range(calls):
        fn()
    return snapshot() - before


def expect(exc, fn, *args, **kwargs):
    def call():
        with pytest.raises(exc):
            fn(*args, **kwargs)
    return call


def slow(call):
    call.slow = True
    return call


def flat_case(call, *watched):
    """Runs `call` repeatedly: memory flat, reference counts of `watched` unchanged."""
    calls = SLOW_CALLS if getattr(call, "slow", False) else CALLS
    refs = [sys.getrefcount(w) for w in watched]
    resident, heap, blocks = growth(call, calls)
    assert [sys.getrefcount(w) for w in watched] == refs
    if not SANITIZED:
        assert resident < RESIDENT_TOLERANCE, f"resident memory grew by {resident} bytes"
        assert heap < HEAP_TOLERANCE, f"heap in use grew by {heap} bytes"
        assert blocks < calls // 4, f"{blocks} more Python memory blocks in use"


RNG = np.random.default_rng(2024)
PTS = np.concatenate([plane_patch(RNG, 150, size=(0.5, 0.5)),
                      plane_patch(RNG, 150, u=(1, 0, 0), v=(0, 0, 1), size=(0.5, 0.5))])
NORMALS = np.tile(np.float32([0, 0, 1]), (len(PTS), 1))
LABELS = (np.arange(len(PTS)) // 50).astype(np.int32)
FLAT2 = PTS[:, :2].copy()
# Refusals by the binding layer render their arguments into the message:
# give them a tiny cloud so that they stay cheap.
TINY = PTS[:4].copy()


def test_probe_sees_a_small_leak():
    # The tolerance must be tight enough to see a few hundred bytes lost per
    # call, even over the fewer calls of the slow cases.
    if SANITIZED:
        pytest.skip("memory is not measured under a sanitizer")
    kept = []
    resident, heap, blocks = growth(lambda: kept.append(bytearray(640)), SLOW_CALLS)
    assert heap > HEAP_TOLERANCE and blocks >= SLOW_CALLS
    # One small object per call, in the interpreter's own allocator.
    resident, heap, blocks = growth(lambda: kept.append(3.5 * len(kept)), SLOW_CALLS)
    assert blocks >= SLOW_CALLS // 4


# ---- subsampling -------------------------------------------------------------

SUBSAMPLE_CASES = {
    "mask": lambda: subsampling.spatial_subsample_mask(PTS, 0.05),
    "float64 input": lambda: subsampling.spatial_subsample_mask(PTS.astype(np.float64), 0.05),
    "nan rows": lambda: subsampling.spatial_subsample_mask(
        np.vstack([PTS, [[np.nan] * 3]]), 0.05),
    "empty": lambda: subsampling.spatial_subsample_mask(np.zeros((0, 3), np.float32), 0.5),
    "zero distance": expect(RuntimeError, subsampling.spatial_subsample_mask, PTS, 0.0),
    "bad shape": expect(RuntimeError, subsampling.spatial_subsample_mask, FLAT2, 0.1),
    "text distance": expect(TypeError, subsampling.spatial_subsample_mask, TINY, "0.1"),
    "bad coords": expect(TypeError, subsampling.spatial_subsample_mask, ["a", "b"], 0.1),
}


@pytest.mark.parametrize("case", sorted(SUBSAMPLE_CASES))
def test_subsampling_calls_do_not_leak(case):
    flat_case(SUBSAMPLE_CASES[case], PTS)


# ---- kettrel -----------------------------------------------------------------

K_PROGRESS = kettrel._KettrelProgress()
K_PARAMS = {"min_points": 50, "epsilon": 0.03}
KETTREL_CASES = {
    "segment": lambda: kettrel.segment_planes(PTS, params=K_PARAMS),
    "segment with progress": lambda: kettrel.segment_planes(PTS, params=K_PARAMS,
                                                            progress=K_PROGRESS),
    "provided normals": lambda: kettrel.segment_planes(PTS, NORMALS, normal_mode="use_provided",
                                                       params=K_PARAMS, progress=K_PROGRESS),
    "bad shape": expect(RuntimeError, kettrel.segment_planes, FLAT2, progress=K_PROGRESS),
    "bad setting": expect(RuntimeError, kettrel.segment_planes, PTS, params={"seed": -1}),
    "bad float setting": expect(RuntimeError, kettrel.segment_planes, PTS,
                                params={"epsilon": "x"}),
    "bad mode": expect(RuntimeError, kettrel.segment_planes, PTS, normal_mode="Compute",
                       progress=K_PROGRESS),
    "normals missing": expect(RuntimeError, kettrel.segment_planes, PTS,
                              normal_mode="use_provided"),
    "normals rows": expect(RuntimeError, kettrel.segment_planes, PTS, NORMALS[:-1],
                           normal_mode="use_provided"),
    "normals unconvertible": expect(Exception, kettrel.segment_planes, PTS, [[1, 2], [3]],
                                    normal_mode="use_provided"),
    "wrong progress": expect(TypeError, kettrel.segment_planes, TINY,
                             progress=bramid._BramidProgress()),
    "params not a dict": expect(TypeError, kettrel.segment_planes, TINY, params=None),
    "progress methods": lambda: (K_PROGRESS.reset(5), K_PROGRESS.request_cancel(),
                                 K_PROGRESS.cancelled(), K_PROGRESS.done(), K_PROGRESS.total(),
                                 K_PROGRESS.stage(), K_PROGRESS.planes_found(),
                                 K_PROGRESS.active_points_remaining(),
                                 K_PROGRESS.current_best_support()),
    "progress reset float": expect(TypeError, K_PROGRESS.reset, 2.5),
    "new progress": lambda: kettrel._KettrelProgress(),
}


@pytest.mark.parametrize("case", sorted(KETTREL_CASES))
def test_kettrel_calls_do_not_leak(case):
    flat_case(KETTREL_CASES[case], PTS, NORMALS, K_PARAMS, K_PROGRESS)


# ---- bramid ------------------------------------------------------------------

B_PROGRESS = bramid._BramidProgress()
B_PARAMS = {"neighbor_radius": 0.05, "min_region_size": 10}
BRAMID_CASES = {
    "merge": lambda: bramid.merge_planar_regions(PTS, LABELS, B_PARAMS),
    "merge with progress": lambda: bramid.merge_planar_regions(PTS, LABELS, B_PARAMS, B_PROGRESS),
    "column labels": lambda: bramid.merge_planar_regions(PTS, LABELS[:, None], B_PARAMS),
    "bad coords shape": expect(RuntimeError, bramid.merge_planar_regions, FLAT2, LABELS),
    "bad labels shape": expect(RuntimeError, bramid.merge_planar_regions, PTS,
                               np.zeros((len(PTS), 2), np.int32)),
    "labels length": expect(RuntimeError, bramid.merge_planar_regions, PTS, LABELS[:-1]),
    "bad setting": expect(RuntimeError, bramid.merge_planar_regions, PTS, LABELS,
                          {"min_contact_points": 2.0}),
    "wrong progress": expect(TypeError, bramid.merge_planar_regions, PTS, LABELS, {}, 5),
    "foreign progress": expect(TypeError, bramid.merge_planar_regions, PTS, LABELS, {},
                               K_PROGRESS),
    "params not a dict": expect(TypeError, bramid.merge_planar_regions, TINY, LABELS[:4], None),
    "progress methods": lambda: (B_PROGRESS.reset(3), B_PROGRESS.request_cancel(),
                                 B_PROGRESS.cancelled(), B_PROGRESS.done(), B_PROGRESS.total(),
                                 B_PROGRESS.stage()),
    "progress reset float": expect(TypeError, B_PROGRESS.reset, 1.5),
}


@pytest.mark.parametrize("case", sorted(BRAMID_CASES))
def test_bramid_calls_do_not_leak(case):
    flat_case(BRAMID_CASES[case], PTS, LABELS, B_PARAMS, B_PROGRESS, K_PROGRESS)


# ---- sorvane -----------------------------------------------------------------

S_PARAMS = {"epsilon": 0.03, "tau": 20}
S_CHUNKS = {"mode": "explicit", "chunk_x": 2}
S_PROGRESS = sorvane._SorvaneProgress()


def seg(*args, **kwargs):
    return sorvane.segment_planar_regions(*args, **kwargs)


def est(*args, **kwargs):
    return sorvane.estimate_parameters(*args, **kwargs)


def grower(*args, **kwargs):
    return sorvane.SeededGrower(*args, **kwargs)


GROWER = []  # one grower made on first use, for the grow cases


def grow(seed):
    if not GROWER:
        GROWER.append(grower(PTS, params=S_PARAMS))
    return GROWER[0].grow(seed)


SORVANE_CASES = {
    "segment": slow(lambda: seg(PTS, params=S_PARAMS, chunking=S_CHUNKS)),
    "segment with progress": slow(lambda: seg(PTS, params=S_PARAMS, chunking=S_CHUNKS,
                                              progress=S_PROGRESS)),
    "segment provided normals": slow(lambda: seg(PTS, NORMALS, normal_mode="use_existing",
                                                 params=S_PARAMS, progress=S_PROGRESS)),
    "segment bad shape": expect(RuntimeError, seg, FLAT2, progress=S_PROGRESS),
    "segment bad params": expect(RuntimeError, seg, PTS, params={"tau": 3.0}),
    "segment bad chunking": expect(RuntimeError, seg, PTS, chunking={"mode": None}),
    "segment bad merge": expect(RuntimeError, seg, PTS, merge={"angle_deg": "x"}),
    "segment bad mode": expect(RuntimeError, seg, PTS, normal_mode="Compute"),
    "segment normals missing": expect(RuntimeError, seg, PTS, normal_mode="use_provided"),
    "segment normals rows": expect(RuntimeError, seg, PTS, NORMALS[1:],
                                   normal_mode="use_provided"),
    "segment normals unconvertible": expect(Exception, seg, PTS, [[1, 2], [3]],
                                            normal_mode="use_provided"),
    "segment wrong progress": expect(TypeError, seg, TINY, progress=K_PROGRESS),
    "segment chunking not a dict": expect(TypeError, seg, TINY, chunking=[]),
    "grower": lambda: grower(PTS, params=S_PARAMS).grow(3),
    "grower provided normals": lambda: grower(PTS, NORMALS, normal_mode="use_provided",
                                              params=S_PARAMS).grow(3),
    "grower bad shape": expect(RuntimeError, grower, FLAT2),
    "grower bad params": expect(RuntimeError, grower, PTS, params={"verbose": "x"}),
    "grower normals rows": expect(RuntimeError, grower, PTS, NORMALS[1:],
                                  normal_mode="use_provided"),
    "grower normals missing": expect(RuntimeError, grower, PTS, normal_mode="use_provided"),
    "grow": lambda: grow(7),
    "grow out of range": expect(RuntimeError, grow, len(PTS)),
    "grow negative": expect(TypeError, grow, -1),
    "estimate": lambda: est(PTS, sample_size=50, seed=3),
    "estimate empty": lambda: est(np.zeros((0, 3), np.float32)),
    "estimate bad shape": expect(RuntimeError, est, FLAT2),
    "estimate bad seed": expect(TypeError, est, TINY, seed=-1),
    "progress methods": lambda: (S_PROGRESS.reset(4), S_PROGRESS.request_cancel(),
                                 S_PROGRESS.cancelled(), S_PROGRESS.done(), S_PROGRESS.total(),
                                 S_PROGRESS.chunk_statuses()),
    "progress reset float": expect(TypeError, lambda: S_PROGRESS.reset(2.5)),
    "new progress": lambda: sorvane._SorvaneProgress(),
}


@pytest.mark.parametrize("case", sorted(SORVANE_CASES))
def test_sorvane_calls_do_not_leak(case):
    flat_case(SORVANE_CASES[case], PTS, NORMALS, S_PARAMS, S_CHUNKS, K_PROGRESS, S_PROGRESS)


# ---- repeated import ---------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="memory is not measured under a sanitizer")
@pytest.mark.xfail(strict=True, reason=(
    "each import after the first leaks the module's one-byte state marker: the create slot "
    "hands the cached module back and the interpreter then replaces its state pointer "
    "(pybind11's cached_create_module with Python 3.12's PyModule_FromDefAndSpec2)"))
@pytest.mark.parametrize("name", ["subsampling", "kettrel", "bramid", "sorvane"])
def test_repeated_imports_do_not_leak(name):
    import importlib

    def reimport():
        first = sys.modules.pop(name)
        assert importlib.import_module(name) is first

    _, heap, blocks = growth(reimport, calls=4000, warmup=50)
    assert heap < HEAP_TOLERANCE and blocks < 1000
