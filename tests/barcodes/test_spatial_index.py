import pickle

import numpy as np
import pytest

from tesko.barcodes import SpatialIndex

from .binfiles import read_spatial, reverse_groups, spatial_bytes, stomics_bytes


@pytest.fixture
def loaded(tmp_path):
    """An index loaded from three records where code 7 appears twice (records 0 and 2)."""
    path = tmp_path / "idx.bin"
    path.write_bytes(spatial_bytes([(7, 1.0, 2.0), (9, 3.5, 4.5), (7, 5.0, 6.0)]))
    idx = SpatialIndex()
    idx.load_binary(str(path))
    return idx


def test_new_index_is_empty():
    idx = SpatialIndex()
    assert idx.num_items() == 0 and len(idx) == 0
    assert idx.lookup(0) == 0 and 0 not in idx
    for arr, dtype in ((idx.get_coords(), np.float32), (idx.get_coords_stomics(), np.uint16)):
        assert arr.shape == (0, 2) and arr.dtype == dtype


def test_duplicate_key_last_record_wins(loaded):
    assert loaded.lookup(7) == 2
    assert loaded.lookup(9) == 1
    assert loaded.num_items() == 2
    np.testing.assert_array_equal(loaded.get_coords(), [[1, 2], [3.5, 4.5], [5, 6]])


def test_lookup_absent_is_zero_and_changes_nothing(loaded):
    assert loaded.lookup(12345) == 0
    assert loaded.num_items() == 2
    assert 12345 not in loaded


def test_contains_tells_identifier_zero_from_absent(tmp_path):
    path = tmp_path / "idx.bin"
    path.write_bytes(spatial_bytes([(42, 0.0, 0.0)]))
    idx = SpatialIndex()
    idx.load_binary(str(path))
    assert idx.lookup(42) == 0 and 42 in idx
    assert idx.lookup(43) == 0 and 43 not in idx


def test_empty_spatial_file(tmp_path):
    path = tmp_path / "empty.bin"
    path.write_bytes(spatial_bytes([]))
    idx = SpatialIndex()
    idx.load_binary(str(path))
    assert idx.num_items() == 0 and idx.get_coords().shape == (0, 2)


def test_save_load_round_trip_keeps_order(tmp_path, loaded):
    out = tmp_path / "saved.bin"
    loaded.save_binary(str(out))
    # Map order is first insertion: 7 then 9; 7 keeps its place but carries record 2's coordinates.
    assert read_spatial(out) == [(7, 5.0, 6.0), (9, 3.5, 4.5)]
    again = SpatialIndex()
    again.load_binary(str(out))
    assert [again.lookup(7), again.lookup(9)] == [0, 1]
    np.testing.assert_array_equal(again.get_coords(), [[5, 6], [3.5, 4.5]])


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x01\x00\x00",
        spatial_bytes([(1, 1.0, 1.0), (2, 2.0, 2.0)], count=3),  # truncated
        spatial_bytes([(1, 1.0, 1.0), (2, 2.0, 2.0)], count=1),  # trailing bytes
        spatial_bytes([(1, 1.0, 1.0)])[:-1],
        spatial_bytes([], count=2**32),  # identifiers are 32-bit
        spatial_bytes([], count=2**64 - 1),
    ],
    ids=["empty", "short-header", "truncated", "oversized", "cut-record", "count-2^32", "count-max"],
)
def test_bad_spatial_file_rejected_contents_kept(tmp_path, loaded, data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(ValueError):
        loaded.load_binary(str(path))
    assert loaded.lookup(7) == 2 and loaded.num_items() == 2 and loaded.get_coords().shape == (3, 2)


def test_stomics_coordinates_and_reversed_keys(tmp_path):
    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(27, 70000, 5), (0b1011, -1, 65536)]))
    idx = SpatialIndex()
    idx.load_binary_stomics(str(path), barcode_length=3)
    assert idx.lookup(57) == 0 and 57 in idx  # 01 10 11 -> 11 10 01
    assert idx.lookup(0b111000) == 1  # 00 10 11 -> 11 10 00
    np.testing.assert_array_equal(idx.get_coords_stomics(), [[4464, 5], [65535, 0]])
    assert idx.get_coords().shape == (0, 2)


def test_stomics_full_length_reverse_is_an_involution(tmp_path):
    code = 0x0123456789ABCDEF
    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(reverse_groups(code, 32), 1, 2)]))
    idx = SpatialIndex()
    idx.load_binary_stomics(str(path), 32)
    assert code in idx and idx.num_items() == 1


