"""Whole-index verification: the checksum manifest and every bucket, the first problem reported."""

from __future__ import annotations

import os
from typing import Any
from dataclasses import dataclass

import numpy as np

from tesko.errors import CORRUPT_INDEX_PREFIX, IndexCorruptError, TeskoError
from tesko.formats.cell_table import CELL_TABLE_FILE, CellTable
from tesko.formats.index_meta import read_index_meta, read_json_file
from tesko.formats.run_info import RUN_INFO_FILE, read_run_info

MANIFEST = "checksums.json"
INDEX_FILES = ("pi.bin", "suffixes.bin", "data.bin")


@dataclass
class VerifyReport:
    """What a successful verification covered."""

    path: str
    n_kmers: int
    n_cell_entries: int
    checksummed: bool = False  # False for an index without a checksum manifest (checked structurally only)


def read_manifest(index_dir: str) -> list[tuple[str, int, int]] | None:
    """(file, size, crc32c) of the three index files from "checksums.json"; None when there is none."""
    path = os.path.join(index_dir, MANIFEST)
    if not os.path.exists(path):
        return None
    try:
        manifest = read_json_file(path)
        if manifest.get("algorithm") != "crc32c":
            raise IndexCorruptError(f"uses checksum algorithm {manifest.get('algorithm')!r}, expected 'crc32c'", path)
        files = manifest["files"]
        out = []
        for name in INDEX_FILES:
            entry = files[name]
            size, crc = entry["size"], int(entry["crc32c"], 16)
            if not isinstance(size, int) or size < 0 or not 0 <= crc < 2**32:
                raise ValueError(name)
            out.append((name, size, crc))
        return out
    except IndexCorruptError:
        raise
    except (ValueError, KeyError, TypeError, AttributeError, UnicodeDecodeError) as e:
        raise IndexCorruptError(f"is not a valid checksum manifest ({type(e).__name__}: {e})", path) from None


def _without_prefix(message: str, filename: str | None) -> str:
    """The core's "Corrupt index: FILE has ..." as "has ..." (the error's path names the file)."""
    for prefix in (f"{CORRUPT_INDEX_PREFIX}{filename} ", CORRUPT_INDEX_PREFIX):
        if message.startswith(prefix):
            return message[len(prefix):]
    return message


def verify_checksums(index_dir: str | os.PathLike[str]) -> bool:
    """Checks each index file against the checksum manifest only (one sequential read of each):
    what a merge does before it writes its sources' contents under new checksums. False when the
    index has no manifest; IndexCorruptError naming the file on a mismatch."""
    path = os.fspath(index_dir)
    read_index_meta(path)
    manifest = read_manifest(path)
    if manifest is None:
        return False
    _check(path, manifest, structure=False)
    return True


def _check(path: str, manifest: list[tuple[str, int, int]] | None, structure: bool) -> dict[str, Any]:
    from tesko.indexes import PrefixIndex, _verify_index

    index = PrefixIndex()
    try:
        index.open(path)
    except IndexCorruptError as e:  # named by the file at fault
        raise IndexCorruptError(_without_prefix(str(e), e.filename), e.filename) from None
    except (ValueError, RuntimeError, OSError, KeyError, TypeError, OverflowError) as e:
        raise IndexCorruptError(f"cannot be opened ({e})", path) from None
    try:
        r: dict[str, Any] = _verify_index(index, manifest, structure=structure)
    except OSError as e:
        raise IndexCorruptError(f"cannot be read ({e})", path) from None
    finally:
        index.close()
    if not r["ok"]:
        where = f"bucket {r['bucket']} " if r["bucket"] >= 0 else ""
        raise IndexCorruptError(where + r["message"], r["path"])
    return r


def verify_index(index_dir: str | os.PathLike[str]) -> VerifyReport:
    """Checks the index at ``index_dir``: each file against its checksum manifest (when the index
    has one), then the structure of every bucket (table entries, block encoding, order and counts).

    Raises IndexCorruptError naming the file (and bucket, where known) of the first problem found.
    An index without "checksums.json" (older, or converted by hand) is checked structurally only.
    """
    path = os.fspath(index_dir)
    meta = read_index_meta(path)  # keys, types and values, named by the file
    manifest = read_manifest(path)
    r = _check(path, manifest, structure=True)
    meta_path = os.path.join(path, "meta.json")
    for key, found in (("n_kmers", r["n_kmers"]), ("n_buckets_written", r["n_buckets"])):
        if key in meta and meta[key] != found:
            raise IndexCorruptError(f'says "{key}": {meta[key]}, the index holds {found}', meta_path)
    _verify_companions(path, meta)
    _verify_molecule_table(path)
    return VerifyReport(path, r["n_kmers"], r["n_cells"], manifest is not None)


def _verify_companions(index_dir: str, meta: dict[str, Any]) -> None:
    """The cell table and the run record, when the index has them: they parse, and agree with the header."""
    table_path = os.path.join(index_dir, CELL_TABLE_FILE)
    if os.path.exists(table_path):
        try:
            CellTable.read(index_dir)
        except ValueError as e:
            raise IndexCorruptError(str(e).removeprefix(f"{table_path}: "), table_path) from None
    run_path = os.path.join(index_dir, RUN_INFO_FILE)
    try:
        info = read_run_info(index_dir)
    except TeskoError as e:
        raise IndexCorruptError(Exception.__str__(e), run_path) from None
    for key in ("kmer_size", "l_prefix"):
        if info is not None and key in info and info[key] != meta[key]:
            raise IndexCorruptError(f'says "{key}": {info[key]}, the index header {meta[key]}', run_path)


def _verify_molecule_table(path: str) -> None:
    """A molecule index's table: readable, and naming only cells of the cell table."""
    from tesko.formats.molecule_table import MOLECULE_TABLE_FILE
    from tesko.molecules import is_molecule_index, read_molecule_table

    try:
        if not is_molecule_index(path):
            return
        table = read_molecule_table(path)
    except TeskoError as e:
        raise IndexCorruptError(Exception.__str__(e), e.path) from None
    if not os.path.exists(os.path.join(path, CELL_TABLE_FILE)):
        return
    cells = CellTable.read(path).cell_id
    known = np.isin(table.cell, cells)
    if not known.all():
        raise IndexCorruptError(f"molecule {int(np.argmin(known))} belongs to cell {int(table.cell[np.argmin(known)])}, "
                                f"which {CELL_TABLE_FILE} does not hold", os.path.join(path, MOLECULE_TABLE_FILE))
