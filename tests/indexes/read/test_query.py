import json
import logging
import os
import random
import re

import numpy as np
import pytest

from support.index_helpers import open_index, u64
from support.index_model import model_query, patch_file, write_index

SHORT_KEYS = ["n_kmers_in", "n_buckets_touched", "n_hits", "t_suf_read", "t_suffix_decomp", "t_bsearch",
              "t_dat_read", "t_phase2", "t_total", "n_suf_bytes", "n_dat_bytes"]
FULL_KEYS = ["n_kmers_in", "n_buckets_touched", "n_hits", "n_suf_bytes", "n_dat_bytes", "t_suf_read",
             "t_suffix_decomp", "t_bsearch", "t_dat_read", "t_phase2", "t_total", "t_unaccounted"]
TIMING = re.compile(
    r"^query_batch timing \| kmers_in=[\d,]+ buckets=[\d,]+ hits=[\d,]+ suf=\d+\.\dMB dat=\d+\.\dMB \| "
    r"suf_read=\d+\.\dms suf_decomp=\d+\.\dms bsearch=\d+\.\dms dat_read=\d+\.\dms phase2=\d+\.\dms "
    r"unaccounted=-?\d+\.\dms total=\d+\.\dms$")


def as_lists(result):
    return {k: v.tolist() for k, v in result.items()}


def random_table(rng, kmer_size, l_prefix, n_buckets, max_per_bucket, max_cells, cell_space):
    l_suffix = kmer_size - l_prefix
    table = {}
    prefixes = rng.sample(range(4 ** l_prefix), min(n_buckets, 4 ** l_prefix))
    for p in prefixes:
        n = rng.randint(1, max_per_bucket)
        for s in rng.sample(range(4 ** l_suffix), min(n, 4 ** l_suffix)):
            k = rng.randint(1, max_cells)
            table[(p << (2 * l_suffix)) | s] = rng.sample(range(cell_space), k)
    return table


@pytest.mark.parametrize("kmer_size, l_prefix", [(5, 0), (15, 0), (8, 2), (10, 6), (22, 7)])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_indexes_agree_with_model(tmp_path, build_index, kmer_size, l_prefix, seed):
    rng = random.Random(seed * 100 + kmer_size)
    cell_space = rng.choice([60, 5000, 2 ** 32 - 1])  # dense cells and 5-byte gaps
    table = random_table(rng, kmer_size, l_prefix, 40, 40, 30, cell_space)
    build_index(tmp_path, table, kmer_size, l_prefix)
    idx = open_index(tmp_path)
    present = sorted(table)
    by_bucket = {}
    for c in present:
        by_bucket.setdefault(c >> (2 * (kmer_size - l_prefix)), []).append(c)
    # Every bucket gets 1 to 8 hits, so both ways of locating cell lists are used.
    codes = []
    for group in by_bucket.values():
        codes += rng.sample(group, min(len(group), rng.randint(1, 8)))
    codes += [rng.randrange(4 ** kmer_size) for _ in range(50)]  # mostly absent
    codes += [(1 << (2 * kmer_size)) | 3, 2 ** 64 - 1]  # prefix beyond the bucket table
    codes += codes[:5]  # duplicates
    rng.shuffle(codes)
    for at_most, at_least in [(10000, 0), (20, 3), (10000, 10), (1, 0)]:
        got = as_lists(idx.query(u64(codes), at_most, at_least))
        assert got == model_query(table, codes, at_most, at_least)
        keys, cells, indptr, orig, n_unique = idx.query_batch_csr(u64(codes), at_most, at_least)
        rows = [(int(k), orig[cells[indptr[i]:indptr[i + 1]]].tolist()) for i, k in enumerate(keys)]
        expected = model_query(table, codes, at_most, at_least)
        assert rows == [(c, expected[c]) for c in sorted(codes) if c in expected]
        if got:
            assert idx._stats["n_hits"] == len(rows)
            assert idx._stats["n_buckets_touched"] == len({k >> (2 * (kmer_size - l_prefix)) for k in got})


