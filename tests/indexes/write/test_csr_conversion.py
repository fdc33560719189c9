import json
import re
import logging

import h5py
import numpy as np
import pytest

from tesko.indexes import PrefixIndex, _convert_h5_to_prefix_capped, convert_h5_to_prefix

from support.index_model import index_bytes, meta_dict, random_index, read_index, to_csr, write_index

K, LP = 10, 3


def model_index(seed, n_kmers=60, **kw):
    return random_index(np.random.default_rng(seed), n_kmers, K, prefix_pool=[0, 3, 17, 40, 63], l_prefix=LP, **kw)


def same_as_model(tmp_path, out, index, n_cells=0):
    ref = tmp_path / "reference"
    write_index(str(ref), index, K, LP, n_cells=n_cells)
    assert index_bytes(out) == index_bytes(ref)  # meta.json included


@pytest.mark.parametrize("chunk_size", [1, 7, 5000000])
@pytest.mark.parametrize("closing_total", [True, False])
def test_numpy_round_trip_is_byte_identical(tmp_path, chunk_size, closing_total):
    index = model_index(chunk_size)
    codes, indptr, cells = to_csr(index)
    if not closing_total:
        indptr = indptr[:-1]  # the last row then ends at len(data_ds)
    out = tmp_path / "out" / "idx"
    result = convert_h5_to_prefix(codes, indptr, cells, str(out), K, LP, 123, chunk_size, False)
    assert result == (len(index), len({c >> 2 * (K - LP) for c in index}))
    assert all(type(v) is int for v in result)
    same_as_model(tmp_path, out, index, n_cells=123)


def test_h5py_round_trip(tmp_path):
    index = model_index(11)
    codes, indptr, cells = to_csr(index)
    with h5py.File(tmp_path / "m.h5", "w") as f:
        f["indices"], f["indptr"], f["data"] = codes.astype(np.int64), indptr.astype(np.int64), cells.astype(np.int32)
    with h5py.File(tmp_path / "m.h5", "r") as f:
        convert_h5_to_prefix(f["indices"], f["indptr"], f["data"], str(tmp_path / "out"), K, LP, chunk_size=4,
                             verbose=False)
    same_as_model(tmp_path, tmp_path / "out", index)


def test_round_trip_through_iterate_all_kmers(tmp_path):
    index = model_index(12)
    write_index(str(tmp_path / "src"), index, K, LP)
    idx = PrefixIndex()
    idx.open(str(tmp_path / "src"))
    codes, indptr, cells = idx.iterate_all_kmers()
    idx.close()
    convert_h5_to_prefix(codes, indptr, cells, str(tmp_path / "out"), K, LP, verbose=False)
    assert index_bytes(tmp_path / "out") == index_bytes(tmp_path / "src")  # meta.json included


def test_empty_input(tmp_path):
    empty_u64 = np.zeros(0, np.uint64)
    assert convert_h5_to_prefix(empty_u64, np.zeros(1, np.uint64), np.zeros(0, np.uint32), str(tmp_path),
                                K, LP) == (0, 0)
    assert (tmp_path / "pi.bin").read_bytes() == bytes(20 * 4**LP)
    assert (tmp_path / "suffixes.bin").read_bytes() == bytes(4)
    assert (tmp_path / "data.bin").read_bytes() == b""
    assert json.loads((tmp_path / "meta.json").read_text()) == meta_dict(K, LP, 0, 0, 0)


def test_unsorted_and_repeated_cells_in_a_row_are_sorted(tmp_path):
    index = model_index(13)
    codes = np.array(sorted(index), np.uint64)
    rng = np.random.default_rng(0)
    rows = [list(rng.permutation(index[c])) + list(index[c][:1]) for c in sorted(index)]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.uint64)
    cells = np.array([x for r in rows for x in r], np.uint32)
    convert_h5_to_prefix(codes, indptr, cells, str(tmp_path / "out"), K, LP, chunk_size=3, verbose=False)
    same_as_model(tmp_path, tmp_path / "out", index)


