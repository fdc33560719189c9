import gc
import gzip
import io
import pickle
import random
import re
import weakref

import numpy as np
import pytest

from tesko.fastq_processing import (
    INVALID_BARCODE_CODE,
    FastKmerProcessor,
    KmerFastqParser,
    SequenceFastqParser,
    _drain,
)
from tesko.kmer_processing import encode_kmer, get_kmers_numeric
from tesko.xopen import xopen

from support.fastq_files import fastq_bytes
from support.kmer_model import model_code, model_windows


def random_reads(n, seed=1, max_len=90):
    rng = random.Random(seed)
    reads = []
    for i in range(n):
        length = rng.choice([0, 1, 3, 5, rng.randint(0, max_len), max_len])
        alphabet = rng.choice(["ACGT", "ACGT", "ACGTN", "acgtACGTU"])
        reads.append("".join(rng.choice(alphabet) for _ in range(length)))
    return reads


def model_barcode(seq, start, end):
    stretch = seq[start:end]
    if len(seq) < end or any(c not in "ACGTUacgtu" for c in stretch):
        return INVALID_BARCODE_CODE
    return model_code(stretch)


READS = random_reads(300)


@pytest.fixture(params=["plain", "gzip", "crlf", "no_final_newline"])
def fastq_file(request, tmp_path):
    if request.param == "gzip":
        path = tmp_path / "r.fq.gz"
        path.write_bytes(gzip.compress(fastq_bytes(READS)))
    else:
        path = tmp_path / "r.fq"
        path.write_bytes(
            fastq_bytes(READS, line_end="\r\n" if request.param == "crlf" else "\n",
                        final_newline=request.param != "no_final_newline")
        )
    return str(path)


# 1 and 7 bytes: every record crosses many refills; 4194304: the whole file in one block.
@pytest.mark.parametrize("buffer_size", [1, 7, 100, 4194304])
@pytest.mark.parametrize("kmer_size, jump", [(5, 5), (4, 1), (24, 0), (31, 3), (32, 1)])
def test_kmer_parser_matches_model(fastq_file, buffer_size, kmer_size, jump):
    with xopen(fastq_file, "rb", threads=1) as f:
        parser = KmerFastqParser(f, buffer_size, kmer_size=kmer_size, jump_amount=jump)
        got = [arr for arr in parser]
    step = jump or kmer_size
    assert len(got) == len(READS)
    for seq, arr in zip(READS, got):
        assert arr.dtype == np.uint64
        assert arr.tolist() == model_windows(seq, kmer_size, step)
        assert arr.tolist() == get_kmers_numeric(seq, kmer_size, step).tolist()
        assert all(c < 4**kmer_size for c in arr.tolist())


@pytest.mark.parametrize("buffer_size", [1, 13, 8192])
@pytest.mark.parametrize("start, end", [(0, 4), (2, 27), (0, 31), (10, 11)])
def test_sequence_parser_matches_encode_kmer(fastq_file, buffer_size, start, end):
    with xopen(fastq_file, "rb", threads=1) as f:
        parser = SequenceFastqParser(f, buffer_size, trim_start=start, trim_end=end)
        codes = []
        while True:
            try:
                codes.append(parser.next_code())
            except StopIteration:
                break
    assert codes == [model_barcode(s, start, end) for s in READS]
    for seq, code in zip(READS, codes):
        if code != INVALID_BARCODE_CODE:
            assert code == encode_kmer(seq[start:end])


def test_next_kmers_and_iteration_agree_and_end_with_stop_iteration():
    data = fastq_bytes(["ACGTACGT", "", "NNNNNNNN", "GGGGCCCC"])
    a = KmerFastqParser(io.BytesIO(data), 5, kmer_size=4, jump_amount=4)
    first = [a.next_kmers().tolist() for _ in range(4)]
    with pytest.raises(StopIteration):
        a.next_kmers()
    with pytest.raises(StopIteration):  # stays at the end
        a.next_kmers()
    assert first == [[30, 30], [], [], [model_code("GGGG"), model_code("CCCC")]]
    assert [x.tolist() for x in KmerFastqParser(io.BytesIO(data), 5, kmer_size=4)] == first
    assert a.records == 4


