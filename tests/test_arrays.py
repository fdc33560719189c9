import numpy as np
import pytest

from tesko.arrays import gather_segments, interleave, sorted_unique


@pytest.mark.parametrize("dtype", [np.uint64, np.uint32, np.int64])
@pytest.mark.parametrize("n", [0, 1, 7, 1000])
def test_sorted_unique_is_np_unique(dtype, n):
    a = np.random.default_rng(n).integers(0, 50, n).astype(dtype)
    u = sorted_unique(a)
    assert u.dtype == a.dtype and np.array_equal(u, np.unique(a))
    u, inverse = sorted_unique(a, return_inverse=True)
    u2, inverse2 = np.unique(a, return_inverse=True)
    assert np.array_equal(u, u2) and np.array_equal(inverse, inverse2) and np.array_equal(u[inverse], a)


def test_gather_segments():
    pool = np.frombuffer(b"abcdef", np.uint8)
    assert gather_segments(pool, np.array([4, 0, 2, 1]), np.array([2, 1, 0, 3])).tobytes() == b"efabcd"
    assert gather_segments(pool, np.zeros(0), np.zeros(0)).tobytes() == b""


def test_interleave():
    a, b = np.frombuffer(b"abcdef", np.uint8), np.frombuffer(b"XYZ", np.uint8)
    assert interleave(a, [2, 0, 3, 1], b, [1, 2, 0, 0]).tobytes() == b"abXYZcdef"
    assert interleave(a[:0], [], b[:0], []).tobytes() == b""
