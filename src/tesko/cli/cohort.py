"""``tesko cohort``: index every sample of a sample sheet and merge them into one cohort index."""

from __future__ import annotations

import click

from tesko.cli.options import ingestion_options
from tesko.cli.console import is_quiet, log, native_log_bridge, progress, stderr


@click.command(context_settings={"help_option_names": ["-h", "--help"]})
@click.argument("sheet", metavar="SAMPLES.tsv", type=click.Path(dir_okay=False))
@click.option("-o", "--output", "out_dir", required=True, type=click.Path(file_okay=False),
              help="Cohort index directory to create.")
@ingestion_options
@click.option("--l-prefix", default="auto", show_default=True, metavar="auto|N",
              help='Prefix bases per bucket, one for all samples. auto: from the k-mer pairs of all samples.')
@click.option("--chunk-size", type=click.IntRange(1), help="k-mer pairs a task holds in memory before writing a chunk.")
@click.option("--memory", default="2G", show_default=True, help="Memory for buffered pairs, per task (sets --chunk-size).")
@click.option("--tmp-dir", type=click.Path(file_okay=False),
              help="Where sample indexes and chunks go (default: inside the output; shared with the workers).")
@click.option("--keep-tmp", is_flag=True, help="Keep the sample indexes and chunk files.")
@click.option("--overwrite", is_flag=True, help="Replace the index in a non-empty output directory.")
@click.option("--threads", type=click.IntRange(1), default=2, show_default=True,
              help="Decompression threads per task, shared by R1 and R2.")
@click.option("--workers", type=click.IntRange(1), help="Index samples in parallel on a local Dask cluster of N processes.")
@click.option("--scheduler", metavar="ADDRESS",
              help="Index samples on a running Dask scheduler (workers must share this file system).")
@click.option("--min-barcode-fraction", type=click.FloatRange(0, 1), default=0.05, show_default=True,
              help="Fail when fewer reads of a sample than this carry an exact dictionary barcode.")
@click.option("--no-umi", is_flag=True,
              help="Index cells, not molecules (the default when every sample's chemistry has a UMI).")
@click.pass_context
def cohort(ctx: click.Context, sheet, out_dir, kmer_size, l_prefix, jump, barcode_mismatches, chunk_size, memory,
           tmp_dir, keep_tmp, overwrite, threads, workers, scheduler, min_barcode_fraction, no_umi) -> None:
    """Index the samples of SAMPLES.tsv and merge them into one cohort index.

    SAMPLES.tsv is tab-separated, one sample a line: name, chemistry (preset or START:END), barcode
    file (prefix whitelist:, spatial:, stomics: or barcodes-bin: to say which), then R1 R2 [R1 R2 ...]
    or one FASTQ folder. Cells are named SAMPLE:BARCODE, with a sample column.

    \b
    tesko cohort samples.tsv -o cohort_index --workers 4
    """
    from tesko.cli.index import _describe, parse_l_prefix
    from tesko.machine import memory_budget
    from tesko.cohort import CohortRequest, build_cohort, read_sample_sheet, sample_umi
    from tesko.index_build import BYTES_PER_BUFFERED_PAIR, IngestSettings
    from tesko.parallel import task_client

    lp = parse_l_prefix(l_prefix, kmer_size)
    samples = read_sample_sheet(sheet)
    pairs = chunk_size if chunk_size else max(1, memory_budget(memory, option="--memory")[0] // BYTES_PER_BUFFERED_PAIR)
    settings = IngestSettings(kmer_size=kmer_size, jump=jump, barcode_mismatches=barcode_mismatches,
                              chunk_size=pairs, threads=threads)
    root_obj = ctx.find_root().obj or {}
    req = CohortRequest(out_dir=out_dir, settings=settings, l_prefix=lp, tmp_dir=tmp_dir, keep_tmp=keep_tmp,
                        overwrite=overwrite, min_barcode_fraction=min_barcode_fraction,
                        command=list(root_obj.get("argv", ["tesko", "cohort"])))
    without = [s.name for s in samples if sample_umi(s) is None]
    req.molecules = not no_umi and not without
    if not no_umi and without and len(without) < len(samples):
        log.warning(f"sample(s) {', '.join(without[:5])}{', ...' if len(without) > 5 else ''} have no UMI window: "
                    "the cohort indexes cells (window counts) for every sample")
    log.info(f"Cohort of {len(samples)} sample(s), {sum(len(s.lanes) for s in samples)} lane(s), k = {kmer_size}, "
             f"{'molecules' if req.molecules else 'cells'}")

    with task_client(workers, scheduler) as client, progress(transient=True) as bar:
        if client is not None:
            log.info(f"sample tasks on {_describe(client)}")
        state: dict = {"task": None, "reads": 0, "title": ""}

        def on_step(step: str, n: int) -> None:
            if state["task"] is not None:
                bar.remove_task(state["task"])
            state["title"] = STEP_TITLES[step]
            state["task"] = bar.add_task(state["title"], total=n)

        def on_sample(step: str, i: int, result) -> None:
            if step in ("ingest", "sample"):
                state["reads"] += result.stats["reads"]
                bar.update(state["task"], description=f"{state['title']} ({state['reads']:,} reads)")
            bar.update(state["task"], advance=1)

        with native_log_bridge():
            info = build_cohort(samples, req, client=client, on_step=on_step, on_sample=on_sample)
    _summary(info)


STEP_TITLES = {"ingest": "ingesting samples", "merge": "sample indexes", "sample": "ingesting and indexing samples",
               "cohort": "cohort merge"}


def _summary(info: dict) -> None:
    if is_quiet():
        return
    from rich.table import Table

    st = info["statistics"]
    t = Table(title=f"tesko cohort: {len(info['samples'])} samples, {info['n_cells']:,} cells", box=None,
              pad_edge=False)
    t.add_column("sample", justify="left")
    for name in ("read pairs", "with barcode", "corrected", "cells", "k-mers"):
        t.add_column(name, justify="right")
    for s in st["samples"]:
        reads = max(s["reads"], 1)
        t.add_row(s["name"], f"{s['reads']:,}", f"{100 * s['with_barcode'] / reads:.1f}%",
                  f"{100 * s['corrected'] / reads:.1f}%", f"{s['n_cells']:,}", f"{s['n_kmers']:,}")
    t.add_row("cohort", f"{st['reads']:,}", "", "", f"{info['n_cells']:,}", f"{st['n_kmers']:,}", style="bold")
    stderr.print(t)
    stderr.print(f"k / l_prefix / jump {info['kmer_size']} / {info['l_prefix']} / {info['jump']}, index "
                 f"{info['index_bytes'] / 1e6:,.1f} MB, {info['wall_time_s']:.1f} s", highlight=False)
