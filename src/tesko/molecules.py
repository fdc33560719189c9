"""Molecule indexes: what tells them from cell indexes, and the id arithmetic that lanes and merges need.

An index built with a UMI window stores one id per distinct (cell, UMI) of its run, a molecule,
where a cell index stores cell ids; "molecules.bin" (:mod:`tesko.formats.molecule_table`) maps the
ids back to cells. run_info.json records ``"index_unit": "molecule"`` and the UMI window.
"""

from __future__ import annotations

import os

import numpy as np

from tesko.arrays import sorted_unique
from tesko.errors import TeskoError
from tesko.formats.molecule_table import MOLECULE_TABLE_FILE, MoleculeTable
from tesko.formats.run_info import read_run_info

__all__ = ["is_molecule_index", "read_molecule_table", "shift_chunk_ids", "CHUNK_RECORD"]

# Records of a sorted chunk file after its u64 record count: u64 k-mer, u32 id, packed.
CHUNK_RECORD = np.dtype([("kmer", "<u8"), ("id", "<u4")])
CHUNK_HEADER_BYTES = 8


def is_molecule_index(index_dir: str | os.PathLike[str], run_info: dict | None = None) -> bool:
    """True when the index stores molecules: its run information says so, or, for an index without
    run information (built through the Python API), it has a molecule table."""
    info = run_info if run_info is not None else read_run_info(index_dir)
    if info is not None:
        return info.get("index_unit") == "molecule"
    return os.path.exists(os.path.join(index_dir, MOLECULE_TABLE_FILE))


def read_molecule_table(index_dir: str | os.PathLike[str]) -> MoleculeTable:
    return MoleculeTable.read(index_dir)


def shift_chunk_ids(path: str, offset: int) -> None:
    """Adds ``offset`` to every id of a sorted chunk file, in place; the file stays sorted."""
    if offset == 0:
        return
    size = os.path.getsize(path)
    n = (size - CHUNK_HEADER_BYTES) // CHUNK_RECORD.itemsize
    if n <= 0:
        return
    records = np.memmap(path, dtype=CHUNK_RECORD, mode="r+", offset=CHUNK_HEADER_BYTES, shape=(n,))
    try:
        if int(records["id"].max()) + offset >= 0xFFFFFFFF:
            raise TeskoError("more than 4,294,967,294 molecules: molecule ids are 32-bit", path)
        records["id"] += np.uint32(offset)
        records.flush()
    finally:
        del records


def write_chunk(path: str, kmers: np.ndarray, ids: np.ndarray) -> None:
    """A sorted chunk file of (k-mer, id) records given in pair order."""
    records = np.empty(len(kmers), dtype=CHUNK_RECORD)
    records["kmer"] = kmers
    records["id"] = ids
    with open(path, "wb") as f:
        f.write(np.array([len(records)], dtype="<u8").tobytes())
        f.write(records.tobytes())


def molecule_cells_of_answer(index_dir: str, orig: np.ndarray, data: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """A CSR query answer (compact index -> stored id table ``orig``, compact indices ``data``) in
    cells: on a molecule index the molecules' cells, renumbered (a cell may then appear several times
    in a row); on a cell index the answer unchanged."""
    if not is_molecule_index(index_dir):
        return orig, data
    table = read_molecule_table(index_dir)
    ids = np.asarray(orig, dtype=np.int64)
    if len(ids) and int(ids.max()) >= len(table):
        raise TeskoError(f"molecule id {int(ids.max())} is beyond the table's {len(table):,} molecules",
                         os.path.join(index_dir, MOLECULE_TABLE_FILE))
    of_ids = table.cell[ids]
    cells = sorted_unique(of_ids)
    compact = np.searchsorted(cells, of_ids).astype(np.int64)
    return cells.astype(np.uint32), compact[np.asarray(data, dtype=np.int64)]


def merge_molecule_indexes(index_dirs: list[str], out_dir: str, cell_maps: list, kmer_size: int,
                           l_prefix: int) -> MoleculeTable:
    """Merges molecule indexes into ``out_dir`` (the molecule table first, "meta.json" last) and
    returns the merged molecule table.

    Index i's molecule ids move up by the molecules of the indexes before it, and its molecules'
    cells go through ``cell_maps[i]`` (a function of a uint32 array): each molecule keeps its own
    reads, so what counting finds in a merge is what it finds in each index. The k-mer files are
    rebuilt through sorted chunk files (one per index) and the k-way merge."""
    from tesko.indexes import PrefixIndex, build_from_sorted_chunks

    tables = [read_molecule_table(d) for d in index_dirs]
    lengths = {t.umi_length for t in tables}
    if len(lengths) != 1:
        raise TeskoError(f"UMI lengths differ ({', '.join(str(t.umi_length) for t in tables)} bases): molecule "
                         "indexes merge only with indexes of the same UMI length", index_dirs[0])
    merged = MoleculeTable.concatenate([MoleculeTable(cell_map(t.cell), t.umi, t.reads, t.kmers, t.umi_length)
                                        for t, cell_map in zip(tables, cell_maps)])
    chunks, offset = [], 0
    for i, (d, table) in enumerate(zip(index_dirs, tables)):
        index = PrefixIndex()
        index.open(d)
        try:
            codes, offsets, ids = (np.asarray(a) for a in index.iterate_all_kmers())
        finally:
            index.close()
        if len(ids) and int(ids.max()) >= len(table):
            raise TeskoError(f"molecule id {int(ids.max())} is beyond the table's {len(table):,} molecules",
                             os.path.join(d, MOLECULE_TABLE_FILE))
        if offset + len(table) >= 0xFFFFFFFF:
            raise TeskoError("the merge would hold more than 4,294,967,294 molecules: molecule ids are 32-bit", d)
        path = os.path.join(out_dir, f"_molecule_chunk_{i}.bin")
        kmers = np.repeat(codes.astype(np.uint64), np.diff(offsets.astype(np.int64)).astype(np.int64))
        write_chunk(path, kmers, ids.astype(np.uint32) + np.uint32(offset))
        chunks.append(path)
        offset += len(table)
    try:
        merged.write(out_dir)  # before the build writes "meta.json"
        build_from_sorted_chunks(chunks, out_dir, kmer_size, l_prefix)
    finally:
        for path in chunks:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
    return merged
