"""The molecule table file: round trips and damaged files named with their problem."""
import struct
import zlib

import numpy as np
import pytest

from tesko.errors import TeskoError
from tesko.formats.molecule_table import MoleculeTable, umi_strings


def table(n, seed=0, umi_length=12):
    rng = np.random.default_rng(seed)
    big = lambda: rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)  # noqa: E731
    return MoleculeTable(big(), rng.integers(0, 4**umi_length, n), rng.integers(1, 9, n), big(), umi_length)


@pytest.mark.parametrize("n, umi_length", [(0, 10), (1, 1), (5000, 12), (300, 16)])
def test_round_trip(tmp_path, n, umi_length):
    t = table(n, n, umi_length)
    t.write(tmp_path)
    got = MoleculeTable.read(tmp_path)
    assert got.umi_length == umi_length and len(got) == n
    for c in ("cell", "umi", "reads", "kmers"):
        np.testing.assert_array_equal(getattr(got, c), getattr(t, c))
    if n > 1000:  # byte planes compress: far below 16 bytes a molecule even for random cells and k-mers
        assert (tmp_path / "molecules.bin").stat().st_size < 12 * n


def column(values):
    planes = np.ascontiguousarray(np.asarray(values, "<u4").view(np.uint8).reshape(-1, 4).T).tobytes()
    stream = zlib.compress(planes)
    return struct.pack("<Q", len(stream)) + stream


def header(n, umi_length=4, version=1, magic=b"TESKOMOL"):
    return magic + struct.pack("<IIQ", version, umi_length, n)


GOOD = header(2) + b"".join(column([1, 2]) for _ in range(4))


@pytest.mark.parametrize("data, message", [
    (b"", "not a tesko molecule table"),
    (b"TESKOMOL\x01", "not a tesko molecule table"),
    (header(2, magic=b"TESKOXXX"), "not a tesko molecule table"),
    (header(2, version=2) + GOOD[24:], "version 2"),
    (header(2, umi_length=17) + GOOD[24:], "UMI length 17"),
    (header(2), "ends before its cell column"),
    (header(2) + struct.pack("<Q", 999) + b"x", "needs 999 bytes"),
    (header(2) + struct.pack("<Q", 3) + b"abc", "does not inflate"),
    (header(3) + GOOD[24:], "holds 8 bytes for 3 molecules"),
    (GOOD + b"\0", "1 bytes follow"),
    (header(2) + column([1, 2]) + column([1, 256]) + column([1, 2]) * 2, "does not fit 4 bases"),
])
def test_damaged_tables_are_named(tmp_path, data, message):
    (tmp_path / "molecules.bin").write_bytes(data)
    with pytest.raises(TeskoError, match=message) as e:
        MoleculeTable.read(tmp_path)
    assert e.value.path.endswith("molecules.bin")


def test_good_fixture_and_umi_strings(tmp_path):
    (tmp_path / "molecules.bin").write_bytes(GOOD)
    assert MoleculeTable.read(tmp_path).cell.tolist() == [1, 2]
    assert umi_strings(np.array([0b00011011, 0]), 4) == ["ACTG", "AAAA"]
