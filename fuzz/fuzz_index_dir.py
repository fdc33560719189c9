"""Index directories: the four files of an index and its companions (checksum manifest, cell table,
run record; an empty part leaves the companion out), length-prefixed in one input. Every reader
must answer or raise a clean error, and the readers must agree: when the full read-out succeeds,
the queries give the same cells, a merge copies it, and verification may only fail for what the
read-out cannot see."""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.errors import IndexCorruptError, TeskoError
    from tesko.formats.cell_table import CellTable
    from tesko.formats.run_info import write_run_info
    from tesko.indexes import PrefixIndex, build_index_radix_py, merge_prefix_indices
    from tesko.verify import verify_index

FILES = ("meta.json", "pi.bin", "suffixes.bin", "data.bin", "checksums.json", "cells.tsv.gz", "run_info.json")
OPTIONAL = FILES[4:]
EXPECTED = EXPECTED_DEFAULT + (IndexCorruptError, TeskoError)
work = Workdir()


def pack(d):
    def content(name):
        path = os.path.join(d, name)
        return open(path, "rb").read() if os.path.exists(path) else b""

    return b"".join(struct.pack("<I", len(b)) + b for b in map(content, FILES))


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
        if n == 1:  # an index as the Python API writes it: no cell table, no run record
            out.append(pack(d))
            continue
        ids = np.unique(c)
        CellTable(ids, [f"C{i}" for i in ids], reads=np.ones(len(ids), np.uint64)).write(d)
        write_run_info(d, {"kmer_size": kmer_size, "l_prefix": l_prefix,
                           "cdna_read_length": {"min": 40, "median": 40.0, "mean": 40.0, "max": 40}})
        out.append(pack(d))
    return out


def test_one_input(data):
    d = work.fresh("idx")
    os.makedirs(d)
    for name, part in zip(FILES, unpack(data)):
        if name in OPTIONAL and not part:
            continue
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
        strict = data[-1] % 8 == 0
        try:
            merge_prefix_indices([d], out, strict=strict)
        except EXPECTED:
            # The strict merge refuses only what the read-out refuses too.
            assert not strict, "the strict merge refused an index the read-out reads"
            return
        m = PrefixIndex()
        m.open(out)
        mc, mo, mcells = m.iterate_all_kmers()
        assert np.array_equal(mc, codes) and np.array_equal(mo, offsets) and np.array_equal(mcells, cells)
        m.close()
        verify_index(out)  # whatever a writer produces verifies


if __name__ == "__main__":
    main("index_dir", test_one_input, seeds)
