"""kettrel's random draws and adaptive trial bound: the seeded generator's
positions against a reference model, and the bound through the check program."""

import random

import pytest

from kettrel_helpers import UINT64_MAX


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


# The bound is ceil(ln(p) / ln(1 - (b/n)^3)), p the float32 probability
# clamped to [1e-9, 0.999999]; the quotients below are worked out by hand.
@pytest.mark.parametrize("b, n, probability, expected", [
    (500, 1000, 0.01, 35),            # ln 0.01 / ln 0.875 = 34.49
    (300, 1000, 0.05, 110),           # ln 0.05 / ln 0.973 = 109.45
    (3, 4, 0.01, 9),                  # ln 0.01 / ln(37/64) = 8.40
    (10, 1000, 0.5, 693147),          # ln 2 / (1e-6 + 5e-13) = 693146.83
    (100, 10**5, 0.5, 693147181),     # ln 2 / (1e-9 + 5e-19) = 693147180.21
    (1000, 1000, 0.01, 1),            # every sample hits
    (999, 1000, 0.999999, 1),         # ln(1 - 17 * 2^-24) / ln 0.002997 = 1.7e-7, below one trial
    (500, 1000, float("nan"), 1),
    (500, 1000, 1e-30, 156),          # floored at 1e-9: ln 1e-9 / ln 0.875 = 155.19
    (2, 1000, 0.01, UINT64_MAX),      # fewer than three inliers
    (5, 2, 0.01, UINT64_MAX),
    (1001, 1000, 0.01, UINT64_MAX),
    (3, 10**7, 0.01, 2**63),          # 4.6 / 2.7e-20 = 1.7e20 is beyond 2^64: saturates
])
def test_trial_bound(core, b, n, probability, expected):
    assert int(core("bound", b, n, repr(probability))[0]) == expected


# Beyond 2^53 every double is whole, so the bound is the double quotient
# itself: it must match the exact one, ln(float32(0.01)) / ln(1 - (b/n)^3)
# evaluated to 60 digits, within a few units of a double's last place.
@pytest.mark.parametrize("b, n, probability, quotient", [
    (3, 10**6, 0.01, 170561859568141975.79),
    (4, 10**6, 0.01, 71955784505309894.71),
])
def test_trial_bound_beyond_whole_doubles(core, b, n, probability, quotient):
    got = int(core("bound", b, n, repr(probability))[0])
    assert abs(got - quotient) <= quotient * 2**-50
