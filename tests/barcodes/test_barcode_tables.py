import logging
import math

import numpy as np
import pytest

import tesko.barcodes as tb
from tesko.barcodes import create_singlecell_index, create_spatial_index

BASES = {"A": 0, "C": 1, "T": 2, "G": 3}


def code(text):
    value = 0
    for ch in text:
        value = (value << 2) | BASES[ch]
    return value


@pytest.fixture
def seen(monkeypatch):
    """Replaces the module's encoder by a reference one that records every text it is given."""
    calls = []

    def encode_kmer(text):
        calls.append(text)
        if any(ch not in BASES for ch in text):
            raise ValueError(f"cannot encode {text!r}")
        return code(text)

    monkeypatch.setattr(tb, "encode_kmer", encode_kmer, raising=False)
    return calls


def write(tmp_path, text, name="table.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode("ascii") if isinstance(text, str) else text)
    return str(path)


MIXED = "barcode,x,y\nAAAC,1.5,2\nAAAG\t3\t4.25\n"


@pytest.mark.parametrize("text", [MIXED, MIXED.rstrip("\n")], ids=["newline-at-end", "no-final-newline"])
def test_mixed_separators(tmp_path, seen, text):
    idx = create_spatial_index(write(tmp_path, text))
    assert seen == ["AAAC", "AAAG"]
    assert [idx.lookup(code("AAAC")), idx.lookup(code("AAAG"))] == [0, 1]
    np.testing.assert_array_equal(idx.get_coords(), np.array([[1.5, 2.0], [3.0, 4.25]], dtype=np.float32))
    assert idx.get_coords_stomics().shape == (0, 2)


@pytest.mark.parametrize(
    "row, xy",
    [
        ("AAAC,12.5abc,7,extra,fields", (12.5, 7.0)),
        ("AAAC,abc, 3", (0.0, 3.0)),
        ("AAAC,,2", (0.0, 2.0)),
        ("AAAC\t\t2", (0.0, 2.0)),  # an empty x never borrows the next field's number
        ("AAAC,-1e3,0x10", (-1000.0, 16.0)),
        ("AAAC,4", (4.0, math.nan)),  # short rows: missing coordinates are NaN
        ("AAAC", (math.nan, math.nan)),
    ],
)
def test_coordinate_fields(tmp_path, seen, row, xy):
    idx = create_spatial_index(write(tmp_path, "h\n" + row + "\n"))
    np.testing.assert_array_equal(idx.get_coords()[0], np.array(xy, dtype=np.float32))
    assert idx.lookup(code("AAAC")) == 0 and code("AAAC") in idx


def test_short_rows_keep_identifiers_equal_to_rows(tmp_path, seen):
    idx = create_spatial_index(write(tmp_path, "h\nAAAA,1,1\n\nCCCC,2\nGGGG,3,3\n"))
    assert seen == ["AAAA", "", "CCCC", "GGGG"]  # the empty line is encoded from empty text
    assert idx.lookup(code("GGGG")) == 3 and idx.lookup(code("CCCC")) == 2
    assert idx.get_coords().shape == (4, 2)


def test_duplicate_barcode_takes_later_row(tmp_path, seen):
    idx = create_spatial_index(write(tmp_path, "h\nAAAC,1,1\nAAAG,2,2\nAAAC,3,3\n"))
    assert idx.lookup(code("AAAC")) == 2 and idx.num_items() == 2
    assert idx.get_coords().shape == (3, 2)
    wl = create_singlecell_index(write(tmp_path, "h\nAAAC\nAAAG\nAAAC\n", "wl.txt"))
    assert wl.lookup(code("AAAC")) == 3 and wl.num_items() == 2


@pytest.mark.parametrize("text", ["", "barcode,x,y\n", "barcode,x,y"])
def test_header_only_or_empty_table(tmp_path, seen, caplog, text):
    with caplog.at_level(logging.DEBUG):
        idx = create_spatial_index(write(tmp_path, text))
    assert idx.num_items() == 0 and idx.get_coords().shape == (0, 2)
    assert seen == []
    assert [r.getMessage() for r in caplog.records] == [
        "Starting spatial index creation...",
        "Spatial index creation completed with 0 barcodes.",
    ]


def test_whitelist(tmp_path, seen, caplog):
    with caplog.at_level(logging.DEBUG):
        idx = create_singlecell_index(write(tmp_path, "GGGG title\nAAAC\nAAAG", "wl.txt"))
    assert seen == ["AAAC", "AAAG"]  # the title line is never encoded
    assert [idx.lookup(code("AAAC")), idx.lookup(code("AAAG")), idx.lookup(code("GGGG"))] == [1, 2, 0]
    assert idx.get_coords().shape == (0, 2) and idx.get_coords_stomics().shape == (0, 2)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "Starting single-cell barcode index creation..."),
        ("INFO", "Single-cell index creation completed with 2 barcodes."),
    ]


def test_whitelist_line_is_taken_whole(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(tb, "encode_kmer", lambda text: calls.append(text) or len(calls), raising=False)
    create_singlecell_index(write(tmp_path, "h\r\nAAAC\r\nA,C\tG\n", "wl.txt"))
    assert calls == ["AAAC\r", "A,C\tG"]


def test_barcode_longer_than_63_characters(tmp_path, seen):
    ok = "A" * 63
    path = write(tmp_path, f"h\n{ok},1,1\n{ok}C,2,2\n")
    with pytest.raises(ValueError, match="line 3 .* 64 characters"):
        create_spatial_index(path)
    with pytest.raises(ValueError, match="line 2 "):
        create_singlecell_index(write(tmp_path, f"h\n{ok}AA\n", "wl.txt"))


def test_encoder_errors_propagate(tmp_path, seen, monkeypatch):
    with pytest.raises(ValueError, match="cannot encode 'AXC'"):
        create_spatial_index(write(tmp_path, "h\nAAAC,1,1\nAXC,1,1\n"))
    with pytest.raises(UnicodeDecodeError):
        create_singlecell_index(write(tmp_path, b"h\nAA\xc3\xa9\n", "wl.txt"))
    for result, message in [(-1, "can't convert negative value to uint64_t"), (2**64, "value too large")]:
        monkeypatch.setattr(tb, "encode_kmer", lambda text, r=result: r)
        with pytest.raises(OverflowError, match=message):
            create_singlecell_index(write(tmp_path, "h\nAAAC\n", "wl.txt"))


@pytest.mark.parametrize("fn, arg", [(create_spatial_index, "spatial_barcode_file"), (create_singlecell_index, "whitelist_file")])
def test_arguments_and_missing_file(tmp_path, seen, fn, arg):
    missing = str(tmp_path / "nope.txt")
    with pytest.raises(OSError, match=f"^Cannot open file {missing} for reading$"):
        fn(missing)
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type \\(expected str, got bytes\\)$"):
        fn(b"x")
    with pytest.raises(AttributeError):
        fn(None)
    with pytest.raises(UnicodeEncodeError):
        fn("caf\u00e9")
    assert fn(**{arg: write(tmp_path, "h\nAAAC\n")}).num_items() == 1


def test_companion_encoder_agrees(tmp_path):
    import tesko.kmer_processing as kp

    idx = create_singlecell_index(write(tmp_path, "h\nACGT\nTTGA\n", "wl.txt"))
    assert idx.lookup(kp.encode_kmer("ACGT")) == 1 and idx.lookup(kp.encode_kmer("TTGA")) == 2
    assert kp.encode_kmer("ACGT") == code("ACGT")
