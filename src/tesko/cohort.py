"""A cohort index: several samples, each indexed on its own, then merged as projects into one index.

The sample sheet is a tab-separated file, one row per sample::

    sample  chemistry  barcodes  reads...

``chemistry`` is a preset name or a ``START:END`` barcode window; ``barcodes`` is the sample's barcode
file, read as a whitelist, a spatial table or a STOmics file as the chemistry suggests, or as said
by a prefix (``whitelist:``, ``spatial:``, ``stomics:``, ``barcodes-bin:``); ``reads`` are R1 R2
[R1 R2 ...] columns or one FASTQ folder (files named SAMPLE_S1_L001_R1_001.fastq.gz). Relative paths
are taken from the sheet's folder. A folder's files are those of the sample's name, or of the only
sample in it. Lines starting with "#", blank lines and a header line starting
with "sample" are skipped.

The build runs in three steps: every sample's lanes are ingested into sorted chunks by a task of its
own (which reads the barcode file itself); once the number of k-mer pairs of all samples is known
and l_prefix chosen, a second task per sample merges its chunks into the sample's index; the sample
indexes are then merged as projects, on Dask by one task per range of prefixes whose index parts
the client joins. With l_prefix given, one task per sample does both of its first steps, so that no
worker waits for the other samples' ingestion before merging its own, and a sample of one lane
whose pairs fit the memory budget is built into its index at once, without chunk files. Cell i of sample p becomes (p << 23) | i, named
``SAMPLE:BARCODE`` in the cell table, with a ``sample`` column. Every sample index is the one
``tesko index`` builds from the same reads with the same l_prefix, so the cohort index is the project
merge of those.
"""

from __future__ import annotations

import logging
import os
import shutil
import time
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Sequence

import numpy as np

from tesko import __version__
from tesko.cell_list_offsets import DEFAULT_STEP
from tesko.formats.cell_table import CELL_TABLE_FILE, CellTable
from tesko.chemistry import CHEMISTRIES, parse_barcode_window, strand_of
from tesko.errors import TeskoError, UsageError
from tesko.formats.fastq_lanes import Lane, find_lanes, pair_arguments
from tesko.formats.index_meta import read_json_file
from tesko.formats.run_info import request_record
from tesko.index_build import (IngestSettings, abandon_output, publish_index, index_bytes, check_barcode_rate, check_dictionary,
                               check_lane, choose_l_prefix, combine_statistics, ingest_lane, length_summary,
                               merge_chunks, move_index, pi_bin_bytes, prepare_output, start_build,
                               claim_task_dir, MERGE_RANGES_PER_WORKER)
from tesko.output_folder import set_n_cells

__all__ = ["Sample", "read_sample_sheet", "build_cohort", "PROJECT_SHIFT", "CELL_MASK", "MAX_SAMPLES"]

log = logging.getLogger("tesko")

PROJECT_SHIFT = 23
CELL_MASK = (1 << PROJECT_SHIFT) - 1  # 8,388,607: the largest cell id a sample may use
MAX_SAMPLES = 1 << (32 - PROJECT_SHIFT)  # 512 project numbers, 0 to 511
EMPTY_CELL = 0xFFFFFFFF  # reserved by the index format: the one combined id that cannot be stored
DICTIONARY_KINDS = ("whitelist", "spatial", "stomics", "barcodes-bin")


@dataclass(frozen=True)
class Sample:
    name: str
    chemistry: str  # preset name or "custom"
    barcode_window: tuple[int, int]
    dictionary_kind: str  # one of DICTIONARY_KINDS
    barcode_file: str
    lanes: tuple[Lane, ...]


def _dictionary_kind(chemistry: str) -> str:
    preset = CHEMISTRIES.get(chemistry)
    if preset is None or preset.kind == "single_cell":
        return "whitelist"
    return "stomics" if preset.name == "stereo-seq" else "spatial"


