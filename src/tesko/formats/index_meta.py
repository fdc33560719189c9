"""The header ("meta.json") of an index directory, read for the commands that describe or extend an index."""

from __future__ import annotations

import json
import os
from typing import Any

from tesko.errors import TeskoError

META_FILE = "meta.json"
INDEX_BINARIES = ("pi.bin", "suffixes.bin", "data.bin")


def read_index_meta(index_dir: str | os.PathLike[str]) -> dict[str, Any]:
    """The index header; TeskoError naming the directory when it is not an index."""
    index_dir = os.fspath(index_dir)
    if not os.path.isdir(index_dir):
        raise TeskoError("no such index directory", index_dir)
    path = os.path.join(index_dir, META_FILE)
    try:
        with open(path) as f:
            meta = json.load(f)
    except FileNotFoundError:
        raise TeskoError(f"not a tesko index (no {META_FILE}; an unfinished build?)", index_dir) from None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise TeskoError(f"damaged index header ({e})", path) from None
    if not isinstance(meta, dict) or not isinstance(meta.get("kmer_size"), int):
        raise TeskoError("damaged index header (no kmer_size)", path)
    return meta
