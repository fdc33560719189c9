"""Opening of plain and compressed files (gzip, bz2, xz, zstd), by content or file name.

A thin layer over the ``xopen`` package: with ``isal`` installed gzip input is decompressed by a
fast reader, in a separate thread or process when ``threads`` is at least 1.
"""

from __future__ import annotations

import os
import zlib

from xopen import xopen as _xopen

__all__ = ["xopen", "DECOMPRESSION_ERRORS"]

_IsalError: type[Exception]
try:  # the fast gzip reader raises its own error class for a damaged stream
    from isal.igzip_lib import IsalError as _IsalError  # type: ignore[assignment]  # (its stub: an instance)
except ImportError:  # pragma: no cover - isal is a dependency
    _IsalError = zlib.error

# What reading a damaged or truncated compressed file raises.
DECOMPRESSION_ERRORS: tuple[type[BaseException], ...] = (EOFError, zlib.error, _IsalError)


def xopen(path, mode="rb", threads=1, **kwargs):
    """Open ``path`` (str, bytes or path-like; "-" is standard input/output) in ``mode``.

    ``threads`` is the number of helper threads the decompressor may use (0: none, in-process).
    Returns a file object with ``read``, ``readinto`` (binary modes) and ``close``.
    """
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int, got {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must not be negative, got {threads}")
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be str, bytes or os.PathLike, got {type(path).__name__}")
    return _xopen(path, mode, threads=threads, **kwargs)
