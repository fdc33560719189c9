"""Index headers: "meta.json" (and "checksums.json") as the core reads them on every open, with
Python's json.loads as the oracle. Text that json.loads refuses must be refused with the same
exception, message and position; text it reads must never raise a JSON error; a header it reads
as an object with the right keys must open."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.errors import IndexCorruptError
    from tesko.indexes import PrefixIndex, _write_empty_index

work = Workdir()
INDEX = work.fresh("idx")
os.makedirs(INDEX)
_write_empty_index(INDEX, 10, 3, 7, 5)
PRISTINE = {name: open(os.path.join(INDEX, name), "rb").read() for name in ("meta.json", "checksums.json")}


def seeds():
    meta = PRISTINE["meta.json"]
    return [b"\x00" + meta, b"\x01" + PRISTINE["checksums.json"],
            b'\x00{"l_prefix": 3, "l_suffix": 7, "kmer_size": 10, "magic": "\\ud83d\\ude00", "x": [1.5e3, -0, NaN]}',
            b'\x00{"l_prefix": 3, "l_suffix": 7, "kmer_size": 10, "version": {"a": [true, null, "\\u00e9\\n"]}}',
            b"\x00" + b"[" * 40 + b"]" * 40, b'\x00{"n_kmers": 123456789012345678901234567890}']


def oracle(text):
    """What json.loads gives: ("value", obj) or ("error", exception)."""
    try:
        return "value", json.loads(text.decode("utf-8"))
    except UnicodeDecodeError as e:
        return "error", e
    except (ValueError, RecursionError) as e:
        return "error", e


def exact(value, wanted):
    return value is None or (type(value) is int and value == wanted)


def test_one_input(data):
    if not data:
        return
    name = "meta.json" if data[0] % 2 == 0 else "checksums.json"
    text = data[1:]
    for n, content in PRISTINE.items():
        with open(os.path.join(INDEX, n), "wb") as f:
            f.write(text if n == name else content)
    kind, expected = oracle(text)
    try:
        with PrefixIndex() as idx:
            idx.open(INDEX)
        got = None
    except EXPECTED_DEFAULT + (RecursionError,) as e:
        got = e
    if name == "checksums.json":
        # Any text json.loads refuses is "not a valid checksum manifest".
        if kind == "error" and not (isinstance(got, IndexCorruptError) and "checksum manifest" in str(got)):
            raise AssertionError(f"manifest json.loads refuses ({expected!r}) but open gave {got!r}")
        return
    if kind == "error":
        if isinstance(expected, UnicodeDecodeError):
            assert isinstance(got, IndexCorruptError) and "not UTF-8 text" in str(got), repr(got)
        elif isinstance(expected, RecursionError):
            # the depth json.loads reaches in the harness is the open's, give or take the frames between them
            assert isinstance(got, (RecursionError, ValueError, KeyError, TypeError, OverflowError)), repr(got)
        else:
            assert type(got) is type(expected) and str(got) == str(expected) and got.args == expected.args, \
                f"json.loads: {expected!r}, open: {got!r}"
            if isinstance(expected, json.JSONDecodeError):
                assert (got.pos, got.lineno, got.colno, got.doc) == \
                    (expected.pos, expected.lineno, expected.colno, expected.doc)
        return
    assert not isinstance(got, (json.JSONDecodeError, RecursionError)), f"json.loads reads it, open gave {got!r}"
    meta = expected
    if (isinstance(meta, dict) and all(type(meta.get(k)) is int for k in ("l_prefix", "l_suffix", "kmer_size"))
            and (meta["l_prefix"], meta["l_suffix"], meta["kmer_size"]) == (3, 7, 10)
            and exact(meta.get("magic"), 1364482114) and exact(meta.get("version"), 2)
            and all(type(meta.get(k, 0)) is int and 0 <= meta.get(k, 0) < 2**64 for k in ("n_kmers", "n_cells"))):
        assert got is None, f"a sound header was refused: {got!r}"


if __name__ == "__main__":
    main("index_header", test_one_input, seeds)
