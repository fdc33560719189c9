"""Merging index directories: the k-mer files through the native merge, plus their cell tables and run information.

Two regimes:

* shared cell space (lanes or runs of the same cells): cell ids stay; the cell tables must agree on
  every id they share;
* projects (``projects=True``, separate samples): sample i's cells become (i << 23) | cell, their
  names "SAMPLE:BARCODE", and the cell table gets a ``sample`` column.
"""

from __future__ import annotations

import logging
import os
import shutil
import time
from dataclasses import dataclass, field
from typing import Sequence

import numpy as np

from tesko import __version__
from tesko.formats.cell_table import CELL_TABLE_FILE, CellTable
from tesko.errors import TeskoError, UsageError
from tesko.formats.index_meta import INDEX_BINARIES, META_FILE, read_index_meta
from tesko.formats.molecule_table import MOLECULE_TABLE_FILE
from tesko.formats.run_info import RUN_INFO_FILE, read_run_info, request_record, write_run_info
from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, write_cell_list_offsets
from tesko.output_folder import make_temp_dir, publish, remove_stale_temp_dirs, set_n_cells

log = logging.getLogger("tesko.merge")

PROJECT_SHIFT = 23
CELL_MASK = (1 << PROJECT_SHIFT) - 1
MAX_PROJECTS = 1 << (32 - PROJECT_SHIFT)
OUTPUT_FILES = (META_FILE, *INDEX_BINARIES, "checksums.json", CELL_TABLE_FILE, RUN_INFO_FILE, MOLECULE_TABLE_FILE,
                CELL_LIST_OFFSETS_FILE)


def _largest_cell_id(index_dir: str, molecules: bool = False) -> int:
    from tesko.indexes import PrefixIndex

    if molecules:
        from tesko.molecules import read_molecule_table

        cells = read_molecule_table(index_dir).cell
        return int(cells.max()) if len(cells) else 0

    index = PrefixIndex()
    index.open(index_dir)
    try:
        cells = index.iterate_all_kmers()[2]
    finally:
        index.close()
    return int(cells.max()) if len(cells) else 0


def _sample_names(index_dirs: Sequence[str], names: Sequence[str] | None) -> list[str]:
    if names is None:
        names = [os.path.basename(os.path.normpath(d)) for d in index_dirs]
        if len(set(names)) != len(names):
            raise UsageError("two indexes have the same directory name; name the samples with --sample-names")
    else:
        names = list(names)
        if len(names) != len(index_dirs):
            raise UsageError(f"{len(names)} sample names for {len(index_dirs)} indexes")
        if len(set(names)) != len(names):
            raise UsageError("sample names must be distinct")
    for n in names:
        if not n or any(c in n for c in "\t\n"):
            raise UsageError(f"sample name {n!r} is empty or holds a tab or newline")
    return names


def _merged_read_lengths(infos: list[dict | None]) -> dict | None:
    found = [i.get("cdna_read_length") for i in infos if i]
    lengths = [x for x in found if isinstance(x, dict) and x.get("median")]
    if len(lengths) != len(infos):
        return None
    # The smallest median keeps the default window coverable by reads of every source.
    return {"min": min(x.get("min", 0) for x in lengths), "median": min(float(x["median"]) for x in lengths),
            "mean": round(float(np.mean([x.get("mean", x["median"]) for x in lengths])), 2),
            "max": max(x.get("max", 0) for x in lengths)}


def _shared_table(tables: list[CellTable | None], index_dirs: Sequence[str]) -> CellTable | None:
    present = [t for t in tables if t is not None]
    if len(present) != len(tables):
        return None
    barcode_of: dict[int, str] = {}
    xy: dict[int, np.ndarray] = {}
    reads: dict[int, int] = {}
    with_reads = all(getattr(t, "reads", None) is not None for t in present)
    spatial = all(t.spatial is not None for t in present)
    for t, d in zip(present, index_dirs):
        for i, cid in enumerate(t.cell_id.tolist()):
            known = barcode_of.get(cid)
            if known is not None and known != t.barcode[i]:
                raise TeskoError(f"cell {cid} is {t.barcode[i]} here but {known} in an earlier index: the indexes do "
                                 f"not share one cell space; merge them with --projects", d)
            barcode_of[cid] = t.barcode[i]
            if spatial and t.spatial is not None:
                xy[cid] = t.spatial[i]
            if with_reads and t.reads is not None:
                reads[cid] = reads.get(cid, 0) + int(t.reads[i])  # the same cells' reads add up
    ids = np.array(sorted(barcode_of), dtype=np.uint32)
    table = CellTable(ids, [barcode_of[int(c)] for c in ids],
                      np.array([xy[int(c)] for c in ids]).reshape(-1, 2) if spatial else None)
    if with_reads:
        table.reads = np.array([reads[int(c)] for c in ids], dtype=np.uint64)
    return table


