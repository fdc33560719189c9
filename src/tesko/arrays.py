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


def join_columns(columns, sep: bytes = b" ", end: bytes = b"\n") -> bytes:
    """Lines of text from integer columns of one length: the values of a row in decimal, joined by
    ``sep``, each row ending in ``end``."""
    texts = [np.asarray(c).astype(bytes) for c in columns]
    n = len(texts[0]) if texts else 0
    if n == 0:
        return b""
    widths = [t.dtype.itemsize for t in texts]
    lengths = [np.char.str_len(t).astype(np.int64) for t in texts]
    parts = [t.tobytes() for t in texts] + [sep, end]
    base = np.cumsum([0] + [len(p) for p in parts[:-1]])
    pool = np.frombuffer(b"".join(parts), dtype=np.uint8)
    n_cols = len(texts)
    starts = np.empty((n, 2 * n_cols), dtype=np.int64)
    lens = np.empty((n, 2 * n_cols), dtype=np.int64)
    rows = np.arange(n, dtype=np.int64)
    for j in range(n_cols):
        starts[:, 2 * j] = base[j] + rows * widths[j]
        lens[:, 2 * j] = lengths[j]
        starts[:, 2 * j + 1] = base[n_cols] if j < n_cols - 1 else base[n_cols + 1]
        lens[:, 2 * j + 1] = len(sep) if j < n_cols - 1 else len(end)
    return gather_segments(pool, starts.ravel(), lens.ravel()).tobytes()


def interleave(a: np.ndarray, a_len: np.ndarray, b: np.ndarray, b_len: np.ndarray) -> np.ndarray:
    """Piece i of ``a`` followed by piece i of ``b``, for every i: both arrays hold their pieces one
    after the other (lengths ``a_len``, ``b_len``). Built with two masked copies, which run far
    faster than a gather of every element."""
    lengths = np.empty(2 * len(a_len), dtype=np.int64)
    lengths[0::2] = a_len
    lengths[1::2] = b_len
    pattern = np.zeros(len(lengths), dtype=bool)
    pattern[0::2] = True
    from_a = np.repeat(pattern, lengths)
    out = np.empty(len(a) + len(b), dtype=np.result_type(a, b))
    out[from_a] = a
    out[~from_a] = b
    return out
