"""Options that several verbs share, declared once so their defaults and help stay the same."""

from __future__ import annotations

from typing import Callable, TypeVar

import click

F = TypeVar("F", bound=Callable[..., object])


def ingestion_options(fn: F) -> F:
    """k, jump and barcode correction: how reads become (k-mer, cell) pairs."""
    for option in reversed((
        click.option("-k", "--kmer-size", type=click.IntRange(2, 30), default=24, show_default=True,
                     help="k-mer length."),
        click.option("--jump", type=click.IntRange(0), default=0, show_default=True,
                     help="Step between the k-mers taken from a cDNA read (0: k, non-overlapping)."),
        click.option("--barcode-mismatches", type=click.IntRange(0, 1), default=1, show_default=True,
                     help="Correct a barcode to its unique dictionary neighbour at this Hamming distance."),
    )):
        fn = option(fn)
    return fn