def test_native_drain_matches_python_iteration(tmp_path):
    data = fastq_bytes(READS)
    records, kmers = _drain(KmerFastqParser(io.BytesIO(data), 64, kmer_size=7, jump_amount=2))
    assert records == len(READS)
    assert kmers == sum(len(model_windows(s, 7, 2)) for s in READS)
    records, valid = _drain(SequenceFastqParser(io.BytesIO(data), 64, trim_start=1, trim_end=9))
    assert valid == sum(model_barcode(s, 1, 9) != INVALID_BARCODE_CODE for s in READS)


@pytest.mark.parametrize(
    "name, data, record, message",
    [
        ("missing plus line", b"@a\nACGT\n+\nIIII\n@b\nACGT\nIIII\n@c\nA\n+\nI\n", 2, "missing '+'"),
        ("length mismatch", b"@a\nACGT\n+\nIII\n", 1, "lengths differ"),
        ("truncated in quality", b"@a\nAC\n+\nII\n@b\nACGT\n+\n", 2, "truncated"),
        ("truncated after header", b"@a\nAC\n+\nII\n@b\n", 2, "truncated"),
        ("no header", b"ACGT\n+\nIIII\n", 1, "'@'"),
        ("fasta instead", b">a\nACGT\n", 1, "'@'"),
        ("quality longer", b"@a\nAC\n+\nII\n@b\nACG\n+\nIIII\n", 2, "lengths differ"),
    ],
)
@pytest.mark.parametrize("buffer_size", [3, 4096])
def test_malformed_fastq_raises_with_record_number(name, data, record, message, buffer_size):
    parser = KmerFastqParser(io.BytesIO(data), buffer_size, kmer_size=2, jump_amount=1)
    good = []
    with pytest.raises(ValueError, match=f"FASTQ record {record}: .*{re.escape(message)}"):
        for arr in parser:
            good.append(arr)
    assert len(good) == record - 1
    # the parser does not resume reading past the bad record
    with pytest.raises(ValueError, match=f"FASTQ record {record}"):
        parser.next_kmers()
    with pytest.raises(ValueError, match=f"FASTQ record {record}"):
        list(SequenceFastqParser(io.BytesIO(data), buffer_size, trim_start=0, trim_end=1))


def test_empty_input_and_blank_lines():
    assert list(KmerFastqParser(io.BytesIO(b""), 10, kmer_size=3)) == []
    data = b"\n@a\nACG\n+\nIII\n\n\n@b\nTTT\n+\nIII\n\n"
    assert [x.tolist() for x in KmerFastqParser(io.BytesIO(data), 4, kmer_size=3)] == [[model_code("ACG")], [model_code("TTT")]]


def test_file_objects_without_readinto_and_broken_ones():
    class ReadOnly:
        def __init__(self, data):
            self._b = io.BytesIO(data)

        def read(self, n):
            return self._b.read(min(n, 5))

    data = fastq_bytes(["ACGTT", "GGA"])
    assert list(SequenceFastqParser(ReadOnly(data), 4, trim_start=0, trim_end=3)) == [model_code("ACG"), model_code("GGA")]

    class Liar(io.RawIOBase):
        def readinto(self, b):
            return len(b) + 10

    with pytest.raises(ValueError, match="byte count"):
        KmerFastqParser(Liar(), 16, kmer_size=3).next_kmers()
    with pytest.raises(TypeError, match="binary mode"):
        KmerFastqParser(io.StringIO("@a\nA\n+\nI\n"), 16, kmer_size=3).next_kmers()
    with pytest.raises(TypeError, match="file object"):
        KmerFastqParser(42, 16, kmer_size=3)


