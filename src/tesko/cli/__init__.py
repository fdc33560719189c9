"""The ``tesko`` command line: one verb per job, progress and logs on stderr, one-line errors.

Exit codes: 0 success, 1 a failure (bad input, I/O error; one line naming the file and the problem),
2 a usage error (unknown option, bad value), 130 interrupted (Ctrl-C).
"""

from __future__ import annotations

import gc
import importlib
import os
import sys
from typing import Sequence

import click

from tesko import __version__
from tesko.cli.console import log, setup_logging, stderr
from tesko.cli.options import add_verbosity_options
from tesko.errors import TeskoError

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

# verb -> "module:command"; modules load only when their verb runs, so `tesko --help` stays fast.
COMMANDS = {
    "index": "tesko.cli.index:index",
    "quantify": "tesko.cli.quantify:quantify",
    "query": "tesko.cli.query:query",
    "merge": "tesko.cli.merge:merge",
    "info": "tesko.cli.info:info",
    "background": "tesko.cli.background:background",
    "cohort": "tesko.cli.cohort:cohort",
}


class LazyGroup(click.Group):
    def list_commands(self, ctx: click.Context) -> list[str]:
        return [name for name in COMMANDS if self.get_command(ctx, name) is not None]

    def get_command(self, ctx: click.Context, name: str) -> click.Command | None:
        target = COMMANDS.get(name)
        if target is None:
            return None
        module_name, attr = target.split(":")
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError as e:
            if e.name == module_name:
                return None  # a verb not built yet
            raise
        return add_verbosity_options(getattr(module, attr))


@click.group(cls=LazyGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(__version__, "--version", prog_name="tesko")
@click.pass_context
def cli(ctx: click.Context) -> None:
    """tesko: k-mer -> cell indexes of barcoded single-cell and spatial sequencing reads.

    \b
    Typical run:
      tesko index --chemistry 10x-3p-v3 --whitelist WL.txt.gz -o IDX R1.fastq.gz R2.fastq.gz
      tesko quantify IDX targets.fa -o counts.h5ad      # cells x targets, for scanpy / squidpy
    Run `tesko COMMAND --help` for the options of each command.
    """
    ctx.ensure_object(dict)


# -q / -v / --debug: one declaration, before the verb and after it (added to each verb as it loads).
add_verbosity_options(cli)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line and returns its exit code (for ``python -m tesko`` and tests)."""
    args = list(sys.argv[1:] if argv is None else argv)
    debug = "--debug" in args
    setup_logging(0, False)  # -q / -v raise it from here, wherever they stand
    try:
        # The command line as given, for commands that record how their output was made.
        cli.main(args=args, prog_name="tesko", standalone_mode=False, obj={"argv": ["tesko", *args]})
        return EXIT_OK
    except click.exceptions.Exit as e:  # --help, --version
        return e.exit_code
    except click.ClickException as e:  # usage errors: click's own one-line message with the usage hint
        e.show(file=stderr.file)
        return EXIT_USAGE if isinstance(e, click.UsageError) else EXIT_FAILURE
    except (KeyboardInterrupt, click.exceptions.Abort):
        stderr.print("[red]interrupted[/red]")
        return EXIT_INTERRUPTED
    except TeskoError as e:
        _report(e, debug)
        return e.exit_code
    except (OSError, ValueError, RuntimeError, MemoryError) as e:
        _report(e, debug)
        return EXIT_FAILURE


def _report(e: BaseException, debug: bool) -> None:
    if debug:
        log.exception("failed")
    from tesko.errors import ParameterError

    # The library names its parameters (window=0); here they are the flags the user typed (--window 0).
    text = e.command_line_message() if isinstance(e, ParameterError) else str(e)
    if isinstance(e, OSError) and e.filename is not None and (e.strerror or str(e.filename) not in text):
        text = f"{e.filename}: {e.strerror or text}"  # "path: No such file or directory", without "[Errno 2]"
    # One line: the problem, never a traceback unless asked for.
    stderr.print(f"[bold red]error:[/bold red] {' '.join(text.split())}", highlight=False, soft_wrap=True)


def run() -> None:
    """Console-script entry point."""
    # NumPy's and SciPy's OpenBLAS each start a thread per core that spins for work tesko never
    # gives them, taking a core from the native threads; one thread each, unless the user chose.
    if not any(os.environ.get(v) for v in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")):
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    # A command builds few objects of its own, but its imports (anndata, pandas, SciPy) make
    # about 160,000 that live to the end: a collection among them rescans them all for nothing
    # (one at 100,000 took 0.15 s of a quantify), so the first comes after half a million.
    gc.set_threshold(500_000, 50, 100)
    sys.exit(main())
