"""``tesko background``: background k-mer models that quantification uses to ignore common k-mers."""

from __future__ import annotations

import click

from tesko.cli.console import log, stderr


@click.group()
def background() -> None:
    """Background k-mer models (k-mers common to many genes, ignored by quantify --background)."""


@background.command("build")
@click.argument("source", metavar="FASTA", type=click.Path(dir_okay=False))
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False), help="Model file to write.")
@click.option("-k", "--kmer-size", type=click.IntRange(1, 32), default=24, show_default=True,
              help="K-mer size; must be the index's.")
@click.option("--jellyfish", is_flag=True,
              help="FASTA is a Jellyfish dump (record name = count, sequence = k-mer) instead of a reference.")
@click.option("--per-record", is_flag=True,
              help="Count every reference record on its own instead of consecutive records of one gene "
                   "(names 'GENE:...') together.")
@click.option("--overwrite", is_flag=True, help="Replace an existing model file.")
def build(source: str, output: str, kmer_size: int, jellyfish: bool, per_record: bool, overwrite: bool) -> None:
    """Build a background model from a reference FASTA (or a Jellyfish FASTA dump).

    \b
    Example:
      tesko background build transcriptome.fa.gz -k 24 -o background.bin
      tesko quantify my_index targets.fa --background background.bin -o counts.h5ad
    """
    import os

    from tesko.background import build_background
    from tesko.errors import TeskoError, UsageError

    if jellyfish and per_record:
        raise UsageError("--per-record applies to references, not to --jellyfish dumps")
    if os.path.exists(output) and not overwrite:
        raise TeskoError("exists; use --overwrite to replace it", output)
    with stderr.status(f"counting {kmer_size}-mers of {source}", spinner="dots"):
        summary = build_background(source, output, kmer_size, jellyfish=jellyfish, consecutive_genes=not per_record)
    log.info(f"wrote {output}: {summary['kmers']:,} {kmer_size}-mers with their gene counts "
             f"(a k-mer in two or more genes is ignored by quantify --background)")
