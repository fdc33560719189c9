"""Ingestion with a UMI window: one molecule id per distinct (cell, UMI), the molecule table, and
indexes that give back the cell index once molecules are mapped to their cells."""
import random

import numpy as np
import pytest

from support.fastq_files import write_fastq
from support.index_model import read_index
from support.kmer_model import model_code

from tesko.formats.molecule_table import MoleculeTable, umi_strings
from tesko.indexes import build_from_sorted_chunks, process_fastq_reads

from .test_fastq_ingestion import rand_seq, write_dictionary

K, LP = 8, 3
BC, UMI = 10, 6


@pytest.fixture
def reads(tmp_path):
    """Reads of 4 dictionary cells, several per (cell, UMI), one UMI with an N, one read 1 too short
    for its UMI, and one absent barcode."""
    rng = random.Random(5)
    barcodes = [rand_seq(rng, BC) for _ in range(4)]
    si = write_dictionary(tmp_path / "dict.bin", barcodes)
    umis = [rand_seq(rng, UMI) for _ in range(5)]
    r1, r2, truth = [], [], []  # truth: (cell, umi) per kept read, in read order
    for i in range(40):
        cell, u = rng.randrange(4), rng.randrange(5)
        r1.append(barcodes[cell] + umis[u])
        r2.append(rand_seq(rng, 3 * K + rng.randrange(K)))
        truth.append((cell, umis[u], r2[-1]))
    r1 += [barcodes[0] + "ACNTGA", barcodes[1] + "ACG", rand_seq(rng, BC) + umis[0]]
    r2 += [rand_seq(rng, 3 * K) for _ in range(3)]
    return dict(si=si, r1=write_fastq(tmp_path / "r1.fq", r1), r2=write_fastq(tmp_path / "r2.fq", r2), truth=truth,
                dir=tmp_path)


def ingest(reads, out, umi=True, **kw):
    stats = {}
    extra = {"umi_start": BC, "umi_end": BC + UMI} if umi else {}
    chunks = process_fastq_reads([reads["r1"], reads["r2"]], str(out), reads["si"], K, LP, trim_start=0, trim_end=BC,
                                 statistics=stats, **extra, **kw)
    if chunks:
        build_from_sorted_chunks(chunks, str(out), K, LP)
    return stats


def expected_molecules(truth):
    order, reads, kmers = {}, {}, {}
    for cell, umi, seq in truth:
        key = (cell, umi)
        order.setdefault(key, len(order))
        reads[key] = reads.get(key, 0) + 1
        kmers[key] = kmers.get(key, 0) + len(seq) // K
    return order, reads, kmers


@pytest.mark.parametrize("chunksize", [100000000, 7])  # built at once, and through several chunks
def test_molecules_are_distinct_cell_umi_pairs(reads, tmp_path, chunksize):
    st = ingest(reads, tmp_path / "m", chunksize=chunksize)
    order, n_reads, n_kmers = expected_molecules(reads["truth"])
    table = MoleculeTable(st["molecule_cells"], st["molecule_umis"], st["molecule_reads"], st["molecule_kmers"], UMI)
    keys = list(zip(table.cell.tolist(), umi_strings(table.umi, UMI)))
    assert keys == list(order)  # ids in order of first appearance
    assert table.reads.tolist() == [n_reads[k] for k in keys] and table.kmers.tolist() == [n_kmers[k] for k in keys]
    # The N in a UMI and the read 1 too short for its UMI drop their reads; the stranger has no barcode.
    assert st["umi_unreadable"] == 2 and st["with_barcode"] + st["corrected"] == 40 and st["dropped"] == 3

    # The index holds every read's k-mers under its molecule's id.
    want = {}
    for cell, umi, seq in reads["truth"]:
        for p in range(0, len(seq) - K + 1, K):
            want.setdefault(model_code(seq[p:p + K]), set()).add(order[(cell, umi)])
    assert {code: set(cells) for code, cells in read_index(str(tmp_path / "m")).items()} == want


def test_molecule_index_maps_back_to_the_cell_index(reads, tmp_path):
    """The cell index is untouched by the UMI code path: the molecule index with ids replaced by
    their cells holds exactly the cell index's (k-mer, cell) pairs."""
    from tesko.indexes import PrefixIndex

    st = ingest(reads, tmp_path / "m")
    cell_stats = ingest(reads, tmp_path / "c", umi=False)
    assert cell_stats["with_barcode"] == 42 and "molecule_cells" not in cell_stats  # reads without a UMI kept

    def pairs(path, cell_of=None):
        index = PrefixIndex()
        index.open(str(path))
        try:
            codes, offsets, ids = (np.asarray(a) for a in index.iterate_all_kmers())
        finally:
            index.close()
        if cell_of is not None:
            ids = cell_of[ids]
        return {(int(c), int(i)) for c, a, b in zip(codes, offsets[:-1], offsets[1:]) for i in ids[a:b]}

    # Without the two reads the UMI window drops, the cell index is the molecule index's cells.
    keep = [i for i in range(43) if i not in (40, 41, 42)]
    sub = {"si": reads["si"], "dir": reads["dir"]}
    r1 = [l.strip() for l in open(reads["r1"])][1::4]
    r2 = [l.strip() for l in open(reads["r2"])][1::4]
    sub["r1"] = write_fastq(tmp_path / "s1.fq", [r1[i][:BC] for i in keep])
    sub["r2"] = write_fastq(tmp_path / "s2.fq", [r2[i] for i in keep])
    ingest(sub, tmp_path / "c2", umi=False)
    assert pairs(tmp_path / "m", np.asarray(st["molecule_cells"])) == pairs(tmp_path / "c2")


@pytest.mark.parametrize("kw, message", [
    ({"umi_start": 10}, "go together"),
    ({"umi_start": 10, "umi_end": 10}, "select 1 to 16"),
    ({"umi_start": 10, "umi_end": 27}, "select 1 to 16"),
    ({"umi_start": -1, "umi_end": 4}, "select 1 to 16"),
])
def test_bad_umi_windows(reads, tmp_path, kw, message):
    with pytest.raises(ValueError, match=message):
        process_fastq_reads([reads["r1"], reads["r2"]], str(tmp_path / "x"), reads["si"], K, LP, trim_end=BC, **kw)


def test_bulk_has_no_umis(reads, tmp_path):
    with pytest.raises(ValueError, match="bulk input has no UMIs"):
        process_fastq_reads([3, reads["r2"]], str(tmp_path / "x"), None, K, LP, is_bulk=True, umi_start=0, umi_end=4)
