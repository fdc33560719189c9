import errno
import gzip
import json
import os
import shutil

import numpy as np
import pytest

from tesko import index_build
from tesko.formats.cell_table import CellTable
from tesko.cli import main
from tesko.output_folder import set_n_cells

from .run_data import BC_LEN, fastq_text, lane_args, make_run, write_text

INDEX_FILES = ("meta.json", "checksums.json", "pi.bin", "suffixes.bin", "data.bin")
SIDECAR = "cell_list_offsets.bin"  # written by every build path, compared apart from the low-level writers' files
K, LP = 16, 5


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("run"))


def files(path, names=INDEX_FILES):
    return {n: open(os.path.join(path, n), "rb").read() for n in names}


def index(args, out, *extra):
    return main(["index", "-k", str(K), "--l-prefix", str(LP), "-o", str(out), *extra, *args])


def api_index(run, out, dictionary, mismatches, trim_end=BC_LEN):
    """The Python API's index of all lanes' reads, as one R1/R2 pair."""
    from tesko.indexes import build_from_sorted_chunks, process_fastq_reads

    r1 = write_text(os.path.join(run["dir"], "all_R1.fq"), fastq_text(run["r1"]))
    r2 = write_text(os.path.join(run["dir"], "all_R2.fq"), fastq_text(run["r2"]))
    chunks = process_fastq_reads([r1, r2], str(out), dictionary, K, LP, trim_end=trim_end,
                                 barcode_mismatches=mismatches)
    if chunks:
        build_from_sorted_chunks(chunks, str(out), K, LP)
    # The command line records the cells of its cell table in "meta.json" (every barcode here); the
    # API's builders record 0.
    set_n_cells(str(out), len(run["barcodes"]))
    return str(out)


def assert_clean_failure(out):
    """A failed run leaves no index that looks finished and no temporary files."""
    if os.path.exists(out):
        names = os.listdir(out)
        assert "meta.json" not in names
        assert not [n for n in names if n.startswith(".tesko-index-") or n == "_chunks"], names


@pytest.mark.parametrize("mismatches, extra", [
    ("1", []),
    ("0", []),
    ("1", ["--memory", "600"]),  # 25 pairs per chunk: several chunks per lane
])
def test_lanes_give_the_python_api_index(run, tmp_path, mismatches, extra):
    from tesko.barcodes import create_singlecell_index

    out = tmp_path / "idx"
    assert index(lane_args(run), out, "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist", run["whitelist"],
                 "--barcode-mismatches", mismatches, *extra) == 0
    ref = api_index(run, tmp_path / "ref", create_singlecell_index(run["whitelist"]), int(mismatches))
    assert files(out) == files(ref)
    assert sorted(os.listdir(out)) == sorted(INDEX_FILES + (SIDECAR, "cells.tsv.gz", "run_info.json", "report.html"))

    info = json.load(open(out / "run_info.json"))
    st = info["statistics"]
    n_cells, per_cell = len(run["barcodes"]), 5 * 2
    corrected = run["n_corrected"] if mismatches == "1" else 0
    exact = n_cells * (per_cell - 4)  # two of every five reads of a cell carry an error
    assert (st["reads"], st["with_barcode"], st["corrected"]) == (run["n_reads"], exact, corrected)
    assert st["dropped"] == run["n_reads"] - exact - corrected and st["ambiguous"] == 0
    assert (info["kind"], info["chemistry"], info["barcode_window"]) == ("single_cell", "10x-3p-v3", [0, 16])
    assert (info["kmer_size"], info["l_prefix"], info["jump"], info["n_cells"]) == (K, LP, K, n_cells)
    assert json.load(open(out / "meta.json"))["n_cells"] == n_cells
    assert info["cdna_read_length"] == {"min": 40, "median": 40.0, "mean": 40.0, "max": 40,
                                        "sampled_reads": run["n_reads"]}
    assert info["command"][:2] == ["tesko", "index"] and info["cell_table"] == "cells.tsv.gz"
    assert len(info["inputs"]["lanes"]) == 2 and info["wall_time_s"] >= 0
    cells = CellTable.read(out)
    assert cells.cell_id.tolist() == list(range(1, n_cells + 1)) and cells.barcode == run["barcodes"]
    assert cells.reads.tolist() == [per_cell - (4 if mismatches == "0" else 0)] * n_cells


