"""Building an index from the lanes of a sequencing run: the steps behind ``tesko index``.

Each lane (an R1/R2 pair) is ingested on its own into sorted chunk files (:func:`ingest_lane`); the
chunks of all lanes are then merged into one index (:func:`merge_chunks`). Lanes share one barcode
dictionary and so one cell space. The chunk files hold whole (k-mer, cell) pairs, so the index they
merge into is the one a single in-memory build of the same reads gives, byte for byte; and lanes
can be ingested by separate tasks.

:func:`build_index` runs the whole job serially: output directory checks, lanes, merge, the cell
table and ``run_info.json``, and the cleanup of temporary files on success and on failure.
"""

from __future__ import annotations

import logging
import math
import os
import shutil
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from tesko import __version__
from tesko.arrays import sorted_unique
from tesko.chemistry import strand_of
from tesko.formats.barcode_files import BarcodeDictionary
from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, DEFAULT_STEP, write_cell_list_offsets
from tesko.formats.cell_table import CELL_TABLE_FILE
from tesko.errors import TeskoError
from tesko.xopen import DECOMPRESSION_ERRORS
from tesko.formats.fastq_lanes import Lane
from tesko.formats.index_meta import read_json_file
from tesko.formats.molecule_table import MOLECULE_TABLE_FILE
from tesko.formats.run_info import RUN_INFO_FILE, request_record, write_run_info
from tesko.formats.visium import VISIUM_FILES, SpaceRangerFolder, copy_into_index
from tesko.output_folder import make_temp_dir, publish, remove_stale_temp_dirs, set_n_cells

__all__ = ["IngestSettings", "LaneCheck", "check_lane", "ingest_lane", "ingest_lane_task", "merge_chunks", "combine_statistics",
           "choose_l_prefix", "pi_bin_bytes", "build_index", "RUN_INFO_FILE", "INDEX_FILES"]

log = logging.getLogger("tesko")

# What reading a lane's FASTQ files may raise besides TeskoError (the caller names the file).
_INGEST_ERRORS: tuple[type[BaseException], ...] = (ValueError, OSError, *DECOMPRESSION_ERRORS)

# meta.json first: once it is gone, nothing in the directory looks like a finished index.
INDEX_FILES = ("meta.json", "checksums.json", "pi.bin", "suffixes.bin", "data.bin", CELL_TABLE_FILE, RUN_INFO_FILE,
               *VISIUM_FILES, "report.html", MOLECULE_TABLE_FILE, CELL_LIST_OFFSETS_FILE)
BYTES_PER_BUFFERED_PAIR = 12  # chunks and the in-memory build are sorted in place of the pair buffer
SAMPLED_READS = 100_000
# Aim for about this many (k-mer, cell) pairs per prefix bucket when choosing l_prefix.
PAIRS_PER_BUCKET = 256


class LowBarcodeRateError(TeskoError):
    """Almost no read carries a dictionary barcode: the barcode window or the inputs are wrong."""


@dataclass
class IngestSettings:
    kmer_size: int = 24
    jump: int = 0  # 0: kmer_size (non-overlapping k-mers)
    barcode_start: int = 0
    barcode_end: int = 16
    barcode_mismatches: int = 1
    chunk_size: int = 80_000_000  # pairs held in memory before a chunk file is written
    # Bytes for buffered pairs (12 a pair: chunks are sorted in place of the buffer); when set, it
    # decides instead of chunk_size.
    memory_budget: int | None = None
    threads: int = 1  # decompression threads, split between R1 and R2
    build_threads: int = 1  # threads of a lane's in-memory build (the same index whatever their number)
    read_threads: int = 1  # threads reading a lane's pairs: k-mers, barcodes, UMIs (the same index too)
    n_report: int = 1_000_000
    # UMI window of read 1 (0-based, end exclusive): set, the index stores molecules instead of cells.
    umi_start: int | None = None
    umi_end: int | None = None

    @property
    def molecules(self) -> bool:
        return self.umi_start is not None

    @property
    def effective_jump(self) -> int:
        return self.jump or self.kmer_size


@dataclass
class LaneCheck:
    """What the first reads of a lane show: lengths of the cDNA reads and of read 1."""

    cdna_lengths: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    read1_max_length: int = 0


