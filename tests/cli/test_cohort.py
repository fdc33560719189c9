import json
import os

import numpy as np
import pytest

from tesko.formats.cell_table import CellTable
from tesko.cli import main
from tesko.formats.fastq_lanes import Lane
from tesko.cohort import CELL_MASK, MAX_SAMPLES, check_project_bits, read_sample_sheet

from .run_data import lane_args, make_cohort, write_text
from .test_index import INDEX_FILES, K, LP, SIDECAR, files

WINDOW = 32


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """Three samples, the cell index of each built by `tesko index`, and their cohort built serially
    (cohorts build cell indexes)."""
    d = tmp_path_factory.mktemp("cohort")
    c = make_cohort(str(d))
    c["indexes"] = []
    for name, run in zip(c["names"], c["runs"]):
        out = str(d / f"idx_{name}")
        assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3",
                     "--no-umi", "--whitelist", run["whitelist"], "-o", out, *lane_args(run)]) == 0
        c["indexes"].append(out)
    c["out"] = str(d / "cohort")
    assert main(["cohort", c["sheet"], "-k", str(K), "--l-prefix", str(LP), "--memory", "600", "--no-umi",
                 "-o", c["out"]]) == 0
    return c


def quantify(index_dir, targets, **kw):
    from tesko import quantify_to_anndata

    return quantify_to_anndata(index_dir, targets, window=WINDOW, warn=False, **kw)


def targets(cohort):
    """cDNA of reads of every sample (so that every sample's cells are found), and one stranger."""
    reads = [r[:WINDOW + 4] for run in cohort["runs"] for r in run["r2"][::7]]
    return {**{f"t{i}": r for i, r in enumerate(reads)}, "stranger": "ACGT" * 10}


def assert_concatenation(cohort, got):
    """The cohort's matrix is the samples' own matrices one under the other, cells named SAMPLE:BARCODE."""
    own = [quantify(d, targets(cohort)) for d in cohort["indexes"]]
    assert got.X.nnz > 0 and all(a.X.nnz > 0 for a in own)
    np.testing.assert_array_equal(got.X.toarray(), np.vstack([a.X.toarray() for a in own]))
    assert list(got.obs_names) == [f"{n}:{b}" for n, a in zip(cohort["names"], own) for b in a.obs_names]
    assert list(got.obs["sample"]) == [n for n, a in zip(cohort["names"], own) for _ in range(a.n_obs)]
    assert list(got.var_names) == list(own[0].var_names)


def test_cohort_is_the_project_merge_of_its_samples(cohort, tmp_path):
    from tesko.indexes import merge_prefix_indices

    ref = str(tmp_path / "ref")
    merge_prefix_indices(cohort["indexes"], ref, True, {i: (i,) for i in range(3)}, 23, CELL_MASK, False)
    assert files(cohort["out"]) == files(ref)
    assert sorted(os.listdir(cohort["out"])) == sorted(INDEX_FILES + (SIDECAR, "cells.tsv.gz", "run_info.json"))
    assert_concatenation(cohort, quantify(cohort["out"], targets(cohort)))

    cells = CellTable.read(cohort["out"])
    want_ids, want_names = [], []
    for p, (name, run) in enumerate(zip(cohort["names"], cohort["runs"])):
        want_ids += [(p << 23) | i for i in range(1, len(run["barcodes"]) + 1)]
        want_names += [f"{name}:{b}" for b in run["barcodes"]]
    assert cells.cell_id.tolist() == want_ids and cells.barcode == want_names
    assert cells.sample == [n.split(":")[0] for n in want_names]
    assert cells.reads.tolist() == [r for d in cohort["indexes"] for r in CellTable.read(d).reads.tolist()]

    info = json.load(open(os.path.join(cohort["out"], "run_info.json")))
    sample_infos = [json.load(open(os.path.join(d, "run_info.json"))) for d in cohort["indexes"]]
    assert info["samples"] == cohort["names"] and info["n_cells"] == len(want_ids)
    assert info["statistics"]["reads"] == sum(i["statistics"]["reads"] for i in sample_infos)
    for s, i in zip(info["statistics"]["samples"], sample_infos):
        assert (s["reads"], s["corrected"], s["n_kmers"]) == (i["statistics"]["reads"], i["statistics"]["corrected"],
                                                              i["statistics"]["n_kmers"])
    assert (info["kmer_size"], info["l_prefix"], info["merge_projects"]) == (K, LP, True)
    assert info["cdna_read_length"]["median"] == 40.0
    # The request is kept whole: the sample sheet's lanes read back field for field.
    assert [s["name"] for s in info["request"]["samples"]] == cohort["names"]
    assert all(len(s["lanes"]) >= 1 and set(s["lanes"][0]) >= {"read1", "read2"} for s in info["request"]["samples"])
    assert info["request"]["settings"]["kmer_size"] == K


