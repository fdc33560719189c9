"""Ingestion keywords beyond the plain run: barcode correction, statistics, chunk-only runs and
barcode dictionaries reached through a Python lookup method."""
import os

import numpy as np
import pytest

from support.fastq_files import write_fastq
from support.index_model import index_bytes, index_from_pairs, read_index
from support.kmer_model import model_code, model_windows

from tesko import barcodes  # noqa: E402
from tesko.indexes import build_from_sorted_chunks, process_fastq_reads  # noqa: E402

K, LP = 8, 3
# Whitelist ids are 1-based lines. AAAACCCC and AAAAGCCC differ at base 4 only, so a read with
# AAAATCCC or AAAANCCC sits at distance 1 from both.
WHITELIST = ["ACGTACGT", "AAAACCCC", "AAAAGCCC", "TTTTGGGG"]
CDNA = "GATTACAGATTACCA"  # one k-mer per read at jump K


@pytest.fixture
def whitelist(tmp_path):
    path = tmp_path / "wl.txt"
    path.write_text("barcode\n" + "\n".join(WHITELIST) + "\n")
    return barcodes.create_singlecell_index(str(path))


def ingest(tmp_path, name, r1, dictionary, r2=None, **kw):
    f1 = write_fastq(tmp_path / f"{name}_1.fq", r1)
    f2 = write_fastq(tmp_path / f"{name}_2.fq", [CDNA] * len(r1) if r2 is None else r2)
    out = str(tmp_path / name)
    kw.setdefault("trim_end", 8)
    result = process_fastq_reads([f1, f2], out, dictionary, K, LP, **kw)
    return out, result


def cells_of(out):
    got = read_index(out)
    return sorted({c for cells in got.values() for c in cells})


@pytest.mark.parametrize("barcode, mismatches, cell, outcome", [
    ("ACGTACGT", 1, 1, "with_barcode"),   # exact
    ("ACGTACGA", 1, 1, "corrected"),      # substitution in the last base
    ("TCGTACGT", 1, 1, "corrected"),      # substitution in the first base
    ("ACGTNCGT", 1, 1, "corrected"),      # one N
    ("NTTTGGGG", 1, 4, "corrected"),      # N in the first base
    ("AAAATCCC", 1, None, "ambiguous"),   # two neighbours: AAAACCCC and AAAAGCCC
    ("AAAANCCC", 1, None, "ambiguous"),   # N whose bases give two barcodes
    ("ACGTAGGA", 1, None, "none"),        # distance 2
    ("ACNTACNT", 1, None, "none"),        # two Ns
    ("ACGTACG", 1, None, "none"),         # read shorter than the window
    ("ACGTACGA", 0, None, "none"),        # correction off: today's behaviour
    ("ACGTNCGT", 0, None, "none"),
])
def test_barcode_correction_cases(tmp_path, whitelist, barcode, mismatches, cell, outcome):
    stats = {}
    read1 = barcode + "TTTT" if len(barcode) == 8 else barcode
    out, result = ingest(tmp_path, "c", [read1], whitelist,
                         barcode_mismatches=mismatches, statistics=stats)
    assert result == []
    assert cells_of(out) == ([] if cell is None else [cell])
    assert stats["reads"] == 1
    counts = {k: stats[k] for k in ("with_barcode", "corrected", "dropped", "ambiguous")}
    want = {"with_barcode": 0, "corrected": 0, "dropped": 0, "ambiguous": 0}
    if outcome in ("with_barcode", "corrected"):
        want[outcome] = 1
    else:
        want["dropped"] = 1
        want["ambiguous"] = int(outcome == "ambiguous")
    assert counts == want
    assert stats["kmer_pairs"] == (0 if cell is None else 1)
    assert stats["cell_ids"].tolist() == ([] if cell is None else [cell])


def test_correction_never_changes_exact_reads_and_matches_a_model(tmp_path, whitelist):
    """A larger random run: every read lands where a brute-force Hamming-1 model says, or nowhere."""
    rng = np.random.default_rng(3)
    r1, r2, pairs = [], [], []
    for i in range(300):
        bc = list(WHITELIST[i % 4])
        for _ in range(int(rng.integers(0, 3))):
            bc[int(rng.integers(0, 8))] = "ACGTN"[int(rng.integers(0, 5))]
        bc = "".join(bc)
        seq = "".join("ACGT"[j] for j in rng.integers(0, 4, 20))
        r1.append(bc + "GG")
        r2.append(seq)
        near = [w for w in WHITELIST if sum(a != b for a, b in zip(w, bc)) <= (0 if bc in WHITELIST else 1)]
        if len(near) == 1 and bc.count("N") <= 1:
            pairs += [(k, WHITELIST.index(near[0]) + 1) for k in model_windows(seq, K, K)]
    stats = {}
    out, _ = ingest(tmp_path, "m", r1, whitelist, r2=r2, barcode_mismatches=1, statistics=stats)
    assert read_index(out) == index_from_pairs([k for k, _ in pairs], [c for _, c in pairs])
    assert stats["reads"] == 300
    assert stats["with_barcode"] + stats["corrected"] + stats["dropped"] == 300
    assert int(stats["cell_reads"].sum()) == stats["with_barcode"] + stats["corrected"]