def read_sample_sheet(path: str) -> list[Sample]:
    """The samples of a sheet; errors name the line."""
    from tesko.formats.barcode_files import read_input_bytes

    base = os.path.dirname(os.path.abspath(path))
    text = read_input_bytes(path).decode(errors="replace")
    samples: list[Sample] = []
    seen: dict[str, int] = {}

    def at(p: str) -> str:
        return p if os.path.isabs(p) else os.path.join(base, p)

    for number, line in enumerate(text.splitlines(), 1):
        fields = [f.strip() for f in line.rstrip("\r").split("\t") if f.strip()]
        if not fields or fields[0].startswith("#") or (number == 1 and fields[0].lower() in ("sample", "name")):
            continue

        def bad(problem: str) -> TeskoError:
            return TeskoError(f"line {number}: {problem}", path)

        if len(fields) < 4:
            raise bad(f"expected sample, chemistry, barcode file and reads (tab-separated), got {len(fields)} field(s)")
        name, chem, barcodes, reads = fields[0], fields[1], fields[2], fields[3:]
        if ":" in name or name in seen:
            raise bad(f"sample name {name!r} " + ("holds a ':'" if ":" in name else f"was given on line {seen.get(name)}"))
        seen[name] = number
        try:
            if chem.lower() in CHEMISTRIES:
                preset = CHEMISTRIES[chem.lower()]
                chem_name, window = preset.name, preset.barcode_window
            elif ":" in chem:
                chem_name, window = "custom", parse_barcode_window(chem)
            else:
                raise UsageError(f"unknown chemistry {chem!r}; known: {', '.join(CHEMISTRIES)}, or START:END")
        except UsageError as e:
            raise bad(str(e)) from None
        kind = _dictionary_kind(chem_name)
        prefix, sep, rest = barcodes.partition(":")
        if sep and prefix in DICTIONARY_KINDS:
            kind, barcodes = prefix, rest
        try:
            if len(reads) == 1:
                try:
                    lanes = find_lanes(at(reads[0]), name)
                except TeskoError:
                    lanes = find_lanes(at(reads[0]))  # the folder's only sample, named otherwise there
            else:
                lanes = pair_arguments([at(r) for r in reads])
        except UsageError as e:
            raise bad(str(e)) from None
        samples.append(Sample(name, chem_name, window, kind, at(barcodes), tuple(lanes)))
    if not samples:
        raise TeskoError("holds no sample", path)
    if len(samples) > MAX_SAMPLES:
        raise TeskoError(f"holds {len(samples):,} samples, but a cohort index numbers samples in "
                         f"{32 - PROJECT_SHIFT} bits: at most {MAX_SAMPLES} samples", path)
    return samples


def read_dictionary(sample: Sample, tmp_dir: str):
    from tesko.formats import barcode_files

    width = sample.barcode_window[1] - sample.barcode_window[0]
    readers: dict[str, Callable[[], Any]] = {
        "whitelist": lambda: barcode_files.read_whitelist(sample.barcode_file, tmp_dir),
        "spatial": lambda: barcode_files.read_spatial_table(sample.barcode_file, tmp_dir),
        "stomics": lambda: barcode_files.read_stomics(sample.barcode_file, tmp_dir, width),
        "barcodes-bin": lambda: barcode_files.read_spatial_index_file(sample.barcode_file, tmp_dir, width),
    }
    return readers[sample.dictionary_kind]()


@dataclass
class SampleIngest:
    """What the ingestion task of one sample hands back: small, whatever the size of the reads."""

    chunks: list[str]
    stats: dict
    cdna_lengths: np.ndarray
    cells: CellTable
    kind: str
    barcode_format: str
    dictionary_barcodes: int
    lane_stats: list[dict] = field(default_factory=list)
    n_molecules: int | None = None  # molecule cohorts: the sample's table is in its directory
    n_kmers: int | None = None  # once the sample's index is merged
    range_samples: tuple | None = None  # sample_merge_ranges of its chunks, taken before they went


