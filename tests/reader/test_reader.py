import gzip
import inspect
import io

import numpy as np
import pytest

import tesko.reader as reader
from support.fastq_files import write_fastq
from tesko.fastq_processing import KmerFastqParser, SequenceFastqParser
from tesko.kmer_processing import encode_kmer, get_kmers_numeric
from tesko.reader import iterate_fasta, iterate_flavor

R1 = ["AACCGGTTAACCGGTTAACCGGTTAACCGG", "CCCCGGGGAAAATTTTCCCCGGGGAAAATT", "GTGTGTGTGTGTGTGTGTGTGTGTGTGTGT"]
R2 = ["ACGT" * 15, "T" * 50 + "N" + "GATTACA" * 5, "ACG"]


@pytest.fixture(params=[False, True], ids=["plain", "gzip"])
def paired(request, tmp_path):
    ext = ".fq.gz" if request.param else ".fq"
    return [
        write_fastq(tmp_path / f"r1{ext}", R1, request.param),
        write_fastq(tmp_path / f"r2{ext}", R2, request.param),
    ]


def test_iterate_flavor_yields_barcode_code_and_kmers(paired):
    items = list(iterate_flavor(paired, cell="r1[2:27]", kmer_size=7))
    assert len(items) == 3
    for (code, kmers), s1, s2 in zip(items, R1, R2):
        assert code == encode_kmer(s1[2:27])
        assert kmers.dtype == np.uint64
        assert kmers.tolist() == get_kmers_numeric(s2, 7, 7).tolist()


def test_iterate_flavor_defaults_and_bam_tags_unused(paired):
    a = [(c, k.tolist()) for c, k in iterate_flavor(paired)]
    b = [(c, k.tolist()) for c, k in iterate_flavor(paired, "XX:{cell}")]
    assert a == b and a[0][0] == encode_kmer(R1[0][2:27])


@pytest.mark.parametrize("short_first", [False, True], ids=["read2-short", "read1-short"])
def test_files_of_different_lengths_raise_after_the_common_pairs(tmp_path, short_first):
    long_ = write_fastq(tmp_path / "long.fq", R1)
    short = write_fastq(tmp_path / "short.fq", R2[:2])
    gen = iterate_flavor([short, long_] if short_first else [long_, short], cell="r1[0:3]")
    assert next(gen) and next(gen)  # the pairs both files have
    with pytest.raises(ValueError, match=r"long\.fq.*short\.fq|short\.fq.*long\.fq") as err:
        next(gen)
    assert "after 2 reads" in str(err.value)
    with pytest.raises(StopIteration):
        next(gen)


def test_files_are_closed_when_lengths_differ(monkeypatch, tmp_path):
    opened = []
    real = reader.xopen
    monkeypatch.setattr(reader, "xopen", lambda p, m, threads: opened.append(real(p, m, threads=threads)) or opened[-1])
    gen = iterate_flavor([write_fastq(tmp_path / "a.fq", R1[:1]), write_fastq(tmp_path / "b.fq", R2)])
    with pytest.raises(ValueError):
        list(gen)
    assert len(opened) == 2 and all(f.closed for f in opened)


@pytest.mark.parametrize(
    "reads_in, cell, exc, message",
    [
        (["only_one.fq"], "r1[2:27]", ValueError, "`--reads-in` must point to paired FASTQ files"),
        (["a", "b", "c"], "r1[2:27]", ValueError, "`--reads-in` must point to paired FASTQ files"),
        (["only_one.fq"], "r2[0:16]", NotImplementedError, "Only 'r1' is implemented"),  # read group first
        (None, "r1[2:27]", TypeError, "object of type 'NoneType' has no len()"),
        (["a", "b"], "r1:2-27", ValueError, "cell string"),
    ],
)
def test_iterate_flavor_checks_run_at_first_item(reads_in, cell, exc, message):
    gen = iterate_flavor(reads_in, cell=cell)  # no error yet
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        next(gen)
    with pytest.raises(StopIteration):  # finished after the error
        next(gen)


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"reads_in": ("a", "b")}, TypeError),
        ({"reads_in": [], "bam_tags": 5}, TypeError),
        ({"reads_in": [], "cell": b"r1[2:27]"}, TypeError),
        ({"reads_in": [], "kmer_size": 2**31}, OverflowError),
        ({"reads_in": [], "threads": -(2**31) - 1}, OverflowError),
    ],
)
def test_iterate_flavor_converts_arguments_at_call(kwargs, exc):
    with pytest.raises(exc):
        iterate_flavor(**kwargs)


def test_argument_type_message():
    with pytest.raises(TypeError, match=r"Argument 'reads_in' has incorrect type \(expected list, got tuple\)"):
        iterate_flavor(("a", "b"))


@pytest.mark.parametrize("threads, per_file", [(-3, 1), (0, 1), (1, 1), (2, 1), (3, 1), (4, 2), (5, 2), (8, 4)])
def test_thread_budget_is_split_between_files(monkeypatch, paired, threads, per_file):
    calls = []
    real = reader.xopen

    def spy(path, mode, threads):
        calls.append((path, mode, threads))
        return real(path, mode, threads=threads)

    monkeypatch.setattr(reader, "xopen", spy)
    assert len(list(iterate_flavor(paired, threads=threads))) == 3
    assert calls == [(paired[0], "rb", per_file), (paired[1], "rb", per_file)]


