"""kettrel's random draws and adaptive trial bound: the seeded generator's
positions against a reference model, and the bound through the check program."""

import math
import random

import pytest

from kettrel_helpers import F32, UINT64_MAX


# ---- mt19937 + multiply-and-reject, as a reference model -------------------------

def mt19937_words(seed):
    """32-bit outputs of a std::mt19937 constructed from `seed`."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        prev = state[-1]
        state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    gen = random.Random()
    gen.setstate((3, tuple(state) + (624,), None))
    return lambda: gen.getrandbits(32)


def model_draw(n, word):
    w = 1 if n <= 2**32 else 2
    bits = 32 * w

    def x():
        v = 0
        for _ in range(w):
            v = (v << 32) | word()
        return v

    m = n * x()
    low = m % 2**bits
    if low < n:
        t = (2**bits - n) % n
        while low < t:
            m = n * x()
            low = m % 2**bits
    return m >> bits


def model_trial_bound(b, n, probability):
    if b < 3 or n < 3 or b > n:
        return UINT64_MAX
    w = b / n
    p = (w * w) * w
    if p <= 0:
        return UINT64_MAX
    if p >= 1:
        return 1
    lm = math.log1p(-p)
    if not math.isfinite(lm) or lm >= 0:
        return UINT64_MAX
    prob = float(F32(probability))
    if prob > 0.999999:
        prob = 0.999999
    elif prob < 1e-9:
        prob = 1e-9
    q = math.log(prob) / lm if not math.isnan(prob) else float("nan")
    if not math.isfinite(q) or q < 1:
        return 1
    c = math.ceil(q)
    return 2**63 if c >= 2**64 else c


def test_reference_model_gives_the_seed_zero_draws():
    word = mt19937_words(0)
    assert [model_draw(1000, word) for _ in range(6)] == [548, 592, 715, 844, 602, 857]
    word = mt19937_words(0)
    assert [model_draw(10, word) for _ in range(3)] == [5, 5, 7]


# ---- position draws and the trial bound ----------------------------------------

@pytest.mark.parametrize("seed, n, expected", [
    (0, 1000, [548, 592, 715, 844, 602, 857]),
    (0, 10, [5, 5, 7]),
])
def test_seed_zero_draws(core, seed, n, expected):
    got = [int(v) for v in core("draws", seed, n, len(expected))[0].split()]
    assert got == expected


@pytest.mark.parametrize("seed, n", [
    (0, 1), (1, 3), (5, 2**31 + 1), (9, 2**32), (3, 2**32 + 1), (4, 3 * 2**40 + 7),
    (2, 2**63 + 5), (8, UINT64_MAX),
])
def test_draws_follow_the_reference_model(core, seed, n):
    got = [int(v) for v in core("draws", seed, n, 20)[0].split()]
    word = mt19937_words(seed)
    assert got == [model_draw(n, word) for _ in range(20)]
    assert all(0 <= v < n for v in got)


@pytest.mark.parametrize("b, n, probability, expected", [
    (500, 1000, 0.01, 35),
    (1000, 1000, 0.01, 1),
    (2, 1000, 0.01, UINT64_MAX),
    (5, 2, 0.01, UINT64_MAX),
    (1001, 1000, 0.01, UINT64_MAX),
    (500, 1000, float("nan"), 1),
    (500, 1000, 1e-30, 156),          # probability floored at 1e-9
    (3, 10**7, 0.01, 2**63),          # ceil beyond 2^64 saturates
    (3, 10**6, 0.01, None),
    (100, 10**5, 0.5, None),
    (999, 1000, 0.999999, None),
])
def test_trial_bound(core, b, n, probability, expected):
    got = int(core("bound", b, n, repr(probability))[0])
    assert got == model_trial_bound(b, n, probability)
    if expected is not None:
        assert got == expected
