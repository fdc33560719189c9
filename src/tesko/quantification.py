"""Cells x targets matrices from an index: molecules (on an index built with UMIs, see
:mod:`tesko.molecule_counting`) or the targets' passing windows counted in every cell.

``quantify_index`` runs the counting and returns a :class:`Quantification` (a sparse matrix with
its cells and targets); ``quantify_to_anndata`` turns it into the AnnData object scanpy and squidpy
read. The command ``tesko quantify`` calls the same functions.

Defaults are chosen for real runs rather than taken from the counting engine: the window is no
longer than the run's median cDNA read length (so that one read can cover a window), and every
k-mer found in at least one cell is used.
"""

from __future__ import annotations

import logging
import os
import time
from dataclasses import asdict, dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Literal, Mapping, Sequence, Union

import numpy as np

from tesko import __version__
from tesko.arrays import sorted_unique
from tesko.formats.cell_table import CELL_TABLE_FILE, CellTable
from tesko.errors import ParameterError, TeskoError, UsageError
from tesko.formats.index_meta import read_index_meta
from tesko.formats.run_info import median_read_length, read_run_info
from tesko.formats.targets import STRANDS, Targets, targets_from
from tesko.parallel import as_runner

# What the API takes as targets: a FASTA path, Targets, a {name: sequence(s)} mapping or
# (name, sequence) pairs.
TargetsLike = Union[str, "os.PathLike[str]", Targets, Mapping[str, Union[str, Sequence[str]]], Sequence[tuple[str, str]]]

if TYPE_CHECKING:
    import scipy.sparse as sp  # imported where a matrix is built: query and info need none
    from anndata import AnnData

log = logging.getLogger("tesko.quantify")

COUNT_UNIT = ("Counts are passing windows: for each target, the number of its windows (of 'window' bases, "
              "at every offset) in which a cell carried at least 'min_fraction' of the window's k-mer tiles; "
              "they are not molecules or reads.")
UINT32_MAX = 0xFFFFFFFF
MAX_DEFAULT_WINDOW = 128


@dataclass
class QuantifyParams:
    """Parameters of one quantification, as applied (defaults resolved)."""

    kmer_size: int
    window: int
    min_fraction: float = 0.65
    min_cells_per_kmer: int = 1
    max_cells_per_kmer: int | None = None
    single_count: bool = False
    strand: str = "forward"
    background: str | None = None
    window_source: str = "given"
    strand_source: str = "given"

    @property
    def count_at_least(self) -> int:
        # The index query keeps k-mers with strictly more than count_at_least cells.
        return max(self.min_cells_per_kmer - 1, 0)

    @property
    def count_at_most(self) -> int:
        # ... and strictly fewer than count_at_most.
        return UINT32_MAX if self.max_cells_per_kmer is None else min(self.max_cells_per_kmer + 1, UINT32_MAX)

    def describe(self) -> str:
        most = "any number of" if self.max_cells_per_kmer is None else f"at most {self.max_cells_per_kmer:,}"
        bg = f", background {self.background}" if self.background else ""
        return (f"window {self.window} ({self.window_source}), min fraction {self.min_fraction:g}, "
                f"k-mers in at least {self.min_cells_per_kmer:,} and {most} cells, "
                f"strand {self.strand} ({self.strand_source}), "
                f"{'single count' if self.single_count else 'every passing window counted'}{bg}")


def default_window(kmer_size: int, run_info: dict | None) -> tuple[int, str]:
    """The window for an index: its median cDNA read length (at most 128, at least k), or 3 k
    (at most 128) when the index records no read lengths."""
    median = median_read_length(run_info)
    if median is not None:
        w = int(median)
        if w > MAX_DEFAULT_WINDOW:
            return MAX_DEFAULT_WINDOW, f"median cDNA read length {w} is longer than {MAX_DEFAULT_WINDOW}"
        if w < kmer_size:
            return kmer_size, f"median cDNA read length {w} is shorter than k"
        return w, "median cDNA read length in run_info.json"
    return min(3 * kmer_size, MAX_DEFAULT_WINDOW), "3 x k; the index has no run_info.json with read lengths"