def _project_table(tables: list[CellTable | None], samples: list[str]) -> CellTable | None:
    present = [t for t in tables if t is not None]
    if len(present) != len(tables):
        return None
    spatial = all(t.spatial is not None for t in present)
    with_reads = all(getattr(t, "reads", None) is not None for t in present)
    ids, barcodes, xy, sample = [], [], [], []
    for p, (t, name) in enumerate(zip(present, samples)):
        ids.append((t.cell_id.astype(np.uint64) & CELL_MASK) | (p << PROJECT_SHIFT))
        barcodes += [f"{name}:{b}" for b in t.barcode]
        sample += [name] * len(t)
        if spatial and t.spatial is not None:
            xy.append(t.spatial)
    table = CellTable(np.concatenate(ids).astype(np.uint32), barcodes,
                      np.concatenate(xy).reshape(-1, 2) if spatial else None, sample)
    if with_reads:
        table.reads = np.concatenate([t.reads for t in present if t.reads is not None]).astype(np.uint64)
    return table


def _prepare_output(out_dir: str, overwrite: bool) -> None:
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise TeskoError("exists and is not a directory", out_dir)
    if os.path.isdir(out_dir) and os.listdir(out_dir) and not overwrite:
        raise TeskoError("is not empty; use --overwrite to replace the index in it", out_dir)
    parent = os.path.dirname(os.path.abspath(out_dir))
    if not os.path.isdir(parent):
        raise TeskoError("no such directory", parent)


@dataclass
class MergeRequest:
    """A merge as asked: what ``run_info.json`` keeps under "request"."""

    index_dirs: list[str]
    out_dir: str
    projects: bool = False
    sample_names: list[str] | None = None
    overwrite: bool = False
    command: list[str] = field(default_factory=list)
    verify: bool = False


