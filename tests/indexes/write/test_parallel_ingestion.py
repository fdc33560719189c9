"""Ingestion on several threads: everything a run gives (index or chunk files, statistics with the
molecule table, log lines, progress, the error of a bad record) is what one thread gives."""
import logging
import os
import re

import numpy as np
import pytest

from support.noisy_run import BC_LEN, fastq_text, make_pairs, write_gz

from tesko import barcodes  # noqa: E402
from tesko.indexes import process_fastq_reads  # noqa: E402

K, LP, JUMP = 12, 4, 3
UMI = dict(umi_start=BC_LEN, umi_end=BC_LEN + 12)


@pytest.fixture(scope="module")
def noisy(tmp_path_factory):
    d = tmp_path_factory.mktemp("noisy")
    whitelist, r1, r2 = make_pairs()
    (d / "wl.txt").write_text("barcode\n" + "\n".join(whitelist) + "\n")  # a header line first
    return dict(dir=d, r1=r1, r2=r2, r1_path=write_gz(d / "r1.fq.gz", fastq_text(r1)),
                r2_path=write_gz(d / "r2.fq.gz", fastq_text(r2)),
                dictionary=barcodes.create_singlecell_index(str(d / "wl.txt")))


def outcome(out, reads, dictionary, threads, caplog, **kw):
    """Files written, result, statistics, log lines (times left out), progress calls and error."""
    stats, calls, error, result = {}, [], None, []
    caplog.clear()
    with caplog.at_level(logging.INFO):
        try:
            result = process_fastq_reads(reads, str(out), dictionary, K, LP, JUMP, 0, BC_LEN, statistics=stats,
                                         n_report=2500, on_progress=lambda *a: calls.append(a),
                                         read_threads=threads, **kw)
        except Exception as e:  # the same error is part of the same outcome
            error = (type(e), str(e))
    files = {}
    for root, _, names in os.walk(out):
        for n in names:
            path = os.path.join(root, n)
            files[os.path.relpath(path, out)] = open(path, "rb").read()
    stats = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in stats.items()}
    lines = [re.sub(r"[\d,.]+ ?(reads/)?s\b", "(time)", r.getMessage()) for r in caplog.records if r.name == "root"]
    return dict(files=files, result=[os.path.relpath(p, out) for p in result], stats=stats, log=lines,
                progress=calls, error=error)


@pytest.mark.parametrize("kw", [
    dict(barcode_mismatches=1, memory_budget=10 ** 12),  # built at once
    dict(barcode_mismatches=0, chunksize=5000, chunks_only=True),  # spilled mid-batch, many chunks
    dict(barcode_mismatches=1, memory_budget=10 ** 12, **UMI),
    dict(barcode_mismatches=1, chunksize=5000, **UMI),  # molecule ids resolved across spills
    dict(is_bulk=True, chunksize=5000),
], ids=["cells", "exact barcodes, chunks", "molecules", "molecules, chunks", "bulk"])
@pytest.mark.parametrize("threads", [2, 3])
def test_same_outcome_as_one_thread(noisy, tmp_path, caplog, kw, threads):
    reads = [7 if kw.get("is_bulk") else noisy["r1_path"], noisy["r2_path"]]
    dictionary = None if kw.get("is_bulk") else noisy["dictionary"]
    one = outcome(tmp_path / "one", reads, dictionary, 1, caplog, **kw)
    many = outcome(tmp_path / "many", reads, dictionary, threads, caplog, **kw)
    assert one["error"] is None and one["stats"]["kmer_pairs"] > 100000
    st = one["stats"]  # the run holds every kind of pair
    assert st["dropped"] > 0 or kw.get("is_bulk")
    assert min(st["corrected"], st["ambiguous"]) > 0 or not kw.get("barcode_mismatches")
    assert st.get("umi_unreadable", 1) > 0
    assert many == one


@pytest.mark.parametrize("case", ["bad read 2 record", "bad read 1 record", "read 1 longer", "read 2 longer"])
def test_bad_and_unequal_inputs_end_alike(noisy, tmp_path, caplog, case):
    r1, r2 = noisy["r1"], noisy["r2"]
    t1, t2 = fastq_text(r1), fastq_text(r2)
    if case == "bad read 2 record":
        t2 = fastq_text(r2, bad_record=6000)
    elif case == "bad read 1 record":
        t1 = fastq_text(r1, bad_record=9000)
    elif case == "read 1 longer":
        t2 = fastq_text(r2[:10000])
    else:
        t1 = fastq_text(r1[:7000])
    reads = [write_gz(tmp_path / "r1.fq.gz", t1), write_gz(tmp_path / "r2.fq.gz", t2)]
    kw = dict(barcode_mismatches=1, chunksize=5000, **UMI)
    one = outcome(tmp_path / "one", reads, noisy["dictionary"], 1, caplog, **kw)
    many = outcome(tmp_path / "many", reads, noisy["dictionary"], 2, caplog, **kw)
    if case.startswith("bad"):
        assert one["error"][0] is ValueError and "FASTQ record" in one["error"][1]
        assert one["stats"]["failed_input"] == reads[0 if "read 1" in case else 1]
        assert one["stats"]["reads"] == (6000 if "read 2" in case else 9000)
    else:
        assert one["error"] is None and any("only the first" in line for line in one["log"])
    assert many == one


class Lookup:
    """A Python dictionary object: the run keeps the interpreter lock and one thread for it."""

    def __init__(self, index):
        self.index = index

    def lookup(self, code):
        return self.index.lookup(code)


def test_python_lookup_objects_read_on_one_thread(noisy, tmp_path, caplog):
    reads = [noisy["r1_path"], noisy["r2_path"]]
    kw = dict(barcode_mismatches=1, memory_budget=10 ** 12)
    native = outcome(tmp_path / "native", reads, noisy["dictionary"], 1, caplog, **kw)
    python = outcome(tmp_path / "python", reads, Lookup(noisy["dictionary"]), 2, caplog, **kw)
    assert python == native


def test_read_threads_must_be_positive(noisy, tmp_path):
    with pytest.raises(ValueError, match="read_threads must be at least 1, got 0"):
        process_fastq_reads([noisy["r1_path"], noisy["r2_path"]], str(tmp_path / "o"), noisy["dictionary"],
                            K, LP, read_threads=0)
