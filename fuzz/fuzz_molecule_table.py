"""Molecule tables: "molecules.bin" of a small molecule index, either as fuzzed bytes (the parser) or
as fuzzed columns written well-formed (what counting, queries and verification do with a table that
does not fit its index: ids past its end, cells missing from the cell table, odd UMIs). Every path
must answer or raise a clean error."""
import os
import random
import shutil
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.cli import main as tesko_main
    from tesko.errors import IndexCorruptError, TeskoError
    from tesko.formats.molecule_table import MOLECULE_TABLE_FILE, MoleculeTable
    from tesko.kmer_query import query_kmers
    from tesko.quantification import quantify_index
    from tesko.verify import verify_index

EXPECTED = EXPECTED_DEFAULT + (IndexCorruptError, TeskoError)
work = Workdir()
K = 16


def _build_index() -> tuple[str, dict[str, str]]:
    """A molecule index of 4 cells and 3 transcripts, built once per process."""
    rng = random.Random(7)

    def seq(n):
        return "".join(rng.choice("ACGT") for _ in range(n))

    targets = {f"T{i}": seq(200) for i in range(3)}
    barcodes = [seq(16) for _ in range(4)]
    r1, r2 = [], []
    for _ in range(120):
        t = targets[f"T{rng.randrange(3)}"]
        p = rng.randrange(len(t) - 60)
        r1.append(rng.choice(barcodes) + seq(12) + "T" * 10)
        r2.append(t[p:p + 60])
    base = work.fresh("run")
    os.makedirs(base)

    def fastq(path, reads):
        with open(path, "w") as f:
            f.writelines(f"@r{i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(reads))
        return path

    whitelist = os.path.join(base, "whitelist.txt")
    with open(whitelist, "w") as f:
        f.write("\n".join(barcodes) + "\n")
    out = os.path.join(base, "index")
    code = tesko_main(["-q", "index", "-k", str(K), "--l-prefix", "5", "--chemistry", "10x-3p-v3", "--no-report",
                       "--whitelist", whitelist, "-o", out, fastq(os.path.join(base, "R1.fq"), r1),
                       fastq(os.path.join(base, "R2.fq"), r2)])
    assert code == 0, "building the fuzzing index failed"
    return out, targets


INDEX, TARGETS = _build_index()
PRISTINE = open(os.path.join(INDEX, MOLECULE_TABLE_FILE), "rb").read()


def seeds():
    table = MoleculeTable.read(INDEX)
    columns = np.stack([table.cell, table.umi, table.reads, table.kmers], axis=1).astype("<u4").tobytes()
    return [b"\x00" + PRISTINE, b"\x01" + struct.pack("<B", table.umi_length) + columns,
            b"\x01\x0c" + columns[: len(columns) // 2]]


def test_one_input(data):
    if not data:
        return
    index = work.fresh("index")
    shutil.copytree(INDEX, index)
    path = os.path.join(index, MOLECULE_TABLE_FILE)
    if data[0] % 2 == 0:  # the parser: any bytes
        with open(path, "wb") as f:
            f.write(data[1:])
    else:  # well-formed columns that need not fit the index
        if len(data) < 2:
            return
        umi_length = 1 + data[1] % 16
        body = data[2:]
        n = len(body) // 16
        cols = np.frombuffer(body[: 16 * n], dtype="<u4").reshape(n, 4).T.astype(np.uint32) if n else \
            np.zeros((4, 0), np.uint32)
        umi = cols[1] & np.uint32((1 << (2 * umi_length)) - 1 if umi_length < 16 else 0xFFFFFFFF)
        try:
            MoleculeTable(cols[0], umi, cols[2], cols[3], umi_length).write(index)
        except EXPECTED:
            return
    for step in (lambda: verify_index(index),
                 lambda: quantify_index(index, TARGETS, warn=False),
                 lambda: quantify_index(index, TARGETS, count="windows", warn=False),
                 lambda: query_kmers(index, np.arange(0, 4**K, 4**K // 97, dtype=np.uint64))):
        try:
            step()
        except EXPECTED:
            pass


if __name__ == "__main__":
    main("molecule_table", test_one_input, seeds)