@pytest.mark.parametrize("l_prefix", [[], ["--l-prefix", "3"]])  # auto, and a given one
def test_one_lane_in_memory_equals_chunks(run, tmp_path, l_prefix):
    # A lane within --memory is built at once; the index must be the one its chunks give.
    lane = list(run["lanes"][0])
    args = ["index", "-k", str(K), "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"], *l_prefix, *lane]
    mem, chunked = tmp_path / "mem", tmp_path / "chunked"
    assert main([*args[:1], "-o", str(mem), *args[1:]]) == 0
    assert main([*args[:1], "-o", str(chunked), "--memory", "600", *args[1:]]) == 0
    # The in-memory build writes its sidecar with the buckets, the chunk merge in a post pass.
    assert files(mem, INDEX_FILES + (SIDECAR,)) == files(chunked, INDEX_FILES + (SIDECAR,))
    info = [json.load(open(d / "run_info.json")) for d in (mem, chunked)]
    assert info[0]["l_prefix"] == info[1]["l_prefix"] and info[0]["statistics"]["chunks"] == 0
    # The preset's UMI makes it a molecule index: its table too is the same either way.
    assert files(mem, ["molecules.bin"]) == files(chunked, ["molecules.bin"])
    assert sorted(os.listdir(mem)) == sorted(INDEX_FILES + (SIDECAR, "cells.tsv.gz", "run_info.json", "report.html",
                                                            "molecules.bin"))


def test_one_lane_interrupted_while_moved_leaves_nothing(run, tmp_path, monkeypatch):
    def interrupted(src, out_dir):
        shutil.move(os.path.join(src, "pi.bin"), os.path.join(out_dir, "pi.bin"))
        raise KeyboardInterrupt

    monkeypatch.setattr(index_build, "move_index", interrupted)
    out = tmp_path / "idx"
    assert index(list(run["lanes"][0]), out, "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"]) == 130
    assert_clean_failure(str(out))
    assert not out.exists()


