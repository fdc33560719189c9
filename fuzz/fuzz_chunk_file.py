"""Sorted chunk files: whatever bytes a chunk holds, the k-way merge answers with a clean error or
writes an index that verifies."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.errors import IndexCorruptError
    from tesko.indexes import build_from_sorted_chunks, write_sorted_chunk_py
    from tesko.verify import verify_index

work = Workdir()


def seeds():
    rng = np.random.default_rng(5)
    out = []
    for n in (0, 1, 5, 40):
        p = work.fresh("seed.chunk")
        write_sorted_chunk_py(rng.integers(0, 4 ** 6, n, dtype=np.uint64), rng.integers(0, 50, n, dtype=np.uint32),
                              n, p)
        out.append(open(p, "rb").read())
    return out


def test_one_input(data):
    half = len(data) // 2
    a, b = work.file("a.chunk", data[:half]), work.file("b.chunk", data[half:])
    out = work.fresh("out")
    try:
        build_from_sorted_chunks([a, b] if data[:1] == b"\x01" else [work.file("c.chunk", data)], out, 6, 2)
    except EXPECTED_DEFAULT:
        assert not os.path.exists(os.path.join(out, "meta.json")), "a failed merge left a header"
        return
    try:
        verify_index(out)
    except IndexCorruptError as e:
        raise AssertionError(f"the merge wrote an index that does not verify: {e}") from None


if __name__ == "__main__":
    main("chunk_file", test_one_input, seeds)