@pytest.fixture
def bounds_index(tmp_path):
    table = {code: list(range(code)) for code in (9, 10, 11, 9999, 10000, 10001)}
    write_index(tmp_path, table, 8, 2)
    return open_index(tmp_path), table, tmp_path


def test_count_bounds_are_exclusive(bounds_index):
    idx, table, _ = bounds_index
    got = idx.query(u64(sorted(table)))
    assert sorted(got) == [11, 9999]
    assert got[9999].tolist() == list(range(9999))
    assert sorted(idx.query(u64(sorted(table)), 10001, 9)) == [10, 11, 9999, 10000]


def test_more_than_65536_cells_returned_complete(tmp_path):
    rng = random.Random(7)
    big = sorted(rng.sample(range(2 ** 31), 70000))
    table = {1: [5], 2: big, 3: [1, 2, 3], 4: list(range(0, 200000, 2)), 5: [9, 10], 6: [7], 7: [4, 1 << 30]}
    write_index(tmp_path, table, 6, 1)  # one bucket; 7 hits use the tabulated positions
    idx = open_index(tmp_path)
    codes = u64(sorted(table))
    got = as_lists(idx.query(codes, 1_000_000, 0))
    assert got == model_query(table, codes, 1_000_000, 0)
    assert len(got[2]) == 70000 and len(got[4]) == 100000
    keys, cells, indptr, orig, _ = idx.query_batch_csr(u64([4, 2]), 1_000_000, 0)
    assert keys.tolist() == [2, 4]
    assert orig[cells[indptr[0]:indptr[1]]].tolist() == big


def test_duplicates_once_in_map_twice_in_csr(bounds_index):
    idx, _, _ = bounds_index
    codes = u64([11, 11, 9999, 5])
    assert sorted(idx.query(codes)) == [11, 9999]
    assert idx._stats["n_hits"] == 3
    keys, cells, indptr, orig, n_unique = idx.query_batch_csr(codes)
    assert keys.tolist() == [11, 11, 9999]
    assert np.diff(indptr).tolist() == [11, 11, 9999]
    assert n_unique == 9999
    assert idx._stats["n_hits"] == 3


def test_empty_batch_leaves_stats_untouched(bounds_index):
    idx, _, _ = bounds_index
    assert idx._stats == {}
    assert idx.query(u64([])) == {}
    assert idx._stats == {}
    idx.query(u64([11]))
    before = dict(idx._stats)
    assert idx.query(u64([])) == {}
    keys, cells, indptr, orig, n = idx.query_batch_csr(u64([]))
    assert (keys.dtype, cells.dtype, indptr.tolist(), orig.dtype, n) == (np.uint64, np.uint32, [0], np.uint32, 0)
    assert idx._stats == before


def test_early_exit_statistics_and_timing_line(bounds_index, caplog):
    idx, _, _ = bounds_index
    with caplog.at_level(logging.INFO):
        assert idx.query(u64([1 << 20, 2 ** 64 - 1, 12345])) == {}  # no non-empty bucket
    stats = idx._stats
    assert list(stats) == SHORT_KEYS
    assert (stats["n_kmers_in"], stats["n_buckets_touched"], stats["n_hits"], stats["n_dat_bytes"]) == (3, 0, 0, 0)
    assert stats["t_suf_read"] == stats["t_bsearch"] == stats["t_phase2"] == 0.0
    line = caplog.messages[-1]
    assert TIMING.match(line) and "kmers_in=3 buckets=0 hits=0" in line and "unaccounted=0.0ms" in line

    assert idx.query(u64([10, 10000, 12])) == {}  # found, all filtered out
    assert list(idx._stats) == SHORT_KEYS
    assert idx._stats["n_buckets_touched"] == 0 and idx._stats["n_hits"] == 0
    assert idx._stats["n_suf_bytes"] > 0


