import gzip

import anndata
import numpy as np
import pytest

from support.generated_index import Experiment, revcomp

from tesko.cli import main
from tesko.formats.matrix_files import read_10x_mtx


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    d = tmp_path_factory.mktemp("quantify")
    sc = Experiment(d / "sc")
    sp = Experiment(d / "sp", kind="spatial", seed=8)
    return d, {"sc": sc, "sp": sp}


@pytest.mark.parametrize("kind", ["sc", "sp"])
def test_h5ad_and_mtx_equal_the_truth(runs, kind, tmp_path):
    d, exps = runs
    exp = exps[kind]
    fasta = exp.write_targets(tmp_path / "targets.fa")
    h5ad, mtx = tmp_path / "counts.h5ad", tmp_path / "counts_mtx"
    assert main(["quantify", exp.dir, fasta, "-o", str(h5ad)]) == 0
    assert main(["quantify", exp.dir, fasta, "-o", str(mtx), "--format", "mtx"]) == 0
    truth = exp.truth([[s] for s in exp.targets.values()])

    adata = anndata.read_h5ad(h5ad)
    np.testing.assert_array_equal(adata.X.toarray(), truth)
    assert list(adata.obs_names) == exp.barcodes and list(adata.var_names) == list(exp.targets)
    assert adata.uns["tesko"]["index"].endswith(kind)
    if kind == "sp":
        np.testing.assert_allclose(adata.obsm["spatial"], exp.spatial)

    from_mtx = read_10x_mtx(mtx)
    np.testing.assert_array_equal(from_mtx.X.toarray(), truth)
    assert list(from_mtx.obs_names) == exp.barcodes and list(from_mtx.var_names) == list(exp.targets)
    assert from_mtx.X.dtype == np.int32 and list(from_mtx.var["gene_ids"]) == list(exp.targets)
    with gzip.open(mtx / "matrix.mtx.gz", "rt") as f:
        assert f.readline().startswith("%%MatrixMarket matrix coordinate integer")
    with gzip.open(mtx / "features.tsv.gz", "rt") as f:
        assert f.readline().rstrip("\n").split("\t") == ["T0", "T0", "Gene Expression"]


def test_scanpy_reads_the_mtx_folder(runs, tmp_path):
    sc = pytest.importorskip("scanpy")
    exp = runs[1]["sc"]
    out = tmp_path / "mtx"
    assert main(["quantify", exp.dir, exp.write_targets(tmp_path / "t.fa"), "-o", str(out), "--format", "mtx"]) == 0
    adata = sc.read_10x_mtx(out)
    np.testing.assert_array_equal(adata.X.toarray(), exp.truth([[s] for s in exp.targets.values()]))
    assert list(adata.obs_names) == exp.barcodes and list(adata.var_names) == list(exp.targets)


def test_existing_output_and_overwrite(runs, tmp_path):
    exp = runs[1]["sc"]
    fasta = exp.write_targets(tmp_path / "t.fa")
    out = tmp_path / "x.h5ad"
    out.write_text("keep me")
    assert main(["quantify", exp.dir, fasta, "-o", str(out)]) == 1
    assert out.read_text() == "keep me"
    assert main(["quantify", exp.dir, fasta, "-o", str(out), "--overwrite"]) == 0
    assert anndata.read_h5ad(out).n_obs == len(exp.barcodes)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.fa", "x.h5ad", "x.report.html"]  # no temporary file left


@pytest.mark.parametrize("args, code, message", [
    (["--window", "0"], 2, "--window"),
    (["--window", "8"], 2, "--window 8 is shorter than the index's k-mers"),
    (["--min-cells-per-kmer", "3", "--max-cells-per-kmer", "2"], 2, "--max-cells-per-kmer 2 is below --min-cells-per-kmer 3"),
    (["--min-fraction", "2"], 2, "between 0 and 1"),
    (["--strand", "sense"], 2, "--strand"),
    (["--format", "loom"], 2, "--format"),
    (["--group-by", "(", ], 2, "not a valid regular expression"),
    (["--group-by", "x", "--groups", "g.tsv"], 2, "cannot be used together"),
    (["--group-by", "gene=(\\S+)"], 1, "does not match --group-by"),
    (["--background", "missing.bin"], 1, "missing.bin: no such background model"),
])
def test_bad_arguments(runs, tmp_path, capsys, args, code, message):
    exp = runs[1]["sc"]
    fasta = exp.write_targets(tmp_path / "t.fa")
    (tmp_path / "g.tsv").write_text("T0\tA\n")
    args = [str(tmp_path / a) if a in ("missing.bin", "g.tsv") else a for a in args]
    assert main(["quantify", exp.dir, fasta, "-o", str(tmp_path / "o.h5ad"), *args]) == code
    lines = [line for line in capsys.readouterr().err.splitlines() if line.strip()]
    assert message in lines[-1] and lines[-1].lower().startswith("error:")  # click adds a usage hint above
    assert not (tmp_path / "o.h5ad").exists()


