"""What an index directory holds: geometry, sizes, cells and how it was built."""

from __future__ import annotations

import os
from typing import Any

from tesko.formats.cell_table import CELL_TABLE_FILE
from tesko.formats.index_meta import INDEX_BINARIES, META_FILE, read_index_meta
from tesko.formats.molecule_table import MOLECULE_TABLE_FILE
from tesko.formats.run_info import RUN_INFO_FILE, read_run_info


def describe_index(index_dir: str | os.PathLike[str]) -> dict[str, Any]:
    """A summary of the index at ``index_dir`` (header values, file sizes, cell table, run information)."""
    from tesko.quantification import load_cell_table

    index_dir = os.fspath(index_dir)
    meta = read_index_meta(index_dir)
    files = {}
    for name in (META_FILE, *INDEX_BINARIES, CELL_TABLE_FILE, MOLECULE_TABLE_FILE, RUN_INFO_FILE):
        path = os.path.join(index_dir, name)
        if os.path.exists(path):
            files[name] = os.path.getsize(path)
    table = load_cell_table(index_dir)
    cells = None
    if table is not None:
        cells = {"n_cells": len(table), "spatial": table.spatial is not None,
                 "samples": sorted(set(table.sample)) if table.sample is not None else None,
                 "first_barcodes": list(table.barcode[:3])}
    from tesko.molecules import is_molecule_index, read_molecule_table

    run_info = read_run_info(index_dir)
    molecules = None
    if is_molecule_index(index_dir, run_info):
        mt = read_molecule_table(index_dir)
        molecules = {"n_molecules": len(mt), "umi_length": mt.umi_length,
                     "umi_window": (run_info or {}).get("umi_window")}
    return {
        "path": os.path.abspath(index_dir),
        "kmer_size": meta.get("kmer_size"),
        "l_prefix": meta.get("l_prefix"),
        "l_suffix": meta.get("l_suffix"),
        "n_prefixes": meta.get("n_prefixes"),
        "n_kmers": meta.get("n_kmers"),
        "n_cells_header": meta.get("n_cells"),
        "merge_projects": meta.get("merge_projects"),
        "files": files,
        "index_bytes": sum(v for k, v in files.items() if k in (META_FILE, *INDEX_BINARIES)),
        "cell_table": cells,
        "molecules": molecules,  # None for a cell index
        "run_info": run_info,
    }
