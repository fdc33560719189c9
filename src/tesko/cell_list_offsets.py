"""The optional query accelerator of an index, "cell_list_offsets.bin".

For every fourth k-mer of each bucket it records its suffix and where its suffix, its count and its
cell list lie in the bucket's blocks, so that a query looks a k-mer up from the nearest recorded one
instead of from the start of the blocks (a small part of each block instead of all of it). Builds
that write the index's buckets themselves (in memory, or a merge of chunks, whose ranges on threads
or Dask workers each write their slice for the join) write it with the buckets; the others write it
after the index files, from them, with the same bytes. An index
without it answers the same queries with the same results. A file of the first version (cell list starts alone) is ignored
until it is written again.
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
