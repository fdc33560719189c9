import os

import numpy as np
import pytest

from support.index_model import write_chunk


def _pairs(table):
    kmers, cells = [], []
    for code in sorted(table):
        for cell in sorted(set(table[code])):
            kmers.append(code)
            cells.append(cell)
    return np.array(kmers, dtype=np.uint64), np.array(cells, dtype=np.uint32)


def _radix(path, table, kmer_size, l_prefix):
    from tesko.indexes import build_index_radix_py
    kmers, cells = _pairs(table)
    build_index_radix_py(kmers, cells, len(kmers), str(path), kmer_size, l_prefix)


def _kway(path, table, kmer_size, l_prefix):
    # Three sorted chunks taking every third pair: each bucket is spread over all of them.
    from tesko.indexes import build_from_sorted_chunks
    kmers, cells = _pairs(table)
    pairs = list(zip(kmers.tolist(), cells.tolist()))
    chunks = [write_chunk(path / f"chunk{i}.bin", pairs[i::3]) for i in range(3)]
    build_from_sorted_chunks(chunks, str(path), kmer_size, l_prefix)
    for c in chunks:
        os.remove(c)


def _csr(path, table, kmer_size, l_prefix):
    from tesko.indexes import convert_h5_to_prefix
    codes = sorted(table)
    rows = [sorted(set(table[c])) for c in codes]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.uint64)
    data = np.array([c for r in rows for c in r], dtype=np.uint32)
    convert_h5_to_prefix(np.array(codes, dtype=np.uint64), indptr, data, str(path), kmer_size, l_prefix,
                         verbose=False)


@pytest.fixture(params=["radix", "kway", "csr"])
def build_index(request):
    """An index built three ways: build(path, table, kmer_size, l_prefix) writes `table`
    ({code: cells}, not empty) with the radix build, from sorted chunks by the k-way merge, or by
    conversion of a CSR matrix. Tests about reading take it to see the same answers from each."""
    return {"radix": _radix, "kway": _kway, "csr": _csr}[request.param]