class Everything(barcodes.SpatialIndex):
    def lookup(self, key):
        return 7


class DictLookup:
    def __init__(self, table):
        self.table = table
        self.calls = 0

    def lookup(self, key):
        self.calls += 1
        return self.table.get(key, 0)


def test_python_lookup_objects(tmp_path, whitelist):
    reads = ["ACGTACGTAA", "GGGGGGGGAA", "TTTTGGGGAA"]
    # A subclass's override is called, not the native map.
    out, _ = ingest(tmp_path, "sub", reads, Everything())
    assert cells_of(out) == [7]
    # Any object with lookup: identifier 0 means "not in the dictionary".
    d = DictLookup({model_code("ACGTACGT"): 5, model_code("TTTTGGGG"): 0})
    stats = {}
    out, _ = ingest(tmp_path, "obj", reads, d, statistics=stats)
    assert cells_of(out) == [5] and d.calls == 3
    assert (stats["with_barcode"], stats["dropped"]) == (1, 2)
    # Correction asks the object too.
    d = DictLookup({model_code("ACGTACGT"): 5})
    out, _ = ingest(tmp_path, "objc", ["ACGTACGAAA"], d, barcode_mismatches=1)
    assert cells_of(out) == [5]
    # Bad identifiers from Python end the run like the native conversion does.
    with pytest.raises(OverflowError):
        ingest(tmp_path, "neg", reads, DictLookup({model_code("ACGTACGT"): -1}))


def test_chunks_only_merges_to_the_same_index(tmp_path, whitelist):
    reads = ["ACGTACGTAA", "TTTTGGGGAA"] * 5
    cdna = ["".join("ACGT"[(i * j) % 4] for j in range(30)) for i in range(10)]
    full, result = ingest(tmp_path, "full", reads, whitelist, r2=cdna)
    assert result == []
    lane, chunks = ingest(tmp_path, "lane", reads, whitelist, r2=cdna, chunks_only=True)
    assert len(chunks) == 1 and not os.path.exists(os.path.join(lane, "meta.json"))
    merged = str(tmp_path / "merged")
    build_from_sorted_chunks(chunks, merged, K, LP)
    assert index_bytes(merged) == index_bytes(full)
    # No pair at all: nothing to merge and nothing written.
    empty, chunks = ingest(tmp_path, "none", ["GGGGGGGGAA"], whitelist, chunks_only=True)
    assert chunks == [] and sorted(os.listdir(empty)) == ["_chunks"]


def test_statistics_of_unequal_and_failing_inputs(tmp_path, whitelist):
    stats = {}
    ingest(tmp_path, "u", ["ACGTACGTAA"] * 3, whitelist, r2=[CDNA] * 2, statistics=stats)
    assert (stats["read1_records"], stats["read2_records"], stats["records_exact"]) == (3, 2, True)
    f1 = write_fastq(tmp_path / "bad_1.fq", ["ACGTACGTAA"] * 3)
    f2 = tmp_path / "bad_2.fq"
    f2.write_text(f"@a\n{CDNA}\n+\n{'I' * len(CDNA)}\n@b\n{CDNA}\nno plus line\n")
    stats = {}
    with pytest.raises(ValueError):
        process_fastq_reads([f1, str(f2)], str(tmp_path / "bad"), whitelist, K, LP, trim_end=8, statistics=stats)
    assert stats["failed_input"] == str(f2) and stats["reads"] == 1


@pytest.mark.parametrize("kw, exc, match", [
    (dict(barcode_mismatches=2), ValueError, "barcode_mismatches"),
    (dict(barcode_mismatches=1, trim_start=0, trim_end=40), ValueError, "1 to 3[12] bases"),
    (dict(barcode_mismatches=1, trim_start=0, trim_end=32), ValueError, "1 to 31 bases"),
    (dict(statistics=[]), TypeError, "statistics"),
])
def test_bad_keywords(tmp_path, whitelist, kw, exc, match):
    with pytest.raises(exc, match=match):
        ingest(tmp_path, "k", ["ACGTACGTAA"], whitelist, **kw)


def test_new_keywords_are_keyword_only(tmp_path, whitelist):
    f = write_fastq(tmp_path / "a.fq", ["ACGTACGTAA"])
    with pytest.raises(TypeError):
        process_fastq_reads([f, f], str(tmp_path / "o"), whitelist, K, LP, 0, 0, 8, 100, 10, 1, False, 1)
