"""``run_info.json`` of an index directory: how the index was made (inputs, k, read lengths, statistics).

Indexes built through the Python API have none; every reader here treats it as optional.
"""

from __future__ import annotations

import dataclasses
import json
import numbers
import os
from typing import Any

from tesko.output_folder import atomic_output
from tesko.errors import TeskoError

RUN_INFO_FILE = "run_info.json"


def read_run_info(index_dir: str | os.PathLike[str]) -> dict[str, Any] | None:
    """The run information of an index, or None when the index has none."""
    path = os.path.join(index_dir, RUN_INFO_FILE)
    try:
        with open(path) as f:
            info = json.load(f)
    except FileNotFoundError:
        return None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise TeskoError(f"damaged run information ({e})", path) from None
    if not isinstance(info, dict):
        raise TeskoError("damaged run information (not a JSON object)", path)
    # The read lengths decide quantify's default window: damaged ones must not silently change it.
    lengths = info.get("cdna_read_length")
    if lengths is not None:
        median = lengths.get("median") if isinstance(lengths, dict) else None
        if not isinstance(median, (int, float)) or isinstance(median, bool) or not median >= 0:
            raise TeskoError(f'damaged run information ("cdna_read_length" is {lengths!r})', path)
    for key in ("kmer_size", "l_prefix"):
        if key in info and (not isinstance(info[key], int) or isinstance(info[key], bool)):
            raise TeskoError(f'damaged run information ("{key}" is {info[key]!r})', path)
    return info


def request_record(request: Any) -> Any:
    """A request as the run record keeps it, whole: a dataclass as an object of every field (nested
    ones alike), mappings with string keys, sequences as lists, paths as strings, other values as
    their text, so that a run can be read back and repeated."""
    if dataclasses.is_dataclass(request) and not isinstance(request, type):
        return {f.name: request_record(getattr(request, f.name)) for f in dataclasses.fields(request)}
    if isinstance(request, dict):
        return {str(k): request_record(v) for k, v in request.items()}
    if isinstance(request, (list, tuple)):
        return [request_record(v) for v in request]
    if isinstance(request, os.PathLike):
        return os.fspath(request)
    if request is None or isinstance(request, (str, bool)):
        return request
    if isinstance(request, numbers.Integral):
        return int(request)
    if isinstance(request, numbers.Real):
        return float(request)
    return str(request)


def write_run_info(index_dir: str | os.PathLike[str], info: dict[str, Any]) -> str:
    """Writes ``run_info.json`` atomically (a temporary name, then a rename)."""
    path = os.path.join(index_dir, RUN_INFO_FILE)
    with atomic_output(path) as tmp, open(tmp, "w") as f:
        json.dump(info, f, indent=2)
        f.write("\n")
    return path


def median_read_length(info: dict[str, Any] | None) -> float | None:
    """Median cDNA read length recorded for the run, when there is one."""
    if not info:
        return None
    lengths = info.get("cdna_read_length")
    if isinstance(lengths, dict):
        median = lengths.get("median")
        if isinstance(median, (int, float)) and median > 0:
            return float(median)
    return None