def pi_bin_bytes(l_prefix: int) -> int:
    """Size of "pi.bin": three table entries (20 bytes) per prefix bucket."""
    return 20 * 4**l_prefix


def l_prefix_bounds(kmer_size: int) -> tuple[int, int]:
    """Smallest and largest l_prefix for kmer_size: prefix and suffix each at most 15 bases."""
    return max(1, kmer_size - 15), min(15, kmer_size - 1)


def choose_l_prefix(kmer_pairs: int, kmer_size: int) -> int:
    """l_prefix for about PAIRS_PER_BUCKET pairs per bucket: "pi.bin" then costs well under a byte
    per stored pair, a small part of the index, while buckets stay small for fast lookups."""
    lo, hi = l_prefix_bounds(kmer_size)
    want = round(math.log(max(kmer_pairs, 1) / PAIRS_PER_BUCKET, 4)) if kmer_pairs > PAIRS_PER_BUCKET else 0
    return max(lo, min(hi, want))


def _open_fastq(path: str):
    import dnaio

    return dnaio.open(path, mode="r", open_threads=0)


def _fastq_error(e: BaseException, path: str) -> TeskoError:
    text = " ".join(str(e).split())
    if isinstance(e, DECOMPRESSION_ERRORS) or "compressed" in text.lower() or "gzip" in text.lower():
        return TeskoError(f"cannot decompress ({text})", path)
    return TeskoError(f"not a valid FASTQ file ({text})", path)


def _sample_lengths(path: str, n: int) -> np.ndarray:
    import dnaio

    lengths = []
    if os.path.isdir(path):
        raise TeskoError("is a directory, not a FASTQ file", path)
    try:
        with _open_fastq(path) as reader:
            for rec in reader:
                lengths.append(len(rec.sequence))
                if len(lengths) >= n:
                    break
    except (dnaio.exceptions.FileFormatError, UnicodeDecodeError) + DECOMPRESSION_ERRORS as e:
        raise _fastq_error(e, path) from None
    except OSError as e:
        if e.filename is None and not isinstance(e, FileNotFoundError):
            raise _fastq_error(e, path) from None
        raise
    return np.array(lengths, dtype=np.int64)


def check_lane(lane: Lane, settings: IngestSettings, sample_size: int = SAMPLED_READS) -> LaneCheck:
    """Reads the first records of both files and fails early, naming the file, on what would give a
    silently empty index: missing or unreadable files, no reads, read 1 shorter than the barcode
    window, read 2 shorter than k."""
    r1 = _sample_lengths(lane.read1, min(sample_size, 10_000))
    r2 = _sample_lengths(lane.read2, sample_size)
    if len(r1) == 0:
        raise TeskoError("holds no reads", lane.read1)
    if len(r2) == 0:
        raise TeskoError("holds no reads", lane.read2)
    if settings.molecules and settings.barcode_end <= r1.max() < (settings.umi_end or 0):
        raise TeskoError(
            f"reads are at most {r1.max()} bases, but the UMI window ends at base {settings.umi_end}: "
            "check --chemistry / --umi, or index cells with --no-umi", lane.read1)
    if r1.max() < settings.barcode_end:
        raise TeskoError(
            f"reads are at most {r1.max()} bases, but the barcode window ends at base {settings.barcode_end}: "
            "check --chemistry / --barcode, and that this is the barcode read (R1)", lane.read1)
    if r2.max() < settings.kmer_size:
        hint = " (are R1 and R2 swapped?)" if r1.max() > r2.max() else ""
        raise TeskoError(f"reads are at most {r2.max()} bases, shorter than k = {settings.kmer_size}: "
                         f"they hold no k-mer{hint}", lane.read2)
    return LaneCheck(cdna_lengths=r2, read1_max_length=int(r1.max()))


# on_progress(phase, done, total): what a long native step is doing ("reading", "writing chunk",
# "merging", "writing index"; total 0 when unknown), for a progress display.
ProgressCallback = Callable[[str, int, int], object]


