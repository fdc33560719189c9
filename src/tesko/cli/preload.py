"""Imports of the output's libraries, started while the native work runs.

anndata takes about a second to import. The counting releases the interpreter lock in its native
stretches, so a thread importing anndata meanwhile uses the second core instead of adding that
second at the end. An import that fails here fails again, with its message, where the writer
imports it."""

from __future__ import annotations

import importlib
import threading
from typing import Iterable


def preload_in_background(modules: Iterable[str]) -> threading.Thread:
    """Starts importing ``modules`` in a thread and returns the thread. Not a daemon: an import
    cut short at interpreter exit can crash it, so an early exit waits for the import to end."""
    names = tuple(modules)

    def load() -> None:
        for name in names:
            try:
                importlib.import_module(name)
            except Exception:  # reported by the import that needs it
                return

    thread = threading.Thread(target=load, name="tesko-preload", daemon=False)
    thread.start()
    return thread
