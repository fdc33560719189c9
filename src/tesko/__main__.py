"""``python -m tesko``: the command line."""

from tesko.cli import run

run()