def ingest_sample(item: tuple[Sample, str], settings: IngestSettings, min_barcode_fraction: float,
                  molecules: bool = False, l_prefix: int | None = None) -> SampleIngest:
    """Task: one sample's lanes into sorted chunks under its directory, one after another. With
    ``molecules`` the sample's chemistry gives the UMI window and its molecule table is written
    into the directory. With ``l_prefix``, a sample of one lane whose pairs fit the memory budget
    is built into its index in the directory at once (no chunk; ``n_kmers`` is set)."""
    sample, sample_dir = item
    s = replace(settings, barcode_start=sample.barcode_window[0], barcode_end=sample.barcode_window[1])
    if molecules:
        umi = sample_umi(sample)
        if umi is None:
            raise TeskoError(f"sample {sample.name}: chemistry {sample.chemistry} has no UMI window; a molecule cohort "
                             "needs one for every sample")
        s = replace(s, umi_start=umi[0], umi_end=umi[1])
    claim_task_dir(sample_dir)
    dictionary = read_dictionary(sample, sample_dir)
    check_dictionary(dictionary, s)
    checks = [check_lane(lane, s) for lane in sample.lanes]
    lane_chunks, lane_stats = [], []
    rule = (lambda pairs: l_prefix) if l_prefix is not None and len(sample.lanes) == 1 else None
    for i, lane in enumerate(sample.lanes):
        got, st = ingest_lane(lane, os.path.join(sample_dir, f"lane_{i}"), dictionary.index, s, rule)
        lane_chunks.append(got)
        lane_stats.append(st)
    built = rule is not None and "l_prefix" in lane_stats[0]
    n_molecules = None
    if s.umi_start is not None and s.umi_end is not None:
        from tesko.index_build import number_molecules

        table = number_molecules(lane_stats, lane_chunks, s.umi_end - s.umi_start)
        table.write(sample_dir)
        n_molecules = len(table)
    chunks = [c for got in lane_chunks for c in got]
    stats = combine_statistics(lane_stats)
    check_barcode_rate(stats, dictionary, s, sample.lanes, min_barcode_fraction)
    cells = dictionary.cell_table(stats["cell_ids"], stats["cell_reads"])
    n_kmers = None
    if built:
        move_index(os.path.join(sample_dir, "lane_0"), sample_dir)
        shutil.rmtree(os.path.join(sample_dir, "lane_0"), ignore_errors=True)
        n_kmers = int(read_json_file(os.path.join(sample_dir, "meta.json"))["n_kmers"])
    return SampleIngest(chunks, stats, np.concatenate([c.cdna_lengths for c in checks]), cells, dictionary.kind,
                        dictionary.format, len(dictionary),
                        [{k: v for k, v in st.items() if not isinstance(v, np.ndarray)} for st in lane_stats],
                        n_molecules, n_kmers)


def merge_sample(item: tuple[list[str], str], kmer_size: int, l_prefix: int) -> int:
    """Task: one sample's chunks into its index; the chunks go as soon as they are merged."""
    chunks, sample_dir = item
    merge_chunks(chunks, sample_dir, kmer_size, l_prefix)
    for name in os.listdir(sample_dir):
        if name.startswith("lane_"):
            shutil.rmtree(os.path.join(sample_dir, name), ignore_errors=True)
    return int(read_json_file(os.path.join(sample_dir, "meta.json"))["n_kmers"])


def ingest_and_merge_sample(item: tuple[Sample, str, int], settings: IngestSettings, min_barcode_fraction: float,
                            molecules: bool, l_prefix: int, sample_ranges: bool) -> SampleIngest:
    """Task: sample number ``p`` into its index, for an l_prefix known before any sample is read:
    :func:`ingest_sample` (which builds a sample that fits in memory at once) and, if it wrote
    chunks, :func:`merge_sample`. With ``sample_ranges`` the index's range samples (which plan the
    cohort merge) come back too."""
    sample, sample_dir, p = item
    got = ingest_sample((sample, sample_dir), settings, min_barcode_fraction, molecules, l_prefix)
    check_sample_bits(p, sample, got.cells)  # before the merge, as when the steps are apart
    if got.n_kmers is None:
        got.n_kmers = merge_sample((got.chunks, sample_dir), settings.kmer_size, l_prefix)
    got.chunks = []
    if sample_ranges:
        from tesko.indexes import PrefixIndex, sample_index_ranges

        index = PrefixIndex()
        index.open(sample_dir)
        try:
            got.range_samples = sample_index_ranges(index)
        finally:
            index.close()
    return got


