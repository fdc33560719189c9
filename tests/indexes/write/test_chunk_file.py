import logging
import os
import pickle
import struct

import numpy as np
import pytest

from support.index_model import read_chunk
from tesko.indexes import PrefixIndexBuilder, write_sorted_chunk_py


def u64(*v):
    return np.array(v, dtype=np.uint64)


def u32(*v):
    return np.array(v, dtype=np.uint32)


def test_worked_example_and_log_lines(tmp_path, caplog):
    path = str(tmp_path / "c.bin")
    with caplog.at_level(logging.INFO):
        write_sorted_chunk_py(u64(5, 3, 5, 5), u32(2, 9, 1, 2), 4, path)
    assert open(path, "rb").read() == struct.pack("<Q", 4) + b"".join(
        struct.pack("<QI", k, c) for k, c in [(3, 9), (5, 1), (5, 2), (5, 2)])
    msgs = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert msgs[0] == "    Copying 4 pairs..."
    assert msgs[1] == "    Sorting 4 pairs..."
    assert msgs[2].startswith("    Sorted in ") and msgs[2].endswith("s, writing to disk...")
    assert msgs[3].startswith("    Chunk written in ") and msgs[3].endswith("s total")
    assert len(msgs) == 4


def test_zero_pairs_and_prefix_of_arrays(tmp_path, caplog):
    path = str(tmp_path / "c.bin")
    with caplog.at_level(logging.INFO):
        write_sorted_chunk_py(u64(9), u32(1), 0, path)
    assert open(path, "rb").read() == bytes(8)
    assert len(caplog.records) == 4
    write_sorted_chunk_py(u64(9, 1, 5), u32(1, 1, 1), 2, path)
    assert read_chunk(path) == [(1, 1), (9, 1)]


@pytest.mark.parametrize("kmers, cells, expected", [
    ([2**63, 2**63 - 1], [0, 0], [(2**63 - 1, 0), (2**63, 0)]),
    ([2**64 - 1, 0], [1, 1], [(0, 1), (2**64 - 1, 1)]),
    ([7, 7], [2**31, 2**31 - 1], [(7, 2**31 - 1), (7, 2**31)]),
    ([7, 7, 7], [2**32 - 1, 0, 2**31], [(7, 0), (7, 2**31), (7, 2**32 - 1)]),
])
def test_unsigned_pair_order(tmp_path, kmers, cells, expected):
    path = str(tmp_path / "c.bin")
    write_sorted_chunk_py(u64(*kmers), u32(*cells), len(kmers), path)
    assert read_chunk(path) == expected
    b = PrefixIndexBuilder(str(tmp_path / "b"))
    b.add_pairs(u64(*kmers), u32(*cells))
    assert read_chunk(b.write_chunk()) == expected


def test_random_pairs_sorted_like_python(tmp_path):
    rng = np.random.default_rng(1)
    k = rng.integers(0, 50, 5000, dtype=np.uint64) << np.uint64(58)
    c = rng.integers(0, 2**32 - 1, 5000, dtype=np.uint32) & np.uint32(0x80000003)
    path = str(tmp_path / "c.bin")
    write_sorted_chunk_py(k, c, 5000, path)
    assert read_chunk(path) == sorted(zip(k.tolist(), c.tolist()))


def expected_chunk(k, c):
    order = np.lexsort((c, k))
    rec = np.empty(len(k), dtype=[("k", "<u8"), ("c", "<u4")])
    rec["k"], rec["c"] = k[order], c[order]
    return struct.pack("<Q", len(k)) + rec.tobytes()


# Large enough for the radix passes and several partitions; the shapes cover k-mer and cell codes
# that pack into one 64-bit code, ones that only pack after splitting off top k-mer bits, ones too
# wide to pack at all, skewed k-mers in one partition, and all-equal k-mers.
@pytest.mark.parametrize("kmer_bits, cell_bits, skew", [
    (48, 16, False), (48, 20, False), (62, 32, False), (64, 32, False), (64, 0, False), (40, 24, True),
    (0, 32, False),
])
@pytest.mark.parametrize("writer", ["write_sorted_chunk_py", "builder"])
def test_large_chunks_sorted_like_numpy(tmp_path, kmer_bits, cell_bits, skew, writer):
    rng = np.random.default_rng(kmer_bits * 100 + cell_bits)
    n = 200_000
    k = rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True) >> np.uint64(64 - kmer_bits) \
        if kmer_bits else np.zeros(n, dtype=np.uint64)
    if skew:  # nearly every k-mer in the lowest partition, with repeats
        k[: n - 10] = k[: n - 10] % np.uint64(5000)
    c = (rng.integers(0, 2**32 - 1, n, dtype=np.uint32, endpoint=True) >> np.uint32(32 - cell_bits)
         if cell_bits else np.zeros(n, dtype=np.uint32))
    k[1::7], c[1::7] = k[::7][: len(k[1::7])], c[::7][: len(c[1::7])]  # repeated pairs too
    path = tmp_path / "c.bin"
    if writer == "builder":
        b = PrefixIndexBuilder(str(tmp_path / "b"))
        b.add_pairs(k, c)
        b.write_chunk(str(path))
    else:
        write_sorted_chunk_py(k, c, n, str(path))
    assert path.read_bytes() == expected_chunk(k, c)