def resolve_params(kmer_size: int, run_info: dict | None, *, window: int | None = None, min_fraction: float = 0.65,
                   min_cells_per_kmer: int = 1, max_cells_per_kmer: int | None = None, single_count: bool = False,
                   strand: str | None = "forward", background: str | None = None) -> QuantifyParams:
    """Checks the parameters and fills in the defaults that depend on the index (``strand`` None:
    the strand the run's chemistry records, see :func:`default_strand`)."""
    if window is None:
        window, source = default_window(kmer_size, run_info)
    else:
        source = "given"
        if window < kmer_size:
            raise ParameterError(f"{{window}} is shorter than the index's k-mers ({kmer_size} bases)", window=window)
    median = median_read_length(run_info)
    if median is not None and window > median:
        log.warning(f"window {window} is longer than the run's median cDNA read length ({median:g}): "
                    "a window passes only where reads overlap, so counts will be low")
    if not 0.0 <= min_fraction <= 1.0:
        raise ParameterError("{min_fraction} must be between 0 and 1", min_fraction=min_fraction)
    if min_cells_per_kmer < 1:
        raise ParameterError("{min_cells_per_kmer} must be at least 1", min_cells_per_kmer=min_cells_per_kmer)
    if max_cells_per_kmer is not None and max_cells_per_kmer < min_cells_per_kmer:
        raise ParameterError("{max_cells_per_kmer} is below {min_cells_per_kmer}", max_cells_per_kmer=max_cells_per_kmer,
                             min_cells_per_kmer=min_cells_per_kmer)
    strand_source = "given"
    if strand is None:
        strand, strand_source = default_strand(run_info)
    if strand not in STRANDS:
        raise ParameterError(f"{{strand}} must be one of {', '.join(STRANDS)}", strand=strand)
    return QuantifyParams(kmer_size, int(window), float(min_fraction), int(min_cells_per_kmer),
                          None if max_cells_per_kmer is None else int(max_cells_per_kmer), bool(single_count),
                          strand, background, source, strand_source)


def default_strand(run_info: dict | None) -> tuple[str, str]:
    """The strand of the run's cDNA reads as its run information records it (or as its chemistry
    preset has it, for indexes made before the strand was recorded); "forward" otherwise."""
    from tesko.chemistry import strand_of

    info = run_info or {}
    recorded = info.get("strand")
    if recorded in STRANDS:
        return recorded, "run_info.json"
    preset = strand_of(info.get("chemistry"))
    if preset is not None:
        return preset, f"chemistry {info.get('chemistry')}"
    return "forward", "default; the index records no strand"


def load_cell_table(index_dir: str) -> CellTable | None:
    """The index's cell table, or None when it has none (an index built through the Python API)."""
    path = os.path.join(index_dir, CELL_TABLE_FILE)
    if not os.path.exists(path):
        return None
    try:
        return CellTable.read(index_dir)
    except (OSError, EOFError) as e:
        raise TeskoError(f"cannot read the cell table ({e})", path) from None


@dataclass
class Quantification:
    """A cells x targets matrix (molecules or passing windows), with what names its rows and columns."""

    matrix: sp.csr_matrix  # cells x targets, int32 (float32 for molecules split by EM)
    cells: CellTable
    target_names: list[str]
    target_stats: dict[str, np.ndarray]  # per target: n_sequences, n_kmers, n_kmers_found, n_kmers_used
    params: Any  # QuantifyParams (window counts) or MoleculeParams (molecule counts)
    index_dir: str
    kind: str = "unknown"
    cell_table_found: bool = True
    seconds: float = 0.0
    extra: dict[str, Any] = field(default_factory=dict)

    @property
    def n_targets_with_cells(self) -> int:
        return int(np.count_nonzero(_entries_per_column(self.matrix)))

    def to_anndata(self, in_tissue_only: bool = False):
        """The AnnData object: X cells x targets (CSR), obs by barcode in cell-id order, var by target;
        for Visium runs also Space Ranger's spot columns and ``uns["spatial"]`` (tesko.formats.visium),
        only the spots under tissue with ``in_tissue_only``."""
        import anndata as ad
        import pandas as pd

        obs = pd.DataFrame({"cell_id": self.cells.cell_id.astype(np.int64)},
                           index=pd.Index(list(self.cells.barcode), dtype=str, name="barcode"))
        if self.cells.sample is not None:
            obs["sample"] = pd.Categorical(self.cells.sample)
        reads = getattr(self.cells, "reads", None)
        if reads is not None:
            obs["reads"] = np.asarray(reads, dtype=np.int64)
        var = pd.DataFrame({k: np.asarray(v) for k, v in self.target_stats.items()},
                           index=pd.Index(self.target_names, dtype=str, name="target"))
        adata = ad.AnnData(X=self.matrix, obs=obs, var=var)
        if self.cells.spatial is not None:
            adata.obsm["spatial"] = np.asarray(self.cells.spatial, dtype=np.float64)
        params = {k: _storable(v) for k, v in asdict(self.params).items() if v is not None}
        adata.uns["tesko"] = {
            "version": __version__,
            "index": _storable(os.path.abspath(self.index_dir)),
            "kind": self.kind,
            "count_unit": self.extra.get("count_unit", COUNT_UNIT),
            "params": params,
        }
        from tesko.formats.visium import add_visium

        return add_visium(adata, self.cells, self.index_dir, in_tissue_only)