def merge_projects(dirs: list[str], out_dir: str, runner, bounds: list[int] | None, parts_dir: str) -> None:
    """The sample indexes merged as projects into ``out_dir``: here at once, or with prefix
    ``bounds`` by one task per range, each writing an index part, with its slice of cell list
    offsets, into ``parts_dir``, which this process joins (the same index, byte for byte, and its
    "cell_list_offsets.bin")."""
    from tesko.indexes import merge_prefix_indices

    mapping: dict[int, tuple[int, ...]] = {i: (i,) for i in range(len(dirs))}
    if bounds is None or len(bounds) <= 2:
        merge_prefix_indices(dirs, out_dir, True, mapping, PROJECT_SHIFT, CELL_MASK, False)
        return
    ranges = [(bounds[i], bounds[i + 1], os.path.join(parts_dir, f"part_{i}")) for i in range(len(bounds) - 1)]
    os.makedirs(parts_dir, exist_ok=True)
    try:
        runner.map(merge_project_range, ranges, [f"prefixes {lo}-{hi - 1}" for lo, hi, _ in ranges], dirs=dirs)
        merge_prefix_indices(dirs, out_dir, True, mapping, PROJECT_SHIFT, CELL_MASK, False,
                             join_parts=[part for _, _, part in ranges])
    finally:
        shutil.rmtree(parts_dir, ignore_errors=True)


def merge_project_range(item: tuple[int, int, str], dirs: list[str]) -> None:
    """Task: the buckets lo <= prefix < hi of the cohort merge into the index part in its folder."""
    from tesko.indexes import merge_prefix_indices

    lo, hi, part_dir = item
    claim_task_dir(part_dir)
    mapping: dict[int, tuple[int, ...]] = {i: (i,) for i in range(len(dirs))}
    merge_prefix_indices(dirs, part_dir, True, mapping, PROJECT_SHIFT, CELL_MASK, False, prefix_range=(lo, hi),
                         cell_list_step=DEFAULT_STEP)


def sample_umi(sample: Sample) -> tuple[int, int] | None:
    """The UMI window of a sample's chemistry (None for custom layouts and presets without one)."""
    preset = CHEMISTRIES.get(sample.chemistry)
    return preset.umi if preset is not None else None


def check_project_bits(samples: Sequence[Sample], tables: Sequence[CellTable]) -> None:
    """Refuses cell ids that the low bits of a combined id cannot hold, before the long merges."""
    for p, (sample, table) in enumerate(zip(samples, tables)):
        check_sample_bits(p, sample, table)


def check_sample_bits(p: int, sample: Sample, table: CellTable) -> None:
    """The same for sample number ``p``."""
    largest = table.max_cell_id
    if largest > CELL_MASK:
        raise TeskoError(f"sample {sample.name}: cell id {largest:,} does not fit: a cohort index keeps "
                         f"{PROJECT_SHIFT} bits per sample for cells (ids up to {CELL_MASK:,}); "
                         f"the barcode file {sample.barcode_file} has too many barcodes for a cohort")
    if len(table) and ((p << PROJECT_SHIFT) | largest) == EMPTY_CELL:
        raise TeskoError(f"sample {sample.name} (number {p + 1} of {MAX_SAMPLES}): its cell id {largest:,} "
                         f"would become 0xFFFFFFFF, the id the index reserves; list this sample earlier")


def cohort_cell_table(samples: Sequence[Sample], tables: Sequence[CellTable]) -> CellTable:
    """Combined ids in order (samples in sheet order, cells in id order), named SAMPLE:BARCODE."""
    spatial = all(t.spatial is not None for t in tables)
    ids, names, sample_col, xy, reads = [], [], [], [], []
    for p, (sample, t) in enumerate(zip(samples, tables)):
        ids.append(t.cell_id.astype(np.uint64) | np.uint64(p << PROJECT_SHIFT))
        names += [f"{sample.name}:{b}" for b in t.barcode]
        sample_col += [sample.name] * len(t)
        reads.append(t.reads if t.reads is not None else np.zeros(len(t), np.uint64))
        if spatial and t.spatial is not None:
            xy.append(t.spatial)
    if not spatial and any(t.spatial is not None for t in tables):
        log.warning("some samples are spatial and some are not: the cohort cell table keeps no coordinates")
    return CellTable(np.concatenate(ids).astype(np.uint32), names,
                     np.concatenate(xy).reshape(-1, 2) if spatial else None, sample_col, np.concatenate(reads))


