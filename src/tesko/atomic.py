"""Outputs that appear complete or not at all: written under a temporary name, renamed when done."""

from __future__ import annotations

import os
import tempfile
from contextlib import contextmanager
from typing import Iterator


def current_umask() -> int:
    """The process's umask, read without changing it where the system allows (Linux), else by the
    set-and-restore idiom."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def give_default_mode(path: str, directory: bool = False) -> None:
    """Gives a temporary file or folder (``mkstemp``: 0600, ``mkdtemp``: 0700) the mode ``open()``
    or ``mkdir()`` would have given it, so that outputs renamed into place are readable by whoever
    the umask lets read them."""
    os.chmod(path, (0o777 if directory else 0o666) & ~current_umask())


def make_output_dir(prefix: str, parent: str) -> str:
    """A temporary folder in ``parent`` meant to be renamed into place as an output, with the mode an
    ordinary ``mkdir`` gives."""
    tmp = tempfile.mkdtemp(prefix=prefix, dir=parent)
    give_default_mode(tmp, directory=True)
    return tmp


@contextmanager
def atomic_output(path: str | os.PathLike[str], suffix: str = ".tmp") -> Iterator[str]:
    """Yields a temporary path next to ``path``; on success it replaces ``path``, on any failure
    (Ctrl-C included) it is removed, so a reader never sees a half-written file.

    ``suffix`` is the temporary name's ending, for writers that choose a format by it (".npz").
    The file gets the mode of an ordinary ``open()`` under the current umask.
    """
    path = os.fspath(path)
    fd, tmp = tempfile.mkstemp(prefix=".tesko-" + os.path.basename(path) + ".", suffix=suffix,
                               dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    try:
        give_default_mode(tmp)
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
