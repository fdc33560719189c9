"""``tesko index``: build a k-mer -> cell index from the FASTQ files of a sequencing run."""

from __future__ import annotations

import os
import re
from typing import Any

import click

from tesko.cli.options import ingestion_options
from tesko.cli.console import is_quiet, log, native_log_bridge, progress, stderr

def parse_l_prefix(text: str, kmer_size: int) -> int | None:
    """``--l-prefix``: None for auto, else a number within the bounds of k."""
    from tesko.index_build import l_prefix_bounds

    if text == "auto":
        return None
    try:
        lp = int(text)
    except ValueError:
        raise click.UsageError(f"--l-prefix takes auto or a number, got {text!r}") from None
    lo, hi = l_prefix_bounds(kmer_size)
    if not lo <= lp <= hi:
        raise click.UsageError(f"--l-prefix must be between {lo} and {hi} for k = {kmer_size}")
    return lp


def _list_chemistries(ctx: click.Context, _param: click.Parameter, value: bool) -> None:
    if not value or ctx.resilient_parsing:
        return
    from tesko.chemistry import chemistry_rows

    header = ("name", "barcode", "UMI", "cDNA", "strand", "dictionary", "protocol")
    rows = [header] + chemistry_rows()
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    for r in rows:
        click.echo("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip())
    click.echo("\nAny other layout: --barcode START:END (0-based, END exclusive, in read 1).")
    click.echo("strand: the transcript strand the cDNA reads carry; `tesko quantify` uses it unless --strand is given.")
    ctx.exit(0)


@click.command(context_settings={"help_option_names": ["-h", "--help"]})
@click.argument("reads", nargs=-1, type=click.Path(dir_okay=False))
@click.option("-o", "--output", "out_dir", type=click.Path(file_okay=False), help="Index directory to create.")
@click.option("--whitelist", type=click.Path(dir_okay=False), help="Single-cell barcode whitelist (one per line).")
@click.option("--spatial", type=click.Path(),
              help="Spatial barcodes: a Space Ranger spatial/ folder (positions, scale factors and tissue images "
                   "come along, for scanpy's and squidpy's plots), its tissue_positions(.csv|_list.csv), or a "
                   "barcode,x,y table.")
@click.option("--stomics", type=click.Path(dir_okay=False), help="STOmics barcode file (binary).")
@click.option("--barcodes-bin", type=click.Path(dir_okay=False), help="A saved SpatialIndex (SpatialIndex.save_binary).")
@click.option("--fastqs", type=click.Path(file_okay=False), help="Folder of SAMPLE_S*_L*_R1_*.fastq.gz / _R2_ files.")
@click.option("--sample", help="Sample name of the files in --fastqs.")
@click.option("--chemistry", help="Library preset: barcode window and cDNA strand (see --list-chemistries).")
@click.option("--barcode", "barcode_window", metavar="START:END", help="Barcode bases of read 1 (0-based, END exclusive).")
@click.option("--umi", "umi_window", metavar="START:END",
              help="UMI bases of read 1 (0-based, END exclusive): the index stores molecules. Presets know theirs.")
@click.option("--no-umi", is_flag=True, help="Index cells, not molecules, even when the chemistry has a UMI.")
@click.option("--list-chemistries", is_flag=True, expose_value=False, is_eager=True, callback=_list_chemistries,
              help="Print the chemistry presets and exit.")
@ingestion_options
@click.option("--l-prefix", default="auto", show_default=True, metavar="auto|N",
              help='Prefix bases per bucket; "pi.bin" takes 20 x 4^N bytes. auto: from the number of k-mer pairs.')
@click.option("--chunk-size", type=click.IntRange(1), help="k-mer pairs held in memory before a chunk file is written.")
@click.option("--memory", default="auto", show_default=True,
              help="Memory for buffered k-mer pairs and the build's copy of them, such as 8G; auto: half of the "
                   "memory available now, shared among --workers. --chunk-size overrides it.")
@click.option("--tmp-dir", type=click.Path(file_okay=False), help="Where chunk files go (default: inside the output).")
@click.option("--keep-tmp", is_flag=True, help="Keep the chunk files.")
@click.option("--overwrite", is_flag=True, help="Replace the index in a non-empty output directory.")
@click.option("--threads", type=click.IntRange(1), help="Threads for reading the pairs (k-mers, barcodes, UMIs), "
              "decompression (shared by R1 and R2), the in-memory build and the merge of chunk files "
              "[default: the cores this process may use].")
@click.option("--workers", type=click.IntRange(1), help="Ingest lanes and merge their chunks in parallel on a local Dask cluster of N processes.")
@click.option("--scheduler", metavar="ADDRESS",
              help="Ingest lanes on a running Dask scheduler (workers must share this file system).")
@click.option("--no-report", is_flag=True, help='Skip the web summary "report.html" in the index folder.')
@click.option("--no-cell-list-offsets", is_flag=True,
              help='Skip "cell_list_offsets.bin", which lets queries read only the cell lists they return '
                   "(a few percent of the index); queries then decode whole buckets and answer the same.")
@click.option("--min-barcode-fraction", type=click.FloatRange(0, 1), default=0.05, show_default=True,
              help="Fail when fewer reads than this carry an exact dictionary barcode.")
@click.pass_context
def index(ctx: click.Context, reads, out_dir, whitelist, spatial, stomics, barcodes_bin, fastqs, sample, chemistry,
          barcode_window, umi_window, no_umi, kmer_size, l_prefix, jump, barcode_mismatches, chunk_size, memory,
          tmp_dir, keep_tmp, overwrite, threads, workers, scheduler, no_report, no_cell_list_offsets,
          min_barcode_fraction) -> None:
    """Build an index from paired reads: R1 R2 [R1 R2 ...] (lanes) or --fastqs DIR.

    \b
    tesko index --chemistry 10x-3p-v3 --whitelist 3M-february-2018.txt.gz \\
        -o my_index sample_S1_L001_R1_001.fastq.gz sample_S1_L001_R2_001.fastq.gz
    """
    from tesko.formats import barcode_files
    from tesko.chemistry import resolve_chemistry, resolve_umi
    from tesko.formats.fastq_lanes import find_lanes, pair_arguments
    from tesko.index_build import BuildRequest, IngestSettings, build_index

    if not out_dir:
        raise click.UsageError("missing -o / --output (the index directory to create)")
    chosen = [(o, p) for o, p in (("--whitelist", whitelist), ("--spatial", spatial), ("--stomics", stomics),
                                  ("--barcodes-bin", barcodes_bin)) if p]
    if len(chosen) != 1:
        raise click.UsageError("give exactly one barcode dictionary: --whitelist, --spatial, --stomics or "
                               f"--barcodes-bin (got {len(chosen)})")
    if fastqs and reads:
        raise click.UsageError("give reads as R1 R2 arguments or with --fastqs, not both")
    if sample and not fastqs:
        raise click.UsageError("--sample goes with --fastqs")
    lanes = find_lanes(fastqs, sample) if fastqs else pair_arguments(list(reads))
    if not lanes:
        raise click.UsageError("no reads: give R1 R2 [R1 R2 ...] or --fastqs DIR")
    for lane in lanes:
        if re.search(r"_R2[_.]", os.path.basename(lane.read1)) and re.search(r"_R1[_.]", os.path.basename(lane.read2)):
            log.warning(f"{lane.read1} is named like a read 2 and {lane.read2} like a read 1: "
                        "the barcode read (R1) comes first")
    chem_name, (start, end), preset = resolve_chemistry(chemistry, barcode_window)
    umi = resolve_umi(preset, umi_window, no_umi, (start, end))
    lp = parse_l_prefix(l_prefix, kmer_size)
    from tesko.machine import cores, memory_budget

    threads = threads or cores()
    budget = None
    if not chunk_size:
        # Tasks on a remote scheduler's workers cannot see this machine's memory: auto gives them the fallback.
        budget, how = memory_budget(memory, shares=workers or 1, option="--memory", remote=bool(scheduler))
        log.info(f"Memory budget {budget / 2**30:,.1f} GiB ({how}), {threads} thread(s)")

    option, path = chosen[0]
    spatial_folder = None
    if option == "--spatial" and os.path.isdir(path):
        from tesko.formats.visium import find_spaceranger_folder

        spatial_folder = find_spaceranger_folder(path)
        path = spatial_folder.positions
        log.info(f"Space Ranger folder {spatial_folder.path}: {os.path.basename(path)}, "
                 f"{'scale factors' if spatial_folder.scalefactors else 'no scale factors'}, "
                 f"images: {', '.join(sorted(spatial_folder.images)) or 'none'}")
    readers = {
        "--whitelist": lambda tmp: barcode_files.read_whitelist(path, tmp),
        "--spatial": lambda tmp: barcode_files.read_spatial_table(path, tmp),
        "--stomics": lambda tmp: barcode_files.read_stomics(path, tmp, end - start),
        "--barcodes-bin": lambda tmp: barcode_files.read_spatial_index_file(path, tmp, end - start),
    }
    settings = IngestSettings(kmer_size=kmer_size, jump=jump, barcode_start=start, barcode_end=end,
                              barcode_mismatches=barcode_mismatches, threads=threads, build_threads=threads,
                              read_threads=threads,
                              umi_start=umi[0] if umi else None, umi_end=umi[1] if umi else None,
                              **({"chunk_size": chunk_size} if chunk_size else {"memory_budget": budget}))
    root_obj = ctx.find_root().obj or {}
    req = BuildRequest(out_dir=out_dir, settings=settings, l_prefix=lp, tmp_dir=tmp_dir, keep_tmp=keep_tmp,
                       overwrite=overwrite, min_barcode_fraction=min_barcode_fraction, chemistry=chem_name,
                       command=list(root_obj.get("argv", ["tesko", "index"])), spatial_folder=spatial_folder,
                       report=not no_report, cell_list_offsets=not no_cell_list_offsets)
    unit = f"molecules (UMI R1 {umi[0]}:{umi[1]})" if umi else "cells"
    log.info(f"Indexing {len(lanes)} lane(s), chemistry {chem_name} (barcode R1 {start}:{end}), k = {kmer_size}, "
             f"barcode mismatches {barcode_mismatches}, {unit}")

    from tesko.parallel import task_client

    with task_client(workers, scheduler) as client, progress(transient=True) as bar:
        if client is None:
            info = _build_serially(bar, lanes, readers[option], req)
        else:
            log.info(f"{len(lanes)} lane task(s) on {_describe(client)}")
            task = bar.add_task("lanes", total=len(lanes))
            state = {"reads": 0}

            def on_task(_i: int, stats: dict) -> None:
                state["reads"] += stats["reads"]
                bar.update(task, advance=1, description=f"lanes ({state['reads']:,} reads)")

            with native_log_bridge():
                info = build_index(lanes, readers[option], req, client=client, on_task=on_task)
    _summary(info)


def _build_serially(bar, lanes, dictionary, req) -> dict:
    from tesko.index_build import build_index

    task = bar.add_task("reading", total=None)

    def on_lane(i: int, lane) -> None:
        bar.update(task, description=f"lane {i + 1}/{len(lanes)} {os.path.basename(lane.read2)}", completed=0)

    later: dict[str, Any] = {}  # a bar of its own for each later phase (a chunk, the merge, the index)

    def on_progress(phase: str, done: int, total: int) -> None:
        if phase == "reading":
            bar.update(task, completed=done)
            return
        if phase not in later:
            later[phase] = bar.add_task(phase, total=total or None)
        bar.update(later[phase], completed=done)

    with native_log_bridge():
        return build_index(lanes, dictionary, req, on_lane=on_lane, on_progress=on_progress)


def _describe(client) -> str:
    workers = client.scheduler_info().get("workers", {})
    return f"{len(workers)} Dask worker(s) at {client.scheduler.address}"


def _summary(info: dict) -> None:
    if is_quiet():
        return
    from rich.table import Table

    st = info["statistics"]
    reads = max(st["reads"], 1)
    t = Table(title=f"tesko index: {info['n_cells']:,} cells", show_header=False, box=None, pad_edge=False)
    t.add_column(style="bold")
    t.add_column(justify="right")
    t.add_column(justify="right", style="dim")
    t.add_row("read pairs", f"{st['reads']:,}", "")
    t.add_row("with a dictionary barcode", f"{st['with_barcode']:,}", f"{100 * st['with_barcode'] / reads:.1f}%")
    t.add_row("barcode corrected", f"{st['corrected']:,}", f"{100 * st['corrected'] / reads:.1f}%")
    t.add_row("dropped (no or ambiguous barcode)", f"{st['dropped']:,}", f"{100 * st['dropped'] / reads:.1f}%")
    t.add_row("cells", f"{info['n_cells']:,}", f"median {st['median_reads_per_cell']:,.0f} reads")
    if "n_molecules" in info:
        t.add_row("molecules (cell, UMI)", f"{info['n_molecules']:,}",
                  f"{st.get('umi_unreadable', 0):,} reads without a readable UMI")
    t.add_row("k-mer pairs / distinct k-mers", f"{st['kmer_pairs']:,}", f"{st['n_kmers']:,}")
    t.add_row("k / l_prefix / jump", f"{info['kmer_size']} / {info['l_prefix']} / {info['jump']}", "")
    t.add_row("index size", f"{info['index_bytes'] / 1e6:,.1f} MB", "")
    t.add_row("wall time", f"{info['wall_time_s']:.1f} s", "")
    stderr.print(t)