def test_stomics_length_one_keeps_lowest_group(tmp_path):
    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(0b1100, 0, 0), (0b0111, 0, 0), (0b10, 0, 0), (0b01, 0, 0)]))
    idx = SpatialIndex()
    idx.load_binary_stomics(str(path), 1)
    assert [idx.lookup(k) for k in range(4)] == [0, 3, 2, 1]
    assert idx.num_items() == 4


@pytest.mark.parametrize("length", [0, 33, -1])
def test_stomics_bad_length_keeps_index(tmp_path, loaded, length):
    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(1, 1, 1)]))
    with pytest.raises(ValueError, match="^Barcode length must be between 1 and 32 base pairs$"):
        loaded.load_binary_stomics(str(path), length)
    assert loaded.lookup(7) == 2 and loaded.num_items() == 2


def test_stomics_empty_and_repeated_load(tmp_path, loaded):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    loaded.load_binary_stomics(str(empty))
    assert loaded.num_items() == 0 and loaded.get_coords().shape == (0, 2)

    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(5, 10, 20), (6, 30, 40)]))
    loaded.load_binary_stomics(str(path), 25)
    loaded.load_binary_stomics(str(path), 25)
    assert loaded.num_items() == 2
    assert loaded.get_coords_stomics().tolist() == [[10, 20], [30, 40]]


@pytest.mark.parametrize("cut", [1, 8, 15])
def test_truncated_stomics_file_rejected_contents_kept(tmp_path, loaded, cut):
    path = tmp_path / "stomics.bin"
    path.write_bytes(stomics_bytes([(5, 10, 20), (6, 30, 40)])[:-cut])
    with pytest.raises(ValueError):
        loaded.load_binary_stomics(str(path))
    assert loaded.lookup(7) == 2 and loaded.get_coords().shape == (3, 2)


def test_load_binary_leaves_stomics_coordinates(tmp_path):
    st = tmp_path / "stomics.bin"
    st.write_bytes(stomics_bytes([(5, 10, 20)]))
    sp = tmp_path / "idx.bin"
    sp.write_bytes(spatial_bytes([(1, 1.0, 1.0)]))
    idx = SpatialIndex()
    idx.load_binary_stomics(str(st))
    idx.load_binary(str(sp))
    assert idx.get_coords_stomics().tolist() == [[10, 20]]
    assert idx.get_coords().tolist() == [[1.0, 1.0]]


def test_save_refuses_index_without_float_coordinates(tmp_path):
    st = tmp_path / "stomics.bin"
    st.write_bytes(stomics_bytes([(5, 10, 20)]))
    idx = SpatialIndex()
    idx.load_binary_stomics(str(st))
    out = tmp_path / "out.bin"
    with pytest.raises(ValueError, match="no float coordinates"):
        idx.save_binary(str(out))
    assert not out.exists()


def test_save_reports_write_failure(loaded):
    with pytest.raises(OSError) as err:
        loaded.save_binary("/dev/full")
    assert "Cannot open" not in str(err.value)


def test_open_failures(tmp_path, loaded):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(OSError, match=f"^Cannot open file {missing} for reading$"):
        loaded.load_binary(missing)
    with pytest.raises(OSError, match=f"^Cannot open file {missing} for reading$"):
        loaded.load_binary_stomics(missing)
    target = str(tmp_path / "no" / "dir.bin")
    with pytest.raises(OSError, match=f"^Cannot open file {target} for writing$"):
        loaded.save_binary(target)
    assert loaded.num_items() == 2


@pytest.mark.parametrize("method", ["save_binary", "load_binary", "load_binary_stomics"])
def test_filename_argument(loaded, method):
    fn = getattr(loaded, method)
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got int\)$"):
        fn(3)
    with pytest.raises(AttributeError):
        fn(None)
    with pytest.raises(UnicodeEncodeError):
        fn("caf\u00e9.bin")


@pytest.mark.parametrize(
    "key, message",
    [(-1, "can't convert negative value to uint64_t"), (2**64, "value too large to convert to uint64_t")],
)
def test_lookup_key_range(key, message):
    with pytest.raises(OverflowError, match=f"^{message}$"):
        SpatialIndex().lookup(key)


def test_keywords_and_length_range(tmp_path):
    idx = SpatialIndex()
    assert idx.lookup(key=3) == 0
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        idx.load_binary_stomics(filename=str(tmp_path / "x"), barcode_length=2**31)


def test_not_picklable():
    with pytest.raises(TypeError):
        pickle.dumps(SpatialIndex())
