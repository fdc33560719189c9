"""Molecule counts on molecule indexes: the truth of a simulated run, UMI collapsing, each
multimapping mode on a known answer, decoys, and counts that do not change when indexes merge."""
import json
import os

import numpy as np
import pytest
import scipy.sparse as sp

from support.molecule_run import K, LP, MoleculeRun

from tesko import quantify_index
from tesko.cli import main
from tesko.errors import UsageError

UNIQUE = ["U0", "U1", "U2", "U3"]


def build(run, directory, n_lanes=1, *extra):
    lanes, whitelist = run.write(str(directory) + "_reads", n_lanes)
    args = [p for lane in lanes for p in lane]
    assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3", "--whitelist",
                 whitelist, "-o", str(directory), *extra, *args]) == 0
    return str(directory)


def counts(index, targets, **kw):
    q = quantify_index(index, targets, warn=False, **kw)
    return q, q.matrix.toarray()


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    """Unique transcripts in 6 cells, reads with cDNA errors, molecules with a UMI error read, and
    background reads."""
    run = MoleculeRun(seed=3)
    rng = run.rng
    for cell in range(6):
        for tx in UNIQUE:
            for _ in range(rng.randint(0, 4)):
                run.molecule(cell, tx, umi_error=rng.random() < 0.25, n_reads=rng.randint(1, 5))
        for _ in range(3):
            run.molecule(cell, "background")
    d = tmp_path_factory.mktemp("sim")
    return run, build(run, d / "idx", 2), d


def test_counts_are_the_true_molecules(simulated, tmp_path):
    run, index, _ = simulated
    fasta = run.write_targets(tmp_path / "t.fa", UNIQUE)
    q, m = counts(index, fasta)
    assert run.n_umi_errors > 3
    np.testing.assert_array_equal(m, run.truth(UNIQUE))
    assert q.matrix.dtype == np.int32
    # Without collapsing, every UMI error read is a molecule of its own.
    _, raw = counts(index, fasta, collapse_umis=False)
    assert int(raw.sum() - m.sum()) == run.n_umi_errors
    a = q.to_anndata()
    assert a.uns["tesko"]["count_unit"].startswith("Counts are molecules")
    assert a.uns["tesko"]["params"]["multimapping"] == "unique"
    assert a.var["n_unique"].tolist() == m.sum(axis=0).tolist() and a.var["n_ambiguous"].tolist() == [0] * 4


def test_directional_rule_keeps_balanced_neighbours_apart(tmp_path):
    """Two molecules whose UMIs differ at one base, with 2 and 2 reads: 2 < 2 * 2 - 1, so both
    count; with 3 and 1 reads the second is an error of the first."""
    from tesko.formats.molecule_table import MoleculeTable

    run = MoleculeRun(seed=5, n_cells=1)
    seq = run.targets["U0"]
    umi = "ACGTACGTACGT"
    other = "ACGTACGTACGA"
    bc = run.barcodes[0]
    reads = [(bc + umi, seq[0:60]), (bc + umi, seq[20:80]), (bc + other, seq[40:100]), (bc + other, seq[60:120])]
    run.reads = reads
    run.molecules = []
    index = build(run, tmp_path / "balanced")
    _, m = counts(index, {"U0": seq})
    assert m.tolist() == [[2]] and len(MoleculeTable.read(index)) == 2
    run.reads = reads[:3] + [(bc + umi, seq[100:160])]  # 3 reads against 1
    index = build(run, tmp_path / "skewed")
    _, m = counts(index, {"U0": seq})
    assert m.tolist() == [[1]]
    # Neighbouring UMIs on different targets are different molecules.
    run.reads = reads[:2] + [(bc + umi, seq[100:160]), (bc + "ACGTACGTACGC", run.targets["U1"][:60])]
    index = build(run, tmp_path / "targets")
    _, m = counts(index, {"U0": seq, "U1": run.targets["U1"]})
    assert m.tolist() == [[1, 1]]


@pytest.fixture(scope="module")
def isoforms(tmp_path_factory):
    """Cell 0: 3 molecules of A1's own part, 1 of A2's, 4 of the shared 3' exon; cell 1: 2 shared
    only; cell 2: 1 of U0 only."""
    run = MoleculeRun(seed=7, n_cells=3)
    for _ in range(3):
        run.molecule(0, "A1")
    run.molecule(0, "A2")
    for i in range(4):
        run.molecule(0, "A1" if i % 2 else "A2", region="shared")
    for _ in range(2):
        run.molecule(1, "A2", region="shared")
    run.molecule(2, "U0")
    return run, build(run, tmp_path_factory.mktemp("iso") / "idx")


