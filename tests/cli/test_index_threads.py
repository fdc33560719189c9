"""``tesko index --threads N`` writes the index of one thread, byte for byte: cells or molecules,
built at once or through chunk files."""
import gzip

import pytest

from support.noisy_run import fastq_text, make_pairs, write_gz

from .test_index import INDEX_FILES, files, index


@pytest.fixture(scope="module")
def lane(tmp_path_factory):
    d = tmp_path_factory.mktemp("noisy")
    whitelist, r1, r2 = make_pairs()
    (d / "wl.txt").write_text("\n".join(whitelist) + "\n")
    return [write_gz(d / "s_R1.fq.gz", fastq_text(r1)), write_gz(d / "s_R2.fq.gz", fastq_text(r2)),
            "--whitelist", str(d / "wl.txt")]


@pytest.mark.parametrize("extra", [
    ("--barcode", "0:16"),
    ("--barcode", "0:16", "--umi", "16:28"),
    ("--barcode", "0:16", "--umi", "16:28", "--chunk-size", "20000"),
], ids=["cells", "molecules", "molecules, chunks"])
def test_threads_write_the_one_thread_index(lane, tmp_path, extra):
    names = INDEX_FILES + (("molecules.bin",) if "--umi" in extra else ())
    got = {}
    for threads in ("1", "2"):
        out = tmp_path / threads
        assert index(lane, out, "--jump", "1", "--threads", threads, *extra) == 0
        # The cell table's gzip header names its temporary file: its text is what must match.
        got[threads] = files(out, names), gzip.decompress((out / "cells.tsv.gz").read_bytes())
    assert got["2"] == got["1"]
