"""``tesko quantify``: a cells x targets matrix (h5ad or 10x folder) from an index and a target FASTA."""

from __future__ import annotations

import click

from tesko.cli.console import log, native_log_bridge, stderr
from tesko.cli.preload import preload_in_background
from tesko.formats.targets import STRANDS


@click.command()
@click.argument("index_dir", metavar="INDEX", type=click.Path(file_okay=False))
@click.argument("targets", metavar="TARGETS.fa[.gz]", type=click.Path(dir_okay=False))
@click.option("-o", "--output", required=True, type=click.Path(),
              help="Output: an .h5ad file (--format h5ad) or a folder (--format mtx).")
@click.option("--format", "fmt", type=click.Choice(["h5ad", "mtx"]), default="h5ad", show_default=True,
              help="h5ad: AnnData; mtx: 10x folder (matrix.mtx.gz, barcodes.tsv.gz, features.tsv.gz).")
@click.option("--group-by", metavar="REGEX",
              help="Group records by this regular expression on the record name (first capture group, "
                   "else the whole match), e.g. 'gene:(\\S+)'.")
@click.option("--groups", "groups_tsv", metavar="TSV", type=click.Path(dir_okay=False),
              help="Group records by a table: record id <TAB> group name.")
@click.option("--strand", type=click.Choice(STRANDS), default=None,
              help="Strand of the targets that the cDNA reads carry: forward (10x 3', Visium, Drop-seq, "
                   "Stereo-seq), reverse (10x 5'), or both. Default: the strand of the index's chemistry "
                   "(see tesko index --list-chemistries), forward when it records none.")
@click.option("--count", type=click.Choice(["molecules", "windows"]), default=None,
              help="What a count is. molecules (default on an index built with UMIs): distinct UMIs of a cell whose "
                   "reads support the target. windows (default on a cell index; on a molecule index, counted over its "
                   "molecules' cells): passing windows of the target.")
@click.option("--multimapping", type=click.Choice(["unique", "em", "all"]), default="unique", show_default=True,
              help="Molecules compatible with several targets: counted for none (unique), split by "
                   "expectation-maximisation (em, fractional counts), or counted for each (all).")
@click.option("--decoys", metavar="FASTA", type=click.Path(dir_okay=False),
              help="Sequences counted beside the targets but not reported: molecules that also fit them "
                   "are ambiguous (e.g. the siblings of a small target set).")
@click.option("--min-share", type=float, default=1.0, show_default=True,
              help="Molecules: share of a molecule's target k-mers a target must hold to be compatible.")
@click.option("--min-kmers", type=click.IntRange(min=1), default=1, show_default=True,
              help="Molecules: k-mers a target must hold of a molecule to be compatible.")
@click.option("--no-umi-collapsing", is_flag=True, help="Molecules: count every UMI, one-mismatch neighbours included.")
@click.option("--window", type=click.IntRange(min=1), default=None,
              help="Window length in bases. Default: the median cDNA read length of the run "
                   "(at most 128), or 3 x k when the index does not record it.")
@click.option("--min-fraction", type=float, default=0.65, show_default=True,
              help="Fraction of a window's k-mer tiles a cell must carry for the window to count.")
@click.option("--min-cells-per-kmer", type=click.IntRange(min=1), default=1, show_default=True,
              help="Use only k-mers found in at least this many cells.")
@click.option("--max-cells-per-kmer", type=click.IntRange(min=1), default=None,
              help="Use only k-mers found in at most this many cells. Default: no limit.")
@click.option("--single-count", is_flag=True, help="Count a cell at most once per target (presence).")
@click.option("--background", "background", metavar="MODEL", type=click.Path(dir_okay=False),
              help="Background model (tesko background build): its common k-mers are ignored.")
@click.option("--in-tissue-only", is_flag=True,
              help="Keep only the spots under tissue (Visium indexes built from Space Ranger positions).")
@click.option("--no-report", is_flag=True,
              help="Skip the web summary written beside the output (OUTPUT.report.html, without .h5ad).")
@click.option("--overwrite", is_flag=True, help="Replace an existing output.")
@click.option("--verify", is_flag=True,
              help="First check the index whole (checksums, every bucket); without it only file sizes are checked.")
