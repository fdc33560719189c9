"""The verbs on a Dask cluster: the same outputs as serial runs, and clean failures.

One 2-worker LocalCluster serves the whole module (starting one takes seconds); commands reach it
through --scheduler, as they would a cluster's scheduler.
"""
import gzip
import json
import os

import pytest

from tesko import index_build
from tesko.formats.cell_table import CellTable
from tesko.cli import main

from .run_data import fastq_text, lane_args, make_run, write_text
from .test_cohort import assert_concatenation, cohort, quantify, targets  # noqa: F401 - cohort is a fixture
from .test_index import INDEX_FILES, K, LP, SIDECAR, files, spatial_variants

pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def cluster():
    from tesko.parallel import task_client

    with task_client(workers=2) as client:
        yield client


@pytest.fixture(scope="module")
def scheduler(cluster):
    return cluster.scheduler.address


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("run"), n_lanes=3)


def index(run, out, *extra, dictionary=None):
    dictionary = dictionary or ["--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"]]
    return main(["index", "-k", str(K), "--l-prefix", str(LP), "-o", str(out), *dictionary, *extra, *lane_args(run)])


def leftovers(*dirs):
    """Files a run leaves behind: temporary directories, chunks, an index that looks finished."""
    found = []
    for d in dirs:
        for root, subdirs, names in os.walk(d):
            found += [os.path.join(root, n) for n in subdirs + names
                      if n.startswith((".tesko", "chunk_", "lane_")) or n == "meta.json"]
    return found


def without_run_details(info):
    # The request differs only where the runs were told to differ: output folder and command line.
    request = {k: v for k, v in info.get("request", {}).items() if k not in ("out_dir", "command")}
    return {**{k: v for k, v in info.items() if k not in ("command", "wall_time_s")}, "request": request}


@pytest.mark.parametrize("kind", ["whitelist", "spatial", "stomics"])
def test_parallel_index_is_the_serial_index(run, tmp_path, scheduler, kind):
    if kind == "whitelist":
        dictionary = ["--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"]]
    elif kind == "spatial":
        dictionary = ["--chemistry", "visium", "--spatial",
                      write_text(tmp_path / "t.csv", spatial_variants(run["barcodes"])[2]["table.csv"])]
    else:  # loaded by its own reader, then saved for the workers in the generic format
        import numpy as np
        from tesko.formats.barcode_files import encode_barcodes

        codes = encode_barcodes(np.frombuffer("".join(run["barcodes"]).encode(), np.uint8).reshape(-1, 16))
        rev, c = np.zeros_like(codes), codes.copy()
        for _ in range(16):
            rev, c = (rev << np.uint64(2)) | (c & np.uint64(3)), c >> np.uint64(2)
        rec = np.zeros(len(codes), dtype=[("code", "<u8"), ("x", "<i4"), ("y", "<i4")])
        rec["code"], rec["x"], rec["y"] = rev, np.arange(len(codes)), 7
        (tmp_path / "chip.bin").write_bytes(rec.tobytes())
        dictionary = ["--barcode", "0:16", "--stomics", str(tmp_path / "chip.bin")]
    serial, parallel = tmp_path / "serial", tmp_path / "parallel"
    # --memory 600: 25 pairs per chunk, so every lane task writes several chunks to merge.
    assert index(run, serial, "--memory", "600", dictionary=dictionary) == 0
    assert index(run, parallel, "--memory", "600", "--scheduler", scheduler, dictionary=dictionary) == 0
    # Presets with a UMI give molecule indexes: lanes on workers number their molecules as serially.
    names = INDEX_FILES + (SIDECAR, "cells.tsv.gz") + (("molecules.bin",) if kind != "stomics" else ())
    assert files(parallel, names) == files(serial, names) or (
        files(parallel, INDEX_FILES) == files(serial, INDEX_FILES)
        and gzip.decompress(files(parallel, ["cells.tsv.gz"])["cells.tsv.gz"])
        == gzip.decompress(files(serial, ["cells.tsv.gz"])["cells.tsv.gz"]))
    a, b = (json.load(open(d / "run_info.json")) for d in (serial, parallel))
    assert without_run_details(a) == without_run_details(b)  # statistics summed over the tasks
    assert b["statistics"]["reads"] == run["n_reads"] and len(b["statistics"]["lanes"]) == 3
    assert sorted(os.listdir(parallel)) == sorted(names + ("run_info.json", "report.html"))


