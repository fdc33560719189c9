import logging
import os
import random
import struct

import pytest

from support.fastq_files import write_fastq
from support.index_model import index_bytes, index_from_pairs, read_chunk, read_index, read_meta
from support.kmer_model import model_code, model_windows

from tesko import barcodes  # noqa: E402
from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, write_cell_list_offsets  # noqa: E402
from tesko.indexes import build_from_sorted_chunks, process_fastq_reads  # noqa: E402

K, LP = 8, 3


def write_dictionary(path, barcode_seqs):
    """A spatial index file: identifiers are the record positions (the first barcode gets 0)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(barcode_seqs)))
        for i, b in enumerate(barcode_seqs):
            f.write(struct.pack("<Qff", model_code(b), float(i), float(-i)))
    si = barcodes.SpatialIndex()
    si.load_binary(str(path))
    return si


def rand_seq(rng, n, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(n))


@pytest.fixture
def run(tmp_path):
    """Paired reads over 6 dictionary barcodes (identifier 0 included) and 2 absent ones."""
    rng = random.Random(7)
    known = [rand_seq(rng, 10) for _ in range(6)]
    absent = [rand_seq(rng, 10) for _ in range(2)]
    si = write_dictionary(tmp_path / "dict.bin", known)
    r1, r2, pairs = [], [], []
    for i in range(60):
        bc = (known + absent)[i % 8]
        seq = rand_seq(rng, rng.randint(0, 40), "ACGT" if i % 5 else "ACGTN")
        r1.append(bc + rand_seq(rng, 6))
        r2.append(seq)
        if bc in known:
            cell = known.index(bc)
            pairs += [(k, cell) for k in model_windows(seq, K, K)]
    return dict(si=si, r1=r1, r2=r2, pairs=pairs, tmp=tmp_path, known=known)


def paired(run, name, r1=None, r2=None, **kw):
    tmp = run["tmp"]
    f1 = write_fastq(tmp / f"{name}_1.fq.gz", run["r1"] if r1 is None else r1)
    f2 = write_fastq(tmp / f"{name}_2.fq.gz", run["r2"] if r2 is None else r2)
    out = str(tmp / name)
    kw.setdefault("trim_end", 10)
    kw.setdefault("kmer_size", K)
    kw.setdefault("l_prefix", LP)
    result = process_fastq_reads([f1, f2], out, run["si"], **kw)
    return out, result


def expected(pairs):
    return index_from_pairs([k for k, _ in pairs], [c for _, c in pairs])


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def test_paired_radix_ending_keeps_identifier_zero(run, caplog):
    with caplog.at_level(logging.INFO):
        out, result = paired(run, "one")
    assert result == []
    got = read_index(out)
    assert got == expected(run["pairs"]) and read_meta(out)["n_cells"] == 0
    assert any(0 in cells for cells in got.values())  # the first barcode's reads are indexed
    assert os.listdir(os.path.join(out, "_chunks")) == []
    msgs = messages(caplog)
    assert f"Read 60 sequences total, {len(run['pairs'])} pairs, 0 chunks written" in msgs
    assert f"Single chunk with {len(run['pairs'])} pairs - using radix build" in msgs


@pytest.mark.parametrize("compact, per_pair", [(False, 24), (True, 12)])
@pytest.mark.parametrize("budget_pairs, extra, chunk_pairs, umi", [
    (7, 0, 7, False), (7, -1, 6, False), (7, 0, 7, True), (0, 1, 1, False), (None, 0, None, False)])
def test_memory_budget_replaces_chunksize(run, compact, per_pair, budget_pairs, extra, chunk_pairs, umi):
    # 24 bytes a pair (12 with compact_buffer, whose chunks are sorted in place of the buffer): a
    # budget that holds every pair builds at once whatever chunksize says; a smaller one spills the
    # chunks, byte for byte, that chunksize = budget // per_pair would.
    budget = 10 ** 12 if budget_pairs is None else budget_pairs * per_pair + extra
    kw = dict(umi_start=10, umi_end=16) if umi else {}
    out, result = paired(run, "m", chunksize=1, memory_budget=budget, compact_buffer=compact, **kw)
    ref, _ = paired(run, "ref", **kw)
    if chunk_pairs is None:
        assert result == [] and index_bytes(out) == index_bytes(ref)
        return
    _, want = paired(run, "c", chunksize=chunk_pairs, **kw)
    assert len(result) > 1 and [open(c, "rb").read() for c in result] == [open(c, "rb").read() for c in want]
    build_from_sorted_chunks(result, out, K, LP)
    assert index_bytes(out) == index_bytes(ref)


def test_large_in_memory_build_equals_chunks(run):
    # Over a million pairs: the in-memory build gives the pair buffer back while it partitions it,
    # and must still write what the chunks and their merge write.
    rng = random.Random(3)
    n = 14_000
    r1 = [run["known"][i % 6] + "ACGTAC" for i in range(n)]
    r2 = ["".join(rng.choices("ACGT", k=100)) for _ in range(n)]
    kw = dict(r1=r1, r2=r2, kmer_size=12, l_prefix=4, jump_amount=1)
    out, result = paired(run, "mem", memory_budget=10 ** 12, **kw)
    assert result == []
    chunked, chunks = paired(run, "chunks", chunksize=400_000, **kw)
    assert len(chunks) == 4
    build_from_sorted_chunks(chunks, chunked, 12, 4)
    assert index_bytes(out) == index_bytes(chunked)
    threaded, _ = paired(run, "threads", memory_budget=10 ** 12, build_threads=3, **kw)
    assert index_bytes(threaded) == index_bytes(out)
    # A chunk of over 2^20 pairs is sorted on several threads: the same file.
    _, big = paired(run, "big1", chunksize=1_100_000, **kw)
    _, big2 = paired(run, "big2", chunksize=1_100_000, build_threads=2, **kw)
    assert len(big) == 2 and [open(c, "rb").read() for c in big] == [open(c, "rb").read() for c in big2]
    # Sorted in place of the buffer, on one thread or several: the same files.
    for threads in (1, 3):
        _, compact = paired(run, f"compact{threads}", chunksize=1_100_000, build_threads=threads,
                            compact_buffer=True, **kw)
        assert [open(c, "rb").read() for c in compact] == [open(c, "rb").read() for c in big]


@pytest.mark.parametrize("step", [1, 4])
def test_in_memory_build_writes_the_post_pass_sidecar(run, step):
    # Written with the buckets, on one thread or several (enough pairs for the threaded build): the
    # bytes of the post pass over the finished index, and the index files are those of a build
    # without it. Buckets of tens of thousands of k-mers (l_prefix 2) have 4-byte entries, those of
    # a few (l_prefix 9) 2-byte ones or none.
    rng = random.Random(5)
    n = 7_000
    r1 = [run["known"][i % 6] + "ACGTAC" for i in range(n)]
    r2 = ["".join(rng.choices("ACGT", k=100)) for _ in range(n)]
    for l_prefix in (2, 9):
        kw = dict(r1=r1, r2=r2, kmer_size=12, l_prefix=l_prefix, jump_amount=1, memory_budget=10 ** 12)
        plain, _ = paired(run, f"plain{l_prefix}", **kw)
        write_cell_list_offsets(plain, step=step)
        want = open(os.path.join(plain, CELL_LIST_OFFSETS_FILE), "rb").read()
        for threads in (1, 2, 3):
            out, result = paired(run, f"s{l_prefix}_{threads}", cell_list_step=step, build_threads=threads, **kw)
            assert result == [] and index_bytes(out) == index_bytes(plain)
            assert open(os.path.join(out, CELL_LIST_OFFSETS_FILE), "rb").read() == want


def test_cell_list_step_out_of_range(run):
    for step in (-1, 65537):
        with pytest.raises(ValueError, match="cell_list_step"):
            paired(run, "bad", cell_list_step=step)


@pytest.mark.parametrize("chunksize", [1, 7, 50])
def test_paired_chunks_then_merge(run, caplog, chunksize):
    with caplog.at_level(logging.INFO):
        out, chunks = paired(run, "c", chunksize=chunksize)
    assert chunks == [os.path.join(out, "_chunks", f"chunk_{i}.bin") for i in range(len(chunks))]
    assert len(chunks) >= 2
    merged = sorted(r for c in chunks for r in read_chunk(c))
    assert merged == sorted(run["pairs"])
    assert not os.path.exists(os.path.join(out, "meta.json"))
    build_from_sorted_chunks(chunks, out, K, LP)
    assert read_index(out) == expected(run["pairs"])
    assert messages(caplog)[-1] == f"Written {len(chunks)} chunks - will merge"
    # the same pairs through the single radix build give the same bytes
    ref, _ = paired(run, "ref")
    assert index_bytes(out) == index_bytes(ref)


def test_bulk_chunksize_one(tmp_path, caplog):
    seqs = ["ACGTACGTAC", "GGGGCCCCAAAA", "ACG", "TTTTTTTTT"]
    f = write_fastq(tmp_path / "b.fq.gz", seqs)
    out = str(tmp_path / "o")
    with caplog.at_level(logging.INFO):
        chunks = process_fastq_reads([5, f], out, None, K, LP, chunksize=1, is_bulk=True, jump_amount=2)
    names = [os.path.basename(c) for c in chunks]
    assert names == ["chunk_0.bin", "chunk_1.bin", "chunk_2.bin"]  # the read without k-mers adds none
    assert [read_chunk(c) for c in chunks] == [sorted((k, 5) for k in model_windows(s, K, 2))
                                               for s in seqs if len(s) >= K]
    msgs = messages(caplog)
    assert "  Writing chunk 0 (2 pairs, total 2)" in msgs
    assert "Read 4 sequences total, 6 pairs, 3 chunks written" in msgs
    assert msgs[-1] == "Written 3 chunks - will merge"


def test_exact_chunksize_and_final_chunk(tmp_path, caplog):
    f = write_fastq(tmp_path / "b.fq.gz", ["ACGTACGTACGTACGT", "CCCCCCCC"])  # 2 k-mers, then 1
    with caplog.at_level(logging.INFO):
        chunks = process_fastq_reads([1, f], str(tmp_path / "o"), None, K, LP, chunksize=3, is_bulk=True)
    assert [os.path.basename(c) for c in chunks] == ["chunk_0.bin"]
    f = write_fastq(tmp_path / "c.fq.gz", ["ACGTACGTACGTACGT", "CCCCCCCC", "GGGGGGGG"])
    caplog.clear()
    with caplog.at_level(logging.INFO):
        chunks = process_fastq_reads([1, f], str(tmp_path / "p"), None, K, LP, chunksize=3, is_bulk=True)
    assert [os.path.basename(c) for c in chunks] == ["chunk_0.bin", "chunk_1.bin"]
    assert "  Writing final chunk 1 (1 pairs)" in messages(caplog)
    assert read_chunk(chunks[1]) == [(model_code("GGGGGGGG"), 1)]


@pytest.mark.parametrize("longer", ["r1", "r2"])
def test_mismatched_lengths(run, caplog, longer):
    r1, r2 = run["r1"], run["r2"][:45]
    if longer == "r2":
        r1, r2 = run["r1"][:45], run["r2"]
    with caplog.at_level(logging.INFO):
        out, result = paired(run, "m", r1=r1, r2=r2)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    n1, n2 = (60, 45) if longer == "r1" else (45, 60)
    assert len(warnings) == 1 and f"has {n1} records" in warnings[0] and f"has {n2};" in warnings[0]
    pairs45 = []
    for i in range(45):
        bc = run["r1"][i][:10]
        if bc in run["known"]:
            pairs45 += [(k, run["known"].index(bc)) for k in model_windows(run["r2"][i], K, K)]
    assert read_index(out) == expected(pairs45) != expected(run["pairs"])
    assert any(m.startswith("Read 45 sequences total") for m in messages(caplog))


def test_empty_inputs_and_all_dropped(run, caplog):
    out, result = paired(run, "e", r1=[], r2=[])
    assert result == [] and os.listdir(os.path.join(out, "_chunks")) == []
    assert read_meta(out)["n_kmers"] == 0 and index_bytes(out)["suffixes.bin"] == bytes(4)
    with caplog.at_level(logging.INFO):
        out, result = paired(run, "d", r1=["T" * 16] * 3, r2=["ACGT" * 5] * 3)
    assert result == [] and read_meta(out)["n_kmers"] == 0
    assert "Read 3 sequences total, 0 pairs, 0 chunks written" in messages(caplog)


def test_progress_lines(run, caplog):
    with caplog.at_level(logging.INFO):
        paired(run, "p", n_report=5)
    lines = [m for m in messages(caplog) if m.startswith("  Read ")]
    assert lines and all(m.endswith(" reads/s)") for m in lines)
    reported = {int(m.split()[1]) for m in lines}
    # read i (1-based) carries barcode (i - 1) % 8; slots 6 and 7 are not in the dictionary
    due = {r for r in range(5, 61, 5) if (r - 1) % 8 < 6}
    assert reported <= due and 15 not in reported


def test_progress_as_data(run):
    # Reading every n_report reads, each chunk as it is written, then the merge up to its total; a
    # run built at once reports its index's prefixes instead.
    seen = []
    out, chunks = paired(run, "q", n_report=20, chunksize=50, on_progress=lambda *a: seen.append(a))
    assert [a for a in seen if a[0] == "reading"] == [("reading", r, 0) for r in (20, 40, 60)]
    assert [a for a in seen if a[0] == "writing chunk"] == [("writing chunk", i + 1, 0) for i in range(len(chunks))]
    merged = []
    build_from_sorted_chunks(chunks, out, K, LP, on_progress=lambda *a: merged.append(a))
    assert merged == [("merging", len(run["pairs"]), len(run["pairs"]))]
    seen.clear()
    paired(run, "r", on_progress=lambda *a: seen.append(a))
    assert seen[-1] == ("writing index", 4 ** LP, 4 ** LP)
    with pytest.raises(TypeError, match="on_progress must be callable"):
        paired(run, "s", on_progress=3)
    with pytest.raises(ZeroDivisionError):  # what the callback raises ends the run
        paired(run, "t", n_report=1, on_progress=lambda *a: 1 / 0)


@pytest.mark.parametrize("kw, exc, match", [
    (dict(n_report=0), ValueError, "n_report"),
    (dict(n_report=-3), ValueError, "n_report"),
    (dict(chunksize=0), ValueError, "chunksize"),
    (dict(memory_budget=0), ValueError, "memory_budget"),
    (dict(memory_budget=-24), ValueError, "memory_budget"),
    (dict(kmer_size=40), ValueError, "l_suffix"),
])
def test_bad_settings(run, kw, exc, match):
    with pytest.raises(exc, match=match):
        paired(run, "x", **kw)


def test_bad_arguments(run, tmp_path):
    f = write_fastq(tmp_path / "a.fq.gz", ["ACGTACGTAC"])
    with pytest.raises(TypeError, match=r"^'NoneType' object is not subscriptable$"):
        process_fastq_reads(None, str(tmp_path / "o"), run["si"])
    with pytest.raises(TypeError, match=r"Argument 'reads_in' has incorrect type \(expected list, got tuple\)"):
        process_fastq_reads((f, f), str(tmp_path / "o"), run["si"])
    with pytest.raises(TypeError, match="spatial_index"):
        process_fastq_reads([f, f], str(tmp_path / "o"), {})
    with pytest.raises(OverflowError):
        process_fastq_reads([-1, f], str(tmp_path / "o"), None, is_bulk=True)
    with pytest.raises(FileNotFoundError):
        process_fastq_reads([f, str(tmp_path / "missing.fq")], str(tmp_path / "o"), run["si"])
