"""Matrix files the single-cell tools read: AnnData ``.h5ad`` and the 10x ``matrix.mtx.gz`` folder.

Both writers produce their output under a temporary name and rename it when complete, so an
interrupted write never leaves a file that looks finished.
"""

from __future__ import annotations

import gzip
import os
import shutil
import tempfile

import numpy as np
import scipy.io
import scipy.sparse as sp

from tesko.atomic import atomic_output
from tesko.errors import TeskoError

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
    directory = os.fspath(directory)
    check_output(directory, overwrite, directory=True)
    parent = os.path.dirname(os.path.abspath(directory))
    tmp = tempfile.mkdtemp(prefix=".tesko-mtx-", dir=parent)
    try:
        X = sp.csr_matrix(adata.X)
        features_by_cells = X.T.tocoo()
        # Molecules split by EM are fractional: they stay real numbers.
        real = X.dtype.kind == "f"
        features_by_cells = sp.coo_matrix((features_by_cells.data.astype(np.float64 if real else np.int64),
                                           (features_by_cells.row, features_by_cells.col)),
                                          shape=features_by_cells.shape)
        unit = str(adata.uns.get("tesko", {}).get("count_unit", ""))
        what = "molecules" if unit.startswith("Counts are molecules") else "passing windows"
        with gzip.open(os.path.join(tmp, "matrix.mtx.gz"), "wb", compresslevel=6) as f:
            scipy.io.mmwrite(f, features_by_cells, field="real" if real else "integer",
                             comment=f"tesko: {what} per target (rows) and cell (columns)")
        _write_lines(os.path.join(tmp, "barcodes.tsv.gz"), ([str(b)] for b in adata.obs_names))
        _write_lines(os.path.join(tmp, "features.tsv.gz"),
                     ([str(t), str(t), FEATURE_TYPE] for t in adata.var_names))
        if os.path.isdir(directory):
            # Replace only our own files; anything else the user keeps there stays.
            for name in MTX_FILES:
                os.replace(os.path.join(tmp, name), os.path.join(directory, name))
        else:
            os.rename(tmp, directory)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return directory


def read_10x_mtx(directory: str | os.PathLike[str]) -> tuple[sp.csr_matrix, list[str], list[str]]:
    """Reads a folder written by :func:`write_10x_mtx`: (cells x targets CSR, barcodes, target names)."""
    directory = os.fspath(directory)
    with gzip.open(os.path.join(directory, "matrix.mtx.gz"), "rb") as f:
        m = sp.csr_matrix(scipy.io.mmread(f)).T.tocsr()
    with gzip.open(os.path.join(directory, "barcodes.tsv.gz"), "rt") as f:
        barcodes = [line.rstrip("\n") for line in f]
    with gzip.open(os.path.join(directory, "features.tsv.gz"), "rt") as f:
        names = [line.rstrip("\n").split("\t")[1] for line in f]
    return m, barcodes, names