def test_failing_lane_task_fails_cleanly(run, tmp_path, scheduler, capsys):
    bad = tmp_path / "bad_R2.fastq.gz"
    bad.write_bytes(gzip.compress(fastq_text(run["r2"][:30]).encode())[:-40])  # truncated
    out, scratch = tmp_path / "idx", tmp_path / "scratch"
    got = main(["index", "-k", str(K), "--l-prefix", str(LP), "-o", str(out), "--chemistry", "10x-3p-v3",
                "--whitelist", run["whitelist"], "--memory", "600", "--tmp-dir", str(scratch),
                "--scheduler", scheduler, *lane_args(run), run["lanes"][0][0], str(bad)])
    err = capsys.readouterr().err
    assert got == 1, err
    text = " ".join(err.split())
    assert "lane 4" in text and "bad_R2.fastq.gz" in text and "Traceback" not in err
    assert len([ln for ln in err.splitlines() if ln.startswith("error:")]) == 1
    assert not out.exists() and leftovers(scratch) == []


def test_interrupt_cancels_lane_tasks_and_cleans_up(run, tmp_path, scheduler, monkeypatch, capsys):
    def interrupt(i, st):
        raise KeyboardInterrupt  # Ctrl-C while the first lanes come back

    monkeypatch.setattr(index_build, "_log_lane", interrupt)
    out = tmp_path / "idx"
    assert index(run, out, "--memory", "600", "--scheduler", scheduler) == 130
    assert "interrupted" in capsys.readouterr().err
    assert not out.exists()


def test_parallel_cohort_is_the_serial_cohort(cohort, tmp_path, scheduler, cluster):
    # l_prefix given: one task per sample builds its index, in memory or (two lanes, or pairs beyond
    # the budget) through chunks.
    spilled = tmp_path / "spilled"
    assert main(["-q", "cohort", cohort["sheet"], "-k", str(K), "--l-prefix", str(LP), "--chunk-size", "40",
                 "--no-umi", "-o", str(spilled), "--scheduler", scheduler]) == 0
    assert files(spilled) == files(cohort["out"])
    out = tmp_path / "cohort"
    assert main(["cohort", cohort["sheet"], "-k", str(K), "--l-prefix", str(LP), "--memory", "600", "--no-umi",
                 "-o", str(out), "--scheduler", scheduler]) == 0
    assert files(out) == files(cohort["out"])
    assert_concatenation(cohort, quantify(str(out), targets(cohort), client=cluster))
    a, b = (CellTable.read(d) for d in (cohort["out"], out))
    assert (a.cell_id.tolist(), a.barcode, a.sample, a.reads.tolist()) == (b.cell_id.tolist(), b.barcode, b.sample,
                                                                            b.reads.tolist())
    a, b = (json.load(open(os.path.join(d, "run_info.json"))) for d in (cohort["out"], out))
    assert without_run_details(a) == without_run_details(b)


def test_cohort_with_l_prefix_chosen_is_the_one_with_it_given(cohort, tmp_path, scheduler):
    # Chosen from all samples' pairs: the samples are ingested first and merged by tasks of their own.
    chosen, given = tmp_path / "chosen", tmp_path / "given"
    assert main(["-q", "cohort", cohort["sheet"], "-k", str(K), "--memory", "600", "--no-umi", "-o", str(chosen),
                 "--scheduler", scheduler]) == 0
    l_prefix = json.load(open(chosen / "meta.json"))["l_prefix"]
    assert main(["-q", "cohort", cohort["sheet"], "-k", str(K), "--l-prefix", str(l_prefix), "--memory", "600",
                 "--no-umi", "-o", str(given)]) == 0
    assert files(chosen) == files(given)