def _entries_per_column(matrix) -> np.ndarray:
    """Stored entries of each column of a CSR matrix (no conversion to CSC)."""
    return np.bincount(np.asarray(matrix.indices, dtype=np.intp), minlength=matrix.shape[1])


def _rows_of(table: CellTable, cell_ids: np.ndarray) -> np.ndarray:
    """table.rows_of(cell_ids) through a table by id where the ids are few (the usual case: a
    lookup per entry instead of a binary search); the same ValueError for an id it does not hold."""
    if len(table) and table.max_cell_id < 16 * len(table) + 1_000_000:
        lookup = np.full(table.max_cell_id + 1, -1, dtype=np.int64)
        lookup[np.asarray(table.cell_id, dtype=np.int64)] = np.arange(len(table), dtype=np.int64)
        ids = np.asarray(cell_ids, dtype=np.int64)
        if len(ids) == 0 or int(ids.max()) <= table.max_cell_id:
            rows = lookup[ids]
            if not (rows < 0).any():
                return rows
    return table.rows_of(cell_ids)


def _storable(value):
    """A path as HDF5 can store it: names that are not UTF-8 (lone surrogates) with \\x escapes."""
    return os.fsencode(value).decode("utf-8", "backslashreplace") if isinstance(value, str) else value


def _count_targets(index, groups: list[list[str]], params: QuantifyParams, max_cell_id: int, model,
                   cell_of: np.ndarray | None = None, kmer_budget: int = 1_000_000
                   ) -> tuple[dict[str, np.ndarray], tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Per target its k-mer statistics (n_sequences, n_kmers, n_kmers_found, n_kmers_used), and the
    cells of every target as flat arrays (cell ids, counts, offsets per target), all from one native
    pass: the counting's own queries give the statistics. ``cell_of`` (a molecule index's molecule ->
    cell array) counts the molecules' cells.

    ``kmer_budget`` (distinct k-mers per query) changes time and memory, never the counts. Batches
    of about a million k-mers are quicker than a few large ones: the next batch is queried on the
    second core while this one is counted, so only the first query waits, and smaller answers
    cost fewer fresh pages (on 4 M read pairs, 2,000 transcripts took 3.3 s instead of 4.8 s)."""
    from tesko.indexes import quantify_where_csr

    ids, counts, indptr, n_kmers, n_found, n_used = quantify_where_csr(
        index, groups, params.kmer_size, sliding_size=params.window, pct_threshold=params.min_fraction,
        count_at_most=params.count_at_most, count_at_least=params.count_at_least, max_cell_id=max_cell_id,
        single_count=params.single_count, background_model=model, kmer_budget=kmer_budget, cell_of_id=cell_of)
    stats = {"n_sequences": np.array([len(g) for g in groups], dtype=np.int64),
             "n_kmers": n_kmers, "n_kmers_found": n_found, "n_kmers_used": n_used}
    return stats, (ids, counts, indptr)


def _found_on_other_strand(index, targets: Targets, params: QuantifyParams) -> int:
    """Distinct target k-mers the index holds on the strand that was not quantified."""
    from tesko.kmer_processing import get_kmers_numeric

    if params.strand == "both":
        return 0
    other = "reverse" if params.strand == "forward" else "forward"
    codes = [get_kmers_numeric(s, params.kmer_size, 1) for g in targets.groups(other) for s in g]
    if not codes:
        return 0
    keys = index.query_batch_csr(sorted_unique(np.concatenate(codes)), count_at_most=UINT32_MAX,
                                 count_at_least=0)[0]
    return int(len(keys))


def diagnose(q: Quantification, found_other_strand: Callable[[], int] | int | None = None,
             run_info: dict | None = None) -> str | None:
    """A warning naming the parameter most likely responsible when no cell passes for most targets.

    ``found_other_strand``: the number of target k-mers the index holds on the other strand (or a
    function computing it, called only when the strand is in question)."""
    n = len(q.target_names)
    if n == 0:
        return None
    empty = _entries_per_column(q.matrix) == 0
    if empty.sum() * 2 <= n:
        return None
    st = q.target_stats
    head = f"no cell passes for {int(empty.sum()):,} of {n:,} targets"
    found = st["n_kmers_found"][empty]
    if found.sum() * 10 < max(st["n_kmers"][empty].sum(), 1):
        if callable(found_other_strand):
            found_other_strand = found_other_strand()
        if found_other_strand and found_other_strand > 2 * max(int(st["n_kmers_found"].sum()), 1):
            other = "reverse" if q.params.strand == "forward" else "forward"
            return (f"{head}: the index holds {found_other_strand:,} of their k-mers on the {other} strand "
                    f"against {int(st['n_kmers_found'].sum()):,} on the {q.params.strand} strand; try --strand "
                    f"{other} or --strand both")
        return (f"{head}: almost none of their k-mers are in the index; check that the targets match the "
                f"organism and that the index's k ({q.params.kmer_size}) is what you expect")
    used = st["n_kmers_used"][empty]
    if used.sum() * 2 < found.sum():
        return (f"{head}: most of their k-mers are left out by the cell-count bounds; lower "
                f"--min-cells-per-kmer (now {q.params.min_cells_per_kmer}) or raise --max-cells-per-kmer")
    median = median_read_length(run_info)
    if median is not None and q.params.window > median:
        return None  # the window longer than the reads was named before the work
    return (f"{head}: their k-mers are in the index but no window gathers enough of them in one cell; "
            f"lower --min-fraction (now {q.params.min_fraction:g}) or use a shorter --window (now {q.params.window})")


def quantify_slice(groups: list[list[str]], index_dir: str, params: QuantifyParams, background: str | None,
                   max_cell_id: int) -> tuple[dict[str, np.ndarray], tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Task: the k-mer statistics and the cells of a slice of the target groups (flat: cell ids,
    counts, offsets per group), on an index this task opens (read-only) for itself."""
    from tesko.indexes import PrefixIndex

    model = None
    if background is not None:
        from tesko.background import load_background

        model = load_background(background, params.kmer_size)
    cell_of = _cells_of_molecules(index_dir)
    index = PrefixIndex()
    index.open(index_dir)
    try:
        return _count_targets(index, groups, params, max_cell_id, model, cell_of)
    finally:
        index.close()