@pytest.mark.parametrize("mode, want, dtype", [
    ("unique", [[3, 1, 0], [0, 0, 0], [0, 0, 1]], np.int32),
    ("all", [[7, 5, 0], [2, 2, 0], [0, 0, 1]], np.int32),
    # EM in cell 0: a1 = 3 + 4 a1 / (a1 + a2), a2 = 1 + 4 a2 / (a1 + a2) -> 6 and 2; cell 1 has no
    # unique evidence: its 2 molecules split evenly.
    ("em", [[6, 2, 0], [1, 1, 0], [0, 0, 1]], np.float32),
])
def test_multimapping_modes(isoforms, tmp_path, mode, want, dtype):
    run, index = isoforms
    fasta = run.write_targets(tmp_path / "t.fa", ["A1", "A2", "U0"])
    q, m = counts(index, fasta, multimapping=mode)
    np.testing.assert_allclose(m, want, atol=1e-4)
    assert q.matrix.dtype == dtype
    assert q.target_stats["n_unique"].tolist() == [3, 1, 1]
    assert q.target_stats["n_ambiguous"].tolist() == [6, 6, 0]


def test_groups_make_isoforms_one_target(isoforms, tmp_path):
    run, index = isoforms
    fasta = run.write_targets(tmp_path / "t.fa", ["A1", "A2", "U0"])
    groups = tmp_path / "g.tsv"
    groups.write_text("A1\tA\nA2\tA\nU0\tU0\n")
    q, m = counts(index, fasta, groups=str(groups))
    assert q.target_names == ["A", "U0"] and m.tolist() == [[8, 0], [2, 0], [0, 1]]


def test_decoys_keep_absent_siblings_reads_out(isoforms, tmp_path):
    run, index = isoforms
    only_a1 = run.write_targets(tmp_path / "a1.fa", ["A1"])
    decoys = run.write_targets(tmp_path / "decoys.fa", ["A2"])
    _, m = counts(index, only_a1)
    assert m[:, 0].tolist() == [7, 2, 0]  # the shared exon's molecules all land on the one target
    q, m = counts(index, only_a1, decoys=decoys)
    assert m[:, 0].tolist() == [3, 0, 0] and q.target_names == ["A1"]
    assert q.to_anndata().uns["tesko"]["params"]["decoys"] == decoys


def test_min_share(isoforms, tmp_path):
    """With a share below 1 a molecule whose k-mers mostly sit in one target's own part but also in
    the shared exon stays unique; a share that a sibling reaches makes the shared molecules count."""
    run, index = isoforms
    fasta = run.write_targets(tmp_path / "t.fa", ["A1", "A2", "U0"])
    _, strict = counts(index, fasta, min_share=1.0)
    _, loose = counts(index, fasta, min_share=0.5, multimapping="all")
    np.testing.assert_array_equal(loose, [[7, 5, 0], [2, 2, 0], [0, 0, 1]])
    assert strict.tolist() == [[3, 1, 0], [0, 0, 0], [0, 0, 1]]


def test_merges_stack_the_samples_matrices(simulated, tmp_path):
    """A project merge's matrix is the samples' matrices stacked; an index of two lanes merged
    from the indexes of each lane counts as the index of both."""
    run, index, d = simulated
    other = MoleculeRun(seed=3)  # the same transcripts and barcodes, other molecules
    other.rng.seed(11)
    for cell in range(6):
        for tx in UNIQUE:
            for _ in range(other.rng.randint(0, 3)):
                other.molecule(cell, tx, umi_error=other.rng.random() < 0.3, n_reads=other.rng.randint(1, 4))
    index_b = build(other, tmp_path / "b")
    fasta = run.write_targets(tmp_path / "t.fa", UNIQUE)
    merged = tmp_path / "merged"
    assert main(["-q", "merge", "--projects", "--sample-names", "A,B", "-o", str(merged), index, index_b]) == 0
    qa, a = counts(index, fasta)
    qb, b = counts(index_b, fasta)
    qm, m = counts(str(merged), fasta)
    np.testing.assert_array_equal(m, np.vstack([a, b]))
    assert a.sum() > 0 and b.sum() > 0
    assert list(qm.to_anndata().obs_names) == [f"A:{x}" for x in qa.cells.barcode] + [f"B:{x}" for x in qb.cells.barcode]
    info = json.load(open(merged / "run_info.json"))
    assert info["index_unit"] == "molecule" and info["n_molecules"] == sum(
        json.load(open(os.path.join(i, "run_info.json")))["n_molecules"] for i in (index, index_b))
    from tesko.verify import verify_index

    verify_index(str(merged))

    # Lanes: each lane indexed alone, then merged in the shared cell space.
    lanes, whitelist = run.write(str(tmp_path / "lanes"), 2)
    parts = []
    for i, lane in enumerate(lanes):
        out = str(tmp_path / f"lane{i}")
        assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3", "--whitelist",
                     whitelist, "-o", out, *lane]) == 0
        parts.append(out)
    both = tmp_path / "both"
    assert main(["-q", "merge", "-o", str(both), *parts]) == 0
    _, whole = counts(build(run, tmp_path / "whole", 2), fasta)
    _, joined = counts(str(both), fasta)
    np.testing.assert_array_equal(joined, whole)
    np.testing.assert_array_equal(whole, run.truth(UNIQUE))


