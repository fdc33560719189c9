"""Barcode dictionaries from the files sequencing runs come with, plain or compressed.

- Whitelists (single cell): one barcode per line; a first line that is not a barcode is a header.
  Extra columns (tab or comma separated) and a "-1"-style suffix are ignored for matching, so a
  filtered ``barcodes.tsv.gz`` works as well; the cell table names cells as the file spells them. Cell ids are the 1-based barcode rows (header not counted).
- Spatial tables: ``barcode,x,y`` (comma or tab, with or without header), and Space Ranger
  ``tissue_positions.csv`` / ``tissue_positions_list.csv`` (pixel coordinates: x = column,
  y = row in the full-resolution image; every spot, in tissue or not). Cell ids are 0-based rows.
- STOmics barcode files and saved ``SpatialIndex`` files (binary). Cell ids are 0-based records.

Bad barcode lines are errors naming the line (a silently skipped barcode would silently drop its
reads). Every dictionary also keeps the barcode text and coordinates of each id for the cell table.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

import numpy as np

from tesko.formats.cell_table import SPOT_COLUMNS, CellTable
from tesko.errors import TeskoError
from tesko.xopen import DECOMPRESSION_ERRORS

if TYPE_CHECKING:
    from tesko.barcodes import SpatialIndex

__all__ = ["BarcodeDictionary", "BarcodeFileError", "BarcodeLookup", "read_whitelist", "read_spatial_table", "read_stomics",
           "read_spatial_index_file", "encode_barcodes", "decode_barcodes", "read_input_bytes"]

# Placeholder record 0 of a whitelist's SpatialIndex file, so that whitelist barcodes get ids from 1.
# Its code needs 63 bits: no read barcode (at most 31 bases) and no neighbour of one can equal it,
# and it differs from the parsers' code of an unreadable barcode (2**64 - 1).
_PLACEHOLDER_CODE = 1 << 62
_BASE_VALUE = np.full(256, 255, dtype=np.uint8)
for _i, _b in enumerate(b"ACTG"):  # the package's packing: A=0 C=1 T=2 G=3
    _BASE_VALUE[_b] = _i
    _BASE_VALUE[ord(chr(_b).lower())] = _i
_BASE_VALUE[ord("U")] = _BASE_VALUE[ord("u")] = 2
_LETTERS = np.frombuffer(b"ACTG", dtype=np.uint8)
_SUFFIX = re.compile(rb"-\d+$")


class BarcodeLookup(Protocol):
    """What ingestion asks of a barcode dictionary: the cell id of a barcode code, 0 when the code is
    not in the dictionary. ``SpatialIndex`` is one; any object with this method will do."""

    def lookup(self, key: int, /) -> int: ...


class BarcodeFileError(TeskoError):
    """A barcode file that cannot be used; the message names the line when one is at fault."""


@dataclass
class BarcodeDictionary:
    """A barcode dictionary ready for ingestion, with what the cell table needs."""

    index: SpatialIndex
    kind: str  # "single_cell" or "spatial"
    format: str  # "whitelist", "table", "spaceranger", "stomics", "spatial_index"
    path: str
    barcodes: np.ndarray  # bytes (S<length>) of id first_id, first_id + 1, ...
    first_id: int
    coords: np.ndarray | None = None  # float64 (n, 2) for spatial dictionaries
    duplicates: int = 0  # barcodes given more than once (the last one keeps the barcode)
    # The barcodes as the file spells them ("AAAC...-1"), when some spelling differs from the bases:
    # outputs name cells this way, so that they join with the tables the file came with.
    spelled: np.ndarray | None = None
    # Space Ranger's per-spot columns (in_tissue, array_row, array_col), int64 per barcode row.
    spots: dict[str, np.ndarray] | None = None

    @property
    def barcode_length(self) -> int | None:
        return self.barcodes.dtype.itemsize if len(self.barcodes) else None

    def __len__(self) -> int:
        return len(self.barcodes)

    def save(self, path: str) -> str:
        """Writes the dictionary as a saved SpatialIndex file (``SpatialIndex.load_binary`` reads it back
        with the same ids), e.g. for worker processes: the native index itself cannot be pickled."""
        width = self.barcode_length or 1
        codes = encode_barcodes(self.barcodes.view(np.uint8).reshape(len(self.barcodes), width))
        coords = self.coords if self.coords is not None else np.full((len(codes), 2), np.nan)
        if self.first_id == 1:
            codes = np.concatenate([np.array([_PLACEHOLDER_CODE], dtype=np.uint64), codes])
            coords = np.concatenate([np.full((1, 2), np.nan), coords])
        _write_records(path, codes, coords)
        return path

    def cell_table(self, cell_ids: np.ndarray, reads: np.ndarray | None = None) -> CellTable:
        """The cell table of the given ids (any order; the table is sorted by id)."""
        ids = np.asarray(cell_ids, dtype=np.uint32)
        order = np.argsort(ids, kind="stable")
        ids = ids[order]
        rows = ids.astype(np.int64) - self.first_id
        if len(rows) and (rows.min() < 0 or rows.max() >= len(self.barcodes)):
            raise ValueError(f"{self.path}: cell id outside the dictionary")
        names = [b.decode() for b in (self.barcodes if self.spelled is None else self.spelled)[rows]]
        spatial = self.coords[rows] if self.coords is not None else None
        counts = None if reads is None else np.asarray(reads, dtype=np.uint64)[order]
        spots = None if self.spots is None else {k: v[rows] for k, v in self.spots.items()}
        return CellTable(ids, names, spatial, reads=counts, spots=spots)


def read_input_bytes(path: str) -> bytes:
    """Whole content of a plain, gzip, bzip2, xz or zstd file; one-line errors naming the file."""
    from tesko.xopen import xopen

    if os.path.isdir(path):
        raise BarcodeFileError("is a directory, not a file", path)
    try:
        with xopen(path, "rb", threads=0) as f:
            return f.read()
    except DECOMPRESSION_ERRORS as e:
        raise BarcodeFileError(f"cannot decompress ({e})", path) from None
    except OSError as e:
        if e.filename is None and not isinstance(e, (FileNotFoundError, PermissionError)):
            raise BarcodeFileError(f"cannot read ({e})", path) from None
        raise


def encode_barcodes(seqs: np.ndarray) -> np.ndarray:
    """Codes (uint64) of equal-length barcodes given as an (n, length) uint8 array of letters."""
    vals = _BASE_VALUE[seqs]
    code = np.zeros(len(seqs), dtype=np.uint64)
    for j in range(seqs.shape[1]):
        code = (code << np.uint64(2)) | vals[:, j].astype(np.uint64)
    return code


def decode_barcodes(codes: np.ndarray, length: int) -> np.ndarray:
    """Barcode texts (S<length>) of codes."""
    codes = np.asarray(codes, dtype=np.uint64)
    out = np.empty((len(codes), length), dtype=np.uint8)
    for j in range(length):
        out[:, length - 1 - j] = _LETTERS[((codes >> np.uint64(2 * j)) & np.uint64(3)).astype(np.intp)]
    return out.view(f"S{length}").reshape(-1) if length else np.zeros(len(codes), dtype="S1")


def _bad_row(vals: np.ndarray) -> int:
    bad = np.nonzero((vals == 255).any(axis=1))[0]
    return int(bad[0]) if len(bad) else -1


def _check_barcodes(path: str, texts: list[bytes], line_numbers: list[int]) -> np.ndarray:
    """(n, length) letters of equal-length ACGT barcodes; errors name the first bad line."""
    if not texts:
        return np.zeros((0, 0), dtype=np.uint8)
    length = len(texts[0])
    for t, ln in zip(texts, line_numbers):
        if len(t) != length:
            raise BarcodeFileError(f"line {ln}: barcode {t.decode(errors='replace')!r} has {len(t)} bases, "
                                   f"the first one has {length}", path)
    arr = np.frombuffer(b"".join(texts), dtype=np.uint8).reshape(len(texts), length)
    bad = _bad_row(_BASE_VALUE[arr])
    if bad >= 0:
        text = texts[bad].decode(errors="replace")
        what = "an N" if "N" in text.upper() else "a character other than A, C, G, T"
        raise BarcodeFileError(f"line {line_numbers[bad]}: barcode {text!r} holds {what}", path)
    if length == 0:
        raise BarcodeFileError(f"line {line_numbers[0]}: empty barcode", path)
    if length > 31:
        raise BarcodeFileError(f"barcodes of {length} bases are longer than the 31 supported", path)
    return arr


def _is_barcode(field: bytes) -> bool:
    return len(field) > 0 and bool((_BASE_VALUE[np.frombuffer(field, dtype=np.uint8)] != 255).all())


def _lines(data: bytes) -> list[bytes]:
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [ln[:-1] if ln.endswith(b"\r") else ln for ln in lines]


def _duplicates(codes: np.ndarray) -> int:
    from tesko.arrays import sorted_unique

    return int(len(codes) - len(sorted_unique(codes)))


def _write_records(path: str, codes: np.ndarray, coords: np.ndarray) -> None:
    """The binary format of a saved SpatialIndex: a record count, then (code, x, y) records."""
    rec = np.zeros(len(codes), dtype=[("code", "<u8"), ("x", "<f4"), ("y", "<f4")])
    rec["code"] = codes
    rec["x"], rec["y"] = coords[:, 0], coords[:, 1]
    with open(path, "wb") as f:
        f.write(np.uint64(len(rec)).astype("<u8").tobytes())
        f.write(rec.tobytes())


def _load(records_codes: np.ndarray, coords: np.ndarray, tmp_dir: str):
    """A SpatialIndex whose ids are the record positions, through its binary file format."""
    from tesko.barcodes import SpatialIndex

    path = os.path.join(tmp_dir, "barcodes.bin")
    _write_records(path, records_codes, coords)
    index = SpatialIndex()
    index.load_binary(os.fsencode(path))  # bytes: any name the file system accepts
    os.unlink(path)
    return index


def read_whitelist(path: str, tmp_dir: str) -> BarcodeDictionary:
    """A single-cell whitelist; ids 1, 2, ... in barcode order."""
    data = read_input_bytes(path)
    lines = _lines(data)
    first_line = 1
    texts: list[bytes] = []
    if lines and not _is_barcode(_SUFFIX.sub(b"", re.split(rb"[\t,]", lines[0])[0].strip())):
        lines, first_line = lines[1:], 2  # a header
    if not any(sep in data for sep in (b"\t", b",", b"-", b" ")):
        texts = spellings = lines
    else:
        spellings = [re.split(rb"[\t,]", ln)[0].strip() for ln in lines]
        texts = [_SUFFIX.sub(b"", f) for f in spellings]
    numbers = list(range(first_line, first_line + len(texts)))
    while texts and texts[-1] == b"":  # blank lines at the end
        texts.pop()
        numbers.pop()
    spellings = spellings[:len(texts)]
    if not texts:
        raise BarcodeFileError("holds no barcode", path)
    arr = _check_barcodes(path, texts, numbers)
    codes = encode_barcodes(arr)
    n = len(codes)
    all_codes = np.concatenate([np.array([_PLACEHOLDER_CODE], dtype=np.uint64), codes])
    index = _load(all_codes, np.full((n + 1, 2), np.nan, dtype=np.float32), tmp_dir)
    return BarcodeDictionary(index, "single_cell", "whitelist", path, arr.view(f"S{arr.shape[1]}").reshape(-1),
                             first_id=1, duplicates=_duplicates(codes), spelled=_spelled(spellings, texts))


def read_spatial_table(path: str, tmp_dir: str) -> BarcodeDictionary:
    """A barcode/x/y table or Space Ranger positions; ids 0, 1, ... in row order."""
    data = read_input_bytes(path)
    lines = _lines(data)
    if not lines:
        raise BarcodeFileError("holds no barcode", path)
    sep = b"\t" if b"\t" in lines[0] else b","
    first = [f.strip() for f in lines[0].split(sep)]
    header = not _is_barcode(_SUFFIX.sub(b"", first[0]))
    fmt = "table"
    xcol, ycol = 1, 2
    spot_cols: dict[str, int] = {}
    names = [f.decode(errors="replace").lower() for f in first] if header else []
    if header and "pxl_col_in_fullres" in names and "pxl_row_in_fullres" in names:
        fmt, xcol, ycol = "spaceranger", names.index("pxl_col_in_fullres"), names.index("pxl_row_in_fullres")
        spot_cols = {c: names.index(c) for c in SPOT_COLUMNS if c in names}
    elif not header and len(first) == 6 and first[1] in (b"0", b"1"):
        fmt, xcol, ycol = "spaceranger", 5, 4  # tissue_positions_list.csv: no header, six columns
        spot_cols = dict(zip(SPOT_COLUMNS, (1, 2, 3)))
    spot_values: dict[str, list[int]] = {c: [] for c in spot_cols}
    body = lines[1:] if header else lines
    start = 2 if header else 1
    texts, xs, ys, numbers, spellings = [], [], [], [], []
    for i, ln in enumerate(body):
        if not ln.strip():
            if all(not rest.strip() for rest in body[i:]):
                break
            raise BarcodeFileError(f"line {start + i}: empty line", path)
        fields = ln.split(sep)
        if len(fields) <= max(xcol, ycol):
            raise BarcodeFileError(f"line {start + i}: expected barcode and x, y columns, got {len(fields)} field(s)", path)
        try:
            xs.append(float(fields[xcol]))
            ys.append(float(fields[ycol]))
        except ValueError:
            raise BarcodeFileError(f"line {start + i}: coordinates {fields[xcol].decode(errors='replace')!r}, "
                                   f"{fields[ycol].decode(errors='replace')!r} are not numbers", path) from None
        for c, j in spot_cols.items():
            try:
                spot_values[c].append(int(fields[j]))
            except (ValueError, IndexError):
                raise BarcodeFileError(f"line {start + i}: {c} is not a whole number", path) from None
        spellings.append(fields[0].strip())
        texts.append(_SUFFIX.sub(b"", spellings[-1]))
        numbers.append(start + i)
    if not texts:
        raise BarcodeFileError("holds no barcode", path)
    arr = _check_barcodes(path, texts, numbers)
    codes = encode_barcodes(arr)
    coords = np.column_stack([np.array(xs), np.array(ys)])
    index = _load(codes, coords.astype(np.float32), tmp_dir)
    return BarcodeDictionary(index, "spatial", fmt, path, arr.view(f"S{arr.shape[1]}").reshape(-1), first_id=0,
                             coords=coords, duplicates=_duplicates(codes), spelled=_spelled(spellings, texts),
                             spots={c: np.array(v, dtype=np.int64) for c, v in spot_values.items()} or None)


def _spelled(spellings: list[bytes], texts: list[bytes]) -> np.ndarray | None:
    """The file's spellings, kept only when one differs from its barcode (a suffix such as "-1")."""
    if spellings == texts:
        return None
    return np.array(spellings, dtype=bytes)