def _cells_of_molecules(index_dir: str) -> np.ndarray | None:
    """The cell of every molecule id of a molecule index (window counts count its cells); None for a
    cell index."""
    from tesko.molecules import is_molecule_index, read_molecule_table

    return read_molecule_table(index_dir).cell if is_molecule_index(index_dir) else None


def target_slices(groups: list[list[str]], n_slices: int) -> list[tuple[int, int]]:
    """Contiguous (start, end) ranges of groups holding about equal numbers of bases."""
    sizes = np.array([sum(len(x) for x in g) + 1 for g in groups], dtype=np.int64)
    bounds = np.searchsorted(np.cumsum(sizes), np.linspace(0, sizes.sum(), n_slices + 1)[1:-1], side="right")
    edges = [0, *sorted(set(int(b) for b in bounds) - {0, len(groups)}), len(groups)]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]


SLICES_PER_WORKER = 4  # several per worker, so that a slow slice or a busy worker does not hold up the rest


def _quantify_in_tasks(runner, index_dir: str, groups: list[list[str]], params: QuantifyParams, background,
                       max_cell_id: int, on_slice: Callable[[int, int], None] | None):
    slices = target_slices(groups, min(len(groups), SLICES_PER_WORKER * runner.workers))
    done = {"targets": 0}

    def progress(i: int, _result) -> None:
        done["targets"] += slices[i][1] - slices[i][0]
        if on_slice:
            on_slice(done["targets"], len(groups))

    parts = runner.map(quantify_slice, [groups[a:b] for a, b in slices],
                      [f"targets {a + 1}-{b}" for a, b in slices], on_done=progress,
                      index_dir=os.path.abspath(index_dir), params=params,
                      background=None if background is None else os.path.abspath(os.fspath(background)),
                      max_cell_id=max_cell_id)
    # Slices are contiguous and come back in order: concatenating them gives the serial result.
    stats = {key: np.concatenate([p[0][key] for p in parts]) for key in parts[0][0]}
    ids = np.concatenate([p[1][0] for p in parts])
    counts = np.concatenate([p[1][1] for p in parts])
    starts = np.cumsum([0] + [len(p[1][0]) for p in parts[:-1]])
    indptr = np.concatenate([[0]] + [p[1][2][1:] + s for p, s in zip(parts, starts)]).astype(np.int64)
    return stats, (ids, counts, indptr)


