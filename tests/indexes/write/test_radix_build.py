import json
import os
import logging
import struct

import numpy as np
import pytest

from support.index_model import index_bytes, index_from_pairs, read_bucket_table, read_index
from tesko.indexes import PrefixIndex, build_from_sorted_chunks, build_index_radix_py, write_sorted_chunk_py

HEADER_KEYS = ["magic", "version", "kmer_size", "l_prefix", "l_suffix", "n_kmers", "n_cells", "n_prefixes",
               "n_buckets_written"]


def build(d, kmers, cells, kmer_size, l_prefix, tp=None):
    kmers = np.asarray(kmers, dtype=np.uint64)
    cells = np.asarray(cells, dtype=np.uint32)
    build_index_radix_py(kmers, cells, len(kmers) if tp is None else tp, str(d), kmer_size, l_prefix)
    return kmers, cells


# ---- the format, byte for byte ------------------------------------------------------------------

def test_worked_example_byte_for_byte(tmp_path):
    prefix = 9 << 24  # l_prefix 2, l_suffix 12: bucket 9
    build(tmp_path, [prefix | 300, prefix | 7, prefix | 5, prefix | 7], [4, 200, 10, 3], 14, 2)
    assert (tmp_path / "suffixes.bin").read_bytes() == bytes.fromhex(
        "00000000" "03000000" "05000000" "02" "a502" "010201")
    assert (tmp_path / "data.bin").read_bytes() == bytes.fromhex("0a000000" "03000000c501" "04000000")
    suf_off, dat_off, dat_len = read_bucket_table(tmp_path, 2)  # asserts 20 x 16 bytes
    assert suf_off == [4 if p == 9 else 0 for p in range(16)]
    assert dat_off == [0] * 16
    assert dat_len == [14 if p == 9 else 0 for p in range(16)]
    meta_text = (tmp_path / "meta.json").read_text()
    meta = json.loads(meta_text)
    assert list(meta) == HEADER_KEYS
    assert meta == {"magic": 1364482114, "version": 2, "kmer_size": 14, "l_prefix": 2, "l_suffix": 12,
                    "n_kmers": 3, "n_cells": 0, "n_prefixes": 16, "n_buckets_written": 1}
    assert meta_text == json.dumps(meta, indent=2)


def test_single_kmer_single_cell(tmp_path):
    build(tmp_path, [(2 << 20) | 77], [123456], 12, 2)
    assert (tmp_path / "suffixes.bin").read_bytes() == bytes(4) + struct.pack("<II", 1, 77) + b"\x01"
    assert (tmp_path / "data.bin").read_bytes() == struct.pack("<I", 123456)


def test_pi_table_offsets_grow_with_buckets(tmp_path):
    kmers = [(3 << 8) | 1, (0 << 8) | 2, (3 << 8) | 1, (1 << 8) | 5, (1 << 8) | 9]
    cells = [5, 6, 7, 8, 8]
    build(tmp_path, kmers, cells, 5, 1)
    suf_off, dat_off, dat_len = read_bucket_table(tmp_path, 1)
    # bucket 0: 9-byte block, 1 cell; bucket 1: 2 k-mers, 10 bytes; bucket 3: 1 k-mer with 2 cells
    assert suf_off == [4, 13, 0, 24]
    assert dat_off == [0, 4, 0, 12]
    assert dat_len == [4, 8, 0, 5]


@pytest.mark.parametrize(
    "gap, encoded",
    [(127, "7f"), (128, "8001"), (2**28, "8080808001")],
)
def test_varint_widths(tmp_path, gap, encoded):
    # the same gap once between suffixes and once between cells
    build(tmp_path, [0, gap, gap], [1, 1, 1 + gap], 15, 0)
    suf = (tmp_path / "suffixes.bin").read_bytes()
    assert suf == bytes(4) + struct.pack("<II", 2, 0) + bytes.fromhex(encoded) + bytes([1, 2])
    dat = (tmp_path / "data.bin").read_bytes()
    assert dat == struct.pack("<I", 1) + struct.pack("<I", 1) + bytes.fromhex(encoded)