def test_full_statistics_and_timing_line(bounds_index, caplog):
    idx, _, path = bounds_index
    with caplog.at_level(logging.INFO):
        idx.query(u64([11, 9999, 7]))
    stats = idx._stats
    assert list(stats) == FULL_KEYS
    assert (stats["n_kmers_in"], stats["n_buckets_touched"], stats["n_hits"]) == (3, 2, 2)
    assert stats["n_suf_bytes"] > 0 and stats["n_dat_bytes"] == os.path.getsize(path / "data.bin")
    phases = stats["t_suf_read"] + stats["t_suffix_decomp"] + (stats["t_bsearch"] + stats["t_dat_read"])
    assert stats["t_unaccounted"] == pytest.approx(stats["t_total"] - stats["t_phase2"] - phases)
    assert TIMING.match(caplog.messages[-1])
    assert caplog.messages[-1].startswith("query_batch timing | kmers_in=3 buckets=2 hits=2 suf=0.0MB dat=0.0MB | ")


def test_closed_index_and_argument_conversion(bounds_index):
    idx, _, _ = bounds_index
    with pytest.raises(ValueError, match="dtype mismatch"):
        idx.query(np.array([11], dtype=np.int64))
    with pytest.raises(ValueError, match="dimensions"):
        idx.query(np.zeros((1, 1), dtype=np.uint64))
    with pytest.raises(TypeError):
        idx.query([11])
    with pytest.raises(OverflowError, match="^can't convert negative value to uint32_t$"):
        idx.query(u64([11]), -1)
    with pytest.raises(OverflowError, match="^value too large to convert to uint32_t$"):
        idx.query_batch_csr(u64([11]), 10, 2 ** 32)
    assert sorted(idx.query(kmers=u64([11, 20]), count_at_least=19, count_at_most=10 ** 6)) == []
    assert sorted(idx.query(u64([11, 10]), count_at_least=9, count_at_most=12)) == [10, 11]
    idx.close()
    for call in (lambda: idx.query(u64([11])), lambda: idx.query_batch_csr(u64([11])), idx.iterate_all_kmers):
        with pytest.raises(RuntimeError, match="^Not open$"):
            call()


@pytest.mark.parametrize("edit", [lambda m: m.update(n_kmers=0), lambda m: m.pop("n_kmers")], ids=["zero", "missing"])
def test_header_n_kmers_does_not_hide_stored_kmers(tmp_path, edit):
    # The header's count is informational: query must agree with query_batch_csr on the buckets.
    write_index(tmp_path, {3: list(range(20))}, 6, 1)
    meta = json.loads((tmp_path / "meta.json").read_text())
    edit(meta)
    (tmp_path / "meta.json").write_text(json.dumps(meta))
    idx = open_index(tmp_path)
    found = idx.query(u64([3]))
    keys, data, indptr, ids, _ = idx.query_batch_csr(u64([3]))
    assert list(found) == [3] == list(keys)
    assert list(found[3]) == list(range(20)) == list(ids[data])


@pytest.fixture
def one_bucket(tmp_path):
    table = {code: list(range(code, code + 20)) for code in range(1, 9)}
    write_index(tmp_path, table, 6, 1)
    return tmp_path, table


@pytest.mark.parametrize("edit", [
    lambda d: patch_file(d / "pi.bin", 0, (10 ** 6).to_bytes(8, "little")),          # suffix offset past the end
    lambda d: patch_file(d / "pi.bin", 4 * 8, (10 ** 6).to_bytes(8, "little")),      # data offset past the end
    lambda d: patch_file(d / "pi.bin", 4 * 16, (10 ** 6).to_bytes(4, "little")),     # data length past the end
    lambda d: patch_file(d / "pi.bin", 4 * 16, (30).to_bytes(4, "little")),          # data block cut short
    lambda d: patch_file(d / "suffixes.bin", 4, (10 ** 6).to_bytes(4, "little")),    # n beyond the file
    lambda d: patch_file(d / "suffixes.bin", 4 + 8 + 7, b"\xff\xff\xff\xff\xff\xff\xff\xff\xff"),  # runaway varints
], ids=["suffix-offset", "data-offset", "data-length", "short-block", "suffix-count", "varints"])
def test_corrupt_bucket_raises(one_bucket, edit):
    path, table = one_bucket
    edit(path)
    idx = open_index(path)
    with pytest.raises(ValueError, match="^Corrupt index: "):
        idx.query(u64(sorted(table)), 100, 0)
    with pytest.raises(ValueError, match="^Corrupt index: "):
        idx.iterate_all_kmers()


