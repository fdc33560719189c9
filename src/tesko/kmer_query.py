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

from tesko.arrays import sorted_unique
from tesko.output_folder import atomic_output
from tesko.errors import ParameterError, TeskoError

if TYPE_CHECKING:
    from tesko.formats.cell_table import CellTable

UINT32_MAX = 0xFFFFFFFF


@dataclass
class KmerQuery:
    """One row per asked k-mer: its code, where it came from, and its cells (CSR by row)."""

    codes: np.ndarray  # uint64
    labels: np.ndarray  # fixed-width bytes (UTF-8): the k-mer text, or "record:position" for FASTA input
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


_LETTERS = np.frombuffer(b"ACTG", dtype=np.uint8)
# The four letters of every byte of a code (four bases, first base in the top bits).
_BYTE_LETTERS = np.array([[_LETTERS[(b >> s) & 3] for s in (6, 4, 2, 0)] for b in range(256)], dtype=np.uint8)


def decode_kmers(codes: np.ndarray, k: int) -> np.ndarray:
    """The texts of many codes as an (n, k) uint8 array of letters."""
    codes = np.asarray(codes, dtype=np.uint64)
    n_bytes = (k + 3) // 4
    # Four letters per byte of the code, then the unused letters before the first base cut off.
    out = np.empty((len(codes), n_bytes, 4), dtype=np.uint8)
    for j in range(n_bytes):
        out[:, j] = _BYTE_LETTERS[((codes >> np.uint64(8 * (n_bytes - 1 - j))) & np.uint64(0xFF)).astype(np.uint8)]
    return np.ascontiguousarray(out.reshape(len(codes), 4 * n_bytes)[:, 4 * n_bytes - k:])


def _as_labels(rows: np.ndarray) -> np.ndarray:
    """An (n, w) uint8 array of texts as a fixed-width bytes array of n labels."""
    rows = np.ascontiguousarray(rows, dtype=np.uint8)
    return rows.view(f"S{max(rows.shape[1], 1)}").reshape(-1) if rows.shape[1] else np.zeros(len(rows), "S1")


def label_array(labels) -> np.ndarray:
    """Labels (str, bytes, or an array of either) as a fixed-width bytes array (UTF-8)."""
    if isinstance(labels, np.ndarray) and labels.dtype.kind == "S":
        return labels
    if isinstance(labels, np.ndarray) and labels.dtype.kind == "U":
        return np.char.encode(labels, "utf-8")
    return np.array([x if isinstance(x, bytes) else str(x).encode() for x in labels], dtype=bytes).reshape(-1)


def reverse_complement_code(codes: np.ndarray, k: int) -> np.ndarray:
    """Reverse complements of k-mer codes (A=0 C=1 T=2 G=3: the complement flips the upper bit)."""
    codes = np.asarray(codes, dtype=np.uint64)
    out = np.zeros_like(codes)
    x = codes.copy()
    for _ in range(k):
        out = (out << np.uint64(2)) | ((x & np.uint64(3)) ^ np.uint64(2))
        x = x >> np.uint64(2)
    return out