def test_fastq_folder_gives_the_same_index(run, tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    assert index(lane_args(run), a, "--barcode", "0:16", "--whitelist", run["whitelist"]) == 0
    assert index([], b, "--barcode", "0:16", "--whitelist", run["whitelist"], "--fastqs", run["dir"],
                 "--sample", "run") == 0
    assert files(a) == files(b)


@pytest.mark.parametrize("variant", ["no_header", "gzip", "zstd", "cellranger_tsv", "crlf"])
def test_whitelist_variants_number_cells_alike(run, tmp_path, variant):
    bcs = run["barcodes"]
    text = {
        "no_header": "\n".join(bcs) + "\n",
        "gzip": "barcode\n" + "\n".join(bcs),
        "zstd": "\n".join(bcs) + "\n",
        "cellranger_tsv": "".join(f"{b}-1\tcell{i}\n" for i, b in enumerate(bcs)),
        "crlf": "barcode\r\n" + "\r\n".join(bcs) + "\r\n",
    }[variant]
    path = tmp_path / {"gzip": "wl.txt.gz", "zstd": "wl.txt.zst", "cellranger_tsv": "barcodes.tsv.gz"}.get(variant, "wl.txt")
    if variant == "zstd":
        import zstandard
        path.write_bytes(zstandard.ZstdCompressor().compress(text.encode()))
    else:
        write_text(path, text)
    a, b = tmp_path / "a", tmp_path / "b"
    assert index(lane_args(run), a, "--chemistry", "10x-3p-v2", "--whitelist", run["whitelist"]) == 0
    assert index(lane_args(run), b, "--chemistry", "10x-3p-v2", "--whitelist", str(path)) == 0
    assert files(a) == files(b)
    # cells are named as the file spells them, suffix included, to join with Cell Ranger's tables
    assert CellTable.read(b).barcode == [f"{x}-1" if variant == "cellranger_tsv" else x for x in bcs]


def spatial_variants(bcs):
    xs = [10.5 * i for i in range(len(bcs))]
    ys = [3.25 * i + 1 for i in range(len(bcs))]
    rows = list(zip(bcs, xs, ys))
    return xs, ys, {
        "table.csv": "barcode,x,y\n" + "".join(f"{b},{x},{y}\n" for b, x, y in rows),
        "table_noheader.tsv.gz": "".join(f"{b}\t{x}\t{y}\n" for b, x, y in rows),
        "tissue_positions.csv": "barcode,in_tissue,array_row,array_col,pxl_row_in_fullres,pxl_col_in_fullres\n"
        + "".join(f"{b}-1,{i % 2},{i},{i + 1},{y},{x}\n" for i, (b, x, y) in enumerate(rows)),
        "tissue_positions_list.csv.gz": "".join(f"{b}-1,1,{i},{i + 1},{y},{x}\n" for i, (b, x, y) in enumerate(rows)),
    }


@pytest.mark.parametrize("name", ["table.csv", "table_noheader.tsv.gz", "tissue_positions.csv",
                                  "tissue_positions_list.csv.gz"])
def test_spatial_tables(run, tmp_path, name):
    from tesko.barcodes import create_spatial_index

    xs, ys, texts = spatial_variants(run["barcodes"])
    path = write_text(tmp_path / name, texts[name])
    out = tmp_path / "idx"
    assert index(lane_args(run), out, "--chemistry", "visium", "--no-umi", "--spatial", path) == 0
    plain = write_text(tmp_path / "plain.csv", texts["table.csv"])
    ref = api_index(run, tmp_path / "ref", create_spatial_index(plain), 1)
    assert files(out) == files(ref)
    cells = CellTable.read(out)
    assert cells.cell_id.tolist() == list(range(len(run["barcodes"])))  # 0-based rows, the first one included
    assert cells.spatial[:, 0].tolist() == xs and cells.spatial[:, 1].tolist() == ys
    assert cells.barcode == [f"{b}-1" if "tissue" in name else b for b in run["barcodes"]]
    info = json.load(open(out / "run_info.json"))
    assert info["kind"] == "spatial" and info["strand"] == "forward"


def test_stomics_and_saved_dictionaries(run, tmp_path):
    from tesko.barcodes import create_spatial_index
    from tesko.formats.barcode_files import encode_barcodes

    _, _, texts = spatial_variants(run["barcodes"])
    plain = write_text(tmp_path / "plain.csv", texts["table.csv"])
    ref = api_index(run, tmp_path / "ref", create_spatial_index(plain), 1)
    saved = tmp_path / "dict.bin"
    create_spatial_index(plain).save_binary(str(saved))
    out = tmp_path / "saved"
    assert index(lane_args(run), out, "--barcode", "0:16", "--barcodes-bin", str(saved)) == 0
    assert files(out) == files(ref)

    codes = encode_barcodes(np.frombuffer("".join(run["barcodes"]).encode(), np.uint8).reshape(-1, BC_LEN))
    rev = np.zeros_like(codes)
    c = codes.copy()
    for _ in range(BC_LEN):
        rev = (rev << np.uint64(2)) | (c & np.uint64(3))
        c >>= np.uint64(2)
    rec = np.zeros(len(codes), dtype=[("code", "<u8"), ("x", "<i4"), ("y", "<i4")])
    rec["code"], rec["x"], rec["y"] = rev, np.arange(len(codes)), 70000
    stomics = tmp_path / "chip.bin.gz"
    stomics.write_bytes(gzip.compress(rec.tobytes()))
    out = tmp_path / "stomics"
    assert index(lane_args(run), out, "--barcode", "0:16", "--stomics", str(stomics)) == 0
    assert files(out) == files(ref)
    cells = CellTable.read(out)
    assert cells.barcode == run["barcodes"] and cells.spatial[:, 1].tolist() == [70000 % 65536] * len(codes)


def bad_inputs(run, tmp):
    """name -> (argv after the dictionary, files to write first, expected exit code, message parts)."""
    r1, r2 = run["lanes"][0]
    trunc = tmp / "trunc_R2.fastq.gz"
    trunc.write_bytes(gzip.compress(fastq_text(run["r2"][:50]).encode())[:-30])
    malformed = write_text(tmp / "bad_R2.fastq", fastq_text(run["r2"][:20]).replace("+\n", "-\n", 1))
    short = write_text(tmp / "short_R2.fastq.gz", fastq_text(run["r2"][:20]))
    empty = write_text(tmp / "empty_R1.fastq.gz", "")
    damaged = tmp / "damaged_R2.fastq.gz"
    damaged.write_bytes(b"\x1f\x8b\x08\x00not a deflate stream")
    tiny_r1 = write_text(tmp / "tiny_R1.fastq", fastq_text([s[:12] for s in run["r1"]]))
    return {
        "missing file": ([r1, str(tmp / "nope_R2.fastq.gz")], 1, ["nope_R2.fastq.gz", "No such file"]),
        "truncated gzip": ([r1, str(trunc)], 1, ["trunc_R2.fastq.gz", "decompress"]),
        "malformed fastq": ([r1, malformed], 1, ["bad_R2.fastq"]),
        "damaged gzip": ([r1, str(damaged)], 1, ["damaged_R2.fastq.gz", "decompress"]),
        "unequal lanes": ([r1, short], 1, ["short_R2.fastq.gz", "same reads"]),
        "empty r1": ([empty, r2], 1, ["empty_R1.fastq.gz", "no reads"]),
        "r1 shorter than window": ([tiny_r1, r2], 1, ["tiny_R1.fastq", "barcode window ends at base 16"]),
        "swapped": ([r2, r1], 1, ["carry a whitelisted barcode", "R1 holds the barcodes"]),
        "wrong window": ([r1, r2, "--barcode", "4:20"], 1, ["carry a whitelisted barcode", "--chemistry"]),
        "window length": ([r1, r2, "--barcode", "0:12"], 1, ["whitelist.txt", "16 bases", "0:12"]),
        "odd reads": ([r1], 2, ["pairs"]),
        "unknown chemistry": ([r1, r2, "--chemistry", "10x-9p"], 2, ["unknown chemistry"]),
        "chemistry and window": ([r1, r2, "--chemistry", "visium", "--barcode", "0:16"], 2, ["not both"]),
        "bad memory": ([r1, r2, "--memory", "lots"], 2, ["--memory"]),
        "bad l_prefix": ([r1, r2, "--l-prefix", "20"], 2, ["--l-prefix"]),
    }


@pytest.mark.parametrize("case", [
    "missing file", "truncated gzip", "damaged gzip", "malformed fastq", "unequal lanes", "empty r1", "r1 shorter than window",
    "swapped", "wrong window", "window length", "odd reads", "unknown chemistry", "chemistry and window",
    "bad memory", "bad l_prefix"])
def test_bad_inputs_fail_with_one_line(run, tmp_path, capsys, case):
    argv, code, parts = bad_inputs(run, tmp_path)[case]
    if "--barcode" not in argv and "--chemistry" not in argv:
        argv = argv + ["--chemistry", "10x-3p-v3"]
    out = tmp_path / "idx"
    got = main(["index", "-k", str(K), "--whitelist", run["whitelist"], "-o", str(out), *argv])
    err = capsys.readouterr().err
    assert got == code, err
    lines = [ln for ln in err.splitlines() if ln.strip()]
    error_lines = [ln for ln in lines if ln.startswith("error:") or ln.startswith("Error:")]
    assert len(error_lines) == 1, err
    text = " ".join(err.split())
    assert all(p in text for p in parts), err
    assert "Traceback" not in err
    assert not out.exists()  # created by the run, removed with its failure


@pytest.mark.parametrize("dictionaries", [[], ["--whitelist", "a.txt", "--spatial", "b.csv"]])
def test_one_dictionary_is_required(run, tmp_path, capsys, dictionaries):
    got = main(["index", "--chemistry", "visium", "-o", str(tmp_path / "o"), *dictionaries, *lane_args(run)])
    assert got == 2 and "exactly one barcode dictionary" in capsys.readouterr().err


def test_bad_whitelist_lines_are_named(run, tmp_path, capsys):
    bcs = run["barcodes"]
    for text, part in [("barcode\n" + bcs[0] + "\nACGTNACGTACGTACG\n", "line 3"),
                       ("\n".join(bcs[:3]) + "\nACGT\n", "line 4")]:
        path = write_text(tmp_path / "wl.txt.gz", text)
        assert index(lane_args(run), tmp_path / "o", "--chemistry", "10x-3p-v3", "--whitelist", path) == 1
        err = capsys.readouterr().err
        assert "wl.txt.gz" in err and part in err
    assert not (tmp_path / "o").exists()


def test_existing_output_and_overwrite(run, tmp_path, capsys):
    out = tmp_path / "idx"
    args = ["--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"]]
    assert index(lane_args(run)[:2], out, *args) == 0
    first = files(out)
    assert index(lane_args(run), out, *args) == 1
    assert "--overwrite" in capsys.readouterr().err and files(out) == first  # untouched
    (out / "notes.txt").write_text("mine")
    assert index(lane_args(run), out, *args, "--overwrite") == 0
    assert files(out) != first and (out / "notes.txt").read_text() == "mine"
    # A file where the directory should be.
    (tmp_path / "f").write_text("x")
    assert index(lane_args(run), tmp_path / "f", *args) == 2  # click refuses a file as -o