def quantify_index(index_dir: str | os.PathLike[str], targets, *, window: int | None = None,
                   min_fraction: float = 0.65, min_cells_per_kmer: int = 1, max_cells_per_kmer: int | None = None,
                   single_count: bool = False, strand: str | None = None, background=None,
                   group_by: str | None = None, groups=None, warn: bool = True, client=None,
                   on_slice: Callable[[int, int], None] | None = None, count: str | None = None,
                   multimapping: str = "unique", decoys=None, min_share: float = 1.0, min_kmers: int = 1,
                   collapse_umis: bool = True) -> Quantification:
    """Counts every target (FASTA path, {name: sequence(s)} mapping, (name, sequence) pairs or
    Targets) in every cell of the index at ``index_dir``.

    ``count`` is the unit: "molecules" (the default on an index built with UMIs; see
    :mod:`tesko.molecule_counting` for the rule, ``multimapping``, ``min_share``, ``min_kmers`` and
    ``collapse_umis``) or "windows" (passing windows, the default and only unit on a cell index; on
    a molecule index counted over its molecules' cells, as the cell index of the same reads).
    ``decoys`` (FASTA path, mapping or Targets) are counted beside the targets, so that molecules
    compatible with them are ambiguous, and then left out of the matrix.

    ``background`` is a model file path or a BackgroundModel; its common k-mers are ignored.
    ``strand`` None takes the strand the index's run information records for its chemistry
    (10x 5': reverse), else forward.
    See :class:`QuantifyParams` for the other parameters; ``window`` None picks the default.

    With a Dask ``client`` (:func:`tesko.parallel.task_client`, or a runner of
    :func:`tesko.parallel.task_runner`) the targets are split into contiguous
    slices quantified by tasks that each open the index (the workers must see ``index_dir``); the
    matrix is the serial one. ``on_slice(n_targets_done, n_targets)`` follows finished slices.
    """
    from tesko.indexes import PrefixIndex

    t0 = time.time()
    index_dir = os.fspath(index_dir)
    meta = read_index_meta(index_dir)
    run_info = read_run_info(index_dir)
    k = int(meta["kmer_size"])
    from tesko.molecule_counting import COUNTS, MoleculeParams, check_molecule_params
    from tesko.molecules import is_molecule_index

    molecule_index = is_molecule_index(index_dir, run_info)
    unit = count or ("molecules" if molecule_index else "windows")
    if unit not in COUNTS:
        raise UsageError(f"--count must be one of {', '.join(COUNTS)}, not {unit!r}")
    if unit == "molecules" and not molecule_index:
        raise UsageError(f"{index_dir} is a cell index (built without a UMI window): it counts windows, not "
                         "molecules; rebuild it with the chemistry's UMI (or --umi START:END) to count molecules")
    if unit == "windows" and decoys is not None:
        raise UsageError("--decoys applies to molecule counts")
    if unit == "molecules":
        if background is not None or window is not None or single_count or min_cells_per_kmer != 1 \
                or max_cells_per_kmer is not None:
            raise UsageError("--window, --min-fraction, --single-count, --background and the cells-per-k-mer "
                             "bounds apply to window counts (--count windows on a cell index), not to molecules")
        if strand is None:
            strand, source = default_strand(run_info)
            log.info(f"strand {strand} ({source})")
        mp = MoleculeParams(k, multimapping, float(min_share), int(min_kmers), bool(collapse_umis), strand,
                            None if decoys is None else (os.fspath(decoys) if isinstance(decoys, (str, os.PathLike))
                                                         else type(decoys).__name__))
        check_molecule_params(mp)
        if not as_runner(client).local:
            log.info("molecule counting runs in this process: one native pass over the index, not target slices")
        return _quantify_molecules(index_dir, run_info, targets, decoys, mp, group_by, groups, warn, t0)
    bg_name = os.fspath(background) if isinstance(background, (str, os.PathLike)) else (
        None if background is None else type(background).__name__)
    params = resolve_params(k, run_info, window=window, min_fraction=min_fraction,
                            min_cells_per_kmer=min_cells_per_kmer, max_cells_per_kmer=max_cells_per_kmer,
                            single_count=single_count, strand=strand, background=bg_name)
    t = targets_from(targets, group_by, groups)
    if len(t) == 0:
        raise TeskoError("no targets to quantify")
    model = background
    if isinstance(background, (str, os.PathLike)):
        from tesko.background import load_background

        model = load_background(background, k)
    table = load_cell_table(index_dir)
    log.info(f"quantifying {len(t):,} targets ({t.n_records:,} records) against {index_dir}")
    log.info(f"using {params.describe()}")
    seq_groups = t.groups(params.strand)

    # A molecule index counts windows of its molecules' cells: the cell index's counts.
    cell_of = _cells_of_molecules(index_dir) if molecule_index else None
    index = PrefixIndex()
    index.open(index_dir)
    try:
        max_cell_id = table.max_cell_id if table is not None else 0
        runner = as_runner(client)
        # Slices in this process share the open index; slices on workers open it themselves.
        if runner.local:
            stats, results = _count_targets(index, seq_groups, params, max_cell_id, model, cell_of)
        else:
            if model is not None and not isinstance(background, (str, os.PathLike)):
                raise UsageError("parallel quantification takes the background model as a file path "
                                 "(a loaded model cannot travel to the workers)")
            stats, results = _quantify_in_tasks(runner, index_dir, seq_groups, params, background, max_cell_id,
                                                on_slice)
        found_table = table is not None
        cell_ids, counts, indptr = results
        cell_ids = np.asarray(cell_ids, dtype=np.uint32)
        if table is None:
            # Without a cell table the cells are those the targets found, named by their id.
            ids = sorted_unique(cell_ids)
            table = CellTable(ids, [str(int(i)) for i in ids])
            log.warning(f"{index_dir} has no {CELL_TABLE_FILE}: cells are named by their id and only cells found "
                        f"by these targets are listed, so matrices of other targets will not line up")
        # Imported once the counting is done: a command's background import of its output library
        # (which imports SciPy) runs meanwhile, instead of this one before it.
        import scipy.sparse as sp

        shape = (len(table), len(t))
        if len(cell_ids):
            try:
                rows = _rows_of(table, cell_ids)
            except ValueError as e:
                raise TeskoError(f"{e}: the cell table does not belong to this index",
                                 os.path.join(index_dir, CELL_TABLE_FILE)) from None
            # The results come target by target, each cell once: the columns of a CSC matrix,
            # whose conversion to CSR is one linear pass (from coordinates it is a sort).
            offsets = np.asarray(indptr, dtype=np.int64)
            matrix = sp.csc_matrix((np.asarray(counts, dtype=np.int32), rows, offsets), shape=shape).tocsr()
        else:
            matrix = sp.csr_matrix(shape, dtype=np.int32)
        matrix.sort_indices()
        kind = (run_info or {}).get("kind") or ("spatial" if table.spatial is not None else "unknown")
        q = Quantification(matrix, table, list(t.names), stats, params, index_dir, kind, found_table,
                           time.time() - t0)
        if warn:
            message = diagnose(q, lambda: _found_on_other_strand(index, t, params), run_info)
            if message is not None:
                log.warning(message)
    finally:
        index.close()
    return q


