"""Small helpers for tests that drive a real PrefixIndex."""
import numpy as np

from tesko.indexes import PrefixIndex


def u64(codes):
    return np.array(codes, dtype=np.uint64)


def open_index(path):
    idx = PrefixIndex()
    idx.open(str(path))
    return idx