def test_keep_tmp_and_tmp_dir(run, tmp_path):
    out, tmp = tmp_path / "idx", tmp_path / "scratch"
    assert index(lane_args(run), out, "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist", run["whitelist"],
                 "--tmp-dir", str(tmp), "--keep-tmp", "--memory", "600") == 0
    kept = [os.path.join(d, f) for d, _, fs in os.walk(tmp) for f in fs]
    assert kept and all(os.path.basename(f).startswith("chunk_") for f in kept)
    assert not [n for n in os.listdir(out) if n.startswith(".tesko")]


@pytest.mark.parametrize("where, exc, code", [
    ("merge", KeyboardInterrupt(), 130),
    ("merge", OSError(errno.ENOSPC, "No space left on device", "pi.bin"), 1),
    ("lane", KeyboardInterrupt(), 130),
    ("run_info", OSError(errno.ENOSPC, "No space left on device", "run_info.json"), 1),
])
def test_interrupted_and_failed_runs_leave_nothing(run, tmp_path, monkeypatch, capsys, where, exc, code):
    seen = {}

    def fail_after(original):
        def wrapper(*a, **kw):
            result = original(*a, **kw)
            seen["chunks"] = [p for d, _, fs in os.walk(tmp_path / "idx") for p in fs if p.startswith("chunk_")]
            raise exc
        return wrapper

    target = {"merge": "merge_chunks", "lane": "ingest_lane", "run_info": "write_run_info"}[where]
    monkeypatch.setattr(index_build, target, fail_after(getattr(index_build, target)))
    out = tmp_path / "idx"
    got = index(lane_args(run), out, "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"], "--memory", "600")
    assert got == code
    err = capsys.readouterr().err
    assert ("interrupted" if code == 130 else "No space left") in err
    if where != "run_info":
        assert seen["chunks"]  # there was something to clean up
    assert_clean_failure(str(out))
    assert not out.exists()


