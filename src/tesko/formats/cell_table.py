"""The cell table of an index: which barcode (and, for spatial runs, which position) each cell id is.

It lives in the index directory as "cells.tsv.gz", a gzip TSV with a header line:
``cell_id  barcode  [x  y]  [in_tissue  array_row  array_col]  [sample]  [reads]`` (reads: read pairs the
index build kept for the cell; the spot columns come from Space Ranger's positions). Cell ids are the identifiers stored in the index (for
single-cell whitelists the 1-based whitelist row, for spatial dictionaries the 0-based entry), so the
quantify step can name every cell without the original barcode files.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from dataclasses import dataclass

import numpy as np

from tesko.output_folder import atomic_output

CELL_TABLE_FILE = "cells.tsv.gz"
# Per-spot columns of Space Ranger's tissue positions, kept for the AnnData's obs.
SPOT_COLUMNS = ("in_tissue", "array_row", "array_col")


@dataclass
class CellTable:
    """Cells of an index in cell-id order."""

    cell_id: np.ndarray  # uint32, strictly increasing
    barcode: list[str]
    spatial: np.ndarray | None = None  # float64, shape (n, 2): x, y
    sample: list[str] | None = None
    reads: np.ndarray | None = None  # uint64
    spots: dict[str, np.ndarray] | None = None  # SPOT_COLUMNS present, int64

    def __post_init__(self) -> None:
        self.cell_id = np.asarray(self.cell_id, dtype=np.uint32)
        n = len(self.cell_id)
        if len(self.barcode) != n:
            raise ValueError(f"cell table: {n} cell ids but {len(self.barcode)} barcodes")
        if self.spatial is not None:
            self.spatial = np.asarray(self.spatial, dtype=np.float64).reshape(-1, 2)
            if len(self.spatial) != n:
                raise ValueError(f"cell table: {n} cell ids but {len(self.spatial)} coordinates")
        if self.sample is not None and len(self.sample) != n:
            raise ValueError(f"cell table: {n} cell ids but {len(self.sample)} sample names")
        if self.reads is not None:
            self.reads = np.asarray(self.reads, dtype=np.uint64)
            if len(self.reads) != n:
                raise ValueError(f"cell table: {n} cell ids but {len(self.reads)} read counts")
        if self.spots is not None:
            self.spots = {c: np.asarray(self.spots[c], dtype=np.int64) for c in SPOT_COLUMNS if c in self.spots}
            if any(len(v) != n for v in self.spots.values()):
                raise ValueError(f"cell table: {n} cell ids but another number of spot values")
        if n > 1 and not np.all(np.diff(self.cell_id.astype(np.int64)) > 0):
            raise ValueError("cell table: cell ids must be strictly increasing")

    def __len__(self) -> int:
        return len(self.cell_id)

    @property
    def max_cell_id(self) -> int:
        return int(self.cell_id[-1]) if len(self.cell_id) else 0

    def rows_of(self, cell_ids: np.ndarray) -> np.ndarray:
        """Row of each given cell id in this table; ValueError for an id the table does not hold."""
        ids = np.asarray(cell_ids, dtype=np.uint32)
        rows = np.searchsorted(self.cell_id, ids)
        bad = (rows >= len(self.cell_id)) | (self.cell_id[np.minimum(rows, max(len(self.cell_id) - 1, 0))] != ids)
        if len(ids) and (len(self.cell_id) == 0 or bad.any()):
            raise ValueError(f"cell id {int(ids[np.argmax(bad)])} is not in the cell table")
        return rows

    def write(self, directory: str | os.PathLike[str]) -> str:
        """Writes "cells.tsv.gz" into ``directory`` (atomically: a temporary name, then a rename)."""
        path = os.path.join(directory, CELL_TABLE_FILE)
        header = ["cell_id", "barcode"]
        if self.spatial is not None:
            header += ["x", "y"]
        spots = self.spots or {}
        header += list(spots)
        if self.sample is not None:
            header.append("sample")
        if self.reads is not None:
            header.append("reads")
        with atomic_output(path) as tmp, gzip.open(tmp, "wt", compresslevel=3, newline="") as f:
            w = csv.writer(f, delimiter="\t", lineterminator="\n")
            w.writerow(header)
            for i in range(len(self.cell_id)):
                row: list[object] = [int(self.cell_id[i]), self.barcode[i]]
                if self.spatial is not None:
                    row += [repr(float(self.spatial[i, 0])), repr(float(self.spatial[i, 1]))]
                row += [int(v[i]) for v in spots.values()]
                if self.sample is not None:
                    row.append(self.sample[i])
                if self.reads is not None:
                    row.append(int(self.reads[i]))
                w.writerow(row)
        return path

    @classmethod
    def read(cls, directory: str | os.PathLike[str]) -> "CellTable":
        """Reads "cells.tsv.gz" of an index directory."""
        path = os.path.join(directory, CELL_TABLE_FILE)
        try:
            with gzip.open(path, "rt", newline="") as f:
                text = f.read()
            rows = list(csv.reader(io.StringIO(text), delimiter="\t"))
        except (gzip.BadGzipFile, EOFError, zlib.error, UnicodeDecodeError, csv.Error) as e:
            raise ValueError(f"{path}: damaged cell table ({' '.join(str(e).split()) or type(e).__name__})") from None
        if not rows or rows[0][:2] != ["cell_id", "barcode"]:
            raise ValueError(f"{path}: not a tesko cell table (header must start with cell_id, barcode)")
        header, body = rows[0], rows[1:]
        col = {name: i for i, name in enumerate(header)}
        try:
            ids = np.array([int(r[0]) for r in body], dtype=np.uint32)
            spatial = None
            if "x" in col:
                spatial = np.array([[float(r[col["x"]]), float(r[col["y"]])] for r in body], dtype=np.float64)
            sample = [r[col["sample"]] for r in body] if "sample" in col else None
            reads = np.array([int(r[col["reads"]]) for r in body], dtype=np.uint64) if "reads" in col else None
            spots = {c: np.array([int(r[col[c]]) for r in body], dtype=np.int64) for c in SPOT_COLUMNS if c in col}
            return cls(ids, [r[1] for r in body], spatial.reshape(-1, 2) if spatial is not None else None, sample,
                       reads, spots or None)
        except (IndexError, ValueError) as e:
            raise ValueError(f"{path}: damaged cell table ({e})") from None
