"""CSR conversion arrays: three arrays of fuzzed element types and values. The conversion answers
with a clean error or writes an index that verifies."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.errors import IndexCorruptError
    from tesko.indexes import convert_h5_to_prefix
    from tesko.verify import verify_index

work = Workdir()
DTYPES = [np.uint64, np.int64, np.uint32, np.int32, np.uint8, np.int8, np.float64, np.uint16]


def seeds():
    codes = np.array([1, 5, 300, 4095], np.uint64)
    indptr = np.array([0, 2, 3, 3, 5], np.uint64)
    cells = np.array([1, 7, 2, 0, 9], np.uint32)
    header = bytes([0, 0, 2, len(codes), len(indptr), 3])
    return [header + codes.tobytes() + indptr.tobytes() + cells.tobytes(), bytes([1, 1, 3, 2, 3, 1]) + bytes(40)]


def test_one_input(data):
    if len(data) < 6:
        return
    types = [DTYPES[b % len(DTYPES)] for b in data[:3]]
    counts = list(data[3:5])
    chunk_size = data[5] % 7 + 1
    body = data[6:]
    arrays = []
    for t, n in zip(types, counts + [None]):
        width = np.dtype(t).itemsize
        n = len(body) // width if n is None else min(n, len(body) // width)
        arrays.append(np.frombuffer(body[:n * width], dtype=t).copy())
        body = body[n * width:]
    out = work.fresh("out")
    try:
        convert_h5_to_prefix(arrays[0], arrays[1], arrays[2], out, 6, 2, chunk_size=chunk_size, verbose=False)
    except EXPECTED_DEFAULT:
        assert not os.path.exists(os.path.join(out, "meta.json")), "a failed conversion left a header"
        return
    try:
        verify_index(out)
    except IndexCorruptError as e:
        raise AssertionError(f"the conversion wrote an index that does not verify: {e}") from None


if __name__ == "__main__":
    main("csr_arrays", test_one_input, seeds)