@pytest.mark.parametrize("setup, message", [
    ("no_index", "no such index directory"),
    ("not_index", "not a tesko index"),
    ("no_targets", "t.fa: no such file"),
    ("empty_targets", "no target records"),
    ("bad_targets", "cannot read targets"),
    ("fastq_targets", "t.fa: is a FASTQ file (reads); targets are a FASTA file"),
    ("short_k_background", "bg.bin: holds k-mers of at most 12 bases, not the index's k = 16"),
])
def test_bad_inputs(runs, tmp_path, capsys, setup, message):
    exp = runs[1]["sc"]
    index, fasta = exp.dir, tmp_path / "t.fa"
    if setup == "no_index":
        index = str(tmp_path / "nothing")
    elif setup == "not_index":
        index = str(tmp_path)
    extra = []
    if setup == "short_k_background":
        assert main(["background", "build", exp.write_targets(tmp_path / "ref.fa"), "-k", "12",
                     "-o", str(tmp_path / "bg.bin")]) == 0
        capsys.readouterr()
        extra = ["--background", str(tmp_path / "bg.bin")]
    if setup != "no_targets":
        fasta.write_text({"empty_targets": "", "bad_targets": "this is not fasta\n",
                          "fastq_targets": "@r1\nACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIII\n"}.get(setup, ">a\nACGT\n"))
    assert main(["quantify", index, str(fasta), "-o", str(tmp_path / "o.h5ad"), *extra]) == 1
    err = capsys.readouterr().err.strip()
    assert message in err and len(err.splitlines()) == 1


def test_options_after_the_verb_and_plain_log_lines(runs, tmp_path, capsys):
    exp = runs[1]["sc"]
    fasta = exp.write_targets(tmp_path / "t.fa")
    # stderr is not a terminal here: every log message is one line, however long
    assert main(["quantify", exp.dir, fasta, "-o", str(tmp_path / "a.h5ad"), "--window", "60"]) == 0
    err = capsys.readouterr().err
    warning = [line for line in err.splitlines() if "longer than the run's median" in line]
    assert len(warning) == 1 and warning[0].startswith("WARNING") and len(warning[0]) > 100
    assert any(line.startswith("INFO") and "wrote" in line for line in err.splitlines())
    assert main(["quantify", exp.dir, fasta, "-o", str(tmp_path / "b.h5ad"), "-q"]) == 0
    assert capsys.readouterr().err == ""
    assert main(["quantify", exp.dir, fasta, "-o", str(tmp_path / "c.h5ad"), "-v"]) == 0
    assert "DEBUG" in capsys.readouterr().err
    assert main(["quantify", exp.dir, fasta, "-o", str(tmp_path / "c.h5ad"), "--debug"]) == 1
    assert "Traceback" in capsys.readouterr().err


@pytest.mark.parametrize("chemistry, strand, given, reads_reverse", [
    ("10x-5p", "reverse", None, True),
    ("10x-3p-v3", "forward", None, False),
    ("10x-5p", "forward", "forward", True),  # --strand wins over the chemistry
    (None, "forward", None, False),  # an index that records no strand
])
def test_strand_follows_the_chemistry(tmp_path, chemistry, strand, given, reads_reverse):
    import json

    exp = Experiment(tmp_path / "idx", reverse_reads=reads_reverse)
    info = json.loads((tmp_path / "idx" / "run_info.json").read_text())
    if chemistry:
        from tesko.chemistry import strand_of

        info.update(chemistry=chemistry, strand=strand_of(chemistry))
    (tmp_path / "idx" / "run_info.json").write_text(json.dumps(info))
    out = tmp_path / "o.h5ad"
    assert main(["quantify", exp.dir, exp.write_targets(tmp_path / "t.fa"), "-o", str(out),
                 *(["--strand", given] if given else [])]) == 0
    adata = anndata.read_h5ad(out)
    assert adata.uns["tesko"]["params"]["strand"] == strand
    truth = exp.truth([[s if strand == "forward" else revcomp(s)] for s in exp.targets.values()])
    np.testing.assert_array_equal(adata.X.toarray(), truth)
    assert (adata.X.sum() > 0) == (reads_reverse == (strand == "reverse"))
