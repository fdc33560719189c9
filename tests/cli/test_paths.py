"""Any name the file system accepts works for outputs, temporary folders and inputs: UTF-8 and
bytes that are not UTF-8 (which Python hands over as lone surrogates)."""
import os
import sys

import pytest

from support.generated_index import Experiment

from tesko.cli import main

from .run_data import lane_args, make_run

NAMES = ["é-ü 你好", os.fsdecode(b"bytes-\xff\xfe")]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return make_run(str(tmp_path_factory.mktemp("paths")))


@pytest.mark.skipif(sys.platform == "darwin", reason="APFS refuses names that are not UTF-8")
@pytest.mark.parametrize("name", NAMES, ids=["utf8", "not-utf8"])
def test_every_command_takes_any_path(run, tmp_path, name):
    base = os.path.join(str(tmp_path), name)
    out, tmp_dir = os.path.join(base, "index"), os.path.join(base, "tmp")
    assert main(["index", "-k", "16", "--l-prefix", "6", "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist", run["whitelist"], "-o", out,
                 "--tmp-dir", tmp_dir, *lane_args(run)]) == 0
    assert os.listdir(tmp_dir) == []
    assert main(["info", "--verify", out]) == 0
    other = Experiment(os.path.join(base, "other"), seed=3)
    merged = os.path.join(base, "merged")
    assert main(["merge", "--projects", "--sample-names", "a,b", "-o", merged, out, other.dir, "--verify"]) == 0
    fasta = os.path.join(base, "t.fa")
    with open(fasta, "w") as f:
        f.write("".join(f">{n}\n{s}\n" for n, s in other.targets.items()))
    assert main(["quantify", merged, fasta, "-o", os.path.join(base, "x.h5ad"), "--verify"]) == 0
    assert main(["query", merged, fasta, "-o", os.path.join(base, "q.tsv")]) == 0
    assert os.path.getsize(os.path.join(base, "q.tsv")) > 0