def test_tiny_cap_reduces_chunks(tmp_path, caplog):
    index = model_index(14, max_cells=6)
    codes, indptr, cells = to_csr(index)
    with caplog.at_level(logging.INFO):
        _convert_h5_to_prefix_capped(codes, indptr, cells, str(tmp_path / "out"), K, LP, 0, 1000, True, 8)
    same_as_model(tmp_path, tmp_path / "out", index)
    reductions = [m for m in caplog.messages if m.startswith("  Reduced chunk to ")]
    assert reductions and all(m.endswith(" cells) to stay within memory cap") for m in reductions)
    assert not any(m.startswith("  Streaming ") for m in caplog.messages)


def test_tiny_cap_streams_a_large_kmer_in_sub_windows(tmp_path, caplog):
    big_code, small_code, next_code = 5, 9, 3 << 14
    index = {big_code: list(range(100, 112)), small_code: [1, 2], next_code: [4]}
    codes, indptr, cells = to_csr(index)
    with caplog.at_level(logging.INFO):
        result = _convert_h5_to_prefix_capped(codes, indptr, cells, str(tmp_path / "out"), K, LP, 0, 10, True, 5)
    # Streaming stops the bucket at 5 pairs: the big k-mer keeps its first window; the rows after it
    # are read in normal mode again.
    assert read_index(str(tmp_path / "out")) == {big_code: list(range(100, 105)), small_code: [1, 2],
                                                 next_code: [4]}
    assert result == (3, 2)
    msgs = caplog.messages
    assert "  Reduced chunk to 1 kmers (data 12 cells) to stay within memory cap" in msgs
    assert "  Streaming 1 kmer(s) with 12 cells in sub-windows" in msgs
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Conversion: dropped 7 cells of k-mers whose bucket exceeded 5 (suffix, cell) pairs"]


def test_log_lines(tmp_path, caplog):
    index = model_index(15)
    codes, indptr, cells = to_csr(index)
    with caplog.at_level(logging.INFO):
        n_kmers, n_buckets = convert_h5_to_prefix(codes, indptr, cells, str(tmp_path / "a"), K, LP, verbose=False)
    assert len(caplog.messages) == 2
    assert caplog.messages[0].startswith(f"Conversion done: {n_kmers:,} kmers, {n_buckets:,} buckets (")
    sizes = [(tmp_path / "a" / f).stat().st_size / 1e6 for f in ("pi.bin", "suffixes.bin", "data.bin")]
    assert caplog.messages[1] == "  PI:{:.1f}MB Suf:{:.1f}MB Data:{:.1f}MB".format(*sizes)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        convert_h5_to_prefix(codes, indptr, cells, str(tmp_path / "b"), K, LP)
    progress = caplog.messages[0]
    n = len(codes)
    # Written before the last bucket is flushed.
    last = sum(1 for c in index if c >> 2 * (K - LP) == max(index) >> 2 * (K - LP))
    assert re.fullmatch(rf"  {n:,}/{n:,} \(100\.0%\) [0-9.]+M/s, {n_buckets - 1:,} buckets, {n_kmers - last:,} kmers",
                        progress)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"chunk_size": 0}, "chunk_size must be at least 1"),
        ({"chunk_size": -5}, "chunk_size must be at least 1"),
        ({"kmer_size": 31, "l_prefix": 15}, "kmer_size - l_prefix must be between 0 and 15"),
        ({"kmer_size": 20, "l_prefix": 16}, "l_prefix must be between 0 and 15"),
        ({"kmer_size": 10, "l_prefix": -1}, "l_prefix must be between 0 and 15"),
        ({"kmer_size": 5, "l_prefix": 6}, "kmer_size - l_prefix must be between 0 and 15"),
    ],
)
def test_bad_parameters_raise_before_output(tmp_path, kwargs, message):
    codes, indptr, cells = to_csr({1: [1]})
    with pytest.raises(ValueError, match=message):
        convert_h5_to_prefix(codes, indptr, cells, str(tmp_path / "out"), **kwargs)
    assert not (tmp_path / "out").exists()


def test_argument_conversion_errors(tmp_path):
    codes, indptr, cells = to_csr({1: [1]})
    with pytest.raises(TypeError, match=r"Argument 'output_dir' has incorrect type \(expected str, got int\)"):
        convert_h5_to_prefix(codes, indptr, cells, 3)
    with pytest.raises(OverflowError, match="^can't convert negative value to uint64_t$"):
        convert_h5_to_prefix(codes, indptr, cells, str(tmp_path), n_cells=-1)
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        convert_h5_to_prefix(codes, indptr, cells, str(tmp_path), chunk_size=2**31)
    with pytest.raises(TypeError):
        convert_h5_to_prefix(5, indptr, cells, str(tmp_path))  # no len()


