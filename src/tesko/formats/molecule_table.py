"""The molecule table of a molecule index: which cell and UMI each molecule id stands for.

A molecule index stores (k-mer, molecule id) pairs in its four index files, unchanged in format,
where a cell index stores (k-mer, cell id). "molecules.bin" beside them maps every molecule id to
its cell, its UMI and how many reads and k-mers the build gave it. Layout, little-endian::

    8 bytes   magic b"TESKOMOL"
    u32       version (1)
    u32       UMI length in bases (1 to 16)
    u64       n, the number of molecules (ids 0 .. n-1)
    then four columns, each as u64 byte count m and m bytes of a zlib stream:
      cell id of each molecule
      UMI code (two bits a base, A=0 C=1 T=2 G=3, first base most significant)
      reads of the molecule
      k-mers of its reads (with repeats)
    A column's stream inflates to 4 n bytes: its n u32 values as four byte planes, the least
    significant bytes of all values first. Values saturate at 2^32 - 1.

Byte planes make the columns compress well (high bytes are mostly equal): about 5 bytes a
molecule instead of 16. The table is written before "meta.json", so a finished index always has it.
"""

from __future__ import annotations

import os
import zlib
from dataclasses import dataclass

import numpy as np

from tesko.output_folder import atomic_output
from tesko.errors import TeskoError

__all__ = ["MOLECULE_TABLE_FILE", "MoleculeTable", "umi_strings"]

MOLECULE_TABLE_FILE = "molecules.bin"
COLUMNS = ("cell", "umi", "reads", "kmers")
MAGIC = b"TESKOMOL"
VERSION = 1
HEADER_BYTES = 24
MAX_UMI_LENGTH = 16
_HEADER = np.dtype([("magic", "S8"), ("version", "<u4"), ("umi_length", "<u4"), ("n", "<u8")])


@dataclass
class MoleculeTable:
    """Columns by molecule id."""

    cell: np.ndarray  # uint32
    umi: np.ndarray  # uint32
    reads: np.ndarray  # uint32
    kmers: np.ndarray  # uint32
    umi_length: int

    def __post_init__(self) -> None:
        self.cell, self.umi, self.reads, self.kmers = (np.ascontiguousarray(a, dtype=np.uint32)
                                                       for a in (self.cell, self.umi, self.reads, self.kmers))
        n = len(self.cell)
        if not (len(self.umi) == len(self.reads) == len(self.kmers) == n):
            raise ValueError("molecule table: columns of different lengths")
        if not 1 <= self.umi_length <= MAX_UMI_LENGTH:
            raise ValueError(f"molecule table: UMI length {self.umi_length} is not within 1..{MAX_UMI_LENGTH}")

    def __len__(self) -> int:
        return len(self.cell)

    @classmethod
    def concatenate(cls, tables: list["MoleculeTable"]) -> "MoleculeTable":
        """The tables one after the other: table i's ids move up by the sizes of the tables before it."""
        lengths = {t.umi_length for t in tables}
        if len(lengths) != 1:
            raise ValueError(f"molecule tables with different UMI lengths ({sorted(lengths)})")
        cell, umi, reads, kmers = (np.concatenate([getattr(t, c) for t in tables]) for c in ("cell", "umi", "reads", "kmers"))
        return cls(cell, umi, reads, kmers, lengths.pop())

    def write(self, directory: str | os.PathLike[str]) -> str:
        """Writes "molecules.bin" into ``directory`` (atomically: a temporary name, then a rename)."""
        path = os.path.join(directory, MOLECULE_TABLE_FILE)
        header = np.array([(MAGIC, VERSION, self.umi_length, len(self))], dtype=_HEADER)
        with atomic_output(path) as tmp, open(tmp, "wb") as f:
            f.write(header.tobytes())
            for name in COLUMNS:
                planes = getattr(self, name).astype("<u4", copy=False).view(np.uint8).reshape(-1, 4).T
                stream = zlib.compress(np.ascontiguousarray(planes).tobytes(), 1)
                f.write(np.array([len(stream)], dtype="<u8").tobytes())
                f.write(stream)
        return path

    @classmethod
    def read(cls, directory: str | os.PathLike[str]) -> "MoleculeTable":
        """Reads "molecules.bin" of an index directory; TeskoError naming the file when it is missing,
        of another kind or damaged."""
        path = os.path.join(directory, MOLECULE_TABLE_FILE)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            raise TeskoError("is missing: the index was built with UMIs and needs its molecule table", path) from None
        except OSError as e:
            raise TeskoError(f"cannot be read ({e.strerror or e})", path) from None
        if len(data) < HEADER_BYTES or data[:8] != MAGIC:
            raise TeskoError("is not a tesko molecule table (no TESKOMOL header)", path)
        head = np.frombuffer(data[:HEADER_BYTES], dtype=_HEADER)[0]
        if int(head["version"]) != VERSION:
            raise TeskoError(f"is a molecule table of version {int(head['version'])}; this tesko reads version "
                             f"{VERSION}", path)
        n, umi_length = int(head["n"]), int(head["umi_length"])
        if not 1 <= umi_length <= MAX_UMI_LENGTH:
            raise TeskoError(f"is damaged: UMI length {umi_length} is not within 1..{MAX_UMI_LENGTH}", path)
        columns = []
        pos = HEADER_BYTES
        for name in COLUMNS:
            if pos + 8 > len(data):
                raise TeskoError(f"is damaged: it ends before its {name} column", path)
            m = int(np.frombuffer(data, dtype="<u8", count=1, offset=pos)[0])
            pos += 8
            if m > len(data) - pos:
                raise TeskoError(f"is damaged: its {name} column needs {m:,} bytes, {len(data) - pos:,} are left", path)
            try:
                planes = zlib.decompressobj().decompress(data[pos:pos + m], 4 * n + 1)
            except zlib.error as e:
                raise TeskoError(f"is damaged: its {name} column does not inflate ({e})", path) from None
            if len(planes) != 4 * n:
                raise TeskoError(f"is damaged: its {name} column holds {len(planes):,} bytes for {n:,} molecules", path)
            values = np.frombuffer(planes, dtype=np.uint8).reshape(4, n).T
            columns.append(np.ascontiguousarray(values).view("<u4").reshape(n).astype(np.uint32))
            pos += m
        if pos != len(data):
            raise TeskoError(f"is damaged: {len(data) - pos:,} bytes follow its last column", path)
        table = cls(columns[0], columns[1], columns[2], columns[3], umi_length)
        if n and int(table.umi.max()) >= 4**umi_length:
            raise TeskoError(f"is damaged: a UMI code does not fit {umi_length} bases", path)
        return table


def umi_strings(codes: np.ndarray, length: int) -> list[str]:
    """The bases of UMI codes (for display and tests)."""
    out = []
    for c in np.asarray(codes, dtype=np.uint64).tolist():
        out.append("".join("ACTG"[(c >> (2 * (length - 1 - i))) & 3] for i in range(length)))
    return out
