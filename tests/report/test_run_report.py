"""The web run reports open in a real headless browser and show their charts; the SVG helpers give
well-formed charts for every input a run can produce."""
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from tesko.cli import main
from tesko.report import svg

from cli.run_data import lane_args, make_run, write_text
from cli.test_visium import spaceranger_folder

BROWSERS = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")


def find_browser():
    return next((p for p in map(shutil.which, BROWSERS) if p), None)


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    d = tmp_path_factory.mktemp("reports")
    run = make_run(d / "run", n_cells=12, reads_per_cell=8, n_lanes=1)
    outs, _ = spaceranger_folder(str(d), run["barcodes"])
    sc_idx, sp_idx = d / "sc_idx", d / "sp_idx"
    assert main(["-q", "index", "-k", "16", "--chemistry", "10x-3p-v3", "--whitelist", run["whitelist"],
                 "-o", str(sc_idx), *lane_args(run)]) == 0
    assert main(["-q", "index", "-k", "16", "--chemistry", "visium", "--spatial", outs, "-o", str(sp_idx),
                 *lane_args(run)]) == 0
    fasta = write_text(d / "t.fa", "".join(f">gene{i}\n{s}\n" for i, s in enumerate(run["r2"][:40])))
    assert main(["-q", "quantify", str(sp_idx), fasta, "-o", str(d / "counts.h5ad")]) == 0
    assert main(["-q", "quantify", str(sc_idx), fasta, "-o", str(d / "mtx"), "--format", "mtx"]) == 0
    # Molecule indexes (the presets' UMIs): the rank plot shows molecules, and reads get a histogram.
    return {"index (single cell)": (sc_idx / "report.html", 3), "index (spatial)": (sp_idx / "report.html", 4),
            "quantify (spatial, h5ad)": (d / "counts.report.html", 5), "quantify (mtx)": (d / "mtx.report.html", 4)}


def test_reports_are_self_contained(reports):
    for path, n_charts in reports.values():
        html = path.read_text()
        assert html.count("<svg") == n_charts
        # nothing to fetch, nothing to run
        assert "<script" not in html and not re.search(r"\b(src|href)=", html) and "url(http" not in html
        for chart in re.findall(r"<svg.*?</svg>", html, flags=re.S):
            ET.fromstring(chart)


@pytest.mark.skipif(find_browser() is None, reason="no chromium found (.ci/run installs Debian's chromium)")
@pytest.mark.parametrize("which", ["index (single cell)", "index (spatial)", "quantify (spatial, h5ad)",
                                   "quantify (mtx)"])
def test_reports_render_in_a_headless_browser(reports, which, tmp_path):
    from PIL import Image

    path, n_charts = reports[which]
    base = [find_browser(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            f"--user-data-dir={tmp_path / 'profile'}", "--window-size=1300,2200"]
    url = path.resolve().as_uri()
    # The browser runs as users run it: not under the sanitizer libraries a test run may preload.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    dom = subprocess.run(base + ["--dump-dom", url], capture_output=True, text=True, timeout=120, env=env).stdout
    # the browser's own DOM: every chart parsed as SVG, with its marks
    assert dom.count("<svg") == n_charts and "<polyline" in dom and "<rect" in dom
    assert ("<circle" in dom) == ("spatial" in which)
    shot = tmp_path / "shot.png"
    subprocess.run(base + [f"--screenshot={shot}", url], capture_output=True, timeout=120, check=True, env=env)
    pixels = np.asarray(Image.open(shot).convert("RGB")).reshape(-1, 3).astype(int)
    assert len(np.unique(pixels, axis=0)) > 20  # not blank
    # the charts' blue is on the page (the bars and lines were drawn, not just the frame)
    blue = np.abs(pixels - [0x2F, 0x6D, 0xB5]).sum(axis=1) < 30
    assert blue.sum() > 100


@pytest.mark.parametrize("values", [[], [0, 0, 0], [7], [5] * 50, list(range(1, 200_000)),
                                    np.random.default_rng(1).lognormal(3, 2, 5000)], ids=lambda v: str(len(v)))
def test_charts_are_well_formed_for_any_values(values):
    values = np.asarray(values, dtype=float)
    charts = [svg.rank_plot(values, "r", "x", "y"), svg.histogram(values, "h", "x"),
              svg.histogram(values, "h", "x", log_x=False),
              svg.bar_chart([f"t{i}" for i in range(min(len(values), 20))], values[:20].tolist(), "b", "x")]
    xy = np.random.default_rng(2).uniform(0, 1000, (len(values), 2))
    charts.append(svg.spot_map(xy, values, "m", "v"))
    for chart in charts:
        root = ET.fromstring(chart)
        assert root.tag.endswith("svg")
        assert len(chart) < 400_000  # thinned or binned, whatever the input size
    if len(values) > svg.MAX_SPOTS:
        assert "<circle" not in charts[-1] and "summed per square" in charts[-1]


@pytest.mark.parametrize("spatial", [False, True])
def test_index_report_shows_molecules_when_counted(spatial):
    from tesko.formats.cell_table import CellTable
    from tesko.report import index_report_html

    n = 30
    cells = CellTable(np.arange(n), [f"C{i}" for i in range(n)],
                      np.random.default_rng(0).uniform(0, 100, (n, 2)) if spatial else None,
                      reads=np.arange(n) * 10 + 1)
    info = {"statistics": {"reads": 5000, "with_barcode": 4500}, "kind": "spatial" if spatial else "single_cell"}
    plain = index_report_html(info, cells)
    counted = index_report_html(info, cells, molecules=np.arange(n) + 1)
    assert "molecules per" not in plain and "median molecules per" in counted
    assert counted.count("<svg") == plain.count("<svg") + 1  # reads per cell stay as a histogram
    assert ("Molecules per spot on the slide" in counted) == spatial
