import json
import os

import anndata
import numpy as np
import pytest
import scipy.sparse as sp

from support.generated_index import Experiment

from tesko.formats.cell_table import CellTable
from tesko.cli import main


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    d = tmp_path_factory.mktemp("merge")
    a = Experiment(d / "day1", seed=21)
    b = Experiment(d / "day2", seed=22, n_cells=9)
    return d, a, b


def quantify(index, fasta, out):
    assert main(["quantify", index, fasta, "-o", str(out)]) == 0
    return anndata.read_h5ad(out)


def test_project_merge_quantifies_to_the_concatenation(samples, tmp_path):
    d, a, b = samples
    fasta = tmp_path / "targets.fa"
    fasta.write_text("".join(f">{n}\n{s}\n" for n, s in {**a.targets, **{"U" + k: v for k, v in b.targets.items()}}
                             .items()))
    merged = tmp_path / "both"
    assert main(["merge", "--projects", "--sample-names", "A,B", "-o", str(merged), a.dir, b.dir]) == 0
    xa, xb, xm = (quantify(i, str(fasta), tmp_path / f"{n}.h5ad")
                  for n, i in (("a", a.dir), ("b", b.dir), ("m", str(merged))))
    np.testing.assert_array_equal(xm.X.toarray(), sp.vstack([xa.X, xb.X]).toarray())
    assert xm.X.sum() > 0
    assert list(xm.obs_names) == [f"A:{c}" for c in a.barcodes] + [f"B:{c}" for c in b.barcodes]
    assert list(xm.obs["sample"]) == ["A"] * len(a.barcodes) + ["B"] * len(b.barcodes)
    assert xm.obs["cell_id"].tolist() == a.cell_ids.tolist() + [(1 << 23) | int(c) for c in b.cell_ids]
    info = json.loads((merged / "run_info.json").read_text())
    assert info["merge_projects"] and info["inputs"]["samples"] == ["A", "B"]
    assert info["command"][:3] == ["tesko", "merge", "--projects"]
    assert info["n_cells"] == len(a.barcodes) + len(b.barcodes)
    assert info["cdna_read_length"]["median"] == 40
    assert info["request"]["index_dirs"] == [a.dir, b.dir] and info["request"]["sample_names"] == ["A", "B"]
    assert info["request"]["projects"] is True and info["request"]["verify"] is False
    assert sorted(os.listdir(tmp_path)) == ["a.h5ad", "a.report.html", "b.h5ad", "b.report.html", "both", "m.h5ad",
                                            "m.report.html", "targets.fa"]


def test_shared_cell_space_merge(tmp_path):
    # two lanes of the same cells: same ids, same barcodes
    a = Experiment(tmp_path / "lane1", seed=31)
    b = Experiment(tmp_path / "lane2", seed=31, reads_per_cell=3)
    out = tmp_path / "all"
    assert main(["merge", "-o", str(out), a.dir, b.dir]) == 0
    t = CellTable.read(out)
    assert t.barcode == a.barcodes and t.sample is None
    assert main(["info", str(out), "--verify"]) == 0


@pytest.mark.parametrize("case, code, message", [
    ("one", 2, "at least two indexes"),
    ("names_without_projects", 2, "--sample-names needs --projects"),
    ("name_count", 2, "1 sample names for 2 indexes"),
    ("same_dir_names", 2, "same directory name"),
    ("not_shared", 1, "do not share one cell space"),
    ("output_exists", 1, "is not empty"),
    ("k_differs", 1, "kmer_size"),
    ("remerge", 1, "does not fit"),
])
def test_bad_merges(samples, tmp_path, capsys, case, code, message):
    d, a, b = samples
    out = tmp_path / "out"
    argv = ["merge", "-o", str(out), a.dir, b.dir]
    if case == "one":
        argv = ["merge", "-o", str(out), a.dir]
    elif case == "names_without_projects":
        argv += ["--sample-names", "x,y"]
    elif case == "name_count":
        argv += ["--projects", "--sample-names", "x"]
    elif case == "same_dir_names":
        os.makedirs(tmp_path / "x")
        os.symlink(a.dir, tmp_path / "x" / "day1")
        argv += ["--projects", str(tmp_path / "x" / "day1")]
        argv.remove(b.dir)
    elif case == "output_exists":
        os.makedirs(out)
        (out / "file").write_text("x")
    elif case == "k_differs":
        meta = json.loads(open(os.path.join(a.dir, "meta.json")).read())
        os.makedirs(tmp_path / "other")
        for n in ("pi.bin", "suffixes.bin", "data.bin"):
            os.symlink(os.path.join(a.dir, n), tmp_path / "other" / n)
        (tmp_path / "other" / "meta.json").write_text(json.dumps({**meta, "kmer_size": 20}))
        argv = ["merge", "-o", str(out), a.dir, str(tmp_path / "other")]
    elif case == "remerge":
        assert main(["merge", "--projects", "-o", str(tmp_path / "m1"), a.dir, b.dir]) == 0
        argv = ["merge", "--projects", "--sample-names", "p,q", "-o", str(out), str(tmp_path / "m1"), a.dir]
    assert main(argv) == code
    lines = [line for line in capsys.readouterr().err.splitlines() if line.strip()]
    assert message in lines[-1]
    assert not out.exists() or os.listdir(out) == ["file"]
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".tesko")]
