"""The reference model itself, against the worked example of the format: the other tests trust it."""
from support.index_model import decode_bucket, encode_bucket, read_bucket_table, read_index, read_meta, write_index

EXAMPLE = [(5, [10]), (7, [3, 200]), (300, [4])]
SUFFIX_BLOCK = bytes.fromhex("03000000 05000000 02 A502 010201")
DATA_BLOCK = bytes.fromhex("0A000000 03000000C501 04000000")


def test_model_writer_matches_worked_example():
    assert encode_bucket(EXAMPLE) == (SUFFIX_BLOCK, DATA_BLOCK)


def test_model_reader_matches_worked_example(tmp_path):
    assert decode_bucket(SUFFIX_BLOCK, 0, DATA_BLOCK, 0) == (EXAMPLE, len(SUFFIX_BLOCK), len(DATA_BLOCK))
    prefix = 9 << 24  # kmer_size 14, l_prefix 2: bucket 9 of 16
    write_index(tmp_path, {prefix | s: cells[::-1] * 2 for s, cells in EXAMPLE}, 14, 2, n_cells=201)
    assert (tmp_path / "suffixes.bin").read_bytes() == bytes(4) + SUFFIX_BLOCK
    assert (tmp_path / "data.bin").read_bytes() == DATA_BLOCK
    assert read_bucket_table(tmp_path) == ([4 if p == 9 else 0 for p in range(16)], [0] * 16,
                                           [14 if p == 9 else 0 for p in range(16)])
    assert read_index(tmp_path) == {prefix | s: cells for s, cells in EXAMPLE}
    assert read_meta(tmp_path) == {"magic": 1364482114, "version": 2, "kmer_size": 14, "l_prefix": 2,
                                   "l_suffix": 12, "n_kmers": 3, "n_cells": 201, "n_prefixes": 16,
                                   "n_buckets_written": 1}