def test_duplicate_pairs_collapsed(tmp_path):
    kmers = [40, 40, 40, 41, 40, 41]
    cells = [9, 2, 9, 2, 2, 2]
    build(tmp_path, kmers, cells, 6, 1)
    assert read_index(tmp_path) == {40: [2, 9], 41: [2]}


def test_zero_pairs_gives_empty_index(tmp_path):
    build(tmp_path, [1, 2], [3, 4], 10, 3, tp=0)
    assert (tmp_path / "suffixes.bin").read_bytes() == bytes(4)
    assert (tmp_path / "data.bin").read_bytes() == b""
    assert (tmp_path / "pi.bin").read_bytes() == bytes(20 * 64)
    meta = json.loads((tmp_path / "meta.json").read_text())
    assert meta["n_kmers"] == 0 and meta["n_buckets_written"] == 0


def test_tp_limits_the_pairs_read(tmp_path):
    build(tmp_path, [1, 2, 3], [3, 4, 5], 10, 3, tp=2)
    assert read_index(tmp_path) == {1: [3], 2: [4]}


# ---- agreement with a brute-force model --------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize(
    "kmer_size, l_prefix, n_pairs, code_space, n_cells",
    [
        (10, 0, 3000, 4**10, 50),  # one bucket holds everything
        (12, 3, 5000, 4**12, 20),
        (16, 8, 4000, 4**16, 2**32 - 1),  # 2 x l_prefix = 16: still one partition level
        (20, 9, 6000, 4**20, 300),  # two levels
        (23, 8, 3000, 4**23, 2**32 - 1),  # widest suffixes (l_suffix 15) and cells
        (14, 7, 8000, 3000, 40),  # few distinct k-mers, many duplicates
        (12, 2, 6000, 300, 40),  # many pairs per prefix, suffixes shared: pre-ordered buckets repaired
        (10, 0, 3000, 4, 5000),  # few k-mers in thousands of cells: the repair gives way to a general sort
    ],
)
def test_matches_brute_force_model(tmp_path, seed, kmer_size, l_prefix, n_pairs, code_space, n_cells):
    rng = np.random.default_rng(seed)
    kmers = rng.integers(0, code_space, size=n_pairs, dtype=np.uint64)
    cells = rng.integers(0, n_cells, size=n_pairs, dtype=np.uint32)
    build(tmp_path, kmers, cells, kmer_size, l_prefix)
    assert read_index(tmp_path) == index_from_pairs(kmers, cells)