@pytest.mark.parametrize("chunk_size", [1, 100])
def test_rows_out_of_order_raise_and_leave_no_meta(tmp_path, chunk_size):
    out = tmp_path / "out"
    codes, indptr, cells = to_csr({1: [1], 2 << 14: [2], 3 << 14: [3]})
    convert_h5_to_prefix(codes, indptr, cells, str(out), K, LP, verbose=False)
    assert (out / "meta.json").exists()
    codes = codes[[0, 2, 1]]
    with pytest.raises(ValueError, match="ascending k-mer order: row 2"):
        convert_h5_to_prefix(codes, indptr, cells, str(out), K, LP, chunk_size=chunk_size, verbose=False)
    assert not (out / "meta.json").exists()


@pytest.mark.parametrize(
    "codes, indptr, cells, message",
    [
        ([1, 2], [0, 1], [5, 6], None),  # indptr of n_rows entries: valid
        ([1, 2, 3], [0, 1], [5, 6], "indptr_ds has 2 entries, expected 3 or 4"),
        ([1, 2], [0, 2, 1], [5, 6], "indptr_ds must be non-decreasing"),
        ([1, 2], [0, 1, 3], [5, 6], "indptr_ds must be non-decreasing and at most len"),
        ([1, 2], [0, 1, 2], [5, 0xFFFFFFFF], "reserved cell identifier"),
        ([1, 4**K], [0, 1, 2], [5, 6], "has more than 20 bits"),
    ],
)
def test_malformed_csr(tmp_path, codes, indptr, cells, message):
    args = (np.array(codes, np.uint64), np.array(indptr, np.uint64), np.array(cells, np.uint32), str(tmp_path))
    if message is None:
        convert_h5_to_prefix(*args, K, LP, verbose=False)
        assert read_index(str(tmp_path)) == {1: [5], 2: [6]}
    else:
        with pytest.raises(ValueError, match=message):
            convert_h5_to_prefix(*args, K, LP, verbose=False)
        assert not (tmp_path / "meta.json").exists()


def test_unwritable_output_files(tmp_path):
    (tmp_path / "suffixes.bin").mkdir()
    codes, indptr, cells = to_csr({1: [1]})
    with pytest.raises(OSError, match="^Cannot open output files$"):
        convert_h5_to_prefix(codes, indptr, cells, str(tmp_path), K, LP)


@pytest.mark.parametrize(
    "which, values, message",
    [
        ("codes", np.array([1.0, 2.5]), "indices_ds must hold integers, got dtype float64"),
        ("codes", np.array([1, -2], np.int64), "indices_ds holds -2, which is negative"),
        ("cells", np.array([5, -2], np.int64), "data_ds holds -2, which is negative"),
        ("cells", np.array([5, 2**32], np.int64), "data_ds holds 4294967296, which does not fit uint32"),
        ("cells", np.array([5.0, 6.0]), "data_ds must hold integers"),
        ("indptr", np.array([0, 1, 2], np.float32), "indptr_ds must hold integers"),
        ("indptr", np.array([0, -1, 2], np.int8), "indptr_ds holds -1"),
    ],
)
def test_arrays_must_hold_integers_that_fit(tmp_path, which, values, message):
    # A cast would turn 2.5 into 2, -2 into 4294967294 and 2**32 into 0: other k-mers and cells.
    arrays = {"codes": np.array([1, 2], np.uint64), "indptr": np.array([0, 1, 2], np.uint64),
              "cells": np.array([5, 6], np.uint32)}
    arrays[which] = values
    with pytest.raises(ValueError, match=message):
        convert_h5_to_prefix(arrays["codes"], arrays["indptr"], arrays["cells"], str(tmp_path), K, LP, verbose=False)
    assert not (tmp_path / "meta.json").exists()


def test_signed_arrays_with_fitting_values_are_accepted(tmp_path):
    convert_h5_to_prefix(np.array([1, 2], np.int64), np.array([0, 1, 2], np.int32), np.array([5, 6], np.int64),
                         str(tmp_path), K, LP, verbose=False)
    assert read_index(str(tmp_path)) == {1: [5], 2: [6]}