def _quantify_molecules(index_dir: str, run_info: dict | None, targets, decoys, mp, group_by, groups, warn: bool,
                        t0: float) -> Quantification:
    from tesko.indexes import PrefixIndex
    from tesko.molecule_counting import count_molecules, molecule_count_unit

    if mp.strand not in STRANDS:
        raise UsageError(f"--strand must be one of {', '.join(STRANDS)}, not {mp.strand!r}")
    t = targets_from(targets, group_by, groups)
    if len(t) == 0:
        raise TeskoError("no targets to quantify")
    seq_groups = t.groups(mp.strand)
    decoy_groups = [] if decoys is None else targets_from(decoys).groups(mp.strand)
    table = load_cell_table(index_dir)
    log.info(f"quantifying {len(t):,} targets ({t.n_records:,} records) against {index_dir}"
             + (f", with {len(decoy_groups):,} decoys" if decoy_groups else ""))
    log.info(f"using {mp.describe()}")
    index = PrefixIndex()
    index.open(index_dir)
    try:
        r = count_molecules(index, index_dir, seq_groups + decoy_groups, mp)
    finally:
        index.close()
    n = len(t)
    # The k-mer statistics come from the counting's own query (the cells-per-k-mer bounds do not
    # apply to molecules).
    stats: dict[str, np.ndarray] = {
        "n_sequences": np.array([len(g) for g in seq_groups], dtype=np.int64),
        "n_kmers": np.diff(np.asarray(r["group_indptr"], dtype=np.int64))[:n],
        "n_kmers_found": np.asarray(r["n_kmers_found"], dtype=np.int64)[:n]}
    keep = np.asarray(r["groups"]) < n
    cells = np.asarray(r["cells"], dtype=np.uint32)[keep]
    cols = np.asarray(r["groups"], dtype=np.int64)[keep]
    values = np.asarray(r["values"], dtype=np.float64)[keep]
    found_table = table is not None
    if table is None:
        ids = np.unique(cells)
        table = CellTable(ids, [str(int(i)) for i in ids])
        log.warning(f"{index_dir} has no {CELL_TABLE_FILE}: cells are named by their id and only cells found "
                    f"by these targets are listed, so matrices of other targets will not line up")
    try:
        rows = _rows_of(table, cells)
    except ValueError as e:
        raise TeskoError(f"{e}: the cell table does not belong to this index",
                         os.path.join(index_dir, CELL_TABLE_FILE)) from None
    import scipy.sparse as sp  # after the counting, as in quantify_index

    dtype = np.float32 if mp.multimapping == "em" else np.int32
    shape = (len(table), n)
    if len(rows) and bool((rows[1:] >= rows[:-1]).all()):
        # The counts come cell by cell (each cell's targets once, ascending): CSR as they stand.
        indptr = np.zeros(len(table) + 1, dtype=np.int64)
        np.cumsum(np.bincount(rows, minlength=len(table)), out=indptr[1:])
        matrix = sp.csr_matrix((values.astype(dtype), cols, indptr), shape=shape)
    else:
        matrix = sp.csr_matrix((values.astype(dtype), (rows, cols)), shape=shape, dtype=dtype)
    matrix.sort_indices()
    stats["n_unique"] = np.asarray(r["n_unique"], dtype=np.int64)[:n]
    stats["n_ambiguous"] = np.asarray(r["n_ambiguous"], dtype=np.int64)[:n]
    kind = (run_info or {}).get("kind") or ("spatial" if table.spatial is not None else "unknown")
    totals = {key: int(r[key]) for key in ("n_units_hit", "n_molecules", "n_collapsed")}
    q = Quantification(matrix, table, list(t.names), stats, mp, index_dir, kind, found_table, time.time() - t0,
                       extra={"count_unit": molecule_count_unit(mp.multimapping), "molecules": totals})
    if warn:
        message = diagnose_molecules(q)
        if message is not None:
            log.warning(message)
    return q


