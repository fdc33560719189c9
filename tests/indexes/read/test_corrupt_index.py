"""Damaged index directories: lookups raise or find nothing, and never read outside the files."""
import struct

import numpy as np
import pytest

from support.index_model import patch_file
from tesko.errors import IndexCorruptError
from tesko.indexes import PrefixIndex, build_index_radix_py

L_PREFIX, L_SUFFIX = 2, 8
BUCKET = 6
CODE = (BUCKET << (2 * L_SUFFIX)) | 300


@pytest.fixture
def index_dir(tmp_path):
    kmers = np.array([CODE, CODE, CODE + 1, (BUCKET << 16) | 7], dtype=np.uint64)
    cells = np.array([10, 700, 3, 4], dtype=np.uint32)
    build_index_radix_py(kmers, cells, 4, str(tmp_path), L_PREFIX + L_SUFFIX, L_PREFIX)
    return tmp_path


def patch_pi(d, array, value):
    n = 4**L_PREFIX
    offset, fmt = {"suf_off": (8 * BUCKET, "<Q"), "dat_off": (8 * n + 8 * BUCKET, "<Q"),
                   "dat_len": (16 * n + 4 * BUCKET, "<I")}[array]
    patch_file(d / "pi.bin", offset, struct.pack(fmt, value))


def opened(d):
    idx = PrefixIndex()
    idx.open(str(d))
    return idx


def test_intact(index_dir):
    assert opened(index_dir)._stream_lookup(CODE) == [10, 700]


@pytest.mark.parametrize(
    "array, value, file",
    [
        ("suf_off", 10**6, "suffixes.bin"),
        ("suf_off", 2**64 - 1, "suffixes.bin"),
        ("suf_off", 2, "suffixes.bin"),  # inside the 4-byte start
        ("dat_off", 10**6, "data.bin"),
        ("dat_off", 2**64 - 8, "data.bin"),  # offset + length wraps around
        ("dat_len", 10**6, "data.bin"),
    ],
)
def test_offsets_outside_the_files_raise(index_dir, array, value, file):
    patch_pi(index_dir, array, value)
    with pytest.raises(ValueError, match=f"Corrupt index: .*{file}"):
        opened(index_dir)._stream_lookup(CODE)


@pytest.mark.parametrize("manifest", [True, False])
def test_suffix_block_cut_short(index_dir, manifest):
    suf = (index_dir / "suffixes.bin").read_bytes()
    assert len(suf) == 4 + 14
    (index_dir / "suffixes.bin").write_bytes(suf[:4 + 11])  # n, s[0], the deltas, one of three counts
    if manifest:  # the size recorded in "checksums.json" refuses the file on open
        with pytest.raises(IndexCorruptError, match=r"suffixes.bin has 15 bytes, the checksum manifest records 18"):
            opened(index_dir)
        return
    (index_dir / "checksums.json").unlink()
    assert opened(index_dir)._stream_lookup(CODE) == []


def test_counts_beyond_data_block(index_dir):
    # a count larger than what the data block holds: decoding stops at the block end
    suf = bytearray((index_dir / "suffixes.bin").read_bytes())
    n = struct.unpack_from("<I", suf, 4)[0]
    assert n == 3
    suf[-1] = 5  # count of the last k-mer (suffix 301), which has 1 cell
    (index_dir / "suffixes.bin").write_bytes(bytes(suf))
    assert opened(index_dir)._stream_lookup(CODE + 1) == [3]


def test_garbage_varints_stay_in_bounds(index_dir):
    suf = bytearray((index_dir / "suffixes.bin").read_bytes())
    for i in range(12, len(suf)):
        suf[i] = 0xFF  # continuation bits all the way to the end of the file
    (index_dir / "suffixes.bin").write_bytes(bytes(suf))
    dat = bytearray((index_dir / "data.bin").read_bytes())
    for i in range(4, len(dat)):
        dat[i] = 0xFF
    (index_dir / "data.bin").write_bytes(bytes(dat))
    idx = opened(index_dir)
    for code in (CODE, CODE + 1, (BUCKET << 16) | 7):
        assert isinstance(idx._stream_lookup(code), list)


def test_closed_index(index_dir):
    idx = opened(index_dir)
    idx.close()
    with pytest.raises(RuntimeError, match="^Not open$"):
        idx._stream_lookup(CODE)