def _plain_copy(path: str, tmp_dir: str, name: str) -> tuple[str, bytes]:
    data = read_input_bytes(path)
    plain = os.path.join(tmp_dir, name)
    with open(plain, "wb") as f:
        f.write(data)
    return plain, data


def read_stomics(path: str, tmp_dir: str, barcode_length: int = 25) -> BarcodeDictionary:
    """A STOmics barcode file (16-byte records: reversed code, x, y); ids 0, 1, ... in record order."""
    from tesko.barcodes import SpatialIndex

    plain, data = _plain_copy(path, tmp_dir, "stomics.bin")
    if len(data) % 16:
        raise BarcodeFileError(f"is {len(data)} bytes long, not a whole number of 16-byte records "
                               "(truncated or not a STOmics barcode file)", path)
    rec = np.frombuffer(data, dtype=[("code", "<u8"), ("x", "<i4"), ("y", "<i4")])
    if len(rec) == 0:
        raise BarcodeFileError("holds no barcode", path)
    index = SpatialIndex()
    index.load_binary_stomics(os.fsencode(plain), barcode_length)
    os.unlink(plain)
    stored = rec["code"].astype(np.uint64)
    codes = np.zeros(len(rec), dtype=np.uint64)
    for _ in range(barcode_length):  # the file keeps the bases in reverse order
        codes = (codes << np.uint64(2)) | (stored & np.uint64(3))
        stored = stored >> np.uint64(2)
    coords = np.column_stack([rec["x"] & 0xFFFF, rec["y"] & 0xFFFF]).astype(np.float64)
    return BarcodeDictionary(index, "spatial", "stomics", path, decode_barcodes(codes, barcode_length), first_id=0,
                             coords=coords, duplicates=_duplicates(codes))


