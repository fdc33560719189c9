import json
import shutil

import pytest

from support.generated_index import Experiment

from tesko.cli import main


@pytest.fixture(scope="module")
def exp(tmp_path_factory):
    return Experiment(tmp_path_factory.mktemp("info") / "index", kind="spatial")


def test_info_and_verify_a_good_index(exp, capsys):
    assert main(["info", exp.dir, "--verify", "--json"]) == 0
    d = json.loads(capsys.readouterr().out)
    assert d["kmer_size"] == 16 and d["cell_table"]["n_cells"] == len(exp.barcodes) and d["cell_table"]["spatial"]
    assert d["verified"]["n_kmers"] == d["n_kmers"] == len(exp.truth_index)
    assert d["verified"]["n_cell_entries"] == sum(len(c) for c in exp.truth_index.values())
    assert set(d["files"]) == {"meta.json", "pi.bin", "suffixes.bin", "data.bin", "cells.tsv.gz", "run_info.json"}
    assert main(["info", exp.dir]) == 0
    out = capsys.readouterr().out
    assert "k-mers" in out and "spatial coordinates" in out


@pytest.mark.parametrize("name, offset, problem", [
    ("suffixes.bin", 4, "bucket"),
    ("pi.bin", 800, "bucket 100"),
])
def test_verify_names_the_problem(exp, tmp_path, capsys, name, offset, problem):
    bad = tmp_path / "bad"
    shutil.copytree(exp.dir, bad)
    data = bytearray((bad / name).read_bytes())
    for i in range(offset, offset + 4):
        data[i] ^= 0xFF
    (bad / name).write_bytes(bytes(data))
    assert main(["info", str(bad), "--verify"]) == 1
    err = capsys.readouterr().err.strip()
    assert len(err.splitlines()) == 1 and problem in err and str(bad) in err


@pytest.mark.parametrize("setup, message", [("missing", "no such index directory"), ("empty", "not a tesko index"),
                                            ("bad_meta", "damaged index header")])
def test_not_an_index(tmp_path, capsys, setup, message):
    target = tmp_path / "x"
    if setup != "missing":
        target.mkdir()
    if setup == "bad_meta":
        (target / "meta.json").write_text("{")
    assert main(["info", str(target)]) == 1
    assert message in capsys.readouterr().err
