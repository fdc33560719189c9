"""The index header ("meta.json") and checksum manifest as the core reads them on every open, and the
header as it writes them: a damaged header is refused with the exception and text it has always had
(those of Python's json for text that is not JSON), and the text written is json.dumps(indent=2)'s."""
import json
import os

import pytest

from tesko.errors import IndexCorruptError
from tesko.indexes import PrefixIndex, _write_empty_index, merge_prefix_indices

HEAD = b'"l_prefix": 3, "l_suffix": 7, "kmer_size": 10'


def header(extra):
    return b"{" + HEAD + b", " + extra + b"}"


@pytest.fixture
def index(tmp_path):
    _write_empty_index(str(tmp_path), 10, 3, 7, 5)
    return tmp_path


def open_error(d):
    idx = PrefixIndex()
    with pytest.raises(BaseException) as e:
        idx.open(str(d))
    assert not idx.is_loaded
    return e.value


# meta.json -> (exception type, its text; {path} is the header's path)
DAMAGED = {
    "empty": (b"", json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    "truncated in a key": (b'{"l_prefix": 3, "l_suf', json.JSONDecodeError,
                           "Unterminated string starting at: line 1 column 17 (char 16)"),
    "truncated after a value": (b'{"l_prefix": 3', json.JSONDecodeError,
                                "Expecting ',' delimiter: line 1 column 15 (char 14)"),
    "position on a later line": (b'{\n  "l_prefix": 3,\n  "x": tru\n}', json.JSONDecodeError,
                                 "Expecting value: line 3 column 8 (char 26)"),
    "position counts characters": ('{"é€😀": 1 x}'.encode(), json.JSONDecodeError,
                                   "Expecting ',' delimiter: line 1 column 11 (char 10)"),
    "trailing comma": (b'{"a": 1,}', json.JSONDecodeError,
                       "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"),
    "extra data": (b"{} {}", json.JSONDecodeError, "Extra data: line 1 column 4 (char 3)"),
    "bad escape": (b'{"a": "\\x"}', json.JSONDecodeError, "Invalid \\escape: line 1 column 8 (char 7)"),
    "short unicode escape": (b'{"a": "\\u12"}', json.JSONDecodeError,
                             "Invalid \\uXXXX escape: line 1 column 9 (char 8)"),
    "control character": (b'{"a": "\x01"}', json.JSONDecodeError,
                          "Invalid control character at: line 1 column 8 (char 7)"),
    "byte order mark": (b"\xef\xbb\xbf{}", json.JSONDecodeError,
                        "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"),
    "not UTF-8": (b'{"a": "\xff"}', IndexCorruptError, "Corrupt index: {path} is not UTF-8 text"),
    "encoded surrogate": (b'{"a": "\xed\xa0\x80"}', IndexCorruptError, "Corrupt index: {path} is not UTF-8 text"),
    "not an object": (b"[1]", IndexCorruptError, "Corrupt index: {path} does not hold a JSON object"),
    "key missing": (b'{"l_prefix": 3, "kmer_size": 10}', KeyError, "'l_suffix'"),
    "float": (b'{"l_prefix": 3.0, "l_suffix": 7, "kmer_size": 10}', TypeError,
              "'float' object cannot be interpreted as an integer"),
    "string count": (header(b'"n_kmers": "5"'), TypeError, "'str' object cannot be interpreted as an integer"),
    "null count": (header(b'"n_cells": null'), TypeError, "'NoneType' object cannot be interpreted as an integer"),
    "huge l_prefix": (b'{"l_prefix": 1000000000000000000000000000000, "l_suffix": 7, "kmer_size": 10}',
                      OverflowError, "value too large to convert to int"),
    "negative count": (header(b'"n_kmers": -1'), OverflowError, "can't convert negative value to uint64_t"),
    "count past 64 bits": (header(b'"n_cells": 18446744073709551616'), OverflowError,
                           "value too large to convert to uint64_t"),
    "integer of 5000 digits": (header(b'"x": ' + b"7" * 5000), ValueError,
                               "Exceeds the limit (4300 digits) for integer string conversion: value has 5000 "
                               "digits; use sys.set_int_max_str_digits() to increase the limit"),
    "deep arrays": (b"[" * 100_000, RecursionError,
                    "maximum recursion depth exceeded while decoding a JSON array from a unicode string"),
    "deep objects": (b'{"a": ' * 100_000, RecursionError,
                     "maximum recursion depth exceeded while decoding a JSON object from a unicode string"),
    "magic a string": (header('"magic": "x\'é"'.encode()), IndexCorruptError,
                       "Corrupt index: {path} has magic \"x'é\", expected 1364482114"),
    "magic a float": (header(b'"magic": 1e16'), IndexCorruptError,
                      "Corrupt index: {path} has magic 1e+16, expected 1364482114"),
    "version a list": (header(b'"version": [2, {"a": NaN}]'), ValueError,
                       "Unsupported index: {path} has version [2, {'a': nan}], this reader reads version 2"),
    "sum past an int": (b'{"l_prefix": 2147483647, "l_suffix": 1, "kmer_size": 10}', IndexCorruptError,
                        "Corrupt index: {path} has kmer_size 10 but l_prefix + l_suffix = 2147483648"),
}


@pytest.mark.parametrize("case", list(DAMAGED))
def test_damaged_header_keeps_its_exception_and_text(index, case):
    content, exc, text = DAMAGED[case]
    (index / "meta.json").write_bytes(content)
    e = open_error(index)
    assert type(e) is exc and str(e) == text.replace("{path}", str(index / "meta.json"))
    if isinstance(e, IndexCorruptError):
        assert e.filename == str(index / "meta.json")
    if exc is json.JSONDecodeError:  # all of json.loads's error, not only its text
        with pytest.raises(json.JSONDecodeError) as want:
            json.loads(content.decode())
        assert (e.args, e.msg, e.doc, e.pos, e.lineno, e.colno) == \
            (want.value.args, want.value.msg, want.value.doc, want.value.pos, want.value.lineno, want.value.colno)


@pytest.mark.parametrize("content", [
    header(b'"x": ' + b"[" * 50 + b"]" * 50),
    header(b'"magic": null, "version": 2, "\\u00e9\\ud83d\\ude00": "\\ud800", "n": [NaN, -Infinity, 1.5e999]'),
    b'{"l_prefix": 9, "l_suffix": 7, "kmer_size": 10, "l_prefix": 3}',  # the last of a repeated key
    b' \t\r\n{"l_prefix": 3, "l_suffix": 7, "kmer_size": 10, "n_kmers": -0, "n_cells": true}\n',
], ids=["nested", "unusual values", "repeated key", "bool and -0"])
def test_headers_json_reads_open(index, content):
    (index / "meta.json").write_bytes(content)
    with PrefixIndex() as idx:
        idx.open(str(index))
        assert idx.is_loaded


@pytest.mark.parametrize("content", [
    b"{", b"[]", b'{"files": []}', b"\xff", b'{"files": {}, "x": ' + b"[" * 100_000 + b"]",
    b'{"files": {}, "x": ' + b"1" * 5000 + b"}",
    *(b'{"files": {"pi.bin": {"size": 1280}, "suffixes.bin": {"size": 4}, "data.bin": {"size": %s}}}' % size
      for size in (b"true", b"-1", b"0.0", b'"0"', b"9223372036854775808")),
], ids=["truncated", "not an object", "files a list", "not UTF-8", "deep", "long integer", "size true",
        "size negative", "size float", "size string", "size past int64"])
def test_damaged_manifest_is_refused_by_name(index, content):
    (index / "checksums.json").write_bytes(content)
    e = open_error(index)
    manifest = index / "checksums.json"
    assert type(e) is IndexCorruptError and e.filename == str(manifest)
    assert str(e) == f"Corrupt index: {manifest} is not a valid checksum manifest"


def sources(tmp_path):
    dirs = [str(tmp_path / n) for n in "ab"]
    for d in dirs:
        os.makedirs(d)
        _write_empty_index(d, 10, 3, 7, 5)
    return dirs


def test_project_mapping_is_written_as_json_dumps_writes_it(tmp_path):
    mapping = {0: (0, "é\ud800😀\x7f\x00\n\"\\/"), 1: [1, 1.5, float("nan"), -float("inf"), 1e16, -0.0, 10**40,
                                                         True, None, {2: [], 2.5: {}, None: (), False: "x"}]}
    out = tmp_path / "m"
    merge_prefix_indices(sources(tmp_path), str(out), False, mapping)
    text = (out / "meta.json").read_text()
    keyed = json.dumps({str(k): v for k, v in mapping.items()}, indent=2).replace("\n", "\n  ")
    assert text.endswith('  "cell_id_mask": 8388607,\n  "project_mapping": ' + keyed + "\n}")
    assert text.isascii()


circular = [1]
circular.append(circular)
deep = []
for _ in range(100_000):
    deep = [deep]


@pytest.mark.parametrize("value", [object(), circular, {(1, 2): 3}, deep, 10**5000],
                         ids=["object", "circular", "tuple key", "deep", "long integer"])
def test_project_mapping_json_cannot_hold_is_refused_as_json_dumps_refuses_it(tmp_path, value):
    with pytest.raises(Exception) as want:
        json.dumps({"0": value}, indent=2)
    with pytest.raises(Exception) as e:
        merge_prefix_indices(sources(tmp_path), str(tmp_path / "m"), False, {0: value})
    assert type(e.value) is type(want.value) and str(e.value) == str(want.value)
    assert not (tmp_path / "m" / "meta.json").exists()


@pytest.mark.parametrize("text", [
    b'{"a": [1, 2.5, -0.0, "\\u00e9\\ud83d\\ude00"], "b": {"c": null, "d": true}, "a": 3}',
    b"[]", b'"x"', b"123456789012345678901234567890", b"{", b'{"a": tru}', b"\xff{}", b'{"a": "\xe9"}',
])
def test_read_json_file_reads_as_json_load(tmp_path, text):
    from tesko.formats.index_meta import read_json_file

    path = tmp_path / "x.json"
    path.write_bytes(text)
    try:
        expected = json.loads(text.decode("utf-8"))
    except ValueError as e:
        with pytest.raises(type(e)) as got:
            read_json_file(path)
        assert str(got.value) == str(e)
    else:
        assert read_json_file(path) == expected
    with pytest.raises(FileNotFoundError):
        read_json_file(tmp_path / "missing.json")


def test_set_n_cells_changes_only_the_count(index):
    from tesko.output_folder import set_n_cells

    meta = index / "meta.json"
    before = meta.read_text()
    set_n_cells(str(index), 2**64 - 1)
    after = meta.read_text()
    assert after == before.replace('"n_cells": 5', f'"n_cells": {2**64 - 1}')
    assert json.loads(after)["n_cells"] == 2**64 - 1
    meta.write_text('{"kmer_size": 10}')
    set_n_cells(str(index), 7)
    assert meta.read_text() == '{"kmer_size": 10}'