@pytest.mark.parametrize("l_prefix", [4, 9])  # 2 x l_prefix within one partition level / beyond it
def test_large_inputs_split_finer_and_write_the_same_bytes(tmp_path, l_prefix):
    # Over 2^17 pairs per partition the build partitions on more bits; the index must not change.
    rng = np.random.default_rng(l_prefix)
    n = 600_000
    kmers = rng.integers(0, 4**12, n, dtype=np.uint64)
    cells = rng.integers(0, 3000, n, dtype=np.uint32)
    radix, kway = tmp_path / "radix", tmp_path / "kway"
    radix.mkdir()
    build(radix, kmers, cells, 12, l_prefix)
    chunks = [str(tmp_path / f"c{i}.bin") for i in range(3)]
    for i, path in enumerate(chunks):
        write_sorted_chunk_py(kmers[i::3], cells[i::3], len(kmers[i::3]), path)
    build_from_sorted_chunks(chunks, str(kway), 12, l_prefix)
    assert index_bytes(radix) == index_bytes(kway)


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_write_the_same_bytes_and_name_the_same_bad_pair(tmp_path, threads):
    rng = np.random.default_rng(threads)
    n = 700_000
    kmers = rng.integers(0, 4**13, n, dtype=np.uint64)
    cells = rng.integers(0, 5000, n, dtype=np.uint32)
    one, many = tmp_path / "one", tmp_path / "many"
    one.mkdir()
    many.mkdir()
    build_index_radix_py(kmers, cells, n, str(one), 13, 10)
    build_index_radix_py(kmers, cells, n, str(many), 13, 10, threads=threads)
    assert index_bytes(one) == index_bytes(many)
    # A bad code late in the input and a reserved cell early: the same error as with one thread.
    kmers[n - 3] = 4**13
    cells[n // 5] = 2**32 - 1
    with pytest.raises(ValueError, match=f"at position {n // 5} is reserved"):
        build_index_radix_py(kmers, cells, n, str(many), 13, 10, threads=threads)
    cells[n // 5] = 1
    with pytest.raises(ValueError, match=f"at position {n - 3} does not fit"):
        build_index_radix_py(kmers, cells, n, str(many), 13, 10, threads=threads)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        build_index_radix_py(kmers, cells, n, str(many), 13, 10, threads=0)


def test_input_order_does_not_matter(tmp_path):
    rng = np.random.default_rng(7)
    kmers = rng.integers(0, 500, size=2000, dtype=np.uint64)
    cells = rng.integers(0, 30, size=2000, dtype=np.uint32)
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    order = np.lexsort((cells, kmers))
    build(a, kmers, cells, 8, 2)
    build(b, kmers[order], cells[order], 8, 2)
    assert index_bytes(a) == index_bytes(b)


def test_lookup_through_prefix_index(tmp_path):
    rng = np.random.default_rng(3)
    kmers = rng.integers(0, 4**11, size=4000, dtype=np.uint64)
    cells = rng.integers(0, 25, size=4000, dtype=np.uint32)
    build(tmp_path, kmers, cells, 11, 4)
    expected = index_from_pairs(kmers, cells)
    idx = PrefixIndex()
    idx.open(str(tmp_path))
    for code in list(expected)[:300]:
        assert idx._stream_lookup(code) == expected[code]
        n = len(expected[code])
        # both count bounds are exclusive
        assert idx._stream_lookup(code, n, 0) == []
        assert idx._stream_lookup(code, n + 1, n) == []
        assert idx._stream_lookup(code, n + 1, n - 1) == expected[code]
    absent = next(c for c in range(4**11) if c not in expected)
    assert idx._stream_lookup(absent) == []
    assert idx._stream_lookup(4**11 + 5) == []  # prefix beyond the table


# ---- log lines ----------------------------------------------------------------------------------

def test_log_lines(tmp_path, caplog):
    with caplog.at_level(logging.INFO):
        build(tmp_path, [5, 5, 20000], [1, 2, 3], 10, 3)
    msgs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert msgs[0] == "Radix partition 3 entries -> 64 prefixes..."
    assert msgs[1].startswith("  Count: ") and msgs[1].endswith("s")
    assert msgs[2].startswith("  Scatter: ")
    assert msgs[3].startswith("  Sort+write: ")
    assert msgs[4].startswith("Build: 2 kmers, 2 buckets (") and msgs[4].endswith("s)")
    assert msgs[5] == "  PI:0.0MB Suf:0.0MB Data:0.0MB"
    assert len(msgs) == 6  # no "  Write: " line for a fast build
    for m, decimals in ((msgs[1], 2), (msgs[2], 2), (msgs[3], 2)):
        assert len(m.rsplit(".", 1)[1]) == decimals + 1


def test_log_numbers_grouped(tmp_path, caplog):
    n = 1_234_567
    kmers = np.arange(n, dtype=np.uint64)
    cells = np.zeros(n, dtype=np.uint32)
    with caplog.at_level(logging.INFO):
        build(tmp_path, kmers, cells, 12, 10)
    msgs = caplog.messages
    assert "Radix partition 1,234,567 entries -> 1,048,576 prefixes..." in msgs
    assert any(m.startswith("Build: 1,234,567 kmers, 77,161 buckets (") for m in msgs)
    assert "  PI:21.0MB Suf:" in next(m for m in msgs if m.startswith("  PI:"))


# ---- argument errors ----------------------------------------------------------------------------

def good_args(d):
    return dict(ak_arr=np.array([1, 2], dtype=np.uint64), ac_arr=np.array([3, 4], dtype=np.uint32), tp=2,
                output_dir=str(d), kmer_size=10, l_prefix=3)


@pytest.mark.parametrize(
    "change, exc, text",
    [
        ({"ak_arr": None}, ValueError, "'ak_arr' must be a numpy array, not None"),
        ({"ac_arr": None}, ValueError, "'ac_arr' must be a numpy array, not None"),
        ({"ak_arr": [1, 2]}, TypeError,
         r"Argument 'ak_arr' has incorrect type \(expected numpy.ndarray, got list\)"),
        ({"ak_arr": np.array([1, 2], dtype=np.int64)}, ValueError, "dtype mismatch"),
        ({"ac_arr": np.array([3, 4], dtype=np.uint64)}, ValueError, "dtype mismatch"),
        ({"ak_arr": np.array([[1, 2]], dtype=np.uint64)}, ValueError, "wrong number of dimensions"),
        ({"ak_arr": np.arange(4, dtype=np.uint64)[::2]}, ValueError, "C-contiguous"),
        ({"tp": 3}, ValueError, "tp=3 exceeds the array lengths"),
        ({"tp": -1}, OverflowError, "can't convert negative value to uint64_t"),
        ({"tp": 2**64}, OverflowError, "value too large to convert to uint64_t"),
        ({"output_dir": b"x"}, TypeError, r"Argument 'output_dir' has incorrect type \(expected str, got bytes\)"),
        ({"kmer_size": 2**31}, OverflowError, "value too large to convert to int"),
        ({"l_prefix": 16, "kmer_size": 20}, ValueError, "l_prefix must be between 0 and 15"),
        ({"l_prefix": -1}, ValueError, "l_prefix must be between 0 and 15"),
        ({"kmer_size": 19}, ValueError, "l_suffix must be between 0 and 15"),
        ({"kmer_size": 2, "l_prefix": 3}, ValueError, "l_suffix must be between 0 and 15"),
        ({"ak_arr": np.array([1, 4**10], dtype=np.uint64)}, ValueError, "does not fit kmer_size=10"),
        ({"ak_arr": np.array([1, 2**64 - 1], dtype=np.uint64)}, ValueError, "does not fit kmer_size=10"),
        ({"ac_arr": np.array([3, 2**32 - 1], dtype=np.uint32)}, ValueError, "reserved"),
    ],
)
def test_argument_errors_write_nothing(tmp_path, change, exc, text):
    args = good_args(tmp_path)
    args.update(change)
    with pytest.raises(exc, match=text):
        build_index_radix_py(**args)
    assert list(tmp_path.iterdir()) == []


def test_missing_directory_and_stale_header(tmp_path):
    args = good_args(tmp_path / "missing")
    with pytest.raises(OSError, match="^Cannot open output$"):
        build_index_radix_py(**args)
    # a failed rebuild never leaves the previous header looking valid
    build_index_radix_py(**good_args(tmp_path))
    assert (tmp_path / "meta.json").exists()
    (tmp_path / "data.bin").unlink()
    (tmp_path / "data.bin").mkdir()  # cannot be opened for writing
    with pytest.raises(OSError, match="^Cannot open output$"):
        build_index_radix_py(**good_args(tmp_path))
    assert not (tmp_path / "meta.json").exists()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("name", ["suffixes.bin", "data.bin", "pi.bin"])
def test_full_disk_raises_and_leaves_no_header(tmp_path, name):
    # a file whose writes fail like a full disk: the build must report it, never look finished
    (tmp_path / name).symlink_to("/dev/full")
    rng = np.random.default_rng(3)
    kmers = rng.integers(0, 4**12, 300_000, dtype=np.uint64)
    with pytest.raises(OSError, match="^Write failed"):
        build(tmp_path, kmers, rng.integers(0, 1000, 300_000), 12, 6)
    assert not (tmp_path / "meta.json").exists()


def test_positional_and_keyword_arguments(tmp_path):
    args = good_args(tmp_path)
    build_index_radix_py(*args.values())
    assert read_index(tmp_path) == {1: [3], 2: [4]}
    with pytest.raises(TypeError):
        build_index_radix_py(*list(args.values())[:5])
