"""Outputs that appear complete or not at all: written under a temporary name, renamed when done."""

from __future__ import annotations

import os
import tempfile
from contextlib import contextmanager
from typing import Iterator


@contextmanager
def atomic_output(path: str | os.PathLike[str], suffix: str = ".tmp") -> Iterator[str]:
    """Yields a temporary path next to ``path``; on success it replaces ``path``, on any failure
    (Ctrl-C included) it is removed, so a reader never sees a half-written file.

    ``suffix`` is the temporary name's ending, for writers that choose a format by it (".npz").
    """
    path = os.fspath(path)
    fd, tmp = tempfile.mkstemp(prefix=".tesko-" + os.path.basename(path) + ".", suffix=suffix,
                               dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    try:
        try:
            yield tmp
        except OSError as e:
            if e.filename is None and e.errno is not None:  # a full disk names the file it stopped
                raise OSError(e.errno, e.strerror or os.strerror(e.errno), path) from e
            raise
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