def ingest_lane(lane: Lane, tmp_dir: str, dictionary, settings: IngestSettings,
                l_prefix_for: Callable[[int], int] | None = None,
                on_progress: ProgressCallback | None = None, cell_list_step: int = 0) -> tuple[list[str], dict]:
    """Ingests one lane into sorted chunk files under ``tmp_dir`` (which must be this lane's own).

    ``dictionary`` is a ``SpatialIndex`` or any object with a ``lookup`` method. Returns the chunk
    paths (empty when the lane gave no pair) and the lane's statistics. Errors name the file.
    With ``l_prefix_for`` (pairs -> l_prefix), a lane whose pairs all fit the memory budget is
    built into an index in ``tmp_dir`` at once instead: no chunk, and the statistics hold its
    "l_prefix". With ``cell_list_step`` that index comes with its "cell_list_offsets.bin", written
    while its buckets are.
    """
    from tesko.indexes import process_fastq_reads

    stats: dict = {}
    umi = {"umi_start": settings.umi_start, "umi_end": settings.umi_end} if settings.molecules else {}
    try:
        chunks = process_fastq_reads(
            [lane.read1, lane.read2], tmp_dir, dictionary, settings.kmer_size, l_prefix_bounds(settings.kmer_size)[0],
            settings.jump, settings.barcode_start, settings.barcode_end, settings.chunk_size, settings.n_report,
            settings.threads, False, barcode_mismatches=settings.barcode_mismatches, statistics=stats,
            chunks_only=True, memory_budget=settings.memory_budget, l_prefix_for=l_prefix_for,
            on_progress=on_progress, build_threads=settings.build_threads, read_threads=settings.read_threads,
            cell_list_step=cell_list_step, compact_buffer=True, **umi)
    except _INGEST_ERRORS as e:
        failed = stats.get("failed_input")
        if failed is not None:
            raise _fastq_error(e, failed) from None
        raise
    if not stats.get("records_exact", True) or stats.get("read1_records") != stats.get("read2_records"):
        raise TeskoError(
            f"{lane.read1} has {stats.get('read1_records', 0):,} reads but {lane.read2} has "
            f"{stats.get('read2_records', 0):,}: R1 and R2 of a lane must hold the same reads (truncated file?)")
    return chunks, stats


def ingest_lane_task(item: tuple[Lane, str], dictionary_file: str, settings: IngestSettings
                     ) -> tuple[LaneCheck, list[str], dict]:
    """One lane as a task of its own (on any worker): checks the lane, then ingests it into chunks
    under its directory. The barcode dictionary comes as a saved dictionary file (native objects do
    not travel between processes); every worker loads its own copy."""
    from tesko.barcodes import SpatialIndex

    lane, lane_dir = item
    claim_task_dir(lane_dir)
    check = check_lane(lane, settings)
    dictionary = SpatialIndex()
    dictionary.load_binary(os.fsencode(dictionary_file))
    chunks, stats = ingest_lane(lane, lane_dir, dictionary, settings)
    return check, chunks, stats


def claim_task_dir(task_dir: str) -> None:
    """Makes ``task_dir`` empty for a task that writes into it. A task the scheduler runs again (its
    worker was lost) starts afresh instead of adding to the first attempt's files; one still running
    after its build ended (the run's temporary folder is gone) stops instead of creating it again."""
    parent = os.path.dirname(os.path.abspath(task_dir))
    if not os.path.isdir(parent):
        raise TeskoError("the build this task belongs to has ended (its temporary folder is gone)", parent)
    shutil.rmtree(task_dir, ignore_errors=True)
    os.makedirs(task_dir)


COUNTED = ("reads", "with_barcode", "corrected", "dropped", "ambiguous", "kmer_pairs", "chunks")


