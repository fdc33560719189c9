"""Damaged index folders through the command line: one line naming the file, exit 1, no output
that looks finished, and never an answer from a file whose size contradicts its manifest."""
import gzip
import json
import os
import shutil

import pytest

from support.generated_index import Experiment

from tesko.cli import main
from tesko.errors import IndexCorruptError
from tesko.indexes import merge_prefix_indices


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    d = tmp_path_factory.mktemp("damaged")
    a, b = Experiment(d / "a", seed=31), Experiment(d / "b", seed=32, n_cells=9)
    fasta = d / "targets.fa"
    fasta.write_text("".join(f">{n}\n{s}\n" for n, s in a.targets.items()))
    return a, b, str(fasta)


@pytest.fixture
def copy(pristine, tmp_path):
    a, b, fasta = pristine
    shutil.copytree(a.dir, tmp_path / "a")
    return tmp_path / "a", b.dir, fasta


def truncate(name, keep_manifest=True):
    def edit(d):
        data = (d / name).read_bytes()
        (d / name).write_bytes(data[:len(data) // 2])
        if not keep_manifest:
            (d / "checksums.json").unlink()
    return edit


def flip(name):
    def edit(d):
        data = bytearray((d / name).read_bytes())
        data[len(data) // 2] ^= 0x40
        (d / name).write_bytes(bytes(data))
    return edit


def edit_meta(change):
    def edit(d):
        meta = json.loads((d / "meta.json").read_text())
        change(meta)
        (d / "meta.json").write_text(json.dumps(meta))
    return edit


def write(name, data):
    return lambda d: (d / name).write_bytes(data)


# (damage, file named, text of the line): every command refuses these on open.
REFUSED_ON_OPEN = {
    "data.bin truncated": (truncate("data.bin"), "data.bin", "the checksum manifest records"),
    "suffixes.bin truncated": (truncate("suffixes.bin"), "suffixes.bin", "the checksum manifest records"),
    "pi.bin truncated": (truncate("pi.bin"), "pi.bin", "the checksum manifest records"),
    "l_prefix missing": (edit_meta(lambda m: m.pop("l_prefix")), "meta.json", 'no "l_prefix"'),
    "l_prefix a string": (edit_meta(lambda m: m.update(l_prefix="6")), "meta.json", "not an integer"),
    "l_prefix 2^31-1": (edit_meta(lambda m: m.update(l_prefix=2**31 - 1)), "meta.json", "not between 0 and 15"),
    "n_prefixes wrong": (edit_meta(lambda m: m.update(n_prefixes=5)), "meta.json", '"n_prefixes" is 5'),
    "meta.json not JSON": (write("meta.json", b"{\"kmer"), "meta.json", "damaged index header"),
    "manifest not JSON": (write("checksums.json", b"{"), "checksums.json", "not a valid checksum manifest"),
}


def commands(d, other, fasta, out):
    return {"query": ["query", str(d), fasta, "-o", str(out / "q.tsv")],
            "quantify": ["quantify", str(d), fasta, "-o", str(out / "x.h5ad")],
            "merge": ["merge", "--projects", "-o", str(out / "m"), str(d), other]}


@pytest.mark.parametrize("command", ["query", "quantify", "merge"])
@pytest.mark.parametrize("case", list(REFUSED_ON_OPEN))
def test_damaged_files_are_refused_by_name(copy, tmp_path, capsys, command, case):
    d, other, fasta = copy
    damage, name, text = REFUSED_ON_OPEN[case]
    damage(d)
    out = tmp_path / "out"
    out.mkdir()
    assert main(commands(d, other, fasta, out)[command]) == 1
    err = capsys.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("error:")]
    assert len(lines) == 1 and "Traceback" not in err
    assert str(d / name) in lines[0] and text in lines[0]
    assert os.listdir(out) == [] and sorted(os.listdir(tmp_path)) == ["a", "out"]  # nothing that looks finished


def test_merge_refuses_a_bucket_the_readers_refuse(copy, tmp_path, capsys):
    # Without a manifest the damage shows only in the buckets: the merge used to skip them, exit 0.
    d, other, fasta = copy
    truncate("data.bin", keep_manifest=False)(d)
    out = tmp_path / "m"
    assert main(["merge", "--projects", "-o", str(out), str(d), other]) == 1
    err = " ".join(capsys.readouterr().err.split())
    assert "bucket " in err and str(d / "data.bin") in err
    assert not out.exists() and sorted(os.listdir(tmp_path)) == ["a"]


def test_strict_low_level_merge_names_file_and_bucket(copy, tmp_path):
    d, other, _ = copy
    truncate("data.bin", keep_manifest=False)(d)
    with pytest.raises(IndexCorruptError, match=r"^Corrupt index: bucket \d+ has data block .* outside data.bin") as e:
        merge_prefix_indices([str(d), other], str(tmp_path / "m"), strict=True)
    assert isinstance(e.value, ValueError) and e.value.filename == str(d / "data.bin") and e.value.bucket >= 0
    assert f"bucket {e.value.bucket} " in str(e.value)


@pytest.mark.parametrize("name", ["data.bin", "suffixes.bin"])
@pytest.mark.parametrize("command", ["query", "quantify", "merge"])
def test_verify_catches_a_flipped_bit(copy, tmp_path, capsys, name, command):
    # Same size, other contents: only the checksums show it, and --verify checks them first.
    d, other, fasta = copy
    flip(name)(d)
    out = tmp_path / "out"
    out.mkdir()
    # A merge checks its sources' checksums even without --verify: it would bless them anew.
    assert main(commands(d, other, fasta, out)[command] + ([] if command == "merge" else ["--verify"])) == 1
    err = " ".join(capsys.readouterr().err.split())
    assert str(d / name) in err
    assert os.listdir(out) == []


@pytest.mark.parametrize("damage, name, text", [
    (write("cells.tsv.gz", b"\x1f\x8b\x08\x00garbage"), "cells.tsv.gz", "damaged cell table"),
    (lambda d: (d / "cells.tsv.gz").write_bytes(gzip.compress(b"cell_id\tbarcode\n1\n")), "cells.tsv.gz",
     "damaged cell table"),
    (write("run_info.json", b"{\"kmer_size\": "), "run_info.json", "damaged run information"),
    (write("run_info.json", json.dumps({"cdna_read_length": {"median": "90"}}).encode()), "run_info.json",
     "cdna_read_length"),
    (write("run_info.json", json.dumps({"kmer_size": 17}).encode()), "run_info.json", '"kmer_size": 17'),
], ids=["cells-not-gzip", "cells-short-row", "run-info-not-json", "run-info-read-length", "run-info-k"])
def test_info_verify_covers_every_file(copy, capsys, damage, name, text):
    d, _, _ = copy
    damage(d)
    assert main(["info", "--verify", str(d)]) == 1
    err = " ".join(capsys.readouterr().err.split())
    assert str(d / name) in err and text in err and "Traceback" not in err


def test_intact_index_passes_every_check(copy, tmp_path):
    d, other, fasta = copy
    out = tmp_path / "out"
    out.mkdir()
    for args in commands(d, other, fasta, out).values():
        assert main(args + ["--verify"]) == 0
    assert main(["info", "--verify", str(d)]) == 0
