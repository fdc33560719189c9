"""Whole-index verification: every stored k-mer decoded and checked, the first problem reported."""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

from tesko.errors import IndexCorruptError


@dataclass
class VerifyReport:
    """What a successful verification covered."""

    path: str
    n_kmers: int
    n_cell_entries: int


def verify_index(index_dir: str | os.PathLike[str]) -> VerifyReport:
    """Decodes every bucket of the index at ``index_dir`` and checks its order and counts.

    Raises IndexCorruptError naming the file (and bucket, where known) of the first problem found.
    """
    from tesko.indexes import PrefixIndex

    path = os.fspath(index_dir)
    index = PrefixIndex()
    try:
        index.open(path)
    except (ValueError, RuntimeError, OSError) as e:
        raise IndexCorruptError(f"cannot be opened ({e})", path) from None
    try:
        codes, offsets, cells = index.iterate_all_kmers()
    except (ValueError, RuntimeError) as e:
        raise IndexCorruptError(f"does not decode ({e})", path) from None
    finally:
        index.close()
    if len(codes) and not np.all(np.diff(codes) > 0):
        raise IndexCorruptError("k-mers are not in strictly increasing order", os.path.join(path, "suffixes.bin"))
    if len(offsets) != len(codes) + 1 or offsets[-1] != len(cells):
        raise IndexCorruptError("cell counts do not match the stored cells", os.path.join(path, "data.bin"))
    counts = np.diff(offsets.astype(np.int64))
    if len(counts) and counts.min() <= 0:
        raise IndexCorruptError("a k-mer without cells", os.path.join(path, "data.bin"))
    if len(cells) > 1:
        d = np.diff(cells.astype(np.int64))
        d[offsets[1:-1] - 1] = 1  # the step from one k-mer's last cell to the next k-mer's first is free
        if d.min() <= 0:
            raise IndexCorruptError("cells of a k-mer are not strictly increasing", os.path.join(path, "data.bin"))
    return VerifyReport(path, int(len(codes)), int(len(cells)))
