"""The header ("meta.json") of an index directory, read for the commands that describe or extend an index."""

from __future__ import annotations

import os
from typing import Any

from tesko.errors import IndexCorruptError, TeskoError

META_FILE = "meta.json"
INDEX_BINARIES = ("pi.bin", "suffixes.bin", "data.bin")


def read_index_meta(index_dir: str | os.PathLike[str]) -> dict[str, Any]:
    """The index header; TeskoError naming the directory when it is not an index."""
    index_dir = os.fspath(index_dir)
    if not os.path.isdir(index_dir):
        raise TeskoError("no such index directory", index_dir)
    path = os.path.join(index_dir, META_FILE)
    try:
        meta = read_json_file(path)
    except FileNotFoundError:
        raise TeskoError(f"not a tesko index (no {META_FILE}; an unfinished build?)", index_dir) from None
    except ValueError as e:  # JSONDecodeError, UnicodeDecodeError
        raise IndexCorruptError(f"damaged index header ({e})", path) from None
    if not isinstance(meta, dict) or not isinstance(meta.get("kmer_size"), int):
        raise IndexCorruptError("damaged index header (no kmer_size)", path)
    check_index_meta(meta, path)
    return meta


def read_json_file(path: str | os.PathLike[str]) -> Any:
    """An index's JSON file ("meta.json", "checksums.json") read by the core's reader: the values and
    errors of ``json.load`` on a UTF-8 file (FileNotFoundError, UnicodeDecodeError, JSONDecodeError)."""
    from tesko.indexes import _read_json_file

    return _read_json_file(os.fspath(path))


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def check_index_meta(meta: dict[str, Any], path: str) -> None:
    """Refuses, naming ``path``, a header whose keys the readers need are missing, of the wrong type
    or out of range: one line instead of a KeyError or TypeError from deep inside a reader."""
    def bad(what: str) -> IndexCorruptError:
        return IndexCorruptError(f"damaged index header ({what})", path)

    for key in ("kmer_size", "l_prefix", "l_suffix"):
        if key not in meta:
            raise bad(f'no "{key}"')
        if not _is_int(meta[key]):
            raise bad(f'"{key}" is {meta[key]!r}, not an integer')
    for key in ("l_prefix", "l_suffix"):
        if not 0 <= meta[key] <= 15:
            raise bad(f'"{key}" is {meta[key]}, not between 0 and 15')
    if meta["kmer_size"] != meta["l_prefix"] + meta["l_suffix"]:
        raise bad(f'"kmer_size" {meta["kmer_size"]} is not l_prefix + l_suffix = {meta["l_prefix"] + meta["l_suffix"]}')
    for key in ("n_kmers", "n_cells", "n_prefixes", "n_buckets_written"):
        if key in meta and (not _is_int(meta[key]) or not 0 <= meta[key] < 2**64):
            raise bad(f'"{key}" is {meta[key]!r}, not a count')
    if "n_prefixes" in meta and meta["n_prefixes"] != 4 ** meta["l_prefix"]:
        raise bad(f'"n_prefixes" is {meta["n_prefixes"]}, but l_prefix {meta["l_prefix"]} gives {4 ** meta["l_prefix"]}')