@pytest.mark.parametrize("args, exc, match", [
    ((u64(1, 2), u32(1, 2), 3, "p"), ValueError, "tp"),
    ((u64(1, 2), u32(1), 2, "p"), ValueError, "tp"),
    ((None, u32(1), 1, "p"), TypeError, "ak_arr"),
    ((u64(1), None, 1, "p"), TypeError, "ac_arr"),
    ((u64(1), u64(1), 1, "p"), ValueError, "dtype"),
    ((u64(1), u32(1), -1, "p"), OverflowError, "can't convert negative value to uint64_t"),
    ((u64(1), u32(1), 1, None), TypeError, None),
    ((u64(1), u32(1), 1, 5), TypeError, r"Argument 'chunk_path' has incorrect type \(expected str, got int\)"),
])
def test_write_sorted_chunk_rejects(tmp_path, args, exc, match):
    with pytest.raises(exc, match=match):
        write_sorted_chunk_py(*args[:3], str(tmp_path / args[3]) if args[3] == "p" else args[3])
    assert not (tmp_path / "p").exists()


def test_open_and_write_failures(tmp_path):
    missing = str(tmp_path / "no" / "c.bin")
    with pytest.raises(OSError, match="^Cannot open " + missing + "$"):
        write_sorted_chunk_py(u64(1), u32(1), 1, missing)
    if os.path.exists("/dev/full"):  # every write to it fails as on a full disk
        with pytest.raises(OSError):
            write_sorted_chunk_py(u64(1), u32(1), 1, "/dev/full")
        assert os.path.exists("/dev/full")


def test_builder_life_cycle(tmp_path):
    d = tmp_path / "deep" / "out"
    b = PrefixIndexBuilder(str(d))
    assert d.is_dir()
    assert b.write_chunk() is None and list(d.iterdir()) == []
    b.add_pairs(u64(9, 4), u32(1, 2, 3, 4, 5))  # the count comes from kmers alone
    b.add_pairs(u64(4), u32(1))
    assert b.n_pairs == 3
    path = b.write_chunk()
    assert path == os.path.join(str(d), "chunk_3.bin")
    assert read_chunk(path) == [(4, 1), (4, 2), (9, 1)]
    assert b.n_pairs == 0 and b.write_chunk() is None
    explicit = str(tmp_path / "x.bin")
    b.add_pairs(u64(1), u32(1))
    assert b.write_chunk(explicit) == explicit and read_chunk(explicit) == [(1, 1)]


def test_default_names_never_overwrite(tmp_path):
    b = PrefixIndexBuilder(str(tmp_path))
    paths = []
    for k in (5, 6, 7):
        b.add_pairs(u64(k, k + 1), u32(0, 0))
        paths.append(b.write_chunk())
    assert [os.path.basename(p) for p in paths] == ["chunk_2.bin", "chunk_2_1.bin", "chunk_2_2.bin"]
    assert [read_chunk(p)[0][0] for p in paths] == [5, 6, 7]


def test_builder_failed_write_keeps_buffer(tmp_path):
    b = PrefixIndexBuilder(str(tmp_path))
    b.add_pairs(u64(3, 1), u32(0, 0))
    bad = str(tmp_path / "missing" / "c.bin")
    with pytest.raises(OSError, match="^Cannot open " + bad + "$"):
        b.write_chunk(bad)
    assert b.n_pairs == 2
    assert read_chunk(b.write_chunk()) == [(1, 0), (3, 0)]


def test_builder_strided_arrays_and_rejections(tmp_path):
    b = PrefixIndexBuilder(str(tmp_path), 10, 3, 0, True)
    b.add_pairs(u64(8, 0, 6, 0, 4)[::2], u32(3, 9, 2, 9, 1)[::2])
    assert read_chunk(b.write_chunk()) == [(4, 1), (6, 2), (8, 3)]
    with pytest.raises(ValueError, match="cell_ids"):
        b.add_pairs(u64(1, 2, 3), u32(1, 2))
    with pytest.raises(TypeError):
        b.add_pairs(None, u32(1))
    with pytest.raises(TypeError):
        b.add_pairs(u64(1), None)
    with pytest.raises(ValueError):
        b.add_pairs(u64(1), np.array([1], dtype=np.int32))
    with pytest.raises(ValueError):
        b.add_pairs(np.zeros((1, 1), dtype=np.uint64), u32(1))
    with pytest.raises(TypeError, match=r"Argument 'chunk_path' has incorrect type"):
        b.write_chunk(3)
    with pytest.raises(TypeError, match=r"Argument 'output_dir' has incorrect type"):
        PrefixIndexBuilder(b"x")
    assert b.n_pairs == 0
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(b)