def merge_indexes(index_dirs: Sequence[str | os.PathLike[str]], out_dir: str | os.PathLike[str], projects: bool = False,
                  sample_names: Sequence[str] | None = None, overwrite: bool = False,
                  command: Sequence[str] | None = None, verify: bool = False) -> dict:
    """Merges ``index_dirs`` into ``out_dir`` (k-mer files, cell table, run_info.json); returns the run
    information written. The output appears complete or not at all.

    Every source's files are first checked against its checksum manifest (the merged index gets
    checksums of its own, which would otherwise bless a damaged source); with ``verify`` every
    bucket is decoded too. A source bucket that the read-out refuses ends the merge with
    IndexCorruptError naming the source's file and the bucket (its k-mers are never left out
    silently).
    """
    from tesko.indexes import merge_prefix_indices

    t0 = time.time()
    dirs = [os.fspath(d) for d in index_dirs]
    out_dir = os.fspath(out_dir)
    if len(dirs) < 2:
        raise UsageError("give at least two indexes to merge")
    if any(os.path.abspath(d) == os.path.abspath(out_dir) for d in dirs):
        raise UsageError(f"the output {out_dir} is one of the indexes to merge")
    metas = [read_index_meta(d) for d in dirs]
    from tesko.verify import verify_checksums, verify_index

    # The merged index gets checksums of its own: a source's damage must be caught before it is
    # written out under them.
    for d in dirs:
        if verify:
            verify_index(d)
        else:
            verify_checksums(d)
    for d, m in zip(dirs[1:], metas[1:]):
        for key in ("kmer_size", "l_prefix"):
            if m.get(key) != metas[0].get(key):
                raise TeskoError(f"{key} {m.get(key)} differs from {metas[0].get(key)} of {dirs[0]}; only indexes "
                                 f"of one k-mer layout can be merged", d)
    if os.path.isdir(out_dir):
        remove_stale_temp_dirs(out_dir)
    _prepare_output(out_dir, overwrite)
    infos = [read_run_info(d) for d in dirs]
    from tesko.molecules import is_molecule_index

    units = [is_molecule_index(d, i) for d, i in zip(dirs, infos)]
    if any(units) and not all(units):
        d = dirs[units.index(not units[0])]
        raise TeskoError(f"is a {'molecule' if not units[0] else 'cell'} index but {dirs[0]} is a "
                         f"{'molecule' if units[0] else 'cell'} index: merge indexes of one kind (rebuild with "
                         "or without --no-umi)", d)
    molecules = units[0]
    tables = [CellTable.read(d) if os.path.exists(os.path.join(d, CELL_TABLE_FILE)) else None for d in dirs]
    samples: list[str] | None = None
    if projects:
        samples = _sample_names(dirs, sample_names)
        if len(dirs) > MAX_PROJECTS:
            raise UsageError(f"at most {MAX_PROJECTS} indexes can be merged as projects, not {len(dirs)}")
        for d, t in zip(dirs, tables):
            largest = t.max_cell_id if t is not None else _largest_cell_id(d, molecules)
            if largest > CELL_MASK:
                raise TeskoError(f"cell id {largest} does not fit the {PROJECT_SHIFT} bits a project merge keeps per "
                                 f"sample (an index merged as projects already?)", d)
        table = _project_table(tables, samples)
    else:
        table = _shared_table(tables, dirs)
    if table is None:
        log.warning("not every index has a cell table: the merged index has none, and quantification will name "
                    "cells by their id")
    kinds = {(i or {}).get("kind") for i in infos} - {None}

    parent = os.path.dirname(os.path.abspath(out_dir))
    remove_stale_temp_dirs(parent)
    tmp = make_temp_dir("merge", parent)
    try:
        mapping: dict[int, tuple[int, ...]] | None = {i: (i,) for i in range(len(dirs))} if projects else None
        if molecules:
            from tesko.molecules import merge_molecule_indexes

            def cell_map(p: int):
                if not projects:
                    return lambda cells: cells
                return lambda cells: ((cells.astype(np.uint64) & CELL_MASK) | (p << PROJECT_SHIFT)).astype(np.uint32)

            merged = merge_molecule_indexes(dirs, tmp, [cell_map(p) for p in range(len(dirs))],
                                            int(metas[0]["kmer_size"]), int(metas[0]["l_prefix"]))
        else:
            merge_prefix_indices(dirs, tmp, projects, mapping, PROJECT_SHIFT, CELL_MASK, False, strict=True)
        if table is not None:
            set_n_cells(tmp, len(table))
            table.write(tmp)
        meta = read_index_meta(tmp)
        info = {
            "tesko_version": __version__,
            "command": list(command or []),
            "inputs": {"indexes": [os.path.abspath(d) for d in dirs], **({"samples": samples} if projects else {})},
            "kind": kinds.pop() if len(kinds) == 1 else ("mixed" if kinds else "unknown"),
            "kmer_size": meta["kmer_size"],
            "l_prefix": meta["l_prefix"],
            "merge_projects": bool(projects),
            "project_id_shift": PROJECT_SHIFT if projects else None,
            "statistics": {"n_kmers": meta.get("n_kmers")},
            "n_cells": len(table) if table is not None else meta.get("n_cells"),
            **({"index_unit": "molecule", "molecule_table": MOLECULE_TABLE_FILE, "n_molecules": len(merged),
                "umi_length": merged.umi_length} if molecules else {}),
            "cell_table": CELL_TABLE_FILE if table is not None else None,
            "wall_time_s": 0.0,
        }
        strands = {(i or {}).get("strand") for i in infos}
        if len(strands) == 1 and None not in strands:
            info["strand"] = strands.pop()  # the quantify default holds for the merge only when all agree
        lengths = _merged_read_lengths(infos)
        if lengths is not None:
            info["cdna_read_length"] = lengths
        info["request"] = request_record(MergeRequest(
            dirs, out_dir, bool(projects), None if sample_names is None else list(sample_names), bool(overwrite),
            list(command or []), bool(verify)))
        info["wall_time_s"] = round(time.time() - t0, 2)
        write_run_info(tmp, info)
        write_cell_list_offsets(tmp)
        # Over an existing index: its header goes first, the new header comes last.
        try:
            publish(tmp, out_dir, remove_first=OUTPUT_FILES)
        except BaseException:
            for name in OUTPUT_FILES:  # what had moved already: nothing half-published stays
                try:
                    os.unlink(os.path.join(out_dir, name))
                except FileNotFoundError:
                    pass
            raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return info
