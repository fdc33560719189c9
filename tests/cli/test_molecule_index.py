"""``tesko index`` with a UMI window: molecule indexes by default for presets with a UMI."""
import json
import os

import numpy as np
import pytest

from tesko.cli import main
from tesko.formats.cell_table import CellTable
from tesko.formats.molecule_table import MoleculeTable, umi_strings

from .run_data import BC_LEN, UMI_LEN, lane_args, make_run
from .test_index import INDEX_FILES, K, LP, SIDECAR, files, index


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("run"), n_cells=6, reads_per_cell=4)


@pytest.fixture(scope="module")
def molecule_index(run, tmp_path_factory):
    out = tmp_path_factory.mktemp("m") / "idx"
    assert index(lane_args(run), out, "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"]) == 0
    return out


def test_preset_with_umi_indexes_molecules(run, molecule_index, tmp_path):
    out = molecule_index
    assert sorted(os.listdir(out)) == sorted(INDEX_FILES + (SIDECAR, "cells.tsv.gz", "run_info.json", "report.html", "molecules.bin"))
    info = json.load(open(out / "run_info.json"))
    assert (info["index_unit"], info["umi_window"], info["molecule_table"]) == ("molecule", [16, 28], "molecules.bin")
    report = (out / "report.html").read_text()
    assert "median molecules per cell" in report and "UMI R1 16:28" in report  # users judge cells by molecules
    table = MoleculeTable.read(out)
    cells = CellTable.read(out)
    # Every kept read's (cell, UMI), in order of first appearance over the lanes.
    barcode_of = dict(zip(cells.cell_id.tolist(), cells.barcode))
    got = [(barcode_of[c], u) for c, u in zip(table.cell.tolist(), umi_strings(table.umi, UMI_LEN))]
    assert len(got) == len(set(got)) == info["n_molecules"]
    kept = {(r[:BC_LEN], r[BC_LEN:]) for r in run["r1"] if r[:BC_LEN] in run["barcodes"]}
    assert kept <= set(got)  # exact barcodes; corrected ones are named by their cell
    assert int(table.reads.sum()) == info["statistics"]["with_barcode"] + info["statistics"]["corrected"]
    assert np.all(table.kmers == table.reads * (40 // K))

    # A custom layout with the same windows is the same index; --memory 600 spills chunks in both lanes,
    # merged by prefix ranges on 3 threads.
    custom = tmp_path / "custom"
    assert index(lane_args(run), custom, "--barcode", "0:16", "--umi", "16:28", "--memory", "600",
                 "--threads", "3", "--whitelist", run["whitelist"]) == 0
    names = INDEX_FILES + ("molecules.bin",)
    assert files(custom, names) == files(out, names)


def test_custom_layout_without_umi_is_the_cell_index(run, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    assert index(lane_args(run), a, "--barcode", "0:16", "--whitelist", run["whitelist"]) == 0
    assert index(lane_args(run), b, "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist", run["whitelist"]) == 0
    assert files(a) == files(b) and not (a / "molecules.bin").exists()
    assert "index_unit" not in json.load(open(a / "run_info.json"))


@pytest.mark.parametrize("args, message", [
    (["--chemistry", "10x-3p-v3", "--umi", "16:40"], "at most 16"),
    (["--barcode", "0:16", "--umi", "10:20"], "overlaps the barcode window"),
    (["--barcode", "0:16", "--umi", "16-28"], "--umi must be START:END"),
    (["--chemistry", "10x-3p-v3", "--umi", "16:28", "--no-umi"], "not both"),
])
def test_umi_usage_errors(run, tmp_path, capsys, args, message):
    assert index(lane_args(run), tmp_path / "x", *args, "--whitelist", run["whitelist"]) == 2
    assert message in " ".join(capsys.readouterr().err.split())
    assert not (tmp_path / "x").exists()


def test_umi_window_beyond_read_1(run, tmp_path, capsys):
    out = tmp_path / "x"
    assert index(lane_args(run), out, "--barcode", "0:16", "--umi", "28:36", "--whitelist", run["whitelist"]) == 1
    err = " ".join(capsys.readouterr().err.split())
    assert "UMI window ends at base 36" in err and "R1_001.fastq.gz" in err
    assert not out.exists()


@pytest.mark.parametrize("damage, message", [
    (lambda p: p.unlink(), "is missing"),
    (lambda p: p.write_bytes(b"TESKOMOX" + p.read_bytes()[8:]), "not a tesko molecule table"),
    (lambda p: p.write_bytes(p.read_bytes()[:-3]), "is damaged"),
])
def test_damaged_molecule_table_is_named(molecule_index, tmp_path, capsys, damage, message):
    import shutil

    copy = tmp_path / "copy"
    shutil.copytree(molecule_index, copy)
    damage(copy / "molecules.bin")
    assert main(["query", str(copy), "--kmers", str(_kmer_file(tmp_path)), "-o", str(tmp_path / "q.tsv")]) == 1
    err = " ".join(capsys.readouterr().err.split())
    assert message in err and "molecules.bin" in err


def _kmer_file(tmp_path):
    path = tmp_path / "kmers.txt"
    path.write_text("A" * K + "\n")
    return path


def test_query_names_cells_not_molecules(run, molecule_index, tmp_path):
    cell_index = tmp_path / "c"
    assert index(lane_args(run), cell_index, "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist",
                 run["whitelist"]) == 0
    kmers = tmp_path / "kmers.txt"
    kmers.write_text("\n".join(r[:K] for r in run["r2"][::3]) + "\n")
    for d in (molecule_index, cell_index):
        assert main(["query", str(d), "--kmers", str(kmers), "-o", str(tmp_path / f"{d.name}.tsv")]) == 0
    assert (tmp_path / "idx.tsv").read_text() == (tmp_path / "c.tsv").read_text()


def test_info_and_verify_describe_molecules(molecule_index, capsys):
    assert main(["info", str(molecule_index), "--json", "--verify"]) == 0
    d = json.loads(capsys.readouterr().out)
    assert d["molecules"]["umi_length"] == 12 and d["molecules"]["umi_window"] == [16, 28]
    assert d["molecules"]["n_molecules"] == json.load(open(molecule_index / "run_info.json"))["n_molecules"]
    assert "molecules.bin" in d["files"]


def test_verify_finds_molecules_of_unknown_cells(molecule_index, tmp_path):
    import shutil

    from tesko.errors import IndexCorruptError
    from tesko.verify import verify_index

    copy = tmp_path / "copy"
    shutil.copytree(molecule_index, copy)
    table = MoleculeTable.read(copy)
    table.cell[3] = 999
    table.write(copy)
    with pytest.raises(IndexCorruptError, match="molecule 3 belongs to cell 999") as e:
        verify_index(str(copy))
    assert e.value.path.endswith("molecules.bin")


def test_overwriting_a_molecule_index_with_a_cell_index(run, molecule_index, tmp_path):
    import shutil

    out = tmp_path / "idx"
    shutil.copytree(molecule_index, out)
    assert index(lane_args(run), out, "--overwrite", "--barcode", "0:16", "--whitelist", run["whitelist"]) == 0
    assert not (out / "molecules.bin").exists()
    assert sorted(os.listdir(out)) == sorted(INDEX_FILES + (SIDECAR, "cells.tsv.gz", "run_info.json", "report.html"))
