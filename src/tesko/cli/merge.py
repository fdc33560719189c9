"""``tesko merge``: several indexes into one (lanes of the same cells, or separate samples with --projects)."""

from __future__ import annotations

import click

from tesko.cli.console import log


@click.command()
@click.argument("index_dirs", metavar="INDEX...", nargs=-1, required=True, type=click.Path(file_okay=False))
@click.option("-o", "--output", required=True, type=click.Path(), help="Directory of the merged index.")
@click.option("--projects", is_flag=True,
              help="The indexes are separate samples: cells are renumbered per sample and named SAMPLE:BARCODE, "
                   "with a sample column in the cell table.")
@click.option("--sample-names", metavar="A,B,...",
              help="Sample names for --projects, in the order of the indexes (default: directory names).")
@click.option("--overwrite", is_flag=True, help="Replace an index in the output directory.")
@click.option("--verify", is_flag=True,
              help="Also decode every bucket of every source first (their checksums are always checked).")
@click.pass_context
def merge(ctx: click.Context, index_dirs: tuple[str, ...], output: str, projects: bool, sample_names: str | None,
          overwrite: bool, verify: bool) -> None:
    """Merge INDEX directories (one k-mer layout) into one index.

    \b
    Example:
      tesko merge --projects --sample-names day1,day2 -o both day1_index day2_index
    """
    from tesko.errors import UsageError
    from tesko.index_merge import merge_indexes

    names = None
    if sample_names is not None:
        if not projects:
            raise UsageError("--sample-names needs --projects")
        names = [n.strip() for n in sample_names.split(",")]
    info = merge_indexes(index_dirs, output, projects=projects, sample_names=names, overwrite=overwrite,
                         command=(ctx.obj or {}).get("argv", []), verify=verify)
    n_cells = info.get("n_cells")
    log.info(f"merged {len(index_dirs)} indexes into {output}: {info['statistics']['n_kmers']:,} k-mers, "
             f"{n_cells:,} cells{' (projects: ' + ', '.join(info['inputs']['samples']) + ')' if projects else ''} "
             f"in {info['wall_time_s']:.1f}s")
