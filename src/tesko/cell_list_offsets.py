"""The optional query accelerator of an index, "cell_list_offsets.bin".

It records where every fourth cell list of each bucket starts in its data block, so that a query
decodes a k-mer's cells from the nearest recorded list instead of from the start of the block
(a small part of the block instead of all of it). It is written after the index files, from them,
by every build path; an index without it answers the same queries with the same results.
"""

from __future__ import annotations

import logging
import os

log = logging.getLogger(__name__)

CELL_LIST_OFFSETS_FILE = "cell_list_offsets.bin"
DEFAULT_STEP = 4


def write_cell_list_offsets(index_dir: str | os.PathLike[str], enabled: bool = True, step: int = DEFAULT_STEP) -> int:
    """Writes "cell_list_offsets.bin" for the index files in ``index_dir`` (its "meta.json"
    included, so call it on a staged index before publishing). Any earlier copy is removed first,
    so a skipped one (``enabled`` False) never leaves a stale file behind. Returns its bytes (0 when
    skipped); on failure nothing is left."""
    from tesko.indexes import PrefixIndex, _write_cell_list_offsets

    path = os.path.join(os.fspath(index_dir), CELL_LIST_OFFSETS_FILE)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    if not enabled:
        return 0
    index = PrefixIndex()
    index.open(os.fspath(index_dir))
    try:
        size = int(_write_cell_list_offsets(index, path, step))
    finally:
        index.close()
    log.debug(f"{CELL_LIST_OFFSETS_FILE}: {size:,} bytes")
    return size
