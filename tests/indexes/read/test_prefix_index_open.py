import json
import logging
import os
import pickle

import pytest

from tesko.indexes import PrefixIndex, _write_empty_index


@pytest.fixture
def empty_index(tmp_path):
    _write_empty_index(str(tmp_path), 10, 3, 7, 5)
    return tmp_path


def test_empty_index_layout(empty_index):
    d = empty_index
    assert (d / "pi.bin").read_bytes() == bytes(20 * 4**3)
    assert (d / "suffixes.bin").read_bytes() == bytes(4)
    assert (d / "data.bin").read_bytes() == b""
    meta_text = (d / "meta.json").read_text()
    meta = json.loads(meta_text)
    assert list(meta) == ["magic", "version", "kmer_size", "l_prefix", "l_suffix", "n_kmers", "n_cells",
                          "n_prefixes", "n_buckets_written"]
    assert meta == {"magic": 1364482114, "version": 2, "kmer_size": 10, "l_prefix": 3, "l_suffix": 7,
                    "n_kmers": 0, "n_cells": 5, "n_prefixes": 64, "n_buckets_written": 0}
    assert meta_text == json.dumps(meta, indent=2)


def test_open_close_life_cycle(empty_index, caplog):
    idx = PrefixIndex("ignored", extra=1)
    assert idx.is_loaded is False
    with caplog.at_level(logging.INFO):
        assert idx.open(str(empty_index), "w") is None
    assert idx.is_loaded is True
    assert "Opened prefix index: 0 kmers, l_prefix=3, data=0.0GB" in caplog.messages
    assert (empty_index / "suffixes.bin").read_bytes() == bytes(4)  # mode "w" modifies nothing
    idx.close()
    idx.close()
    assert idx.is_loaded is False


def test_with_block_closes_on_exit_and_on_error(empty_index):
    with PrefixIndex() as idx:
        idx.open(str(empty_index))
        assert idx.is_loaded is True
    assert idx.is_loaded is False
    with pytest.raises(KeyError):
        with PrefixIndex() as idx:
            idx.open(str(empty_index))
            raise KeyError("inside")
    assert idx.is_loaded is False


def test_missing_meta_and_bad_arguments(tmp_path):
    idx = PrefixIndex()
    with pytest.raises(FileNotFoundError, match=r"^Not found: "):
        idx.open(str(tmp_path))
    with pytest.raises(TypeError, match=r"Argument 'index_dir' has incorrect type \(expected str, got int\)"):
        idx.open(5)
    with pytest.raises(TypeError, match=r"Argument 'mode' has incorrect type \(expected str, got bytes\)"):
        idx.open(str(tmp_path), b"r")
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(idx)


@pytest.mark.parametrize(
    "edit, exc",
    [
        (lambda d: (d / "pi.bin").write_bytes(bytes(20 * 64 - 1)), ValueError),
        (lambda d: (d / "pi.bin").write_bytes(bytes(20 * 64 + 20)), ValueError),
        (lambda d: (d / "meta.json").write_text(json.dumps({"l_prefix": 16, "l_suffix": 1, "kmer_size": 17})),
         ValueError),
        (lambda d: (d / "meta.json").write_text(json.dumps({"l_prefix": 3, "kmer_size": 10})), KeyError),
        # l_prefix + l_suffix overflows an int: refused without signed overflow (UBSan guards it)
        (lambda d: (d / "meta.json").write_text(json.dumps({"l_prefix": 2**31 - 1, "l_suffix": 1, "kmer_size": 10})),
         ValueError),
        (lambda d: (d / "meta.json").write_text("{not json"), ValueError),
        (lambda d: (d / "meta.json").write_text(
            json.dumps({"l_prefix": 3, "l_suffix": 7, "kmer_size": 10, "n_kmers": -1})), OverflowError),
        (lambda d: os.remove(d / "data.bin"), FileNotFoundError),
        (lambda d: (d / "suffixes.bin").write_bytes(b"\0\0"), ValueError),
    ],
    ids=["pi-short", "pi-long", "l_prefix-16", "missing-l_suffix", "l_prefix-2^31-1", "bad-json", "negative-n_kmers",
         "no-data.bin", "short-suffixes"],
)
def test_corrupt_directory_rejected(empty_index, edit, exc):
    edit(empty_index)
    idx = PrefixIndex()
    with pytest.raises(exc):
        idx.open(str(empty_index))
    assert idx.is_loaded is False


def test_header_without_n_kmers(empty_index, caplog):
    (empty_index / "meta.json").write_text(json.dumps({"l_prefix": 3, "l_suffix": 7, "kmer_size": 10}))
    idx = PrefixIndex()
    with caplog.at_level(logging.INFO):
        idx.open(str(empty_index))
    assert any(m.startswith("Opened prefix index: 0 kmers, l_prefix=") for m in caplog.messages)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((None, 10, 3, 7, 0), TypeError, "argument 'od'"),
        (("d", 10, 3, 7, -1), OverflowError, "can't convert negative value to uint64_t"),
        (("d", 2**31, 3, 7, 0), OverflowError, "value too large to convert to int"),
        (("d", 10, 3, 7, 2**64), OverflowError, "value too large to convert to uint64_t"),
    ],
)
def test_write_empty_index_argument_errors(tmp_path, args, exc, text):
    args = tuple(str(tmp_path) if a == "d" else a for a in args)
    with pytest.raises(exc, match=text):
        _write_empty_index(*args)


def test_destruction_calls_a_subclass_close(empty_index):
    import gc

    calls = []

    class Tracking(PrefixIndex):
        def close(self):
            calls.append(self.is_loaded)
            super().close()

    idx = Tracking()
    idx.open(str(empty_index))
    del idx
    assert calls == [True]
    cycle = Tracking()  # collected by the cycle collector instead of by its last reference
    cycle.me = cycle
    del cycle
    gc.collect()
    assert calls == [True, False]


def test_close_override_failure_during_destruction_is_unraisable(empty_index, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append((u.exc_type, str(u.exc_value), u.object)))

    class Failing(PrefixIndex):
        def close(self):
            raise KeyError("close failed")

    idx = Failing()
    idx.open(str(empty_index))
    del idx
    assert reported == [(KeyError, "'close failed'", "tesko.indexes.PrefixIndex.__dealloc__")]
    plain = PrefixIndex()  # the exact type reports nothing
    plain.open(str(empty_index))
    del plain
    assert len(reported) == 1