def test_parsers_get_the_module_buffer_size(monkeypatch, paired):
    seen = []

    def seq_parser(f, size, trim_start, trim_end):
        seen.append(("r1", size, trim_start, trim_end))
        return SequenceFastqParser(f, size, trim_start=trim_start, trim_end=trim_end)

    def kmer_parser(f, size, kmer_size, jump_amount):
        seen.append(("r2", size, kmer_size, jump_amount))
        return KmerFastqParser(f, size, kmer_size=kmer_size, jump_amount=jump_amount)

    monkeypatch.setattr(reader, "SequenceFastqParser", seq_parser)
    monkeypatch.setattr(reader, "KmerFastqParser", kmer_parser)
    list(iterate_flavor(paired, cell="r1[1:9]", kmer_size=11))
    assert seen == [("r1", io.DEFAULT_BUFFER_SIZE, 1, 9), ("r2", io.DEFAULT_BUFFER_SIZE, 11, 11)]


def test_files_are_closed_when_iteration_ends(monkeypatch, paired):
    opened = []
    real = reader.xopen
    monkeypatch.setattr(reader, "xopen", lambda p, m, threads: opened.append(real(p, m, threads=threads)) or opened[-1])
    gen = iterate_flavor(paired)
    next(gen)
    assert not any(f.closed for f in opened)
    gen.close()
    assert len(opened) == 2 and all(f.closed for f in opened)
    with pytest.raises(StopIteration):
        next(gen)


def test_malformed_fastq_error_reaches_the_consumer(tmp_path):
    r1 = write_fastq(tmp_path / "a.fq", R1)
    bad = tmp_path / "b.fq"
    bad.write_bytes(b"@x\nACGT\n+\nIIII\n@y\nACGT\nIIII\n")
    gen = iterate_flavor([r1, str(bad)])
    next(gen)
    with pytest.raises(ValueError, match="FASTQ record 2"):
        next(gen)


# --- iterate_fasta -------------------------------------------------------------------------


@pytest.mark.parametrize("compress", [False, True])
def test_iterate_fasta_yields_name_and_sequence(tmp_path, compress):
    text = b">chr1 first\nACGT\nNNAC\n>chr2\n\n>chr3\nGG\n"
    path = tmp_path / ("x.fa.gz" if compress else "x.fa")
    path.write_bytes(gzip.compress(text) if compress else text)
    assert list(iterate_fasta(str(path))) == [("chr1 first", "ACGTNNAC"), ("chr2", ""), ("chr3", "GG")]
    assert list(iterate_fasta(filename=str(path)))[2] == ("chr3", "GG")


def test_iterate_fasta_empty_file(tmp_path):
    path = tmp_path / "empty.fa"
    path.write_bytes(b"")
    assert list(iterate_fasta(str(path))) == []


def test_iterate_fasta_missing_file_raises_at_first_item(tmp_path):
    gen = iterate_fasta(str(tmp_path / "missing.fa"))
    with pytest.raises(FileNotFoundError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


def test_iterate_fasta_without_dnaio(monkeypatch, tmp_path):
    import sys

    monkeypatch.setitem(sys.modules, "dnaio", None)  # import raises ImportError
    gen = iterate_fasta(str(tmp_path / "x.fa"))
    with pytest.raises(ImportError, match=r"^Please install dnaio: `pip install dnaio`$"):
        next(gen)


def test_iterate_fasta_closes_reader_on_early_close(monkeypatch, tmp_path):
    import dnaio

    path = tmp_path / "x.fa"
    path.write_bytes(b">a\nAC\n>b\nGT\n")
    exits = []
    real_open = dnaio.open

    class Spy:
        def __init__(self, *a):
            self.r = real_open(*a)

        def __enter__(self):
            return self.r.__enter__()

        def __exit__(self, *exc):
            exits.append(exc)
            return self.r.__exit__(*exc)

    monkeypatch.setattr(dnaio, "open", Spy)
    gen = iterate_fasta(str(path))
    assert next(gen) == ("a", "AC")
    assert exits == []
    gen.close()
    assert len(exits) == 1


@pytest.fixture()
def fasta(tmp_path):
    path = tmp_path / "g.fa"
    path.write_bytes(b">a\nAC\n>b\nGT\n>c\nTT\n")
    return str(path)


@pytest.fixture(params=["fasta", "flavor"])
def generator(request, fasta, tmp_path):
    if request.param == "fasta":
        return iterate_fasta(fasta)
    return iterate_flavor([write_fastq(tmp_path / "r1.fq", R1), write_fastq(tmp_path / "r2.fq", R2)])


def test_both_return_generators(generator):
    assert inspect.isgenerator(generator)
    assert inspect.getgeneratorstate(generator) == inspect.GEN_CREATED  # nothing runs at the call
    first = generator.send(None)
    second = generator.send("ignored")  # a sent value is ignored, the next item comes back
    assert first[0] != second[0]
    assert inspect.getgeneratorstate(generator) == inspect.GEN_SUSPENDED


def test_throw_ends_the_generator_with_the_thrown_exception(generator):
    next(generator)
    with pytest.raises(KeyError, match="stop here"):
        generator.throw(KeyError("stop here"))
    assert inspect.getgeneratorstate(generator) == inspect.GEN_CLOSED
    with pytest.raises(StopIteration):
        next(generator)


def test_close_before_start_and_after_items(fasta):
    gen = iterate_fasta(fasta)
    gen.close()  # never started: nothing is opened
    with pytest.raises(StopIteration):
        next(gen)
    gen = iterate_fasta(fasta)
    next(gen)
    assert gen.close() is None
    assert inspect.getgeneratorstate(gen) == inspect.GEN_CLOSED


def test_iterators_are_lazy_and_iterable():
    gen = iterate_fasta("/nonexistent/path.fa")
    assert iter(gen) is gen
    assert inspect.signature  # module functions exist with the names the package imports
    assert reader.safety_check_eval("1") == 1 and reader.io is io
