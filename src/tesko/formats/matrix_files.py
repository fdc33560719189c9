"""Matrix files the single-cell tools read: AnnData ``.h5ad`` and the 10x ``matrix.mtx.gz`` folder.

Both writers produce their output under a temporary name and rename it when complete, so an
interrupted write never leaves a file that looks finished.
"""

from __future__ import annotations

import gzip
import os
import shutil

from typing import TYPE_CHECKING

import numpy as np

from tesko.output_folder import atomic_output, make_temp_dir
from tesko.errors import TeskoError

if TYPE_CHECKING:
    import scipy.sparse as sp  # imported by the functions that need it: `tesko query` to .tsv needs none

MTX_FILES = ("matrix.mtx.gz", "barcodes.tsv.gz", "features.tsv.gz")
# What features.tsv.gz says in its third column; readers of 10x folders expect a feature type there.
FEATURE_TYPE = "Gene Expression"


def check_output(path: str, overwrite: bool, directory: bool = False) -> None:
    """Refuses an existing output unless ``overwrite``; the parent directory must exist."""
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise TeskoError("no such directory", parent)
    if os.path.lexists(path):
        if directory and os.path.isdir(path) and not os.listdir(path):
            return
        if not overwrite:
            raise TeskoError("exists; use --overwrite to replace it", path)
        if directory != os.path.isdir(path):
            raise TeskoError(f"exists and is {'not ' if directory else ''}a directory", path)


def write_h5ad(adata, path: str | os.PathLike[str], overwrite: bool = False) -> str:
    """Writes ``adata`` to ``path`` (an .h5ad file)."""
    path = os.fspath(path)
    check_output(path, overwrite)
    with atomic_output(path, suffix=".h5ad") as tmp:
        adata.write_h5ad(tmp)
    return path


def _write_lines(path: str, rows) -> None:
    with gzip.open(path, "wt", compresslevel=6, newline="") as f:
        for row in rows:
            f.write("\t".join(row) + "\n")


def write_10x_mtx(adata, directory: str | os.PathLike[str], overwrite: bool = False) -> str:
    """Writes ``adata`` as a 10x matrix folder: ``matrix.mtx.gz`` (features x cells, integer
    coordinate format; real for fractional counts), ``barcodes.tsv.gz`` (one cell name a line, in obs order) and
    ``features.tsv.gz`` (target id, target name, feature type)."""
    unit = str(adata.uns.get("tesko", {}).get("count_unit", ""))
    what = "molecules" if unit.startswith("Counts are molecules") else "passing windows"
    return write_10x_matrix(adata.X, adata.obs_names, adata.var_names, directory, overwrite, unit=what)


def write_10x_matrix(X, barcodes, features, directory: str | os.PathLike[str], overwrite: bool = False,
                     unit: str = "passing windows") -> str:
    """:func:`write_10x_mtx` of a cells x targets matrix and its row and column names, without
    an AnnData object (which costs seconds of imports); ``unit`` names the counts in the matrix's
    comment line."""
    import scipy.sparse as sp

    directory = os.fspath(directory)
    check_output(directory, overwrite, directory=True)
    parent = os.path.dirname(os.path.abspath(directory))
    tmp = make_temp_dir("mtx", parent)
    try:
        features_by_cells = sp.csr_matrix(X).T.tocoo()
        with gzip.open(os.path.join(tmp, "matrix.mtx.gz"), "wb", compresslevel=6) as f:
            _write_matrix_market(f, features_by_cells, f"tesko: {unit} per target (rows) and cell (columns)")
        _write_lines(os.path.join(tmp, "barcodes.tsv.gz"), ([str(b)] for b in barcodes))
        _write_lines(os.path.join(tmp, "features.tsv.gz"), ([str(t), str(t), FEATURE_TYPE] for t in features))
        if os.path.isdir(directory):
            # Replace only our own files; anything else the user keeps there stays.
            for name in MTX_FILES:
                os.replace(os.path.join(tmp, name), os.path.join(directory, name))
        else:
            os.rename(tmp, directory)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return directory


MTX_ENTRIES_PER_CHUNK = 1 << 20


def _write_matrix_market(f, m: sp.coo_matrix, comment: str) -> None:
    """The text scipy.io.mmwrite(f, m, field="integer", comment=comment) writes, without importing
    scipy.io for the usual non-square matrix: its header (with "real" for a matrix without
    entries, as scipy writes it), the shape and the number of entries, then one "row col value"
    line per entry, 1-based, in the matrix's order. Fractional counts (molecules split by EM) stay
    real numbers."""
    from tesko.arrays import join_columns

    real = m.dtype.kind == "f"
    if m.shape[0] == m.shape[1] or real:
        import scipy.io

        # A square matrix may be written as symmetric, and real numbers formatted: scipy decides.
        scipy.io.mmwrite(f, m, field="real" if real else "integer", comment=comment)
        return
    field = "integer" if m.nnz else "real"
    f.write(f"%%MatrixMarket matrix coordinate {field} general\n%{comment}\n"
            f"{m.shape[0]} {m.shape[1]} {m.nnz}\n".encode())
    rows = m.row.astype(np.int64) + 1
    cols = m.col.astype(np.int64) + 1
    values = m.data.astype(np.int64)
    for a in range(0, m.nnz, MTX_ENTRIES_PER_CHUNK):
        b = a + MTX_ENTRIES_PER_CHUNK
        f.write(join_columns([rows[a:b], cols[a:b], values[a:b]]))


def read_10x_mtx(directory: str | os.PathLike[str]):
    """Reads a 10x matrix folder (as :func:`write_10x_mtx` writes it) into an AnnData, as scanpy's
    function of this name does: X cells x features (CSR, integer counts), obs named by barcode, var
    named by the features' second column with ``gene_ids`` (first column) and ``feature_types``."""
    import anndata as ad
    import pandas as pd
    import scipy.io
    import scipy.sparse as sp

    directory = os.fspath(directory)
    with gzip.open(os.path.join(directory, "matrix.mtx.gz"), "rb") as f:
        m = sp.csr_matrix(scipy.io.mmread(f)).T.tocsr()
    with gzip.open(os.path.join(directory, "barcodes.tsv.gz"), "rt") as f:
        barcodes = [line.rstrip("\n") for line in f]
    with gzip.open(os.path.join(directory, "features.tsv.gz"), "rt") as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    if m.dtype.kind in "iu" and (m.nnz == 0 or m.data.max() <= np.iinfo(np.int32).max):
        m = m.astype(np.int32)
    var = pd.DataFrame({"gene_ids": [r[0] for r in rows],
                        "feature_types": [r[2] if len(r) > 2 else FEATURE_TYPE for r in rows]},
                       index=pd.Index([r[1] if len(r) > 1 else r[0] for r in rows], dtype=str))
    obs = pd.DataFrame(index=pd.Index(barcodes, dtype=str))
    return ad.AnnData(X=m, obs=obs, var=var)