def test_fastq_folder_errors(run, tmp_path, capsys):
    d = tmp_path / "fq"
    d.mkdir()
    for name in ("a_S1_L001_R1_001.fastq.gz", "a_S1_L001_R2_001.fastq.gz", "b_S2_L001_R1_001.fastq.gz"):
        shutil.copy(run["lanes"][0][0], d / name)
    base = ["--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"], "--fastqs", str(d)]
    assert index([], tmp_path / "o", *base) == 2 and "--sample" in capsys.readouterr().err
    assert index([], tmp_path / "o", *base, "--sample", "b") == 1
    assert "R2 partner" in capsys.readouterr().err


@pytest.mark.parametrize("pairs, k, want", [
    (0, 24, 9), (10_000, 24, 9), (4**12 * 256, 24, 12), (10**15, 24, 15),
    (0, 8, 1), (4**4 * 256, 8, 4), (10**15, 8, 7),
])
def test_choose_l_prefix(pairs, k, want):
    assert index_build.choose_l_prefix(pairs, k) == want


def test_list_chemistries(capsys):
    assert main(["index", "--list-chemistries"]) == 0
    out = capsys.readouterr().out
    for name in ("10x-3p-v2", "10x-3p-v3", "10x-3p-v4", "10x-5p", "visium", "stereo-seq", "drop-seq"):
        assert name in out
    assert "R1 0:25" in out
