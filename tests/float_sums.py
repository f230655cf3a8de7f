"""Model of the blocked float32 sum of the native code, for tests that check
its bits."""

import numpy as np

BLOCK = 256


def _running_sum(terms):
    """0 + t1 + t2 + ... in float32, in term order."""
    return np.add.accumulate(np.concatenate([[np.float32(0)], terms]))[-1]


def blocked_sum(terms):
    """Blocks of BLOCK terms, each summed from 0 in term order; full blocks
    combined as a binary counter (a new block sum absorbs the pending sums of
    levels 0, 1, ... while they are taken); the partial last block then added
    to the lowest pending level, that sum to the next, up to the highest."""
    terms = np.asarray(terms, np.float32)
    pending = {}  # level -> sum of 2**level blocks
    full = len(terms) // BLOCK
    with np.errstate(all="ignore"):
        for b in range(full):
            carry = _running_sum(terms[b * BLOCK:(b + 1) * BLOCK])
            level = 0
            while level in pending:
                carry = np.float32(pending.pop(level) + carry)
                level += 1
            pending[level] = carry
        rest = terms[full * BLOCK:]
        out = _running_sum(rest) if len(rest) else None
        for level in sorted(pending):
            out = pending[level] if out is None else np.float32(pending[level] + out)
    return np.float32(0) if out is None else np.float32(out)


def blocked_mean(rows):
    """Centroid as the native sums take it: per column, the offsets of the
    rows from the first row in float32, blocked_sum of them over the row
    count, added to the first row."""
    rows = np.asarray(rows, np.float32)
    ref = rows[0]
    with np.errstate(all="ignore"):
        offsets = rows - ref
        sums = np.array([blocked_sum(offsets[:, k]) for k in range(rows.shape[1])], np.float32)
        return ref + sums / np.float32(len(rows))
