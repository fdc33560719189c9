"""Cell lists skipped on the way to a k-mer (the streamed lookup), short ones byte by byte and long
ones a word at a time: the same answer either way, and a broken varint ends the block."""
import numpy as np
import pytest

from tesko.indexes import PrefixIndex, build_index_radix_py

L_PREFIX, L_SUFFIX = 2, 8
FIRST = (5 << (2 * L_SUFFIX)) | 100
TARGET = FIRST + 1


def index(tmp_path, n_first):
    cells = [7 + 300 * i for i in range(n_first)]  # two-byte deltas
    kmers = np.array([FIRST] * n_first + [TARGET, TARGET], dtype=np.uint64)
    build_index_radix_py(kmers, np.array(cells + [1, 2], dtype=np.uint32), len(kmers), str(tmp_path),
                         L_PREFIX + L_SUFFIX, L_PREFIX)
    (tmp_path / "checksums.json").unlink()  # damage below is for the lookups to meet
    return tmp_path


def lookup(d, code):
    with PrefixIndex() as idx:
        idx.open(str(d))
        return idx._stream_lookup(code)


@pytest.mark.parametrize("n_first", [1, 2, 8, 9, 40])
def test_target_after_a_skipped_list(tmp_path, n_first):
    d = index(tmp_path, n_first)
    assert lookup(d, TARGET) == [1, 2]
    assert len(lookup(d, FIRST)) == n_first


@pytest.mark.parametrize("n_first", [3, 8, 9, 40])
def test_broken_varint_in_a_skipped_list_ends_the_block(tmp_path, n_first):
    d = index(tmp_path, n_first)
    data = bytearray((d / "data.bin").read_bytes())
    data[4:9] = b"\x80\x80\x80\x80\x10"  # a fifth byte past 32 bits
    (d / "data.bin").write_bytes(bytes(data))
    assert lookup(d, TARGET) == []
