import importlib
import logging
import pickle

import pytest

import tesko.barcodes as tb
from tesko.barcodes import BackgroundModel

from .binfiles import model_bytes, read_model


def loaded_model(tmp_path, records, name="model.bin", **kw):
    path = tmp_path / name
    path.write_bytes(model_bytes(records))
    model = BackgroundModel(5, **kw)
    model.load(str(path))
    return model


def entries(model, tmp_path):
    out = tmp_path / "entries.bin"
    model.save(str(out))
    return read_model(out)


def test_new_model_has_nothing_above_cutoff():
    model = BackgroundModel(5)
    assert not any(model.is_mer_above_cutoff(k, 0) for k in (0, 1, 2**64 - 1))


def test_cutoff_is_strict(tmp_path):
    model = loaded_model(tmp_path, [(10, 1), (20, 2), (30, 65535)])
    assert [model.is_mer_above_cutoff(10, 1), model.is_mer_above_cutoff(20, 1)] == [False, True]
    assert not model.is_mer_above_cutoff(20, 2)
    assert model.is_mer_above_cutoff(30, 65534) and not model.is_mer_above_cutoff(30, 65535)
    assert not model.is_mer_above_cutoff(kmer=99, cutoff=0)


def test_save_load_round_trip_keeps_order(tmp_path):
    records = [(2**64 - 1, 7), (5, 1), (3, 65535), (4, 2)]
    model = loaded_model(tmp_path, records)
    assert entries(model, tmp_path) == records
    again = BackgroundModel(5)
    again.load(str(tmp_path / "entries.bin"))
    assert entries(again, tmp_path) == records


def test_repeated_code_in_file_keeps_first_place_and_last_count(tmp_path):
    model = loaded_model(tmp_path, [(5, 1), (6, 2), (5, 9)])
    assert entries(model, tmp_path) == [(5, 9), (6, 2)]


def test_empty_model_file(tmp_path):
    model = loaded_model(tmp_path, [])
    assert entries(model, tmp_path) == []


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x00" * 7,
        model_bytes([(1, 1), (2, 2)], count=3),
        model_bytes([(1, 1), (2, 2)], count=1),
        model_bytes([(1, 1)])[:-1],
        model_bytes([], count=2**64 - 1),
    ],
    ids=["empty", "short-header", "truncated", "oversized", "cut-record", "huge-count"],
)
def test_bad_model_file_rejected_contents_kept(tmp_path, data):
    model = loaded_model(tmp_path, [(10, 3)])
    bad = tmp_path / "bad.bin"
    bad.write_bytes(data)
    with pytest.raises(ValueError):
        model.load(str(bad))
    assert entries(model, tmp_path) == [(10, 3)]


def test_file_failures(tmp_path):
    model = loaded_model(tmp_path, [(10, 3)])
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(OSError, match=f"^Cannot open file {missing} for reading$"):
        model.load(missing)
    target = str(tmp_path / "no" / "model.bin")
    with pytest.raises(OSError, match=f"^Cannot open file {target} for writing$"):
        model.save(target)
    with pytest.raises(OSError):
        model.save("/dev/full")  # the write fails after a successful open
    assert model.is_mer_above_cutoff(10, 2)


@pytest.mark.parametrize("method", ["save", "load"])
def test_filename_argument(method):
    fn = getattr(BackgroundModel(5), method)
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected str, got int\)$"):
        fn(1)
    with pytest.raises(AttributeError):
        fn(None)
    with pytest.raises(UnicodeEncodeError):
        fn("caf\u00e9")


@pytest.mark.parametrize(
    "kmer, cutoff, message",
    [
        (-1, 0, "can't convert negative value to uint64_t"),
        (2**64, 0, "value too large to convert to uint64_t"),
        (0, 65536, "value too large to convert to uint16_t"),
        (0, -1, "can't convert negative value to uint16_t"),
    ],
)
def test_cutoff_argument_ranges(kmer, cutoff, message):
    with pytest.raises(OverflowError, match=f"^{message}$"):
        BackgroundModel(5).is_mer_above_cutoff(kmer, cutoff)


def test_constructor_and_export():
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        BackgroundModel(2**31)
    model = BackgroundModel(kmer_size=-3, verbose=0)  # passed on unchanged, checked by the encoders
    with pytest.raises(NotImplementedError, match="^Cannot save as FASTA yet$"):
        model.export_fasta("out.fa")
    with pytest.raises(TypeError):
        model.export_fasta(3)
    with pytest.raises(TypeError):
        pickle.dumps(model)


# --- Building from FASTA: needs the package's FASTA reader and file check. ---


def _require(module, name):
    try:
        mod = importlib.import_module(module)
    except ImportError:
        mod = None
    if getattr(mod, name, None) is None:
        pytest.skip(f"{module}.{name} is not available")


