"""Outputs that appear complete or not at all, with the modes an ordinary ``open()`` gives them.

Single files are written under a temporary name and renamed when done (:func:`atomic_output`).

Output folders have "meta.json" as their completion marker: every build (index, cohort, merge)
writes its files into a staging folder beside the output and
publishes them with :func:`publish`: each file is synced and moved into place, "meta.json" last,
then the folder itself is synced. A folder holding "meta.json" is therefore finished, whatever
moment a crash or ``kill -9`` chose.

Temporary folders carry the id of the process that owns them (:func:`make_temp_dir`), so that a
later run can remove those whose process is gone (:func:`remove_stale_temp_dirs`) before it starts.
"""

from __future__ import annotations

import errno
import logging
import os
import re
import shutil
import socket
import tempfile
from contextlib import contextmanager
from typing import Iterator

__all__ = ["META_FILE", "atomic_output", "give_default_mode", "publish", "fsync_path", "make_temp_dir",
           "remove_stale_temp_dirs", "set_n_cells"]

log = logging.getLogger("tesko")

META_FILE = "meta.json"
# ".tesko-<kind>-<pid>@<host>.<random>": the owner's process id and machine sit in the name (a
# --tmp-dir on a shared file system may hold folders of runs on other machines).
_TEMP_NAME = re.compile(r"^\.tesko-(index|merge|stage|mtx)-(\d+)@(.+)\.[^.]+$")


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


def fsync_path(path: str | os.PathLike[str]) -> None:
    """Flushes a file or folder to the disk (folders: their entries, so renames survive a crash)."""
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) if os.path.isdir(path) else os.O_RDONLY
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.ENOTSUP):  # file systems that cannot sync folders
            raise
    finally:
        os.close(fd)


def publish(staging: str, out_dir: str, remove_first: tuple[str, ...] = ()) -> None:
    """Moves every file of ``staging`` into ``out_dir`` (created when missing), "meta.json" last.

    Each file is synced before it moves; ``remove_first`` names files of an earlier output to
    delete before anything moves ("meta.json" of the earlier output always goes first).
    """
    names = sorted(n for n in os.listdir(staging) if os.path.isfile(os.path.join(staging, n)))
    if META_FILE not in names:
        raise FileNotFoundError(errno.ENOENT, "the build left no index header", os.path.join(staging, META_FILE))
    os.makedirs(out_dir, exist_ok=True)
    for name in (META_FILE, *remove_first):
        try:
            os.unlink(os.path.join(out_dir, name))
        except FileNotFoundError:
            pass
    fsync_path(out_dir)
    for name in [n for n in names if n != META_FILE] + [META_FILE]:
        src, dst = os.path.join(staging, name), os.path.join(out_dir, name)
        fsync_path(src)
        if name == META_FILE:
            fsync_path(out_dir)  # every other file is in place on disk before the marker moves
        try:
            os.replace(src, dst)
        except OSError as e:
            if e.errno != errno.EXDEV:
                raise
            shutil.copyfile(src, dst + ".tmp")  # another file system: copy, sync, then rename
            fsync_path(dst + ".tmp")
            os.replace(dst + ".tmp", dst)
            os.unlink(src)
    fsync_path(out_dir)


def set_n_cells(staging: str, n_cells: int) -> None:
    """Records the number of cells of the cell table in the staged "meta.json" (the chunk merges
    write 0 there, and a merge of indexes of shared cells could only take the largest)."""
    from tesko.indexes import _set_index_n_cells

    _set_index_n_cells(os.path.join(staging, META_FILE), n_cells)


def make_temp_dir(kind: str, parent: str) -> str:
    """A new temporary folder ".tesko-<kind>-<pid>@<host>...." in ``parent``, with the mode an
    ordinary ``mkdir`` gives (it may become an output by a rename)."""
    tmp = tempfile.mkdtemp(prefix=f".tesko-{kind}-{os.getpid()}@{_host()}.", dir=parent)
    give_default_mode(tmp, directory=True)
    return tmp


def _host() -> str:
    return socket.gethostname().replace(os.sep, "_") or "localhost"


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process
    return True


def remove_stale_temp_dirs(parent: str) -> list[str]:
    """Removes the temporary folders in ``parent`` whose owning process is gone; returns them."""
    try:
        names = os.listdir(parent)
    except OSError:
        return []
    removed = []
    for name in names:
        m = _TEMP_NAME.match(name)
        path = os.path.join(parent, name)
        if m and m.group(3) == _host() and not _alive(int(m.group(2))) and os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
    if removed:
        log.info(f"removed {len(removed)} temporary folder(s) of earlier runs that were stopped: "
                 f"{', '.join(os.path.basename(p) for p in removed)}")
    return removed