@dataclass
class ReadStatistics:
    """What lanes saw, added up with ``+=``: the counters, and kept reads per cell summed by cell id.

    ``umi_unreadable`` is None while no lane read UMIs, so cell indexes keep their record as it was.
    """

    counts: dict[str, int] = field(default_factory=lambda: dict.fromkeys(COUNTED, 0))
    umi_unreadable: int | None = None
    cell_ids: np.ndarray = field(default_factory=lambda: np.zeros(0, np.uint32))
    cell_reads: np.ndarray = field(default_factory=lambda: np.zeros(0, np.uint64))

    @classmethod
    def of_lane(cls, lane: dict) -> "ReadStatistics":
        """The statistics of one lane's result (the native ingestion's dictionary)."""
        return cls({k: int(lane.get(k, 0)) for k in COUNTED},
                   int(lane["umi_unreadable"]) if "umi_unreadable" in lane else None,
                   *_sum_by_cell([lane["cell_ids"]], [lane["cell_reads"]]))

    def __iadd__(self, other: "ReadStatistics") -> "ReadStatistics":
        for k in COUNTED:
            self.counts[k] += other.counts[k]
        if other.umi_unreadable is not None:
            self.umi_unreadable = (self.umi_unreadable or 0) + other.umi_unreadable
        self.cell_ids, self.cell_reads = _sum_by_cell([self.cell_ids, other.cell_ids],
                                                      [self.cell_reads, other.cell_reads])
        return self

    def record(self) -> dict:
        """The statistics as the run record and the callers keep them."""
        out: dict[str, Any] = dict(self.counts)
        if self.umi_unreadable is not None:
            out["umi_unreadable"] = self.umi_unreadable
        out["cell_ids"], out["cell_reads"] = self.cell_ids, self.cell_reads
        return out