def diagnose_molecules(q: Quantification) -> str | None:
    """A warning naming the likely cause when most targets count no molecule."""
    n = len(q.target_names)
    empty = _entries_per_column(q.matrix) == 0
    if n == 0 or empty.sum() * 2 <= n:
        return None
    st = q.target_stats
    head = f"no molecule counted for {int(empty.sum()):,} of {n:,} targets"
    if st["n_kmers_found"][empty].sum() * 10 < max(st["n_kmers"][empty].sum(), 1):
        return (f"{head}: almost none of their k-mers are in the index; check the organism, --strand (now "
                f"{q.params.strand}) and that the index's k ({q.params.kmer_size}) is what you expect")
    if q.params.multimapping == "unique" and st["n_ambiguous"][empty].sum() > st["n_unique"][empty].sum():
        return (f"{head}: most of their molecules are also compatible with other targets; group them "
                "(--groups / --group-by) or use --multimapping em or all")
    return None


def quantify_to_anndata(index_dir: str | os.PathLike[str], targets: TargetsLike, *,
                        count: Literal["molecules", "windows"] | None = None,
                        multimapping: Literal["unique", "em", "all"] = "unique", decoys: TargetsLike | None = None,
                        group_by: str | None = None, groups: str | os.PathLike[str] | dict[str, str] | None = None,
                        strand: Literal["forward", "reverse", "both"] | None = None, window: int | None = None,
                        min_fraction: float = 0.65, min_cells_per_kmer: int = 1, max_cells_per_kmer: int | None = None,
                        single_count: bool = False, background=None, min_share: float = 1.0, min_kmers: int = 1,
                        collapse_umis: bool = True, in_tissue_only: bool = False, warn: bool = True,
                        client=None) -> "AnnData":
    """Counts targets in every cell of an index, as an AnnData object.

    Parameters
    ----------
    index_dir
        The index folder (``tesko index``).
    targets
        A FASTA path, a ``{name: sequence or sequences}`` mapping, ``(name, sequence)`` pairs or
        :class:`~tesko.formats.targets.Targets`.
    count
        ``"molecules"`` (the default on an index built with UMIs) or ``"windows"`` (passing windows,
        the default and only unit on a cell index).
    multimapping
        Molecules compatible with several targets: counted for none (``"unique"``), split by
        expectation-maximisation (``"em"``, float counts) or counted for each (``"all"``).
    decoys
        Sequences counted beside the targets and left out of the matrix (molecule counts).
    group_by, groups
        Targets grouped by a regular expression on the record names, or by a ``record -> group``
        table (TSV path or mapping).
    strand
        Strand of the targets the cDNA reads carry; None takes the index's chemistry (10x 5':
        reverse), else forward.
    window, min_fraction, min_cells_per_kmer, max_cells_per_kmer, single_count, background
        Window counts only: see :class:`QuantifyParams`.
    min_share, min_kmers, collapse_umis
        Molecule counts only: see :mod:`tesko.molecule_counting`.
    in_tissue_only
        Keep only the spots under tissue (Visium indexes built from a Space Ranger folder).
    warn
        Log a warning naming the likely cause when most targets count nothing.
    client
        A Dask client (:func:`tesko.parallel.task_client`) for window counts in target slices.

    Returns
    -------
    AnnData
        ``X`` cells x targets (CSR; ``uns["tesko"]["count_unit"]`` names the unit), ``obs`` indexed
        by barcode for every cell of the index in cell-id order (``obsm["spatial"]`` for spatial
        runs; for Visium runs the spot columns and ``uns["spatial"]`` that scanpy's plots read),
        ``var`` indexed by target with its k-mer counts (and unique / ambiguous molecules).
    """
    q = quantify_index(index_dir, targets, count=count, multimapping=multimapping, decoys=decoys, group_by=group_by,
                       groups=groups, strand=strand, window=window, min_fraction=min_fraction,
                       min_cells_per_kmer=min_cells_per_kmer, max_cells_per_kmer=max_cells_per_kmer,
                       single_count=single_count, background=background, min_share=min_share, min_kmers=min_kmers,
                       collapse_umis=collapse_umis, warn=warn, client=client)
    return q.to_anndata(in_tissue_only)