@click.option("--workers", type=click.IntRange(1), help="Quantify slices of the targets on a local Dask cluster of N processes.")
@click.option("--scheduler", metavar="ADDRESS",
              help="Quantify on a running Dask scheduler (workers must see the index under the same path).")
def quantify(index_dir: str, targets: str, output: str, fmt: str, group_by: str | None, groups_tsv: str | None,
             strand: str | None, window: int | None, min_fraction: float, min_cells_per_kmer: int,
             max_cells_per_kmer: int | None, single_count: bool, background: str | None, in_tissue_only: bool,
             no_report: bool, overwrite: bool, workers: int | None, scheduler: str | None, verify: bool,
             count: str | None, multimapping: str, decoys: str | None, min_share: float, min_kmers: int,
             no_umi_collapsing: bool) -> None:
    """Count TARGETS in every cell of INDEX: a cells x targets matrix of molecules (index built with
    UMIs) or of passing windows (cell index).

    \b
    Example:
      tesko quantify my_index transcripts.fa.gz --group-by 'gene:(\\S+)' -o counts.h5ad
    """
    from tesko.errors import UsageError
    from tesko.formats.matrix_files import check_output, write_10x_matrix, write_h5ad
    from tesko.quantification import quantify_index

    if group_by is not None and groups_tsv is not None:
        raise UsageError("--group-by and --groups cannot be used together")
    check_output(output, overwrite, directory=fmt == "mtx")  # fail before the work, not after
    # The output's libraries import while the counting runs (anndata imports SciPy too).
    preload_in_background(("anndata",) if fmt == "h5ad" else ("scipy.sparse",))
    if verify:
        from tesko.verify import verify_index

        verify_index(index_dir)
    from tesko.parallel import task_client

    # The core's timing lines appear with -v.
    with task_client(workers, scheduler) as client, stderr.status("quantifying", spinner="dots") as status, \
            native_log_bridge():
        if client is not None:
            from tesko.cli.index import _describe

            log.info(f"target slices on {_describe(client)}")

        def on_slice(done: int, total: int) -> None:
            status.update(f"quantifying: {done:,} of {total:,} targets")

        q = quantify_index(index_dir, targets, window=window, min_fraction=min_fraction,
                           min_cells_per_kmer=min_cells_per_kmer, max_cells_per_kmer=max_cells_per_kmer,
                           single_count=single_count, strand=strand, background=background,
                           group_by=group_by, groups=groups_tsv, client=client, on_slice=on_slice, count=count,
                           multimapping=multimapping, decoys=decoys, min_share=min_share, min_kmers=min_kmers,
                           collapse_umis=not no_umi_collapsing)
        if fmt == "h5ad" or in_tissue_only:
            adata = q.to_anndata(in_tissue_only)
            X, barcodes, names, spatial = adata.X, adata.obs_names, adata.var_names, adata.obsm.get("spatial")
        else:  # the 10x folder needs no AnnData object, and so no anndata import
            X, barcodes, names, spatial = q.matrix, q.cells.barcode, q.target_names, q.cells.spatial
        if fmt == "h5ad":
            write_h5ad(adata, output, overwrite)
        else:
            write_10x_matrix(X, barcodes, names, output, overwrite,
                             unit="molecules" if "molecules" in q.extra else "passing windows")
        if not no_report:
            from tesko.report import quantify_report_html, quantify_report_path, write_report

            q.extra["command"] = list((click.get_current_context().find_root().obj or {}).get("argv", []))
            report = write_report(quantify_report_path(output),
                                  quantify_report_html(q, X, names, spatial, output, targets))
            log.info(f"report: {report}")
    nnz = q.matrix.nnz
    log.info(f"wrote {output}: {X.shape[0]:,} cells x {X.shape[1]:,} targets, "
             f"{q.n_targets_with_cells:,} targets found in at least one cell, {nnz:,} non-zero entries, "
             f"{q.matrix.sum():,.{0 if q.matrix.dtype.kind == 'i' else 1}f} "
             f"{'molecules' if 'molecules' in q.extra else 'passing windows'} ({q.seconds:.1f}s)")
