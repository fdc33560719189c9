import json
import os
import subprocess
import sys

import pytest

from support.generated_index import Experiment

from tesko import index_build, index_merge
from tesko.cli import main
from tesko.output_folder import make_temp_dir, remove_stale_temp_dirs

from cli.run_data import lane_args, make_cohort, make_run


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("outputs")
    return dict(run=make_run(str(d / "run")), cohort=make_cohort(str(d / "cohort")),
                a=Experiment(d / "a", seed=5), b=Experiment(d / "b", seed=6, n_cells=9))


def command(kind, inputs, out):
    if kind == "index":
        run = inputs["run"]
        return ["index", "-k", "16", "--l-prefix", "5", "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"],
                "-o", out, *lane_args(run)]
    if kind == "cohort":
        return ["cohort", inputs["cohort"]["sheet"], "-k", "16", "--l-prefix", "5", "-o", out]
    return ["merge", "--projects", "-o", out, inputs["a"].dir, inputs["b"].dir]


@pytest.mark.parametrize("kind, module", [("index", index_build), ("cohort", index_build), ("merge", index_merge)])
@pytest.mark.parametrize("over_existing", [False, True])
def test_meta_json_appears_after_every_other_file(inputs, tmp_path, monkeypatch, kind, module, over_existing):
    # A kill at any moment must not leave a folder with "meta.json" but without its run record or
    # cell table: when the run record is written, the output holds no "meta.json", or only with
    # the whole earlier index beside it.
    out = str(tmp_path / "out")
    files = sorted(["meta.json", "checksums.json", "pi.bin", "suffixes.bin", "data.bin", "cell_list_offsets.bin", "cells.tsv.gz",
                    "run_info.json", *(["report.html"] if kind == "index" else []),
                    *(["molecules.bin"] if kind != "merge" else [])])  # the presets' UMIs: molecule indexes
    if over_existing:
        assert main(command(kind, inputs, out)) == 0
    seen = []
    real = module.write_run_info

    def spy(directory, info):
        names = sorted(n for n in (os.listdir(out) if os.path.isdir(out) else []) if not n.startswith("."))
        seen.append("meta.json" not in names or names == files)
        return real(directory, info)

    monkeypatch.setattr(module, "write_run_info", spy)
    assert main(command(kind, inputs, out) + (["--overwrite"] if over_existing else [])) == 0
    assert seen == [True]
    assert sorted(os.listdir(out)) == files
    assert main(["info", "--verify", out]) == 0


def test_stopped_runs_leave_folders_the_next_run_removes(inputs, tmp_path):
    # A process that is gone: its folders go; ours and those of other machines stay.
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    pid = int(gone.stdout)
    tmp_dir, out = tmp_path / "tmp", tmp_path / "out"
    tmp_dir.mkdir()
    out.mkdir()
    host = os.uname().nodename
    stale = [tmp_dir / f".tesko-index-{pid}@{host}.abc", out / f".tesko-stage-{pid}@{host}.def"]
    kept = [tmp_dir / f".tesko-index-{pid}@elsewhere.ghi", tmp_dir / "mine"]
    for p in stale + kept:
        (p / "lane_0").mkdir(parents=True)
    assert main(command("index", inputs, str(out)) + ["--tmp-dir", str(tmp_dir)]) == 0  # no --overwrite needed
    assert [p.exists() for p in stale + kept] == [False, False, True, True]
    assert sorted(os.listdir(tmp_dir)) == sorted(p.name for p in kept)


def test_killed_merge_leaves_a_folder_the_next_merge_removes(inputs, tmp_path):
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    stale = tmp_path / f".tesko-merge-{int(gone.stdout)}@{os.uname().nodename}.xyz"
    stale.mkdir()
    (stale / "pi.bin").write_bytes(b"\0" * 20)
    assert main(command("merge", inputs, str(tmp_path / "m"))) == 0
    assert not stale.exists() and sorted(os.listdir(tmp_path)) == ["m"]


def test_temp_dirs_name_their_owner(tmp_path):
    d = make_temp_dir("index", str(tmp_path))
    assert os.path.basename(d).startswith(f".tesko-index-{os.getpid()}@")
    assert remove_stale_temp_dirs(str(tmp_path)) == [] and os.path.isdir(d)


def test_meta_json_counts_the_cells_of_the_cell_table(inputs, tmp_path):
    out = str(tmp_path / "out")
    assert main(command("index", inputs, out)) == 0
    assert json.load(open(os.path.join(out, "meta.json")))["n_cells"] == len(inputs["run"]["barcodes"])
    merged = str(tmp_path / "merged")
    assert main(command("merge", inputs, merged)) == 0
    info = json.load(open(os.path.join(merged, "run_info.json")))
    assert json.load(open(os.path.join(merged, "meta.json")))["n_cells"] == info["n_cells"]


def test_a_full_disk_names_the_file(tmp_path):
    import errno

    from tesko.output_folder import atomic_output

    path = str(tmp_path / "cells.tsv.gz")
    with pytest.raises(OSError) as e:
        with atomic_output(path):
            raise OSError(errno.ENOSPC, "No space left on device")  # as a write reports it: no file
    assert (e.value.errno, e.value.filename) == (errno.ENOSPC, path) and os.listdir(tmp_path) == []


def test_cannot_open_output_keeps_its_text_and_names_the_file(tmp_path, capsys):
    import numpy as np

    from tesko.cli import _report
    from tesko.indexes import build_index_radix_py

    (tmp_path / "suffixes.bin").mkdir()  # cannot be opened for writing
    with pytest.raises(OSError) as e:
        build_index_radix_py(np.array([5], np.uint64), np.array([1], np.uint32), 1, str(tmp_path), 8, 2)
    assert str(e.value) == "Cannot open output" and e.value.filename == str(tmp_path / "suffixes.bin")
    _report(e.value, False)
    assert capsys.readouterr().err.strip() == f"error: {tmp_path / 'suffixes.bin'}: Cannot open output"


def test_a_task_run_again_starts_afresh_and_a_late_one_creates_nothing(tmp_path):
    from tesko.errors import TeskoError
    from tesko.index_build import claim_task_dir

    lane = tmp_path / ".tesko-index-1@h.x" / "lane_0"
    (lane / "_chunks").mkdir(parents=True)
    (lane / "_chunks" / "chunk_0.bin").write_bytes(b"first attempt")
    claim_task_dir(str(lane))
    assert os.listdir(lane) == []
    lane.rmdir()
    lane.parent.rmdir()  # the build ended and removed its temporary folder
    with pytest.raises(TeskoError, match="has ended"):
        claim_task_dir(str(lane))
    assert os.listdir(tmp_path) == []