def test_failing_sample_task_fails_cleanly(cohort, tmp_path, scheduler, capsys):
    text = open(cohort["sheet"]).read().splitlines()
    run = cohort["runs"][1]
    bad = tmp_path / "bad_R2.fastq.gz"
    bad.write_bytes(b"\x1f\x8b\x08\x00not gzip at all")
    text.append(f"broken\t10x-3p-v3\t{run['whitelist']}\t{run['lanes'][0][0]}\t{bad}")
    sheet = write_text(os.path.join(os.path.dirname(cohort["sheet"]), "broken.tsv"), "\n".join(text) + "\n")
    out, scratch = tmp_path / "out", tmp_path / "scratch"
    got = main(["cohort", sheet, "-k", str(K), "--l-prefix", str(LP), "-o", str(out), "--tmp-dir", str(scratch),
                "--scheduler", scheduler])
    err = capsys.readouterr().err
    assert got == 1, err
    assert "sample broken" in " ".join(err.split()) and "bad_R2.fastq.gz" in " ".join(err.split())
    assert not out.exists() and leftovers(scratch) == []


@pytest.mark.parametrize("kind, extra", [("single_cell", []), ("spatial", ["--strand", "both", "--single-count"])])
def test_parallel_quantification_is_the_serial_one(tmp_path, scheduler, kind, extra):
    import anndata
    import numpy as np
    from support.generated_index import Experiment

    exp = Experiment(tmp_path / "exp", kind=kind, n_targets=23, seed=5)
    fasta = exp.write_targets(tmp_path / "targets.fa")
    serial, parallel = tmp_path / "serial.h5ad", tmp_path / "parallel.h5ad"
    assert main(["quantify", exp.dir, fasta, "-o", str(serial), *extra]) == 0
    assert main(["quantify", exp.dir, fasta, "-o", str(parallel), "--scheduler", scheduler, *extra]) == 0
    a, b = anndata.read_h5ad(serial), anndata.read_h5ad(parallel)
    assert a.X.nnz > 0
    np.testing.assert_array_equal(a.X.toarray(), b.X.toarray())
    assert a.obs.equals(b.obs) and a.var.equals(b.var) and a.uns["tesko"]["params"] == b.uns["tesko"]["params"]
    if kind == "spatial":
        np.testing.assert_array_equal(a.obsm["spatial"], b.obsm["spatial"])


def test_failing_slice_task_names_its_targets(tmp_path, scheduler, capsys):
    from support.generated_index import Experiment

    exp = Experiment(tmp_path / "exp", n_targets=4)
    fasta = exp.write_targets(tmp_path / "targets.fa")
    os.unlink(os.path.join(exp.dir, "data.bin"))  # the client reads the header; the tasks open the data
    out = tmp_path / "x.h5ad"
    assert main(["quantify", exp.dir, fasta, "-o", str(out), "--scheduler", scheduler]) == 1
    err = capsys.readouterr().err
    assert "data.bin" in err and len([ln for ln in err.splitlines() if ln.startswith("error:")]) == 1
    assert not out.exists()


def test_parallel_window_counts_on_a_molecule_index(run, tmp_path, cluster):
    """Target slices on workers count a molecule index's windows as the serial run does, in cells."""
    import numpy as np
    from tesko import quantify_index

    out = tmp_path / "m"
    assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "-o", str(out), "--chemistry", "10x-3p-v3",
                 "--whitelist", run["whitelist"], *lane_args(run)]) == 0
    targets = {f"t{i}": r for i, r in enumerate(run["r2"][::5])}
    serial = quantify_index(str(out), targets, count="windows", window=32, warn=False)
    parallel = quantify_index(str(out), targets, count="windows", window=32, warn=False, client=cluster)
    assert serial.matrix.nnz > 0
    np.testing.assert_array_equal(parallel.matrix.toarray(), serial.matrix.toarray())
