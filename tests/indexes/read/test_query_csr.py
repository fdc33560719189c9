import logging
import random
import re

import numpy as np
import pytest

from support.index_helpers import open_index, u64
from support.index_model import model_query, random_index, write_index


@pytest.fixture
def shared_cells(tmp_path, build_index):
    # Cells shared between k-mers and buckets; kmer_size 8, l_prefix 2 -> 12 suffix bits.
    table = {
        (0 << 12) | 5: [40, 7, 900],
        (0 << 12) | 6: [7, 8],
        (3 << 12) | 1: [900, 2 ** 32 - 2, 8],
        (15 << 12) | 4095: [1, 7],
    }
    build_index(tmp_path, table, 8, 2)
    return open_index(tmp_path), table


def test_compact_ids_map_back(shared_cells, caplog):
    idx, table = shared_cells
    codes = u64(sorted(table, reverse=True) + [99999])
    with caplog.at_level(logging.INFO):
        keys, cells, indptr, orig, n_unique = idx.query_batch_csr(codes, 10, 0)
    assert keys.dtype == np.uint64 and cells.dtype == np.uint32 and indptr.dtype == np.uint64
    assert orig.dtype == np.uint32 and isinstance(n_unique, int)
    assert keys.tolist() == sorted(table)
    assert indptr.tolist() == [0, 3, 5, 8, 10]
    assert n_unique == len(orig) == 6
    # compact ids in order of first appearance: 0 is the first cell of the smallest k-mer
    assert cells.tolist()[:3] == [0, 1, 2] and orig[0] == 7
    for i, k in enumerate(keys.tolist()):
        assert orig[cells[indptr[i]:indptr[i + 1]]].tolist() == sorted(table[k])
    assert sorted(orig.tolist()) == sorted({c for v in table.values() for c in v})
    assert re.match(r"^query_batch_csr: 4 kmers, 10 cell refs, 6 unique cells, csr_build=\d+\.\d{3}s$",
                    caplog.messages[-1])


def test_all_absent_returns_empty_result_after_a_hit(shared_cells):
    idx, table = shared_cells
    assert len(idx.query_batch_csr(u64(sorted(table)), 10, 0)[0]) == 4
    keys, cells, indptr, orig, n = idx.query_batch_csr(u64([2, 3, 1 << 40]), 10, 0)
    assert (keys.tolist(), cells.tolist(), indptr.tolist(), orig.tolist(), n) == ([], [], [0], [], 0)
    assert keys.dtype == np.uint64 and cells.dtype == np.uint32 and indptr.dtype == np.uint64
    assert list(idx._stats)[-1] == "n_dat_bytes"  # early-exit statistics


def test_many_distinct_cells_renumbered(tmp_path):
    rng = random.Random(3)
    table = {code: rng.sample(range(2 ** 32 - 1), rng.randint(1, 400)) for code in rng.sample(range(4 ** 9), 300)}
    write_index(tmp_path, table, 9, 3)
    idx = open_index(tmp_path)
    codes = sorted(table)
    keys, cells, indptr, orig, n_unique = idx.query_batch_csr(u64(codes), 10 ** 6, 0)
    assert len(set(orig.tolist())) == n_unique == len({c for v in table.values() for c in v})
    assert int(cells.max()) == n_unique - 1
    expected = model_query(table, codes, 10 ** 6, 0)
    assert {int(k): orig[cells[indptr[i]:indptr[i + 1]]].tolist() for i, k in enumerate(keys)} == expected


@pytest.mark.parametrize("kmer_size, l_prefix", [(5, 0), (8, 2), (12, 5)])
def test_iterate_all_kmers_returns_what_was_built(tmp_path, build_index, kmer_size, l_prefix):
    rng = random.Random(kmer_size)
    table = {rng.randrange(4 ** kmer_size): rng.sample(range(2 ** 32 - 1), rng.randint(1, 30)) for _ in range(500)}
    table[0] = [0]
    table[4 ** kmer_size - 1] = list(range(70000))
    build_index(tmp_path, table, kmer_size, l_prefix)
    codes, offsets, cells = open_index(tmp_path).iterate_all_kmers()
    assert (codes.dtype, offsets.dtype, cells.dtype) == (np.uint64, np.uint64, np.uint32)
    assert codes.tolist() == sorted(table)
    assert offsets[0] == 0 and len(offsets) == len(codes) + 1
    for i, k in enumerate(codes.tolist()):
        assert cells[offsets[i]:offsets[i + 1]].tolist() == sorted(table[k])


def test_iterate_empty_index(tmp_path, caplog):
    write_index(tmp_path, {}, 6, 2)
    with caplog.at_level(logging.INFO):
        codes, offsets, cells = open_index(tmp_path).iterate_all_kmers(verbose=True)
    assert (codes.tolist(), offsets.tolist(), cells.tolist()) == ([], [0], [])
    assert caplog.messages[-1] == "  Total: 0 kmers, 0 cell entries"


def test_iterate_progress_lines(tmp_path, caplog):
    # l_prefix 10: 1,048,576 buckets; the progress point 1,000,000 holds a k-mer, nothing else does.
    sbits = 2
    table = {(1_000_000 << sbits) | 1: [5, 6], (7 << sbits): [3]}
    write_index(tmp_path, table, 11, 10)
    idx = open_index(tmp_path)
    with caplog.at_level(logging.INFO):
        idx.iterate_all_kmers(verbose=False)
    assert not [m for m in caplog.messages if m.startswith("  ")]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        idx.iterate_all_kmers(1)
    assert caplog.messages == ["  Iterated 1,000,000/1,048,576 prefixes, 2 kmers, 3 cells",
                               "  Total: 2 kmers, 3 cell entries"]


def test_concurrent_queries_and_reopen_give_the_same_answer(tmp_path, build_index):
    # Queries release the interpreter lock and reuse the index's working buffers: two threads on
    # one index, and queries across close/open, must still see exactly the model's answer.
    import threading

    rng = np.random.default_rng(11)
    table = random_index(rng, 3000, 12, max_cells=30, cell_range=500, l_prefix=5)
    build_index(tmp_path, table, 12, 5)
    codes = u64(sorted(table)[::2] + list(rng.integers(0, 4**12, 500)))
    expected = model_query(table, codes.tolist(), 10**6, 0)
    idx = open_index(tmp_path)

    def answer():
        keys, data, indptr, ids, _ = idx.query_batch_csr(codes, 10**6, 0)
        return {int(k): ids[data[indptr[i]:indptr[i + 1]]].tolist() for i, k in enumerate(keys)}

    results = []
    threads = [threading.Thread(target=lambda: results.extend(answer() for _ in range(20))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 60 and all(r == expected for r in results)
    idx.close()
    idx.open(str(tmp_path))
    assert answer() == expected