def _sum_by_cell(ids: Sequence[np.ndarray], reads: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    uniq, inv = sorted_unique(np.concatenate(ids).astype(np.uint32), return_inverse=True)
    total = np.zeros(len(uniq), dtype=np.uint64)
    np.add.at(total, inv, np.concatenate(reads).astype(np.uint64))
    return uniq, total


def combine_statistics(lanes: Sequence[dict]) -> dict:
    """Sums the lane statistics; kept reads per cell are added up by cell id."""
    total = ReadStatistics()
    for lane in lanes:
        total += ReadStatistics.of_lane(lane)
    return total.record()


def merge_chunks(chunks: Sequence[str], out_dir: str, kmer_size: int, l_prefix: int,
                 on_progress: ProgressCallback | None = None, threads: int = 1, runner=None,
                 parts_dir: str | None = None, cell_list_step: int = 0) -> None:
    """Merges sorted chunk files (of any number of lanes) into the index in ``out_dir``; an empty
    list gives an empty index. "meta.json" is written last.

    The prefixes are split into ranges of similar size that are merged at once: on ``threads``
    threads here, or, with a Dask ``runner`` (:mod:`tesko.parallel`), by tasks on its workers, each
    writing an index part into ``parts_dir`` (on the file system the workers share), which this
    process then only joins. Every way gives the same index, byte for byte. With ``cell_list_step``
    the merge also writes "cell_list_offsets.bin" with the buckets (split ones: each range its
    slice, which the join puts together), so that nothing reads the index back for it.
    """
    from tesko.indexes import build_from_sorted_chunks, join_index_parts, plan_merge_ranges

    if runner is None or runner.workers <= 1 or not chunks:
        build_from_sorted_chunks(list(chunks), out_dir, kmer_size, l_prefix, on_progress=on_progress, threads=threads,
                                 parts_dir=parts_dir, cell_list_step=cell_list_step)
        return
    # Absolute paths: workers on other machines (or another working directory) see the same files.
    chunks = [os.path.abspath(c) for c in chunks]
    parts_dir = os.path.abspath(parts_dir or os.path.join(out_dir, ".tesko-merge-parts"))
    bounds = plan_merge_ranges(chunks, kmer_size, l_prefix, runner.workers * MERGE_RANGES_PER_WORKER)
    ranges = [(bounds[i], bounds[i + 1], os.path.join(parts_dir, f"part_{i}")) for i in range(len(bounds) - 1)]
    os.makedirs(parts_dir, exist_ok=True)
    try:
        runner.map(merge_range_task, ranges, [f"prefixes {lo}-{hi - 1}" for lo, hi, _ in ranges],
                   chunks=chunks, kmer_size=kmer_size, l_prefix=l_prefix, cell_list_step=cell_list_step)
        join_index_parts([part for _, _, part in ranges], out_dir, kmer_size, l_prefix)
    finally:
        shutil.rmtree(parts_dir, ignore_errors=True)


# Ranges per worker of a merge split across workers: more ranges than workers even out what the
# sampling misjudges and what other work slows down.
MERGE_RANGES_PER_WORKER = 4


def merge_range_task(item: tuple[int, int, str], chunks: list[str], kmer_size: int, l_prefix: int,
                     cell_list_step: int = 0) -> int:
    """One prefix range of a merge as a task of its own: its pairs into the index part in its folder
    (for :func:`tesko.indexes.join_index_parts`), with its slice of cell list offsets when
    ``cell_list_step`` is set. Returns the part's number of k-mers."""
    from tesko.indexes import merge_chunk_range

    lo, hi, part_dir = item
    claim_task_dir(part_dir)
    return merge_chunk_range(chunks, part_dir, kmer_size, l_prefix, lo, hi, cell_list_step=cell_list_step)


def move_index(src: str, out_dir: str) -> None:
    """Moves the index built in ``src`` into ``out_dir``, "meta.json" last, so that the output looks
    finished only once every other file is in place."""
    for name in ("pi.bin", "suffixes.bin", "data.bin", CELL_LIST_OFFSETS_FILE, "checksums.json", "meta.json"):
        if name != CELL_LIST_OFFSETS_FILE or os.path.exists(os.path.join(src, name)):
            shutil.move(os.path.join(src, name), os.path.join(out_dir, name))


def start_build(out_dir: str, tmp_parent: str) -> tuple[str, str]:
    """The staging folder (inside ``out_dir``, where the finished files are renamed from) and the
    temporary folder (in ``tmp_parent``) of a new build; folders of stopped runs go first."""
    os.makedirs(tmp_parent, exist_ok=True)
    for parent in {out_dir, tmp_parent}:
        remove_stale_temp_dirs(parent)
    return make_temp_dir("stage", out_dir), make_temp_dir("index", tmp_parent)


def length_summary(lengths: np.ndarray) -> dict:
    if len(lengths) == 0:
        return {"min": 0, "median": 0.0, "mean": 0.0, "max": 0, "sampled_reads": 0}
    return {"min": int(lengths.min()), "median": float(np.median(lengths)), "mean": round(float(lengths.mean()), 2),
            "max": int(lengths.max()), "sampled_reads": int(len(lengths))}


def prepare_output(out_dir: str, overwrite: bool) -> bool:
    """Checks (and with ``overwrite`` clears) the output directory; True when it was created."""
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise TeskoError("exists and is not a directory", out_dir)
    if os.path.isdir(out_dir):
        remove_stale_temp_dirs(out_dir)  # a stopped run's leftovers do not make the folder "not empty"
        entries = os.listdir(out_dir)
        if entries and not overwrite:
            raise TeskoError("is not empty; use --overwrite to replace the index in it", out_dir)
        if entries:
            remove_index_files(out_dir)
            for name in os.listdir(out_dir):
                if name.startswith((".tesko-index-", ".tesko-stage-")) or name == "_chunks":
                    shutil.rmtree(os.path.join(out_dir, name), ignore_errors=True)
            others = os.listdir(out_dir)
            if others:
                log.warning(f"{out_dir}: leaving {len(others)} file(s) that are not part of an index "
                            f"({', '.join(sorted(others)[:3])}{', ...' if len(others) > 3 else ''})")
        return False
    os.makedirs(out_dir)
    return True


def index_bytes(out_dir: str) -> int:
    """Bytes of the index proper (the files a query reads)."""
    return sum(os.path.getsize(os.path.join(out_dir, n)) for n in ("pi.bin", "suffixes.bin", "data.bin", "meta.json"))


def publish_index(stage: str, out_dir: str, info: dict[str, Any], cell_list_offsets: bool = True,
                  offsets_written: bool = False) -> None:
    """Finishes a staged index with its run record and its cell-list offsets, then publishes it,
    "meta.json" last. A build that wrote the offsets with its buckets (``offsets_written``) leaves
    them in the stage; the others get them here, read from the staged files."""
    write_run_info(stage, info)
    if not (offsets_written and os.path.exists(os.path.join(stage, CELL_LIST_OFFSETS_FILE))):
        write_cell_list_offsets(stage, cell_list_offsets)
    publish(stage, out_dir)
    os.rmdir(stage)


def abandon_output(out_dir: str, tmp: str | None, keep_tmp: bool, created: bool, stage: str | None = None) -> None:
    """After a failed or interrupted build: no index file stays behind (above all no "meta.json"),
    the temporary chunks go unless kept on request, and an output directory the run made is removed."""
    remove_index_files(out_dir)
    if stage is not None:
        shutil.rmtree(stage, ignore_errors=True)
    if tmp is not None and not keep_tmp:
        shutil.rmtree(tmp, ignore_errors=True)
    elif tmp is not None:
        log.warning(f"temporary files kept in {tmp} (--keep-tmp)")
    if created:
        try:
            os.rmdir(out_dir)
        except OSError:
            pass


def remove_index_files(out_dir: str) -> None:
    for name in INDEX_FILES + tuple(n + ".tmp" for n in INDEX_FILES):
        try:
            os.unlink(os.path.join(out_dir, name))
        except FileNotFoundError:
            pass


@dataclass
class BuildRequest:
    """Everything :func:`build_index` needs besides the reads and the dictionary."""

    out_dir: str
    settings: IngestSettings
    l_prefix: int | None = None  # None: chosen from the number of pairs
    tmp_dir: str | None = None  # parent of the temporary directory; default: out_dir
    keep_tmp: bool = False
    overwrite: bool = False
    min_barcode_fraction: float = 0.05
    chemistry: str = "custom"
    command: list[str] = field(default_factory=list)
    spatial_folder: SpaceRangerFolder | None = None  # a Visium run's scale factors and images come along
    report: bool = True  # "report.html", the run's web summary
    cell_list_offsets: bool = True  # "cell_list_offsets.bin", which speeds up queries


def check_dictionary(dictionary: BarcodeDictionary, s: IngestSettings) -> None:
    """Logs the dictionary and fails when its barcodes do not fill the barcode window."""
    log.info(f"Barcode dictionary: {len(dictionary):,} barcodes ({dictionary.format}, {dictionary.path})")
    if dictionary.duplicates:
        log.warning(f"{dictionary.path}: {dictionary.duplicates:,} barcode(s) occur more than once; "
                    "the last occurrence keeps each")
    window = s.barcode_end - s.barcode_start
    if dictionary.barcode_length is not None and dictionary.barcode_length != window:
        raise TeskoError(f"barcodes are {dictionary.barcode_length} bases but the barcode window "
                         f"{s.barcode_start}:{s.barcode_end} is {window}: check --chemistry / --barcode",
                         dictionary.path)


def check_barcode_rate(stats: dict, dictionary: BarcodeDictionary, s: IngestSettings, lanes: Sequence[Lane],
                       min_fraction: float) -> None:
    """Fails instead of writing a (nearly) empty index when almost no read kept a barcode."""
    if stats["reads"] == 0:
        raise TeskoError("the reads hold no read pair")
    fraction = stats["with_barcode"] / stats["reads"]
    if fraction < min_fraction:
        raise LowBarcodeRateError(
            f"{100 * fraction:.1f}% of reads carry a {'whitelisted' if dictionary.kind == 'single_cell' else 'dictionary'}"
            f" barcode (barcode window {s.barcode_start}:{s.barcode_end} of {lanes[0].read1}): check --chemistry / "
            "--barcode, and that R1 holds the barcodes")


def _ingest_serially(lanes, dictionary, s, tmp, runner, on_lane, on_task, l_prefix_for, on_progress, cell_list_step):
    checks = [check_lane(lane, s) for lane in lanes]  # every lane before the first long ingestion
    lane_stats, chunks = [], []  # chunks: one list per lane
    # One lane that fits in memory is built at once: its pairs never go through chunk files.
    rule = l_prefix_for if len(lanes) == 1 else None
    for i, lane in enumerate(lanes):
        if on_lane:
            on_lane(i, lane)
        got, st = ingest_lane(lane, os.path.join(tmp, f"lane_{i}"), dictionary.index, s, rule, on_progress,
                              cell_list_step)
        chunks.append(got)
        lane_stats.append(st)
        _log_lane(i, st)
    return checks, lane_stats, chunks


def _ingest_in_tasks(lanes, dictionary, s, tmp, runner, on_lane, on_task, l_prefix_for, on_progress, cell_list_step):
    # Lanes in tasks always give chunks: the sidecar comes from the post pass (cell_list_step unused).
    dictionary_file = os.path.join(tmp, "dictionary.bin")
    dictionary.save(dictionary_file)

    def done(i: int, result) -> None:
        _log_lane(i, result[2])
        if on_task:
            on_task(i, result[2])

    # Absolute paths: workers on other machines (or another working directory) see the same files.
    items = [(Lane(os.path.abspath(lane.read1), os.path.abspath(lane.read2)), os.path.abspath(os.path.join(tmp, f"lane_{i}")))
             for i, lane in enumerate(lanes)]
    results = runner.map(ingest_lane_task, items,
                        [f"lane {i + 1} ({os.path.basename(lane.read1)})" for i, lane in enumerate(lanes)],
                        on_done=done, dictionary_file=os.path.abspath(dictionary_file), settings=s)
    # Lane order, as in the serial build.
    return [r[0] for r in results], [r[2] for r in results], [r[1] for r in results]


def number_molecules(lane_stats: Sequence[dict], lane_chunks: Sequence[Sequence[str]], umi_length: int):
    """The run's molecule table: each lane numbered its molecules from 0, so lane i's ids move up by
    the molecules of the lanes before it, in its table and in its chunk files (a constant added to
    the ids of a sorted chunk keeps it sorted). A (cell, UMI) seen in two lanes keeps one id in each;
    counting joins them by cell and UMI."""
    from tesko.formats.molecule_table import MoleculeTable
    from tesko.molecules import shift_chunk_ids

    tables = [MoleculeTable(st["molecule_cells"], st["molecule_umis"], st["molecule_reads"], st["molecule_kmers"],
                            umi_length) for st in lane_stats]
    offset = 0
    for table, chunks in zip(tables, lane_chunks):
        if offset:
            for path in chunks:
                shift_chunk_ids(path, offset)
        offset += len(table)
    return MoleculeTable.concatenate(tables)


def _log_lane(i: int, st: dict) -> None:
    log.debug(f"lane {i + 1}: {st['reads']:,} reads, {st['with_barcode']:,} with a barcode, "
              f"{st['corrected']:,} corrected, {st['kmer_pairs']:,} k-mer pairs")


def build_index(lanes: Sequence[Lane], dictionary: BarcodeDictionary | Callable[[str], BarcodeDictionary],
                req: BuildRequest, on_lane: Callable[[int, Lane], None] | None = None, client=None,
                on_task: Callable[[int, dict], None] | None = None,
                on_progress: ProgressCallback | None = None) -> dict:
    """Builds the index of ``lanes`` into ``req.out_dir`` and returns its run information.

    ``dictionary`` may be a callable that reads the barcode file into the given temporary directory,
    so that even its scratch files are cleaned up with the run's. On any failure (interrupt included)
    the directory holds no "meta.json" and no temporary files (unless ``keep_tmp``).

    ``client`` is a runner (:func:`tesko.parallel.task_runner`), a Dask client or None (serial).
    With Dask every lane is ingested by a task of its own into the run's temporary directory (which
    its workers must see under the same path) and the chunks are merged by tasks that each merge a
    range of prefixes into an index part there, joined here; the index is the serial one, byte for
    byte. ``on_task(i, stats)``
    follows finished lanes; ``on_lane`` follows serial runs, and ``on_progress(phase, done, total)``
    their native steps and the merge.
    """
    from tesko.parallel import as_runner

    t0 = time.time()
    runner = as_runner(client)
    s = req.settings
    out_dir = req.out_dir
    created = prepare_output(out_dir, req.overwrite)
    tmp_parent = req.tmp_dir or out_dir
    tmp = stage = None
    ok = False
    try:
        stage, tmp = start_build(out_dir, tmp_parent)
        if callable(dictionary):
            dictionary = dictionary(tmp)
        n_dict = len(dictionary)
        check_dictionary(dictionary, s)

        def l_prefix_for(pairs: int) -> int:
            return choose_l_prefix(pairs, s.kmer_size) if req.l_prefix is None else req.l_prefix

        # Tasks in this process take the dictionary as it is and report their native steps; tasks on
        # workers load a saved copy.
        ingest = _ingest_serially if runner.local else _ingest_in_tasks
        # Builds that can write the sidecar with their buckets do, so they never read them back.
        step = DEFAULT_STEP if req.cell_list_offsets else 0
        checks, lane_stats, lane_chunks = ingest(lanes, dictionary, s, tmp, runner, on_lane, on_task, l_prefix_for,
                                                 on_progress, step)
        if s.umi_start is not None and s.umi_end is not None:
            molecules = number_molecules(lane_stats, lane_chunks, s.umi_end - s.umi_start)
        chunks = [c for got in lane_chunks for c in got]
        stats = combine_statistics(lane_stats)
        check_barcode_rate(stats, dictionary, s, lanes, req.min_barcode_fraction)

        auto = req.l_prefix is None
        built = "l_prefix" in lane_stats[0] if len(lane_stats) == 1 else False
        l_prefix = int(lane_stats[0]["l_prefix"]) if built else l_prefix_for(stats["kmer_pairs"])
        if auto:
            log.info(f"l_prefix {l_prefix} chosen for {stats['kmer_pairs']:,} k-mer pairs "
                     f"(\"pi.bin\" {pi_bin_bytes(l_prefix) / 1e6:,.1f} MB)")

        # Everything goes into the staging folder first; publish() moves it out, "meta.json" last.
        cells = dictionary.cell_table(stats["cell_ids"], stats["cell_reads"])
        cells.write(stage)
        if s.molecules:
            molecules.write(stage)
        visium = None
        if req.spatial_folder is not None:
            copied = copy_into_index(req.spatial_folder, stage)
            visium = {"library_id": req.spatial_folder.library_id, "source": os.path.abspath(req.spatial_folder.path),
                      "files": copied}
        if built:
            move_index(os.path.join(tmp, "lane_0"), stage)
        else:
            merge_chunks(chunks, stage, s.kmer_size, l_prefix, on_progress, threads=s.build_threads, runner=runner,
                         parts_dir=os.path.join(tmp, "merge_parts"), cell_list_step=step)
        set_n_cells(stage, len(cells))
        if not req.keep_tmp:
            shutil.rmtree(tmp, ignore_errors=True)

        meta = read_json_file(os.path.join(stage, "meta.json"))
        lengths = np.concatenate([c.cdna_lengths for c in checks]) if checks else np.zeros(0, np.int64)
        lane_records = [{k: v for k, v in st.items() if not isinstance(v, np.ndarray)} for st in lane_stats]
        per_cell = stats["cell_reads"]
        info = {
            "tesko_version": __version__,
            "command": list(req.command),
            "inputs": {
                "lanes": [{"read1": os.path.abspath(l.read1), "read2": os.path.abspath(l.read2)} for l in lanes],
                "barcode_file": os.path.abspath(dictionary.path),
                "barcode_format": dictionary.format,
            },
            "chemistry": req.chemistry,
            **({"strand": strand} if (strand := strand_of(req.chemistry)) else {}),
            "barcode_window": [s.barcode_start, s.barcode_end],
            "kind": dictionary.kind,
            "kmer_size": s.kmer_size,
            "l_prefix": l_prefix,
            "l_prefix_auto": auto,
            "jump": s.effective_jump,
            "barcode_mismatches": s.barcode_mismatches,
            "statistics": {
                **{k: v for k, v in stats.items() if not isinstance(v, np.ndarray)},
                "n_kmers": int(meta["n_kmers"]),
                "dictionary_barcodes": n_dict,
                "median_reads_per_cell": float(np.median(per_cell)) if len(per_cell) else 0.0,
                "lanes": lane_records,
            },
            **({"umi_window": [s.umi_start, s.umi_end], "umi_length": molecules.umi_length, "index_unit": "molecule",
                "molecule_table": MOLECULE_TABLE_FILE, "n_molecules": len(molecules)} if s.molecules else {}),
            "cdna_read_length": length_summary(lengths),
            "n_cells": int(len(cells)),
            "cell_table": CELL_TABLE_FILE,
            **({"visium": visium} if visium else {}),
            "index_bytes": index_bytes(stage),
            "wall_time_s": 0.0,
        }
        info["wall_time_s"] = round(time.time() - t0, 2)
        info["request"] = request_record(req)
        if req.report:
            from tesko.report import write_index_report

            per_cell = None
            if s.molecules:  # molecules of each cell of the table, in its order
                per_cell = np.bincount(cells.rows_of(molecules.cell), minlength=len(cells))
            write_index_report(stage, info, cells, per_cell, shown_as=out_dir)
        publish_index(stage, out_dir, info, req.cell_list_offsets, offsets_written=bool(step))
        ok = True
        return info
    finally:
        if not ok:
            abandon_output(out_dir, tmp, req.keep_tmp, created, stage)