@dataclass
class CohortRequest:
    out_dir: str
    settings: IngestSettings
    l_prefix: int | None = None  # None: chosen from the k-mer pairs of all samples
    tmp_dir: str | None = None
    keep_tmp: bool = False
    overwrite: bool = False
    min_barcode_fraction: float = 0.05
    command: list[str] = field(default_factory=list)
    molecules: bool = False  # index molecules (every sample's chemistry must have a UMI window)


def build_cohort(samples: Sequence[Sample], req: CohortRequest, client=None,
                 on_step: Callable[[str, int], None] | None = None,
                 on_sample: Callable[[str, int, Any], None] | None = None) -> dict:
    """Builds the cohort index of ``samples`` into ``req.out_dir`` and returns its run information.

    ``client``: a Dask client (:func:`tesko.parallel.task_client`) or None to run the tasks here one
    after another. ``on_step(name, n_tasks)`` announces "ingest" and "merge" (with ``req.l_prefix``
    given, "sample": one task per sample does both), then "cohort"; ``on_sample(step, i, result)``
    follows finished tasks (a :class:`SampleIngest` for "ingest" and "sample"). A failure leaves no "meta.json" and no temporary files.
    """
    from tesko.parallel import as_runner

    t0 = time.time()
    runner = as_runner(client)
    s = req.settings
    out_dir = req.out_dir
    if len(samples) > MAX_SAMPLES:
        raise TeskoError(f"{len(samples):,} samples, but a cohort index numbers samples in {32 - PROJECT_SHIFT} bits: "
                         f"at most {MAX_SAMPLES} samples")
    if req.molecules:
        missing = [sample.name for sample in samples if sample_umi(sample) is None]
        if missing:
            raise UsageError(f"sample(s) {', '.join(missing)} have no UMI window (custom layout or a chemistry "
                             "without one): a molecule cohort needs one for every sample; build a cell cohort "
                             "with --no-umi")
    created = prepare_output(out_dir, req.overwrite)
    tmp_parent = req.tmp_dir or out_dir
    tmp = stage = None
    ok = False
    try:
        stage, tmp = start_build(out_dir, tmp_parent)
        tmp = os.path.abspath(tmp)
        dirs = [os.path.join(tmp, f"sample_{i}") for i in range(len(samples))]
        labels = [f"sample {sample.name}" for sample in samples]

        def done(step: str):
            return (lambda i, result: on_sample(step, i, result)) if on_sample else None

        # The cohort merge is split by prefix ranges of similar size, judged while the chunks exist.
        split = runner.workers > 1 and not req.molecules
        n_ranges = runner.workers * MERGE_RANGES_PER_WORKER
        bounds = None
        auto = req.l_prefix is None
        l_prefix: int
        if req.l_prefix is not None:
            l_prefix = req.l_prefix
            if on_step:
                on_step("sample", len(samples))
            ingested: list[SampleIngest] = runner.map(
                ingest_and_merge_sample, [(sample, d, p) for p, (sample, d) in enumerate(zip(samples, dirs))], labels,
                on_done=done("sample"), settings=s, min_barcode_fraction=req.min_barcode_fraction,
                molecules=req.molecules, l_prefix=l_prefix, sample_ranges=split)
            n_kmers = [r.n_kmers for r in ingested]
            got = [r.range_samples for r in ingested if r.range_samples is not None]
            if split and got:
                from tesko.indexes import plan_ranges_from_samples

                bounds = plan_ranges_from_samples(np.concatenate([g[0] for g in got]),
                                                  np.concatenate([g[1] for g in got]), sum(g[2] for g in got),
                                                  s.kmer_size, l_prefix, n_ranges)
        else:
            if on_step:
                on_step("ingest", len(samples))
            ingested = runner.map(ingest_sample, list(zip(samples, dirs)), labels, on_done=done("ingest"), settings=s,
                                  min_barcode_fraction=req.min_barcode_fraction, molecules=req.molecules)
            check_project_bits(samples, [r.cells for r in ingested])
            pairs = sum(r.stats["kmer_pairs"] for r in ingested)
            l_prefix = choose_l_prefix(pairs, s.kmer_size)
            log.info(f"l_prefix {l_prefix} chosen for {pairs:,} k-mer pairs (\"pi.bin\" "
                     f"{pi_bin_bytes(l_prefix) / 1e6:,.1f} MB per sample index and for the cohort)")
            if split:
                from tesko.indexes import plan_merge_ranges

                bounds = plan_merge_ranges([c for r in ingested for c in r.chunks], s.kmer_size, l_prefix, n_ranges)
            if on_step:
                on_step("merge", len(samples))
            n_kmers = runner.map(merge_sample, [(r.chunks, d) for r, d in zip(ingested, dirs)], labels,
                                 on_done=done("merge"), kmer_size=s.kmer_size, l_prefix=l_prefix)
        if on_step:
            on_step("cohort", 1)

        cells = cohort_cell_table(samples, [r.cells for r in ingested])
        cells.write(stage)
        if req.molecules:
            from tesko.molecules import merge_molecule_indexes

            def cell_map(p: int):
                return lambda c: (c.astype(np.uint64) | np.uint64(p << PROJECT_SHIFT)).astype(np.uint32)

            molecules = merge_molecule_indexes(dirs, stage, [cell_map(p) for p in range(len(samples))],
                                               s.kmer_size, l_prefix)
        else:
            merge_projects(dirs, stage, runner, bounds, os.path.join(tmp, "merge_parts"))
        set_n_cells(stage, len(cells))
        if not req.keep_tmp:
            shutil.rmtree(tmp, ignore_errors=True)

        meta = read_json_file(os.path.join(stage, "meta.json"))
        total = combine_statistics([r.stats for r in ingested])
        kinds = {r.kind for r in ingested}
        per_cell = cells.reads if cells.reads is not None else np.zeros(0, np.uint64)
        info = {
            "tesko_version": __version__,
            "command": list(req.command),
            "inputs": {"samples": [
                {"name": sample.name, "chemistry": sample.chemistry, "barcode_window": list(sample.barcode_window),
                 "barcode_file": os.path.abspath(sample.barcode_file), "barcode_format": r.barcode_format,
                 "lanes": [{"read1": os.path.abspath(l.read1), "read2": os.path.abspath(l.read2)} for l in sample.lanes]}
                for sample, r in zip(samples, ingested)]},
            "kind": kinds.pop() if len(kinds) == 1 else "mixed",
            **({"strand": strands.pop()} if len(strands := {strand_of(x.chemistry) for x in samples}) == 1
               and None not in strands else {}),
            "kmer_size": s.kmer_size,
            "l_prefix": l_prefix,
            "l_prefix_auto": auto,
            "jump": s.effective_jump,
            "barcode_mismatches": s.barcode_mismatches,
            "merge_projects": True,
            "project_id_shift": PROJECT_SHIFT,
            "samples": [sample.name for sample in samples],
            "statistics": {
                **{k: v for k, v in total.items() if not isinstance(v, np.ndarray)},
                "n_kmers": int(meta["n_kmers"]),
                "median_reads_per_cell": float(np.median(per_cell)) if len(per_cell) else 0.0,
                "samples": [{"name": sample.name, "n_cells": len(r.cells), "n_kmers": n,
                             "dictionary_barcodes": r.dictionary_barcodes,
                             **{k: v for k, v in r.stats.items() if not isinstance(v, np.ndarray)},
                             "lanes": r.lane_stats}
                            for sample, r, n in zip(samples, ingested, n_kmers)],
            },
            "cdna_read_length": length_summary(np.concatenate([r.cdna_lengths for r in ingested])),
            "n_cells": int(len(cells)),
            "cell_table": CELL_TABLE_FILE,
            **({"index_unit": "molecule", "molecule_table": "molecules.bin", "n_molecules": len(molecules),
                "umi_length": molecules.umi_length} if req.molecules else {}),
            "index_bytes": index_bytes(stage),
            "wall_time_s": 0.0,
        }
        info["request"] = {**request_record(req), "samples": request_record(list(samples))}
        info["wall_time_s"] = round(time.time() - t0, 2)
        publish_index(stage, out_dir, info, offsets_written=True)
        ok = True
        return info
    finally:
        if not ok:
            abandon_output(out_dir, tmp, req.keep_tmp, created, stage)