def read_kmer_list(path: str, k: int) -> tuple[np.ndarray, np.ndarray]:
    """One k-mer a line: bases (k of them) or a decimal code; blank lines and "#" comments skipped.
    Returns the codes and their labels (the bases in upper case, as fixed-width bytes)."""
    from tesko.xopen import xopen

    try:
        with xopen(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise TeskoError("no such file", path) from None
    uniform = _uniform_kmer_lines(data, k)
    if uniform is not None:
        return uniform
    return _kmer_lines(data, k, path)


def _uniform_kmer_lines(data: bytes, k: int) -> tuple[np.ndarray, np.ndarray] | None:
    """The common file, read at once: every line exactly k bases (LF or CRLF ends). None for any
    other file (comments, codes, blank lines, bad bases), which the line-by-line reader takes."""
    from tesko.kmer_processing import _BASE_CODE

    if not data:
        return None
    body = data if data.endswith(b"\n") else data + b"\n"
    ending = b"\r\n" if body[k:k + 2] == b"\r\n" else b"\n"
    width = k + len(ending)
    if len(body) % width or body[k:width] != ending:
        return None
    rows = np.frombuffer(body, dtype=np.uint8).reshape(-1, width)
    for j, byte in enumerate(ending):
        if not (rows[:, k + j] == byte).all():
            return None
    bases = rows[:, :k]
    values = _BASE_CODE[bases]
    if (values == 4).any():
        return None
    # Four bases to a byte (first base in the top bits; A's in front up to a multiple of four),
    # then the bytes into codes: a few passes instead of one per base.
    pad = (-k) % 4
    if pad:
        values = np.concatenate([np.zeros((len(values), pad), dtype=np.uint8), values], axis=1)
    four = values.reshape(len(values), -1, 4)
    packed = (four[:, :, 0] << 6) | (four[:, :, 1] << 4) | (four[:, :, 2] << 2) | four[:, :, 3]
    codes = np.zeros(len(rows), dtype=np.uint64)
    for j in range(packed.shape[1]):
        codes <<= np.uint64(8)
        codes |= packed[:, j]
    upper = np.where(bases >= ord("a"), bases - 32, bases).astype(np.uint8)
    return codes, _as_labels(upper)


def _kmer_lines(data: bytes, k: int, path: str) -> tuple[np.ndarray, np.ndarray]:
    import io

    from tesko.kmer_processing import encode_kmer

    codes, labels = [], []
    limit = 1 << (2 * k)
    # Read as text with universal newlines, as a text-mode file reads it.
    for lineno, line in enumerate(io.StringIO(data.decode(), newline=None), 1):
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
    return np.array(codes, dtype=np.uint64), label_array(labels)


def kmers_of_fasta(path: str, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Every k-mer of every record (windows with a non-base skipped), labelled "record:position"
    (fixed-width bytes)."""
    from tesko.formats.targets import read_targets
    from tesko.kmer_processing import _BASE_CODE, get_kmers_numeric

    targets = read_targets(path)
    codes, labels = [], []
    for name, group in zip(targets.names, targets.sequences):
        prefix = np.array([f"{name}:".encode()])
        for seq in group:
            c = get_kmers_numeric(seq, k, 1)
            if not len(c):
                continue
            # The positions of the windows kept: those without a byte that is no base.
            bad = _BASE_CODE[np.frombuffer(seq.encode("ascii", "replace"), dtype=np.uint8)] == 4
            bad_before = np.concatenate([[0], np.cumsum(bad)])
            positions = np.flatnonzero(bad_before[k:] == bad_before[:-k])
            codes.append(c)
            labels.append(np.char.add(prefix, positions.astype(bytes)))
    if not codes:
        return np.zeros(0, dtype=np.uint64), np.zeros(0, dtype="S1")
    return np.concatenate(codes), np.concatenate(labels)


def query_kmers(index_dir: str | os.PathLike[str], codes: np.ndarray, labels=None,
                both_strands: bool = False, min_cells: int = 1, max_cells: int | None = None) -> KmerQuery:
    """Looks up k-mer codes; a k-mer whose cell count is below ``min_cells`` or above ``max_cells``
    is reported with no cells (as if absent). ``labels`` (str or bytes per code) default to the
    k-mers' bases."""
    from tesko.formats.index_meta import read_index_meta
    from tesko.indexes import PrefixIndex

    index_dir = os.fspath(index_dir)
    k = int(read_index_meta(index_dir)["kmer_size"])
    codes = np.asarray(codes, dtype=np.uint64)
    if min_cells < 1:
        raise ParameterError("{min_cells} must be at least 1", min_cells=min_cells)
    if max_cells is not None and max_cells < min_cells:
        raise ParameterError("{max_cells} is below {min_cells}", max_cells=max_cells, min_cells=min_cells)
    if len(codes) and int(codes.max()) >> (2 * k):
        raise TeskoError(f"a k-mer is longer than the index's k = {k}", index_dir)
    label_bytes = _as_labels(decode_kmers(codes, k)) if labels is None else label_array(labels)
    asked = np.concatenate([codes, reverse_complement_code(codes, k)]) if both_strands else codes
    index = PrefixIndex()
    index.open(index_dir)
    try:
        keys, data, indptr, orig, _ = index.query_batch_csr(sorted_unique(asked), count_at_most=UINT32_MAX,
                                                            count_at_least=0)
    finally:
        index.close()
    from tesko.molecules import molecule_cells_of_answer

    orig, data = molecule_cells_of_answer(index_dir, orig, data)  # a molecule index answers in cells
    keys = np.asarray(keys, dtype=np.uint64)
    if not both_strands:
        from tesko.indexes import query_rows

        indptr_out, ids = query_rows(keys, np.asarray(indptr, dtype=np.uint64), np.asarray(data, dtype=np.uint32),
                                     np.asarray(orig, dtype=np.uint32), asked, min_cells=min_cells,
                                     max_cells=max_cells)
        return KmerQuery(codes, label_bytes, indptr_out, ids, k)
    indptr = np.asarray(indptr, dtype=np.int64)
    # Duplicate-free input gives one row per found key, in ascending order: each asked k-mer's row.
    if len(keys):
        rows = np.minimum(np.searchsorted(keys, asked), len(keys) - 1)
        hit = keys[rows] == asked
        first = np.where(hit, indptr[rows], 0)
        n = np.where(hit, indptr[rows + 1] - indptr[rows], 0)
    else:
        first = n = np.zeros(len(asked), dtype=np.int64)
    # Every (asked row, cell) entry, gathered at once.
    starts = np.cumsum(n) - n
    at = np.repeat(first - starts, n) + np.arange(int(n.sum()), dtype=np.int64)
    ids = np.asarray(orig, dtype=np.uint32)[np.asarray(data)[at]] if len(at) else np.zeros(0, np.uint32)
    row_of = np.repeat(np.arange(len(asked), dtype=np.uint64), n)
    if both_strands:
        row_of %= np.uint64(max(len(codes), 1))  # a reverse complement's cells join its k-mer's row
    entry = (row_of << np.uint64(32)) | ids.astype(np.uint64)
    if len(entry) > 1 and not bool(np.all(entry[1:] > entry[:-1])):
        entry = sorted_unique(entry)  # rows in order, cells ascending, each cell once
    row_of = (entry >> np.uint64(32)).astype(np.intp)
    ids = (entry & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    counts = np.bincount(row_of, minlength=len(codes))
    keep = counts >= min_cells
    if max_cells is not None:
        keep &= counts <= max_cells
    ids = ids[keep[row_of]]
    indptr_out = np.zeros(len(codes) + 1, dtype=np.int64)
    np.cumsum(np.where(keep, counts, 0), out=indptr_out[1:])
    return KmerQuery(codes, label_bytes, indptr_out, ids, k)


def _cell_names(index_dir: str, ids: np.ndarray) -> tuple[np.ndarray, list[str], CellTable | None]:
    """(cell ids, names, cell table or None) for the rows of a cells x k-mers matrix."""
    from tesko.quantification import load_cell_table

    table = load_cell_table(index_dir)
    if table is None:
        u = sorted_unique(ids)
        return u, [str(int(i)) for i in u], None
    return table.cell_id, list(table.barcode), table


TSV_HEADER = "kmer\tsource\tn_cells\tcells\n"


def write_query_tsv(q: KmerQuery, index_dir: str, out) -> None:
    """Tab-separated: kmer, source, n_cells, cells (barcodes, comma separated; ids without a cell
    table), to a binary or text file object. The lines are made natively, a few MB at a time."""
    import io

    from tesko.indexes import write_query_tsv_rows

    ids, names, _ = _cell_names(index_dir, q.cell_ids)
    text = isinstance(out, io.TextIOBase)

    def put(chunk: bytes) -> None:
        out.write(chunk.decode() if text else chunk)

    put(TSV_HEADER.encode())
    # Every cell's text followed by a comma ("name,"), one after the other: the table's names, then
    # the ids of cells the table does not hold.
    cells, name_of_cell, extra = _cell_texts(ids, q.cell_ids)
    texts = [n.encode() + b"," for n in names] + [str(int(i)).encode() + b"," for i in extra]
    text_len = np.array([len(b) for b in texts], dtype=np.int64)
    pool = np.frombuffer(b"".join(texts), dtype=np.uint8)
    text_start = np.cumsum(text_len) - text_len
    labels = np.ascontiguousarray(label_array(q.labels))
    width = labels.dtype.itemsize
    write_query_tsv_rows(put, np.ascontiguousarray(q.codes, dtype=np.uint64), q.kmer_size,
                         labels.view(np.uint8).reshape(len(labels), width),
                         np.ascontiguousarray(q.indptr, dtype=np.int64),
                         cells, name_of_cell, pool, text_start, text_len)


def _cell_texts(ids: np.ndarray, cell_ids: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(cells, name_of_cell, extra): each entry's cell as an index into name_of_cell, which holds its
    row in the table ``ids`` (ascending), or len(ids) + its index in ``extra``, the ascending array
    of the ids the table does not hold."""
    cell_ids = np.ascontiguousarray(cell_ids, dtype=np.uint32)
    top = max(int(ids[-1]) if len(ids) else -1, int(cell_ids.max()) if len(cell_ids) else -1)
    if top < 16 * len(cell_ids) + (1 << 20):
        # Ids no larger than a few times the entries: the cells index a table by id directly.
        cells = cell_ids
        name_of_cell = np.full(top + 1, -1, dtype=np.int64)
        name_of_cell[ids] = np.arange(len(ids))
        seen = np.zeros(top + 1, dtype=bool)
        seen[cell_ids] = True
        unknown = seen & (name_of_cell < 0)
        extra = np.flatnonzero(unknown).astype(np.uint32)
    else:
        # Sparse ids: the cells numbered by their rank among the distinct ones.
        distinct = sorted_unique(cell_ids)
        cells = np.searchsorted(distinct, cell_ids).astype(np.uint32)
        pos = np.searchsorted(ids, distinct)
        known = (ids[np.minimum(pos, len(ids) - 1)] == distinct) & (pos < len(ids)) if len(ids) else \
            np.zeros(len(distinct), dtype=bool)
        name_of_cell = np.where(known, pos, -1).astype(np.int64)
        unknown = ~known
        extra = distinct[unknown]
    name_of_cell[unknown] = len(ids) + np.arange(len(extra))
    return cells, name_of_cell, extra


def write_query_npz(q: KmerQuery, index_dir: str, path: str, compress: bool = False) -> None:
    """NumPy archive: codes, labels (fixed-width bytes), indptr and cell_ids (CSR by k-mer), plus the
    cell table's cell_id and barcode arrays to name the cells. Stored uncompressed unless
    ``compress``: compressing costs more time than the archive's size usually saves."""
    ids, names, _ = _cell_names(index_dir, q.cell_ids)
    save = np.savez_compressed if compress else np.savez
    with atomic_output(path, suffix=".npz") as tmp:
        save(tmp, codes=q.codes, labels=label_array(q.labels), indptr=q.indptr, cell_ids=q.cell_ids,
             kmer_size=np.int64(q.kmer_size), table_cell_id=ids, table_barcode=np.array(names, dtype=str))


def query_to_anndata(q: KmerQuery, index_dir: str):
    """Cells x k-mers AnnData (1 where the cell carries the k-mer), obs as in quantification."""
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    ids, names, table = _cell_names(index_dir, q.cell_ids)
    rows = np.searchsorted(ids, q.cell_ids)
    if len(q.cell_ids) and (np.any(rows >= len(ids)) or np.any(ids[np.minimum(rows, len(ids) - 1)] != q.cell_ids)):
        raise TeskoError("a cell of the index is not in its cell table", index_dir)
    cols = np.repeat(np.arange(len(q)), np.diff(q.indptr))
    X = sp.csr_matrix((np.ones(len(rows), np.int32), (rows, cols)), shape=(len(ids), len(q)))
    obs = pd.DataFrame({"cell_id": ids.astype(np.int64)}, index=pd.Index(names, dtype=str, name="barcode"))
    kmers = _as_labels(decode_kmers(q.codes, q.kmer_size))
    var = pd.DataFrame({"kmer": [x.decode() for x in kmers.tolist()], "code": q.codes.astype(np.uint64)},
                       index=pd.Index(_unique([x.decode() for x in label_array(q.labels).tolist()]), dtype=str,
                                      name="source"))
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
