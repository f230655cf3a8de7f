"""The blocked float32 sum behind every long sum (centroids, scatter matrices,
sums of plane distances), through tests/native/common/sum_check.cpp: its bits
against a model of the blocks and their pairwise cascade, and its error
against exact sums."""

import math
import subprocess

import numpy as np
import pytest

from float_sums import BLOCK, blocked_mean, blocked_sum as blocked_model


@pytest.fixture(scope="module")
def blocked(native_program):
    """blocked(cmd, terms) -> the float32 values the check prints."""
    exe = native_program("sum_check")

    def run(cmd, terms):
        data = np.ascontiguousarray(terms, dtype="<f4").tobytes()
        res = subprocess.run([str(exe), cmd], input=data, capture_output=True, check=True)
        bits = np.array([int(w, 16) for w in res.stdout.split()], np.uint32)
        return bits.view(np.float32)

    return run


def bits(v):
    return np.float32(v).view(np.uint32)


def terms_of(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "one sign":
        return rng.uniform(0.0, 50.0, n).astype(np.float32)
    return rng.normal(0.0, 20.0, n).astype(np.float32)


LENGTHS = [0, 1, 2, 255, 256, 257, 511, 512, 513, 768, 1024 + 100, 7 * 256 + 17, 1000 * 256 + 3]


@pytest.mark.parametrize("kind", ["one sign", "mixed signs"])
@pytest.mark.parametrize("n", LENGTHS)
def test_bits_follow_the_blocks_and_their_cascade(blocked, kind, n):
    terms = terms_of(kind, n)
    got, plain = blocked("sum", terms)
    assert bits(got) == bits(blocked_model(terms))
    if n <= BLOCK:
        # Up to one block the sum is the plain running sum.
        assert bits(got) == bits(plain)


@pytest.mark.parametrize("n", [0, 5, 256, 300, 1200, 7 * 256 + 17, 100_000])
def test_runs_of_terms_sum_as_single_adds(blocked, n):
    # Runs of 1 to 10 terms (a tree leaf's hits) and of 700, across blocks.
    terms = terms_of("mixed signs", n, seed=5)
    (got,) = blocked("each", terms)
    assert bits(got) == bits(blocked("sum", terms)[0])


@pytest.mark.parametrize("kind, n", [("one sign", 4_000_000), ("mixed signs", 4_000_000),
                                     ("one sign", 2**20)])
def test_error_stays_near_a_short_sums(blocked, kind, n):
    terms = terms_of(kind, n, seed=1)
    got, plain = blocked("sum", terms)
    exact = math.fsum(terms.astype(np.float64))
    scale = float(np.abs(terms.astype(np.float64)).sum())
    # Each term passes through at most BLOCK - 1 adds in its block and one
    # per level of the cascade, each off by at most 2^-24 of its sum.
    bound = (BLOCK + math.ceil(math.log2(n / BLOCK)) + 1) * 2.0**-24 * scale
    assert abs(float(got) - exact) <= bound
    if kind == "one sign":
        # One accumulator through all terms is far off: what this sum mends.
        assert abs(float(plain) - exact) > 100 * abs(float(got) - exact)


def test_mean_of_many_values_is_within_a_micron(blocked):
    # The mean of 4e6 values spread over [0, 50], as a centroid coordinate.
    terms = terms_of("one sign", 4_000_000, seed=2)
    got, plain = blocked("sum", terms)
    exact = math.fsum(terms.astype(np.float64)) / len(terms)
    assert abs(float(np.float32(got) / np.float32(len(terms))) - exact) < 1e-5
    assert abs(float(np.float32(plain) / np.float32(len(terms))) - exact) > 1e-3


@pytest.mark.parametrize("n", [1, 2, 256, 300, 5000])
def test_lanes_are_separate_sums_and_give_the_mean(blocked, n):
    rows = np.random.default_rng(4).uniform(-10.0, 60.0, (n, 3)).astype(np.float32)
    got = blocked("lanes", rows)
    mean = blocked_mean(rows)
    for axis in range(3):
        assert bits(got[axis]) == bits(blocked_model(rows[:, axis]))
        assert bits(got[3 + axis]) == bits(mean[axis])
        assert bits(got[6 + axis]) == bits(mean[axis])  # handed over in runs


# Points far from the origin, where float32 coordinates take few values.
FAR = np.float32([512_345.6, 5_000_000.0, 2_500.37])


@pytest.mark.parametrize("n", [3, 256, 40_000])
def test_a_far_point_repeated_is_its_own_mean(blocked, n):
    got = blocked("lanes", np.tile(FAR, (n, 1)))
    assert [bits(v) for v in got[3:6]] == [bits(v) for v in FAR]
    if n == 40_000:
        # The raw coordinates' sum rounds the same way on every add.
        raw = got[:3] / np.float32(n)
        assert abs(float(raw[1]) - 5e6) > 5.0


@pytest.mark.parametrize("offset", [20_000.3, 123_456.7, 512_345.6])
def test_mean_around_a_far_offset_is_within_half_a_step_of_the_exact_mean(blocked, offset):
    # Within 1 cm of the offset a float32 takes a few values only.
    rng = np.random.default_rng(6)
    n = 100_000
    rows = (offset + rng.uniform(-0.01, 0.01, (n, 3))).astype(np.float32)
    got = blocked("lanes", rows)
    exact = np.array([math.fsum(rows[:, k].astype(np.float64)) / n for k in range(3)])
    step = float(np.spacing(np.float32(offset)))
    # The offsets are exact and small: what is left is about the rounding of
    # the mean itself.
    assert np.all(np.abs(got[3:6] - exact) <= 0.6 * step)
    raw = (got[:3] / np.float32(n)).astype(np.float64)
    assert np.all(np.abs(raw - exact) > 2 * step)


@pytest.mark.parametrize("rows, want", [
    ([(np.inf, 1.0, 2.0), (0.0, 1.0, 2.0)], (np.nan, 1.0, 2.0)),    # at the reference: NaN
    ([(0.0, 1.0, 2.0), (np.inf, 1.0, 2.0)], (np.inf, 1.0, 2.0)),    # later: as a raw sum
    ([(0.0, 1.0, 2.0), (np.nan, 1.0, 2.0)], (np.nan, 1.0, 2.0)),
])
def test_non_finite_points_in_the_mean(blocked, rows, want):
    mean = blocked("lanes", np.array(rows, np.float32))[3:6]
    np.testing.assert_array_equal(mean, np.float32(want))


@pytest.mark.parametrize("terms, want", [
    ([1.0, np.nan, 2.0], np.nan),
    ([np.inf] + [1.0] * 600, np.inf),
    ([np.inf] + [0.0] * 300 + [-np.inf], np.nan),  # infinities meet in the cascade
    ([3.4e38] * 300, np.inf),
])
def test_non_finite_terms(blocked, terms, want):
    got, _ = blocked("sum", np.array(terms, np.float32))
    if np.isnan(want):
        assert np.isnan(got)
    else:
        assert got == want
    assert np.isnan(got) == np.isnan(blocked_model(terms))


def scatter_model(rows):
    """The six sums of a scatter of offsets from rows[0], each a blocked sum
    of float32 products of float32 offsets."""
    with np.errstate(over="ignore", invalid="ignore"):
        d = rows - rows[0]
        terms = [d[:, 0] * d[:, 0], d[:, 0] * d[:, 1], d[:, 0] * d[:, 2],
                 d[:, 1] * d[:, 1], d[:, 1] * d[:, 2], d[:, 2] * d[:, 2]]
        return np.array([blocked_model(t) for t in terms], np.float32)


@pytest.mark.parametrize("n", [1, 255, 1024, 1025, 4 * 1024 + 300, 30_000])
@pytest.mark.parametrize("where", ["near", "far"])
def test_scatter_runs_sum_as_single_adds(blocked, n, where):
    # Four whole blocks are summed side by side; every way of handing the
    # rows over must give the bits of one add per row.
    rng = np.random.default_rng(n)
    rows = rng.normal(0.0, 0.05, (n, 3))
    if where == "far":
        rows += [512_345.6, -5_000.25, 2_500.37]
    rows = rows.astype(np.float32)
    got = blocked("scatter", rows).view(np.uint32).reshape(3, 6)
    want = scatter_model(rows).view(np.uint32)
    for way in got:
        np.testing.assert_array_equal(way, want)


def test_scatter_with_non_finite_products(blocked):
    # Overflowing products and a NaN in the last row of a four-block group.
    rows = np.random.default_rng(3).normal(0.0, 1.0, (2048, 3)).astype(np.float32)
    rows[700] = [3e38, 1.0, -3e38]
    rows[1023] = [np.nan, 0.0, 1.0]
    got = blocked("scatter", rows).reshape(3, 6)
    want = scatter_model(rows)
    for way in got:
        np.testing.assert_array_equal(way, want)  # NaN where NaN, inf where inf
