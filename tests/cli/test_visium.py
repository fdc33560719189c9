"""A Visium run indexed from its Space Ranger spatial/ folder opens in scanpy as scanpy's own reader has it."""
import json
import os

import anndata
import numpy as np
import pytest

from tesko.cli import main

from .run_data import lane_args, make_run, write_text

SCALEFACTORS = {"spot_diameter_fullres": 89.4, "tissue_hires_scalef": 0.17, "fiducial_diameter_fullres": 144.4,
                "tissue_lowres_scalef": 0.051}


def spaceranger_folder(root, barcodes, header=True):
    """outs/spatial/ of a sample named "slide1": positions (half the spots in tissue), scale factors, images."""
    from PIL import Image

    spatial = os.path.join(root, "slide1", "outs", "spatial")
    os.makedirs(spatial)
    rows = [(f"{b}-1", i % 2, i // 4, 2 * (i % 4), 100 + 50 * (i // 4), 120 + 60 * (i % 4)) for i, b in enumerate(barcodes)]
    text = "".join(",".join(map(str, r)) + "\n" for r in rows)
    if header:
        write_text(os.path.join(spatial, "tissue_positions.csv"),
                   "barcode,in_tissue,array_row,array_col,pxl_row_in_fullres,pxl_col_in_fullres\n" + text)
    else:
        write_text(os.path.join(spatial, "tissue_positions_list.csv"), text)
    with open(os.path.join(spatial, "scalefactors_json.json"), "w") as f:
        json.dump(SCALEFACTORS, f)
    rng = np.random.default_rng(0)
    for name, size in (("tissue_hires_image.png", 120), ("tissue_lowres_image.png", 40)):
        Image.fromarray(rng.integers(0, 255, (size, size + 10, 3), dtype=np.uint8)).save(os.path.join(spatial, name))
    return os.path.join(root, "slide1", "outs"), rows


@pytest.fixture(scope="module")
def visium(tmp_path_factory):
    d = tmp_path_factory.mktemp("visium")
    run = make_run(d / "run", n_cells=8, reads_per_cell=6, n_lanes=1)
    outs, rows = spaceranger_folder(str(d), run["barcodes"])
    idx = d / "idx"
    # the outs/ folder is taken as well as outs/spatial/ itself
    assert main(["index", "-k", "16", "--chemistry", "visium", "--spatial", outs, "-o", str(idx), *lane_args(run)]) == 0
    fasta = write_text(d / "t.fa", "".join(f">r{i}\n{s}\n" for i, s in enumerate(run["r2"][:30])))
    return dict(run=run, rows=rows, idx=idx, fasta=fasta, d=d)


def test_anndata_carries_the_space_ranger_folder(visium, tmp_path):
    idx = visium["idx"]
    for name in ("scalefactors_json.json", "tissue_hires_image.png", "tissue_lowres_image.png"):
        assert (idx / name).is_file()  # copies: the index keeps them when moved or shared
    moved = tmp_path / "moved_idx"
    os.rename(idx, moved)
    try:
        out = tmp_path / "c.h5ad"
        assert main(["quantify", str(moved), visium["fasta"], "-o", str(out)]) == 0
    finally:
        os.rename(moved, idx)
    adata = anndata.read_h5ad(out)
    by_name = {r[0]: r for r in visium["rows"]}
    assert set(adata.obs_names) <= set(by_name) and adata.n_obs == len(by_name)
    for name, in_tissue, row, col, prow, pcol in (by_name[n] for n in adata.obs_names):
        got = adata.obs.loc[name]
        assert (got["in_tissue"], got["array_row"], got["array_col"]) == (in_tissue, row, col)
    expect_xy = np.array([[by_name[n][5], by_name[n][4]] for n in adata.obs_names], dtype=float)
    np.testing.assert_array_equal(adata.obsm["spatial"], expect_xy)  # x = column, y = row, full resolution
    lib = adata.uns["spatial"]["slide1"]
    assert lib["images"]["hires"].shape == (120, 130, 3) and lib["images"]["lowres"].shape == (40, 50, 3)
    assert dict(lib["scalefactors"]) == SCALEFACTORS

    tissue = tmp_path / "t.h5ad"
    assert main(["quantify", str(idx), visium["fasta"], "-o", str(tissue), "--in-tissue-only"]) == 0
    only = anndata.read_h5ad(tissue)
    assert only.n_obs == sum(r[1] for r in visium["rows"]) and (only.obs["in_tissue"] == 1).all()
    np.testing.assert_array_equal(only.X.toarray(), adata[only.obs_names].X.toarray())


def test_scanpy_plots_it_with_no_extra_argument(visium, tmp_path):
    sc = pytest.importorskip("scanpy")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out = tmp_path / "c.h5ad"
    assert main(["quantify", str(visium["idx"]), visium["fasta"], "-o", str(out)]) == 0
    adata = sc.read_h5ad(out)
    sc.pl.spatial(adata, color="in_tissue", show=False)
    png = tmp_path / "spatial.png"
    plt.savefig(png)
    plt.close("all")
    assert png.stat().st_size > 1000


@pytest.mark.parametrize("case, code, message", [
    ("no_positions", 1, "holds no tissue_positions.csv or tissue_positions_list.csv"),
    ("bad_scalefactors", 1, "scalefactors_json.json: not a scale factor file"),
    ("bad_image", 1, "tissue_hires_image.png: not a PNG image"),
    ("not_visium", 2, "--in-tissue-only needs an index of Space Ranger positions"),
])
def test_bad_folders(visium, tmp_path, capsys, case, code, message):
    run = visium["run"]
    outs, _ = spaceranger_folder(str(tmp_path), run["barcodes"], header=False)
    spatial = os.path.join(outs, "spatial")
    if case == "no_positions":
        os.unlink(os.path.join(spatial, "tissue_positions_list.csv"))
    elif case == "bad_scalefactors":
        write_text(os.path.join(spatial, "scalefactors_json.json"), "{not json")
    elif case == "bad_image":
        write_text(os.path.join(spatial, "tissue_hires_image.png"), "GIF89a")
    out = tmp_path / "idx"
    if case == "not_visium":
        table = write_text(tmp_path / "xy.csv", "".join(f"{b},{i},{i}\n" for i, b in enumerate(run["barcodes"])))
        assert main(["index", "-k", "16", "--chemistry", "visium", "--spatial", table, "-o", str(out),
                     *lane_args(run)]) == 0
        assert not (out / "scalefactors_json.json").exists()
        capsys.readouterr()
        code_got = main(["quantify", str(out), visium["fasta"], "-o", str(tmp_path / "c.h5ad"), "--in-tissue-only"])
    else:
        code_got = main(["index", "-k", "16", "--chemistry", "visium", "--spatial", spatial, "-o", str(out),
                         *lane_args(run)])
        assert not out.exists()  # nothing left that looks like an index
    assert code_got == code
    assert message in capsys.readouterr().err.strip().splitlines()[-1]