@pytest.mark.parametrize("edit, exc", [
    (lambda d: os.remove(d / "data.bin"), FileNotFoundError),
    (lambda d: os.truncate(d / "data.bin", 50), OSError),
], ids=["removed", "truncated"])
def test_unreadable_data_file_raises(one_bucket, edit, exc):
    path, table = one_bucket
    idx = open_index(path)
    edit(path)
    with pytest.raises(exc):
        idx.query(u64(sorted(table)), 100, 0)
    with pytest.raises(exc):
        idx.query_batch_csr(u64([1, 2]), 100, 0)


def test_block_larger_than_one_read_span(tmp_path):
    # A data block above 1 MB next to small ones: the neighbouring reads must not merge past it.
    huge = list(range(0, 600000 * 7000, 7000))
    table = {(0 << 4) | 1: [3, 4], (0 << 4) | 2: huge, (1 << 4) | 1: [5], (2 << 4) | 0: list(range(40))}
    write_index(tmp_path, table, 4, 2)
    assert (tmp_path / "data.bin").stat().st_size > 1 << 20
    idx = open_index(tmp_path)
    codes = u64(sorted(table))
    assert as_lists(idx.query(codes, 10 ** 6, 0)) == model_query(table, codes, 10 ** 6, 0)
    assert idx._stats["n_dat_bytes"] == (tmp_path / "data.bin").stat().st_size


@pytest.mark.parametrize("l_prefix", [0, 3])  # one bucket larger than a decode group / many buckets per group
def test_large_buckets_agree_with_model(tmp_path, l_prefix):
    from tesko.indexes import build_index_radix_py
    rng = np.random.default_rng(l_prefix)
    k, n = 12, 120_000
    kmers = rng.integers(0, 4 ** k, n, dtype=np.uint64)
    cells = rng.integers(0, 50, n, dtype=np.uint32)
    build_index_radix_py(kmers, cells, n, str(tmp_path), k, l_prefix)
    idx = open_index(tmp_path)
    pairs = np.unique(np.stack([kmers, cells.astype(np.uint64)], axis=1), axis=0)
    codes, starts = np.unique(pairs[:, 0], return_index=True)
    ends = np.append(starts[1:], len(pairs))
    model = {int(c): pairs[s:e, 1].tolist() for c, s, e in zip(codes, starts, ends)}
    query = np.concatenate([rng.choice(codes, 20_000), rng.integers(0, 4 ** k, 5_000, dtype=np.uint64)])
    asked = set(query.tolist())
    for at_most, at_least in [(10000, 0), (4, 1)]:
        want = {c: model[c] for c in sorted(asked & model.keys()) if at_least < len(model[c]) < at_most}
        assert as_lists(idx.query(query, at_most, at_least)) == want
        keys, data, indptr, orig, _ = idx.query_batch_csr(query, at_most, at_least)
        got = {int(c): orig[data[indptr[r]:indptr[r + 1]]].tolist() for r, c in enumerate(keys)}
        assert got == want


@pytest.mark.skipif(not hasattr(os, "posix_fadvise"), reason="needs posix_fadvise")
def test_cached_and_uncached_data_blocks_agree(tmp_path):
    # Data blocks come from the mapping when their pages are cached and from positioned reads
    # otherwise: a query over a file whose second half was dropped from the cache mixes both, and
    # the repeat (now all cached) must answer the same.
    rng = random.Random(7)
    table = random_table(rng, 14, 4, 200, 60, 40, 2 ** 20)
    write_index(tmp_path, table, 14, 4)
    data = tmp_path / "data.bin"
    size = data.stat().st_size
    assert size > 8 * 4096
    fd = os.open(data, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, size // 2, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    idx = open_index(tmp_path)
    codes = sorted(rng.sample(sorted(table), len(table) // 2))
    want = model_query(table, codes, 10 ** 6, 0)
    for _ in range(2):
        assert as_lists(idx.query(u64(codes), 10 ** 6, 0)) == want
        assert idx._stats["n_hits"] == len(want)