@pytest.fixture
def reference(tmp_path, monkeypatch):
    """Writes a FASTA file; each base of a sequence stands for one k-mer code (its ord)."""
    _require("tesko.reader", "iterate_fasta")
    _require("tesko.utils", "check_file_exists")

    def sliding(sequence, kmer_size, *, remove_noncomplex):
        assert remove_noncomplex is True and kmer_size == 5
        return [ord(c) for c in sequence]

    monkeypatch.setattr(tb, "get_sliding_kmers_numeric", sliding, raising=False)

    def write(records, name="ref.fa"):
        path = tmp_path / name
        path.write_text("".join(f">{n}\n{s}\n" for n, s in records))
        return str(path)

    return write


@pytest.mark.parametrize(
    "names, consecutive, count",
    [
        (["GENE1:tx1", "GENE1:tx2", "GENE2:tx1"], True, 2),
        (["GENE1:tx1", "GENE1:tx2", "GENE2:tx1"], False, 3),
        (["GENE1:a", "GENE2:a", "GENE1:b"], True, 3),
        (["GENE1:a", "GENE1:b:c", "GENE1"], True, 1),
        (["only"], True, 1),
    ],
)
def test_gene_grouping(tmp_path, reference, names, consecutive, count):
    model = BackgroundModel(5, verbose=False)
    model.create_from_reference(reference([(n, "ACGT") for n in names]), consecutive_genes=consecutive)
    assert entries(model, tmp_path) == [(ord(c), count) for c in "ACGT"]


def test_repeats_count_once_per_group_and_runs_add_up(tmp_path, reference, caplog):
    path = reference([("g1", "AAAAA"), ("g2", "AC")])
    model = BackgroundModel(5)
    with caplog.at_level(logging.INFO):
        model.create_from_reference(path)
    assert entries(model, tmp_path) == [(ord("A"), 2), (ord("C"), 1)]
    assert caplog.messages[-1] == "Processed 2 unique 5-mers across 7 occurrences"
    model.create_from_reference(filename=path)
    assert entries(model, tmp_path) == [(ord("A"), 4), (ord("C"), 2)]


def test_counts_saturate(tmp_path, reference):
    model = loaded_model(tmp_path, [(ord("A"), 65535), (ord("C"), 65534)], verbose=False)
    model.create_from_reference(reference([("g", "AC")]))
    assert entries(model, tmp_path) == [(ord("A"), 65535), (ord("C"), 65535)]


def test_progress_only_when_verbose(reference, monkeypatch):
    import rich.progress

    seen = []

    def track(iterable, description):
        seen.append(description)
        return iterable

    monkeypatch.setattr(rich.progress, "track", track)
    path = reference([("g", "A")])
    BackgroundModel(5, verbose=False).create_from_reference(path)
    assert seen == []
    BackgroundModel(5).create_from_reference(path)
    assert seen == ["Computing background 5-mer"]


def test_missing_reference_changes_nothing(tmp_path, reference):
    model = loaded_model(tmp_path, [(1, 1)], verbose=False)
    with pytest.raises(Exception):
        model.create_from_reference(str(tmp_path / "missing.fa"))
    assert entries(model, tmp_path) == [(1, 1)]


@pytest.fixture
def dump(tmp_path):
    _require("tesko.reader", "iterate_fasta")
    _require("tesko.kmer_processing", "encode_kmer")
    from tesko.kmer_processing import encode_kmer

    def write(records):
        path = tmp_path / "dump.fa"
        path.write_text("".join(f">{n}\n{s}\n" for n, s in records))
        return str(path)

    return write, lambda s: encode_kmer(s, 5)


def test_jellyfish_import(tmp_path, dump):
    write, code = dump
    model = loaded_model(tmp_path, [(123, 9)], verbose=False)
    model.import_jellyfish_fasta(write([("17", "ACGTA"), ("3", "TTGCA"), ("5", "ACGTA")]))
    assert entries(model, tmp_path) == [(code("ACGTA"), 5), (code("TTGCA"), 3)]


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("70000", OverflowError, "^value too large to convert to uint16_t$"),
        ("-1", OverflowError, "^can't convert negative value to uint16_t$"),
        ("many", ValueError, "invalid literal for int"),
    ],
)
def test_jellyfish_bad_count(tmp_path, dump, name, error, message):
    write, code = dump
    model = loaded_model(tmp_path, [(123, 9)], verbose=False)
    with pytest.raises(error, match=message):
        model.import_jellyfish_fasta(write([("2", "ACGTA"), (name, "TTGCA")]))
    # Emptied first; records before the bad one stay.
    assert entries(model, tmp_path) == [(code("ACGTA"), 2)]
