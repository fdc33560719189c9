import anndata
import numpy as np
import pytest

from support.generated_index import K, Experiment, revcomp

from tesko.cli import main
from tesko.kmer_processing import encode_kmer


@pytest.fixture(scope="module")
def exp(tmp_path_factory):
    return Experiment(tmp_path_factory.mktemp("query") / "index")


def truth_cells(exp, kmer, both=False):
    cells = set(exp.truth_index.get(encode_kmer(kmer), ()))
    if both:
        cells |= exp.truth_index.get(encode_kmer(revcomp(kmer)), set())
    return sorted(cells)


def kmer_list(exp):
    t = list(exp.targets.values())
    # present k-mers, one twice, one reverse complement, an absent one as a code, lower case
    return [t[0][:K], t[1][3:3 + K], t[0][:K], revcomp(t[2][10:10 + K]), "A" * K, t[3][7:7 + K].lower()]


def read_tsv(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "kmer\tsource\tn_cells\tcells"
    return [line.split("\t") for line in lines[1:]]


@pytest.mark.parametrize("both", [False, True])
def test_tsv_lists_the_cells_of_each_kmer(exp, tmp_path, both):
    kmers = kmer_list(exp)
    f = tmp_path / "k.txt"
    f.write_text("# probes\n" + "\n".join(k if k != "A" * K else "0" for k in kmers) + "\n\n")
    out = tmp_path / "hits.tsv"
    assert main(["query", exp.dir, "--kmers", str(f), "-o", str(out)] + (["--both-strands"] if both else [])) == 0
    rows = read_tsv(out)
    assert [r[0] for r in rows] == [k.upper() for k in kmers]
    name = dict(zip(exp.cell_ids.tolist(), exp.barcodes))
    for kmer, row in zip(kmers, rows):
        cells = truth_cells(exp, kmer.upper(), both)
        assert int(row[2]) == len(cells)
        assert row[3] == ",".join(name[c] for c in cells)
    assert (int(rows[3][2]) > 0) == both  # only found on the other strand


def test_npz_and_h5ad_from_fasta(exp, tmp_path):
    fasta = exp.write_targets(tmp_path / "t.fa")
    assert main(["query", exp.dir, fasta, "-o", str(tmp_path / "q.npz"), "--min-cells", "2"]) == 0
    assert main(["query", exp.dir, fasta, "-o", str(tmp_path / "q.h5ad")]) == 0
    assert main(["query", exp.dir, fasta, "-o", str(tmp_path / "c.npz"), "--min-cells", "2", "--compress"]) == 0
    z = np.load(tmp_path / "q.npz")
    c = np.load(tmp_path / "c.npz")
    assert z.files == c.files and all(np.array_equal(z[f], c[f]) for f in z.files)
    assert (tmp_path / "c.npz").stat().st_size < (tmp_path / "q.npz").stat().st_size
    seqs = list(exp.targets.values())
    n_per = len(seqs[0]) - K + 1
    assert len(z["codes"]) == len(seqs) * n_per and z["labels"][n_per] == b"T1:0"
    for i in range(0, len(z["codes"]), 37):
        seq = seqs[i // n_per][i % n_per:i % n_per + K]
        cells = truth_cells(exp, seq)
        expect = cells if len(cells) >= 2 else []
        assert z["cell_ids"][z["indptr"][i]:z["indptr"][i + 1]].tolist() == expect
    adata = anndata.read_h5ad(tmp_path / "q.h5ad")
    assert adata.shape == (len(exp.cell_ids), len(z["codes"])) and list(adata.obs_names) == exp.barcodes
    col = adata.X[:, 5].toarray().ravel()
    assert exp.cell_ids[col > 0].tolist() == truth_cells(exp, seqs[0][5:5 + K])


@pytest.mark.parametrize("args, code, message", [
    ([], 2, "either a FASTA file or --kmers"),
    (["--kmers", "k.txt", "t.fa"], 2, "either a FASTA file or --kmers"),
    (["--kmers", "k.txt", "-o", "x.csv"], 2, "extension"),
    (["--kmers", "bad.txt"], 1, "bad.txt: line 2"),
    (["--kmers", "short.txt"], 1, "short.txt: line 1"),
    (["--kmers", "k.txt", "--min-cells", "3", "--max-cells", "2"], 2, "below --min-cells"),
])
def test_bad_arguments(exp, tmp_path, capsys, args, code, message):
    (tmp_path / "k.txt").write_text("ACGT" * 4 + "\n")
    (tmp_path / "bad.txt").write_text("ACGT" * 4 + "\nACGTNACGTACGTACG\n")
    (tmp_path / "short.txt").write_text("ACGT\n")
    (tmp_path / "t.fa").write_text(">a\n" + "ACGT" * 8 + "\n")
    argv = [str(tmp_path / a) if a.endswith((".txt", ".fa", ".csv")) else a for a in args]
    if "-o" not in argv:
        argv += ["-o", str(tmp_path / "out.tsv")]
    assert main(["query", exp.dir, *argv]) == code
    lines = [line for line in capsys.readouterr().err.splitlines() if line.strip()]
    assert message in lines[-1]
    assert not (tmp_path / "out.tsv").exists()
