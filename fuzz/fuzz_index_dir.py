"""Index directories: the four files of an index, length-prefixed in one input. Every reader must
answer or raise a clean error, and the readers must agree: when the full read-out succeeds, the
queries give the same cells, a merge copies it, and verification may only fail for what the
read-out cannot see."""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.errors import IndexCorruptError
    from tesko.indexes import PrefixIndex, build_index_radix_py, merge_prefix_indices
    from tesko.verify import verify_index

FILES = ("meta.json", "pi.bin", "suffixes.bin", "data.bin")
EXPECTED = EXPECTED_DEFAULT + (IndexCorruptError,)
work = Workdir()


def pack(d):
    return b"".join(struct.pack("<I", len(b)) + b for b in (open(os.path.join(d, f), "rb").read() for f in FILES))


def unpack(data):
    parts, pos = [], 0
    for _ in FILES:
        if pos + 4 > len(data):
            parts.append(b"")
            continue
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        parts.append(data[pos:pos + n])
        pos += n
    return parts


def seeds():
    rng = np.random.default_rng(7)
    out = []
    for kmer_size, l_prefix, n, cells in ((6, 2, 20, 5), (8, 2, 200, 300), (10, 3, 60, 100000), (4, 1, 1, 1)):
        d = work.fresh("seed")
        os.makedirs(d)
        k = rng.integers(0, 4 ** kmer_size, n, dtype=np.uint64)
        c = rng.integers(0, cells, n, dtype=np.uint32)
        build_index_radix_py(k, c, n, d, kmer_size, l_prefix)
        out.append(pack(d))
    return out


def test_one_input(data):
    d = work.fresh("idx")
    os.makedirs(d)
    for name, part in zip(FILES, unpack(data)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(part)
    idx = PrefixIndex()
    try:
        idx.open(d)
    except EXPECTED:
        return
    try:
        codes, offsets, cells = idx.iterate_all_kmers()
    except EXPECTED:
        codes = None
    probe = codes if codes is not None and len(codes) else np.arange(0, 64, dtype=np.uint64)
    try:
        keys, cell_data, indptr, ids, _ = idx.query_batch_csr(probe, 2**32 - 1, 0)
        found = idx.query(probe, 2**32 - 1, 0)
        queried = True
    except EXPECTED:
        queried = False
    if codes is not None:
        # One decoding rule: what the read-out returns, the queries must return too.
        assert queried, "query raised where the read-out succeeded"
        assert np.array_equal(keys, codes)
        assert np.array_equal(ids[cell_data], cells) and np.array_equal(indptr, offsets)
        for i, code in enumerate(codes[:50]):
            assert np.array_equal(found[int(code)], cells[offsets[i]:offsets[i + 1]])
    elif queried:
        assert set(int(k) for k in keys) == set(found)
    idx.close()
    try:
        verify_index(d)
        verified = True
    except EXPECTED:
        verified = False
    if verified:
        assert codes is not None, "verification passed an index the read-out rejects"
    if codes is not None and data and data[-1] % 4 == 0:
        out = work.fresh("merged")
        try:
            merge_prefix_indices([d], out)
        except EXPECTED:
            return
        m = PrefixIndex()
        m.open(out)
        mc, mo, mcells = m.iterate_all_kmers()
        assert np.array_equal(mc, codes) and np.array_equal(mo, offsets) and np.array_equal(mcells, cells)
        m.close()
        verify_index(out)  # whatever a writer produces verifies


if __name__ == "__main__":
    main("index_dir", test_one_input, seeds)
