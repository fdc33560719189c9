"""Array helpers shared by the package.

``sorted_unique`` replaces ``np.unique`` on integer arrays: NumPy 2's ``np.unique`` hashes, which on
millions of integers is tens of times slower than a sort followed by a comparison of neighbours.
The results are the same (ascending distinct values, and the inverse when asked for).
"""

from __future__ import annotations

import numpy as np


def sorted_unique(values, return_inverse: bool = False):
    """The distinct values of a 1-D array in ascending order, as ``np.unique`` gives them; with
    ``return_inverse`` also the index of each input value in that result."""
    a = np.asarray(values).ravel()
    if not return_inverse:
        s = np.sort(a)
        return s[_firsts(s)]
    order = np.argsort(a, kind="stable")
    s = a[order]
    first = _firsts(s)
    inverse = np.empty(len(a), dtype=np.intp)
    inverse[order] = np.cumsum(first) - 1
    return s[first], inverse


def _firsts(s: np.ndarray) -> np.ndarray:
    # True where a sorted array starts a new value.
    first = np.empty(len(s), dtype=bool)
    first[:1] = True
    np.not_equal(s[1:], s[:-1], out=first[1:])
    return first


def gather_segments(pool: np.ndarray, starts: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """The segments pool[starts[i]:starts[i] + lengths[i]], one after the other, in one array."""
    lengths = np.asarray(lengths, dtype=np.int64)
    ends = np.cumsum(lengths)
    at = np.repeat(np.asarray(starts, dtype=np.int64) - (ends - lengths), lengths)
    at += np.arange(int(ends[-1]) if len(ends) else 0, dtype=np.int64)
    return pool[at]