def test_units_and_kinds_of_index(simulated, tmp_path, capsys):
    run, index, d = simulated
    fasta = run.write_targets(tmp_path / "t.fa", UNIQUE)
    lanes, whitelist = run.write(str(tmp_path / "reads"), 1)
    cells = str(tmp_path / "cells")
    assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3", "--no-umi",
                 "--whitelist", whitelist, "-o", cells, *lanes[0]]) == 0
    q = quantify_index(cells, fasta, warn=False)  # a cell index counts windows, as before
    assert q.to_anndata().uns["tesko"]["count_unit"].startswith("Counts are passing windows")
    # Window counts on the molecule index are the cell index's, cell-count bounds included.
    for kw in ({}, {"min_cells_per_kmer": 2, "window": 40}, {"max_cells_per_kmer": 3, "single_count": True}):
        w = quantify_index(index, fasta, warn=False, count="windows", **kw)
        c = quantify_index(cells, fasta, warn=False, **kw)
        assert w.matrix.nnz > 0
        np.testing.assert_array_equal(w.matrix.toarray(), c.matrix.toarray())
        for key in ("n_kmers", "n_kmers_found", "n_kmers_used"):
            np.testing.assert_array_equal(w.target_stats[key], c.target_stats[key])
    for kw, message in [({"count": "molecules"}, "is a cell index"), ({"decoys": fasta}, "--decoys")]:
        with pytest.raises(UsageError, match=message):
            quantify_index(cells, fasta, **kw)
    for kw, message in [({"window": 40}, "apply to window counts"),
                        ({"multimapping": "most"}, "--multimapping"), ({"min_share": 0}, "--min-share")]:
        with pytest.raises(UsageError, match=message):
            quantify_index(index, fasta, **kw)
    # Molecule and cell indexes do not merge.
    assert main(["merge", "-o", str(tmp_path / "mixed"), index, cells]) == 1
    assert "merge indexes of one kind" in " ".join(capsys.readouterr().err.split())


def test_cli_writes_molecules(simulated, tmp_path, capsys):
    import anndata

    run, index, _ = simulated
    fasta = run.write_targets(tmp_path / "t.fa", UNIQUE)
    out = tmp_path / "m.h5ad"
    assert main(["quantify", index, fasta, "-o", str(out), "--multimapping", "em"]) == 0
    a = anndata.read_h5ad(out)
    np.testing.assert_allclose(a.X.toarray(), run.truth(UNIQUE))
    assert a.uns["tesko"]["params"]["multimapping"] == "em" and "split" in a.uns["tesko"]["count_unit"]
    assert "molecules" in capsys.readouterr().err
    assert sp.issparse(a.X)


def test_mtx_keeps_fractional_molecules(isoforms, tmp_path):
    import gzip

    from tesko.formats.matrix_files import read_10x_mtx

    run, index = isoforms
    fasta = run.write_targets(tmp_path / "t.fa", ["A1", "A2", "U0"])
    for mode, header in (("em", "real"), ("unique", "integer")):
        out = tmp_path / mode
        assert main(["-q", "quantify", index, fasta, "-o", str(out), "--format", "mtx", "--multimapping", mode]) == 0
        with gzip.open(out / "matrix.mtx.gz", "rt") as f:
            assert f.readline().startswith(f"%%MatrixMarket matrix coordinate {header}")
            assert "molecules per target" in f.readline()
        m = read_10x_mtx(out).X
        want = {"em": [[6, 2, 0], [1, 1, 0], [0, 0, 1]], "unique": [[3, 1, 0], [0, 0, 0], [0, 0, 1]]}[mode]
        np.testing.assert_allclose(m.toarray(), want, atol=1e-4)
