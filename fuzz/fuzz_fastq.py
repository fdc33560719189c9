"""FASTQ, plain and gzip-compressed, through the native parsers (k-mer and barcode parsers)."""
import gzip
import io
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.fastq_processing import KmerFastqParser, SequenceFastqParser
    from tesko.xopen import xopen

try:
    from isal.isal_zlib import error as IsalError
except ImportError:  # pragma: no cover
    IsalError = zlib.error

EXPECTED = EXPECTED_DEFAULT + (zlib.error, IsalError)
work = Workdir()
FASTQ = b"@r1\nACGTACGTACGTAACCGGTT\n+\nIIIIIIIIIIIIIIIIIIII\n@r2 x\nNNACGUACG\n+\nIIIIIIIII\n"


def seeds():
    # First byte: bit 0 gzip, bit 1 barcode parser; the second gives the buffer size.
    return [b"\x00\x10" + FASTQ, b"\x02\x05" + FASTQ, b"\x01\x40" + gzip.compress(FASTQ),
            b"\x03\x08" + gzip.compress(FASTQ * 3), b"\x00\x01@a\nA\n+\nI\n"]


def test_one_input(data):
    if len(data) < 2:
        return
    mode, buffer_size, body = data[0], data[1] + 1, data[2:]
    if mode & 1:
        path = work.file("in.fastq.gz", body)
        if mode & 4:  # valid gzip of fuzzed text
            path = work.file("in.fastq.gz", gzip.compress(body))
        opener = lambda: xopen(path, "rb")  # noqa: E731
    else:
        opener = lambda: io.BytesIO(body)  # noqa: E731
    try:
        with opener() as f:
            if mode & 2:
                parser = SequenceFastqParser(f, buffer_size, trim_start=mode % 5, trim_end=mode % 5 + 1 + data[1] % 30)
                for _ in parser:
                    pass
            else:
                for codes in KmerFastqParser(f, buffer_size, kmer_size=1 + data[1] % 32, jump_amount=mode % 4):
                    codes.sum()
    except EXPECTED:
        pass


if __name__ == "__main__":
    main("fastq", test_one_input, seeds)