def sheet_cases(c, tmp):
    run = c["runs"][0]
    reads = "\t".join(lane_args(run))
    return {
        "too few fields": (f"a\t10x-3p-v3\t{run['whitelist']}\n", 1, ["line 1", "expected sample"]),
        "duplicate name": (f"a\t10x-3p-v3\t{run['whitelist']}\t{reads}\na\t10x-3p-v3\t{run['whitelist']}\t{reads}\n",
                           1, ["line 2", "'a'", "line 1"]),
        "colon in name": (f"a:b\t10x-3p-v3\t{run['whitelist']}\t{reads}\n", 1, ["line 1", "':'"]),
        "unknown chemistry": (f"a\t10x-9p\t{run['whitelist']}\t{reads}\n", 1, ["line 1", "unknown chemistry"]),
        "odd reads": (f"a\t0:16\t{run['whitelist']}\t{reads}\t{lane_args(run)[0]}\n", 1, ["line 1", "pairs"]),
        "empty": ("# nothing\n\n", 1, ["holds no sample"]),
        "too many samples": ("".join(f"s{i}\t10x-3p-v3\twl.txt\tr1\tr2\n" for i in range(MAX_SAMPLES + 1)), 1,
                             [f"{MAX_SAMPLES + 1:,} samples", f"at most {MAX_SAMPLES}"]),
        "missing read file": (f"a\t10x-3p-v3\t{run['whitelist']}\t{lane_args(run)[0]}\t{tmp}/nope_R2.fq.gz\n", 1,
                              ["sample a", "nope_R2.fq.gz", "No such file"]),
        "missing whitelist": (f"a\t10x-3p-v3\t{tmp}/wl.txt\t{reads}\n", 1, ["sample a", "wl.txt", "No such file"]),
    }


@pytest.mark.parametrize("case", ["too few fields", "duplicate name", "colon in name", "unknown chemistry",
                                  "odd reads", "empty", "too many samples", "missing read file", "missing whitelist"])
def test_bad_sheets_fail_with_one_line(cohort, tmp_path, capsys, case):
    text, code, parts = sheet_cases(cohort, tmp_path)[case]
    sheet = write_text(tmp_path / "samples.tsv", text)
    out = tmp_path / "out"
    got = main(["cohort", sheet, "-k", str(K), "-o", str(out)])
    err = capsys.readouterr().err
    assert got == code, err
    assert len([ln for ln in err.splitlines() if ln.startswith("error:")]) == 1, err
    text = " ".join(err.split())
    assert all(p in text for p in parts), err
    assert not out.exists()


def test_sheet_paths_and_dictionary_kinds(cohort, tmp_path):
    run = cohort["runs"][0]
    folder = os.path.dirname(lane_args(run)[0])
    text = (f"x\tvisium\tbarcodes.csv\t{folder}\n"
            f"y\t0:16\tstomics:chip.bin\t{lane_args(run)[0]}\t{lane_args(run)[1]}\n")
    sheet = write_text(tmp_path / "samples.tsv", text)
    x, y = read_sample_sheet(sheet)
    assert (x.chemistry, x.dictionary_kind, x.barcode_file) == ("visium", "spatial", str(tmp_path / "barcodes.csv"))
    assert x.lanes == tuple(Lane(*lane) for lane in run["lanes"])  # the folder's only sample, "run"
    assert (y.chemistry, y.barcode_window, y.dictionary_kind) == ("custom", (0, 16), "stomics")


def test_cells_beyond_the_project_bits_are_refused():
    from tesko.cohort import Sample
    from tesko.errors import TeskoError

    def table(largest):
        return CellTable(np.array([1, largest], np.uint32), ["A", "C"])

    samples = [Sample(f"s{i}", "custom", (0, 1), "whitelist", "wl.txt", ()) for i in range(MAX_SAMPLES)]
    check_project_bits(samples[:2], [table(CELL_MASK), table(CELL_MASK)])
    with pytest.raises(TeskoError, match=f"sample s1: cell id {CELL_MASK + 1:,} does not fit.*{CELL_MASK:,}"):
        check_project_bits(samples[:2], [table(5), table(CELL_MASK + 1)])
    # The last sample's largest cell would become the reserved empty marker.
    with pytest.raises(TeskoError, match="0xFFFFFFFF"):
        check_project_bits(samples, [table(5)] * (MAX_SAMPLES - 1) + [table(CELL_MASK)])


def test_molecule_cohort_is_the_project_merge_of_molecule_indexes(cohort, tmp_path):
    """Presets with a UMI make a molecule cohort: the project merge of the samples' molecule indexes,
    byte for byte, molecule table included."""
    d = tmp_path
    indexes = []
    for name, run in zip(cohort["names"], cohort["runs"]):
        out = str(d / f"idx_{name}")
        assert main(["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3",
                     "--whitelist", run["whitelist"], "-o", out, *lane_args(run)]) == 0
        indexes.append(out)
    merged, out = d / "merged", d / "cohort"
    assert main(["-q", "merge", "--projects", "--sample-names", ",".join(cohort["names"]), "-o", str(merged),
                 *indexes]) == 0
    assert main(["-q", "cohort", cohort["sheet"], "-k", str(K), "--l-prefix", str(LP), "--memory", "600",
                 "-o", str(out)]) == 0
    names = INDEX_FILES + ("molecules.bin",)
    assert files(out, names) == files(merged, names)
    info = json.load(open(out / "run_info.json"))
    assert info["index_unit"] == "molecule" and info["n_molecules"] == json.load(open(merged / "run_info.json"))[
        "n_molecules"]
    assert CellTable.read(out).barcode == CellTable.read(merged).barcode


def test_molecule_cohort_needs_umis(cohort, tmp_path, capsys):
    run = cohort["runs"][0]
    sheet = write_text(tmp_path / "s.tsv", f"a\t0:16\t{run['whitelist']}\t" + "\t".join(lane_args(run)) + "\n")
    from tesko.cohort import CohortRequest, build_cohort, read_sample_sheet
    from tesko.errors import UsageError
    from tesko.index_build import IngestSettings

    with pytest.raises(UsageError, match="no UMI window"):
        build_cohort(read_sample_sheet(sheet), CohortRequest(str(tmp_path / "o"), IngestSettings(), molecules=True))
    assert not (tmp_path / "o").exists()