@pytest.mark.parametrize("raise_after", [True, False], ids=["raises", "returns"])
def test_readinto_that_keeps_its_buffer_cannot_reach_parser_memory(raise_after):
    # A file object may keep the buffer it is given (or a slice of it) and raise; whatever it
    # writes there later must not land in, or read from, the parser's own memory.
    kept = []
    data = fastq_bytes(["ACGTACGT"] * 50)

    class Keeper(io.RawIOBase):
        def __init__(self):
            self._b = io.BytesIO(data)
            self.calls = 0

        def readinto(self, b):
            self.calls += 1
            kept.append(memoryview(b)[:])
            if raise_after and self.calls == 2:
                raise OSError("device gone")
            return self._b.readinto(b)

    parser = KmerFastqParser(Keeper(), 64, kmer_size=4)
    if raise_after:
        with pytest.raises(OSError, match="device gone"):
            list(parser)
    else:
        assert len(list(parser)) == 50
    del parser
    for view in kept:  # still Python's memory: writing and reading it is harmless
        view[:] = b"\xff" * len(view)
        assert bytes(view) == b"\xff" * len(view)


@pytest.mark.parametrize(
    "kwargs, exc",
    [
        ({"kmer_size": 0}, ValueError),
        ({"kmer_size": 33}, ValueError),
        ({"kmer_size": 2**40}, OverflowError),
        ({"kmer_size": "24"}, TypeError),
        ({"jump_amount": -1}, ValueError),
    ],
)
def test_kmer_parser_argument_checks(kwargs, exc):
    with pytest.raises(exc):
        KmerFastqParser(io.BytesIO(b""), 16, **kwargs)


@pytest.mark.parametrize("buffer_size, exc", [(0, ValueError), (-5, ValueError), (2**31, OverflowError)])
def test_buffer_size_checks(buffer_size, exc):
    with pytest.raises(exc):
        KmerFastqParser(io.BytesIO(b""), buffer_size)


@pytest.mark.parametrize("start, end", [(5, 5), (6, 5), (-1, 4), (0, 32)])
def test_sequence_parser_rejects_bad_stretch(start, end):
    with pytest.raises(ValueError, match="trim_start"):
        SequenceFastqParser(io.BytesIO(b""), 16, trim_start=start, trim_end=end)


def test_fast_kmer_processor_matches_model():
    rng = random.Random(3)
    groups = [[rng.choice(READS) for _ in range(rng.randint(0, 5))] for _ in range(20)]
    groups[3] = [s.encode() for s in groups[3]]
    for k in (1, 5, 24):
        got = FastKmerProcessor(k, True, k).extract_group_kmers(groups)
        want = sorted({c for g in groups for s in g for c in model_windows(s if isinstance(s, str) else s.decode(), k)})
        assert got.dtype == np.uint64 and got.tolist() == want
        assert len(np.asarray(got, dtype=np.uint64)) == len(want)
    assert FastKmerProcessor(4, True, 4).extract_group_kmers([]).tolist() == []
    assert FastKmerProcessor(4, False, 4).extract_group_kmers([["ACGTACGTA"]]).tolist() == [30]


def test_fast_kmer_processor_rejects_bad_groups():
    with pytest.raises(TypeError, match="group 0"):
        FastKmerProcessor(4, True, 4).extract_group_kmers(["ACGTACGT"])
    with pytest.raises(TypeError, match="str or bytes"):
        FastKmerProcessor(4, True, 4).extract_group_kmers([[1234]])


@pytest.mark.parametrize(
    "make",
    [
        lambda: KmerFastqParser(io.BytesIO(b""), 16),
        lambda: SequenceFastqParser(io.BytesIO(b""), 16),
        lambda: FastKmerProcessor(24, True, 24),
    ],
)
def test_types_refuse_pickling(make):
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(make())


@pytest.mark.parametrize("make", [lambda f: KmerFastqParser(f, 64, kmer_size=5),
                                  lambda f: SequenceFastqParser(f, 64, trim_start=0, trim_end=5)])
def test_parser_in_a_reference_cycle_is_collected(make):
    # A file object that keeps its last error: the traceback reaches the frame holding the parser,
    # which holds the file. The collector frees the cycle only if it sees the parser's references.
    class KeepsError(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, b):
            try:
                raise OSError("boom")
            except OSError as e:
                self.error = e
                raise

    def run():
        f = KeepsError()
        parser = make(f)
        with pytest.raises(OSError):
            next(iter(parser))
        return weakref.ref(f)

    ref = run()
    gc.collect()
    assert ref() is None
