"""Which cells carry each k-mer: lookups of k-mer lists or of every k-mer of FASTA records.

The answer keeps the order of the question: one row per k-mer as given (repeats included), with
its cells as stored cell ids. With ``both_strands`` a row holds the cells of the k-mer and of its
reverse complement.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from tesko.atomic import atomic_output
from tesko.errors import TeskoError, UsageError

if TYPE_CHECKING:
    from tesko.formats.cell_table import CellTable

UINT32_MAX = 0xFFFFFFFF


@dataclass
class KmerQuery:
    """One row per asked k-mer: its code, where it came from, and its cells (CSR by row)."""

    codes: np.ndarray  # uint64
    labels: list[str]  # the k-mer text, or "record:position" for FASTA input
    indptr: np.ndarray  # int64, len(codes) + 1
    cell_ids: np.ndarray  # uint32, ascending within a row
    kmer_size: int

    def __len__(self) -> int:
        return len(self.codes)

    def cells_of(self, i: int) -> np.ndarray:
        return self.cell_ids[self.indptr[i]:self.indptr[i + 1]]


def decode_kmer(code: int, k: int) -> str:
    out = []
    for i in range(k):
        out.append("ACTG"[(code >> (2 * (k - 1 - i))) & 3])
    return "".join(out)


def reverse_complement_code(codes: np.ndarray, k: int) -> np.ndarray:
    """Reverse complements of k-mer codes (A=0 C=1 T=2 G=3: the complement flips the upper bit)."""
    codes = np.asarray(codes, dtype=np.uint64)
    out = np.zeros_like(codes)
    x = codes.copy()
    for _ in range(k):
        out = (out << np.uint64(2)) | ((x & np.uint64(3)) ^ np.uint64(2))
        x = x >> np.uint64(2)
    return out


def read_kmer_list(path: str, k: int) -> tuple[np.ndarray, list[str]]:
    """One k-mer a line: bases (k of them) or a decimal code; blank lines and "#" comments skipped."""
    from tesko.kmer_processing import encode_kmer
    from tesko.xopen import xopen

    codes, labels = [], []
    limit = 1 << (2 * k)
    try:
        with xopen(path, "rt") as f:
            for lineno, line in enumerate(f, 1):
                text = line.strip()
                if not text or text.startswith("#"):
                    continue
                if text.isdigit():
                    code = int(text)
                    if code >= limit:
                        raise TeskoError(f"line {lineno}: code {text} does not fit a {k}-mer", path)
                    codes.append(code)
                    labels.append(decode_kmer(code, k))
                    continue
                try:
                    codes.append(encode_kmer(text, k))
                except ValueError as e:
                    raise TeskoError(f"line {lineno}: {e}", path) from None
                labels.append(text.upper())
    except FileNotFoundError:
        raise TeskoError("no such file", path) from None
    return np.array(codes, dtype=np.uint64), labels


def kmers_of_fasta(path: str, k: int) -> tuple[np.ndarray, list[str]]:
    """Every k-mer of every record (windows with a non-base skipped), labelled "record:position"."""
    from tesko.formats.targets import read_targets
    from tesko.kmer_processing import get_kmers_numeric

    targets = read_targets(path)
    codes, labels = [], []
    for name, group in zip(targets.names, targets.sequences):
        for seq in group:
            for pos in range(len(seq) - k + 1):
                c = get_kmers_numeric(seq[pos:pos + k], k, 1)
                if len(c):
                    codes.append(int(c[0]))
                    labels.append(f"{name}:{pos}")
    return np.array(codes, dtype=np.uint64), labels


def query_kmers(index_dir: str | os.PathLike[str], codes: np.ndarray, labels: list[str] | None = None,
                both_strands: bool = False, min_cells: int = 1, max_cells: int | None = None) -> KmerQuery:
    """Looks up k-mer codes; a k-mer whose cell count is below ``min_cells`` or above ``max_cells``
    is reported with no cells (as if absent)."""
    from tesko.formats.index_meta import read_index_meta
    from tesko.indexes import PrefixIndex

    index_dir = os.fspath(index_dir)
    k = int(read_index_meta(index_dir)["kmer_size"])
    codes = np.asarray(codes, dtype=np.uint64)
    if min_cells < 1:
        raise UsageError(f"--min-cells must be at least 1, not {min_cells}")
    if max_cells is not None and max_cells < min_cells:
        raise UsageError(f"--max-cells {max_cells} is below --min-cells {min_cells}")
    if len(codes) and int(codes.max()) >> (2 * k):
        raise TeskoError(f"a k-mer is longer than the index's k = {k}", index_dir)
    labels = [decode_kmer(int(c), k) for c in codes] if labels is None else list(labels)
    asked = np.concatenate([codes, reverse_complement_code(codes, k)]) if both_strands else codes
    unique = np.unique(asked)
    index = PrefixIndex()
    index.open(index_dir)
    try:
        keys, data, indptr, orig, _ = index.query_batch_csr(unique, count_at_most=UINT32_MAX, count_at_least=0)
    finally:
        index.close()
    from tesko.molecules import molecule_cells_of_answer

    orig, data = molecule_cells_of_answer(index_dir, orig, data)
    # Duplicate-free input gives one row per found key, already in ascending order.
    key_cells = sp.csr_matrix((np.ones(len(data), np.int8), np.asarray(data, np.int64),
                               np.asarray(indptr, np.int64)), shape=(len(keys), max(len(orig), 1)))
    key_cells.sum_duplicates()
    rows = np.searchsorted(keys, asked)
    hit = (rows < len(keys)) & (keys[np.minimum(rows, max(len(keys) - 1, 0))] == asked) if len(keys) else \
        np.zeros(len(asked), bool)
    pick = sp.csr_matrix((np.ones(int(hit.sum()), np.int8), (np.flatnonzero(hit), rows[hit])),
                         shape=(len(asked), len(keys)))
    per_row = (pick @ key_cells).tocsr()  # asked rows x compact cells
    if both_strands:
        n = len(codes)
        per_row = (per_row[:n] + per_row[n:]).tocsr()
    per_row.sort_indices()
    counts = np.diff(per_row.indptr)
    keep = counts >= min_cells
    if max_cells is not None:
        keep &= counts <= max_cells
    per_row = sp.diags(keep.astype(np.int8), dtype=np.int8) @ per_row
    per_row = sp.csr_matrix(per_row)
    per_row.eliminate_zeros()
    # Compact indices -> stored cell ids, ascending within each row.
    ids = np.asarray(orig, np.uint32)[per_row.indices] if len(orig) else np.zeros(0, np.uint32)
    indptr_out = per_row.indptr.astype(np.int64)
    row_of = np.repeat(np.arange(len(codes)), np.diff(indptr_out))
    ids = ids[np.lexsort((ids, row_of))]
    return KmerQuery(codes, labels, indptr_out, ids, k)


def _cell_names(index_dir: str, ids: np.ndarray) -> tuple[np.ndarray, list[str], CellTable | None]:
    """(cell ids, names, cell table or None) for the rows of a cells x k-mers matrix."""
    from tesko.quantification import load_cell_table

    table = load_cell_table(index_dir)
    if table is None:
        u = np.unique(ids)
        return u, [str(int(i)) for i in u], None
    return table.cell_id, list(table.barcode), table


def write_query_tsv(q: KmerQuery, index_dir: str, out) -> None:
    """Tab-separated: kmer, source, n_cells, cells (barcodes, comma separated; ids without a cell table)."""
    ids, names, table = _cell_names(index_dir, q.cell_ids)
    name_of = dict(zip(ids.tolist(), names))
    out.write("kmer\tsource\tn_cells\tcells\n")
    for i in range(len(q)):
        cells = q.cells_of(i)
        text = decode_kmer(int(q.codes[i]), q.kmer_size)
        out.write(f"{text}\t{q.labels[i]}\t{len(cells)}\t{','.join(name_of.get(int(c), str(int(c))) for c in cells)}\n")


def write_query_npz(q: KmerQuery, index_dir: str, path: str) -> None:
    """NumPy archive: codes, labels, indptr and cell_ids (CSR by k-mer), plus the cell table's
    cell_id and barcode arrays to name the cells."""
    ids, names, _ = _cell_names(index_dir, q.cell_ids)
    with atomic_output(path, suffix=".npz") as tmp:
        np.savez_compressed(tmp, codes=q.codes, labels=np.array(q.labels, dtype=str), indptr=q.indptr,
                            cell_ids=q.cell_ids, kmer_size=np.int64(q.kmer_size), table_cell_id=ids,
                            table_barcode=np.array(names, dtype=str))


def query_to_anndata(q: KmerQuery, index_dir: str):
    """Cells x k-mers AnnData (1 where the cell carries the k-mer), obs as in quantification."""
    import anndata as ad
    import pandas as pd

    ids, names, table = _cell_names(index_dir, q.cell_ids)
    rows = np.searchsorted(ids, q.cell_ids)
    if len(q.cell_ids) and (np.any(rows >= len(ids)) or np.any(ids[np.minimum(rows, len(ids) - 1)] != q.cell_ids)):
        raise TeskoError("a cell of the index is not in its cell table", index_dir)
    cols = np.repeat(np.arange(len(q)), np.diff(q.indptr))
    X = sp.csr_matrix((np.ones(len(rows), np.int32), (rows, cols)), shape=(len(ids), len(q)))
    obs = pd.DataFrame({"cell_id": ids.astype(np.int64)}, index=pd.Index(names, dtype=str, name="barcode"))
    var = pd.DataFrame({"kmer": [decode_kmer(int(c), q.kmer_size) for c in q.codes],
                        "code": q.codes.astype(np.uint64)},
                       index=pd.Index(_unique(q.labels), dtype=str, name="source"))
    adata = ad.AnnData(X=X, obs=obs, var=var)
    if table is not None and table.spatial is not None:
        adata.obsm["spatial"] = table.spatial
    return adata


def _unique(labels: list[str]) -> list[str]:
    seen: dict[str, int] = {}
    out = []
    for name in labels:
        n = seen.get(name, 0)
        seen[name] = n + 1
        out.append(name if n == 0 else f"{name}-{n}")
    return out
