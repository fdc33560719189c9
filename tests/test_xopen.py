import bz2
import gzip
import lzma

import pytest
import zstandard

from tesko.xopen import xopen

DATA = b"@r1\nACGT\n+\nIIII\n" * 100

WRITERS = {
    "plain.fq": lambda d: d,
    "x.fq.gz": gzip.compress,
    "x.fq.bz2": bz2.compress,
    "x.fq.xz": lzma.compress,
    "x.fq.zst": lambda d: zstandard.ZstdCompressor().compress(d),
}


@pytest.mark.parametrize("name", sorted(WRITERS))
@pytest.mark.parametrize("threads", [0, 1, 2])
def test_xopen_reads_every_compression(tmp_path, name, threads):
    path = tmp_path / name
    path.write_bytes(WRITERS[name](DATA))
    f = xopen(str(path), "rb", threads=threads)
    try:
        assert f.read() == DATA
    finally:
        f.close()


def test_xopen_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        xopen(str(tmp_path / "missing.fq.gz"), "rb", threads=1)
    with pytest.raises(ValueError):
        xopen(str(tmp_path / "x"), "rb", threads=-1)
    with pytest.raises(TypeError):
        xopen(None, "rb")
