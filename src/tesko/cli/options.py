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


def _raise_verbosity(ctx: click.Context, param: click.Parameter, value: object) -> None:
    if ctx.resilient_parsing or not value:
        return
    from tesko.cli.console import current_verbosity, setup_logging

    verbosity, quiet = current_verbosity()
    if param.name == "quiet":
        quiet = True
    elif param.name == "verbose":
        verbosity += int(value)  # type: ignore[call-overload]
    setup_logging(verbosity, quiet)


def verbosity_options() -> list[click.Option]:
    """-q / -v / --debug for a verb, so that they work after it as well as before it (``tesko
    quantify -q``). --debug itself is read from the whole command line by ``tesko.cli.main``."""
    return [
        click.Option(["-q", "--quiet"], is_flag=True, expose_value=False, callback=_raise_verbosity,
                     help="Only warnings and errors; no progress bars."),
        click.Option(["-v", "--verbose"], count=True, expose_value=False, callback=_raise_verbosity,
                     help="More detail in the log (repeatable)."),
        click.Option(["--debug"], is_flag=True, expose_value=False, help="Show the full traceback of a failure."),
    ]


def add_verbosity_options(command: click.Command) -> click.Command:
    """Adds :func:`verbosity_options` to a verb and, for a group of verbs, to each of them (once)."""
    names = {o for p in command.params for o in getattr(p, "opts", [])}
    if "--quiet" not in names:
        command.params.extend(verbosity_options())
    if isinstance(command, click.Group):
        for sub in command.commands.values():
            add_verbosity_options(sub)
    return command
