"""Logging and progress on stderr for the command line: rich output a user can watch, no noise on stdout."""

from __future__ import annotations

import logging
from contextlib import contextmanager
from typing import Iterator

from rich.console import Console
from rich.logging import RichHandler
from rich.progress import (
    BarColumn,
    MofNCompleteColumn,
    Progress,
    SpinnerColumn,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)

# Everything the command line shows goes to stderr, so stdout stays clean for data (e.g. `tesko query -o -`).
stderr = Console(stderr=True)
log = logging.getLogger("tesko")

_state = {"quiet": False}


def setup_logging(verbosity: int, quiet: bool) -> None:
    """verbosity 0: INFO, 1 or more: DEBUG; quiet: warnings and errors only, no progress bars."""
    _state["quiet"] = quiet
    level = logging.WARNING if quiet else (logging.DEBUG if verbosity > 0 else logging.INFO)
    handler = RichHandler(console=stderr, show_path=False, show_time=verbosity > 0, markup=False,
                          rich_tracebacks=False)
    handler.setFormatter(logging.Formatter("%(message)s"))
    for name in ("tesko",):
        lg = logging.getLogger(name)
        lg.handlers[:] = [handler]
        lg.setLevel(level)
        lg.propagate = False


def is_quiet() -> bool:
    return _state["quiet"]


@contextmanager
def progress(transient: bool = False) -> Iterator[Progress]:
    """A rich progress display on stderr; hidden with --quiet or when stderr is not a terminal
    (a log file then gets the summary lines, not redraws)."""
    p = Progress(
        SpinnerColumn(),
        TextColumn("[progress.description]{task.description}"),
        BarColumn(),
        MofNCompleteColumn(),
        TimeElapsedColumn(),
        TimeRemainingColumn(),
        console=stderr,
        transient=transient,
        disable=_state["quiet"] or not stderr.is_terminal,
    )
    with p:
        yield p
