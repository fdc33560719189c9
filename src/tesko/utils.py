"""Argument checks shared by the package's commands.

Nothing here evaluates user text as code: ``safety_check_eval`` accepts Python literals only.
"""

from __future__ import annotations

import ast
import os
import re

__all__ = ["check_file_exists", "check_cell_string", "safety_check_eval"]

# "r1[2:27]": read group, then a half-open [start:end) stretch of that read.
_CELL_RE = re.compile(r"\s*([A-Za-z][A-Za-z0-9_]*)\[\s*(\d+)\s*:\s*(\d+)\s*\]\s*")

SAFE_EVAL_MAX_LENGTH = 10_000


def check_file_exists(filename, except_when=False):
    """Raise FileNotFoundError (with the path) unless ``filename`` names an existing file.

    With a true ``except_when`` a missing file is accepted and False is returned instead (for
    outputs that a run may create).  A directory raises IsADirectoryError.  Returns True when the
    file exists.
    """
    path = os.fspath(filename)
    if os.path.isdir(path):
        raise IsADirectoryError(21, "Is a directory, expected a file", path)
    if not os.path.exists(path):
        if except_when:
            return False
        raise FileNotFoundError(2, "File not found", path)
    return True


def check_cell_string(cell):
    """Parse a barcode location such as "r1[2:27]" into ("r1", 2, 27).

    The stretch is half-open: bases ``start`` up to but not including ``end`` of the read.
    Raises TypeError for a non-str and ValueError for text of another form or an empty stretch.
    """
    if not isinstance(cell, str):
        raise TypeError(f"cell must be a str such as 'r1[2:27]', got {type(cell).__name__}")
    m = _CELL_RE.fullmatch(cell)
    if m is None:
        raise ValueError(
            f"Invalid cell string {cell!r}: expected <read>[<start>:<end>], for example 'r1[2:27]'"
        )
    group, start, end = m.group(1), int(m.group(2)), int(m.group(3))
    if end <= start:
        raise ValueError(f"Invalid cell string {cell!r}: end ({end}) must be greater than start ({start})")
    return group, start, end


def safety_check_eval(text, max_length=SAFE_EVAL_MAX_LENGTH):
    """Return the Python literal written in ``text`` (numbers, strings, tuples, lists, dicts, sets,
    booleans, None).

    Anything that is not a literal (names, calls, attribute access, operators other than the
    sign and complex-number forms literal_eval allows) raises ValueError, as does text longer
    than ``max_length`` characters or nested too deeply.  Never runs code.
    """
    if not isinstance(text, str):
        raise TypeError(f"expected str, got {type(text).__name__}")
    if len(text) > max_length:
        raise ValueError(f"text of {len(text)} characters is longer than the limit of {max_length}")
    try:
        return ast.literal_eval(text.strip())
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError) as exc:
        raise ValueError(f"not a Python literal: {text[:80]!r}") from exc