def read_spatial_index_file(path: str, tmp_dir: str, barcode_length: int) -> BarcodeDictionary:
    """A file written by ``SpatialIndex.save_binary``; ids 0, 1, ... in record order."""
    from tesko.barcodes import SpatialIndex

    plain, data = _plain_copy(path, tmp_dir, "spatial_index.bin")
    n = int(np.frombuffer(data[:8], dtype="<u8")[0]) if len(data) >= 8 else -1
    if n < 0 or len(data) != 8 + 16 * n:
        raise BarcodeFileError(f"is {len(data)} bytes long; a spatial index file of "
                               f"{max(n, 0):,} records has {8 + 16 * max(n, 0):,} (truncated or another format)", path)
    if n == 0:
        raise BarcodeFileError("holds no barcode", path)
    rec = np.frombuffer(data, dtype=[("code", "<u8"), ("x", "<f4"), ("y", "<f4")], offset=8)
    codes = rec["code"].astype(np.uint64)
    if int(codes.max()) >> (2 * barcode_length):
        raise BarcodeFileError(f"holds barcodes longer than the {barcode_length}-base barcode window", path)
    index = SpatialIndex()
    index.load_binary(os.fsencode(plain))
    os.unlink(plain)
    coords = np.column_stack([rec["x"], rec["y"]]).astype(np.float64)
    return BarcodeDictionary(index, "spatial", "spatial_index", path, decode_barcodes(codes, barcode_length),
                             first_id=0, coords=coords, duplicates=_duplicates(codes))
