"""Logging and progress on stderr for the command line: rich output a user can watch, no noise on stdout."""

from __future__ import annotations

import logging
from contextlib import contextmanager
from typing import Callable, Iterator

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

_state: dict[str, int] = {"quiet": 0, "verbosity": 0}


class _PlainHandler(logging.Handler):
    """One unwrapped line per message, for a stderr that is a file or a pipe: log files stay greppable."""

    def __init__(self, show_time: bool) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter(("%(asctime)s " if show_time else "") + "%(levelname)-8s %(message)s",
                                            "%H:%M:%S"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            line = " ".join(self.format(record).splitlines())
            stderr.file.write(line + "\n")
            stderr.file.flush()
        except Exception:
            self.handleError(record)


def setup_logging(verbosity: int, quiet: bool) -> None:
    """verbosity 0: INFO, 1 or more: DEBUG; quiet: warnings and errors only, no progress bars.
    Called again by options given after the verb (``tesko quantify -q``)."""
    _state["quiet"], _state["verbosity"] = int(quiet), verbosity
    level = logging.WARNING if quiet else (logging.DEBUG if verbosity > 0 else logging.INFO)
    handler: logging.Handler
    if stderr.is_terminal:
        handler = RichHandler(console=stderr, show_path=False, show_time=verbosity > 0, markup=False,
                              rich_tracebacks=False)
        handler.setFormatter(logging.Formatter("%(message)s"))
    else:
        handler = _PlainHandler(show_time=verbosity > 0)
    for name in ("tesko",):
        lg = logging.getLogger(name)
        lg.handlers[:] = [handler]
        lg.setLevel(level)
        lg.propagate = False


def is_quiet() -> bool:
    return bool(_state["quiet"])


def current_verbosity() -> tuple[int, bool]:
    return int(_state["verbosity"]), bool(_state["quiet"])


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
        disable=is_quiet() or not stderr.is_terminal,
    )
    with p:
        yield p


class _Forward(logging.Handler):
    def __init__(self, on_message: Callable[[str], None] | None) -> None:
        super().__init__(logging.DEBUG)
        self.on_message = on_message

    def emit(self, record: logging.LogRecord) -> None:
        if record.name == "tesko" or record.name.startswith("tesko."):
            return  # already shown by the tesko log
        message = record.getMessage()
        # The native core's step-by-step lines are detail; its warnings are for the user.
        log.log(logging.WARNING if record.levelno >= logging.WARNING else logging.DEBUG, message.strip())
        if self.on_message is not None:
            self.on_message(message)


@contextmanager
def native_log_bridge(on_message: Callable[[str], None] | None = None) -> Iterator[None]:
    """Shows what the native core logs (to the root logger and its own loggers) through the "tesko"
    log: its info lines as debug detail (-v), its warnings as warnings; ``on_message`` sees every
    line, e.g. to drive a progress display."""
    root = logging.getLogger()
    handler = _Forward(on_message)
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(min(old_level, logging.INFO) if old_level else logging.INFO)
    try:
        yield
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
