"""The native molecule count: argument checks, and a molecule table that does not fit its index."""
import numpy as np
import pytest

from support.molecule_run import MoleculeRun

from tesko.formats.molecule_table import MoleculeTable
from tesko.indexes import PrefixIndex, count_molecules
from tesko.molecule_counting import group_kmer_codes

Z32 = np.zeros(0, np.uint32)


@pytest.fixture(scope="module")
def molecule_index(tmp_path_factory):
    from tesko.cli import main

    run = MoleculeRun(seed=2, n_cells=2)
    for cell in range(2):
        run.molecule(cell, "U0", n_reads=2)
    d = tmp_path_factory.mktemp("m")
    lanes, whitelist = run.write(str(d / "reads"))
    assert main(["-q", "index", "-k", "16", "--l-prefix", "5", "--chemistry", "10x-3p-v3", "--whitelist", whitelist,
                 "-o", str(d / "idx"), *lanes[0]]) == 0
    index = PrefixIndex()
    index.open(str(d / "idx"))
    yield index, MoleculeTable.read(d / "idx"), run
    index.close()


def test_counts_and_checks(molecule_index):
    index, table, run = molecule_index
    codes, indptr = group_kmer_codes([[run.targets["U0"]], [run.targets["U1"]]], 16)
    r = count_molecules(index, codes, indptr, table.cell, table.umi, table.reads, umi_length=12)
    assert r["values"].tolist() == [1.0, 1.0] and r["groups"].tolist() == [0, 0]
    assert r["n_unique"].tolist() == [2, 0] and r["n_molecules"] == 2
    # Per group, its k-mers the index holds, from the counting's own query.
    found = [len(index.query_batch_csr(codes[a:b], count_at_most=2**32 - 1, count_at_least=0)[0])
             for a, b in zip(indptr[:-1].astype(int), indptr[1:].astype(int))]
    assert r["n_kmers_found"].tolist() == found and found[0] > 0 and found[1] == 0
    empty = count_molecules(index, np.zeros(0, np.uint64), np.zeros(1, np.uint64), Z32, Z32, Z32, umi_length=12)
    assert len(empty["cells"]) == 0 and empty["n_molecules"] == 0 and len(empty["n_kmers_found"]) == 0


@pytest.mark.parametrize("change, message", [
    ({"min_share": 0.0}, "min_share must lie in"),
    ({"min_share": 1.5}, "min_share must lie in"),
    ({"min_kmers": 0}, "min_kmers must be at least 1"),
    ({"multimapping": "most"}, "multimapping must be"),
    ({"umi_length": 17}, "umi_length must lie in 1..16"),
    ({"indptr": "decreasing"}, "must not decrease"),
    ({"indptr": np.array([0, 1], np.uint64)}, "must end at len"),
    ({"table": (Z32, Z32, Z32)}, "holds 0 molecules"),
    ({"table": (np.zeros(3, np.uint32), Z32, Z32)}, "same length"),
])
def test_bad_arguments(molecule_index, change, message):
    index, table, run = molecule_index
    codes, indptr = group_kmer_codes([[run.targets["U0"]]], 16)
    indptr = change.pop("indptr", indptr)
    if isinstance(indptr, str):
        indptr = np.array([0, len(codes) + 5, len(codes)], np.uint64)
    columns = change.pop("table", (table.cell, table.umi, table.reads))
    kw = {"umi_length": 12, **change}
    with pytest.raises(ValueError, match=message):
        count_molecules(index, codes, indptr, *columns, **kw)


@pytest.mark.parametrize("bad", [None, "idx", 3])
def test_index_of_wrong_type(molecule_index, bad):
    # None as well: a TypeError naming the parameter, not a failed cast inside the binding.
    _, table, run = molecule_index
    codes, indptr = group_kmer_codes([[run.targets["U0"]]], 16)
    with pytest.raises(TypeError, match=r"Argument 'index' has incorrect type \(expected tesko.indexes.PrefixIndex"):
        count_molecules(bad, codes, indptr, table.cell, table.umi, table.reads, umi_length=12)


@pytest.mark.parametrize("k", [1, 4, 16, 32])
def test_group_kmer_codes_are_each_groups_distinct_kmers(k):
    # Per group: the distinct codes of get_kmers_numeric over its sequences (lower case, U, N and
    # non-ASCII text, bytes and bytearray, repeats across sequences, empty and short groups).
    from tesko.kmer_processing import get_kmers_numeric

    rng = np.random.default_rng(k)
    long = "".join(rng.choice(list("ACGT"), 300))
    groups = [["ACGTNacgtuuGGé" * 3, b"ACGTTTACGGATTACAGATTACAGATTACAGAT", bytearray(b"ACGGGACCGTAACGTT")],
              [], ["AC"], [long, long[50:200]], (s for s in [long[::-1]])]
    want = [sorted({int(c) for s in g for c in get_kmers_numeric(s, k, 1)}) for g in
            [groups[0], [], ["AC"], groups[3], [long[::-1]]]]
    codes, indptr = group_kmer_codes(groups, k)
    assert codes.dtype == np.uint64 and indptr.dtype == np.uint64 and len(indptr) == len(groups) + 1
    assert [codes[a:b].tolist() for a, b in zip(indptr[:-1], indptr[1:])] == want
    with pytest.raises(TypeError, match="not a single str"):
        group_kmer_codes(["ACGT"], k)
    with pytest.raises(TypeError, match="sequence must be str or bytes"):
        group_kmer_codes([[3]], k)
