"""Web run reports: one self-contained HTML page per ``tesko index`` and ``tesko quantify`` run.

The page holds its styles and its charts (inline SVG, :mod:`tesko.report.svg`); it loads nothing,
runs no script, and opens from a laptop, a shared drive or a mail attachment alike.

- ``tesko index`` writes "report.html" into the index folder: the run's summary, the barcode-rank
  (knee) plot, reads per cell and, for spatial runs, a map of reads per spot.
- ``tesko quantify -o OUT`` writes "OUT.report.html" beside its output (".h5ad" dropped from the
  name; a 10x folder "OUT/" gets "OUT.report.html" beside it, so the folder keeps only the three
  files readers of 10x folders expect): targets found, counts per cell, top targets, and the map
  of counts per spot for spatial runs.
"""

from __future__ import annotations

import datetime
import logging
import os
from html import escape
from typing import Any, Sequence

import numpy as np

from tesko import __version__
from tesko.output_folder import atomic_output
from tesko.report import svg

__all__ = ["INDEX_REPORT_FILE", "index_report_html", "quantify_report_html", "quantify_report_path",
           "write_report", "write_index_report"]

log = logging.getLogger("tesko")

INDEX_REPORT_FILE = "report.html"
TOP_TARGETS = 20

_STYLE = """
body{font-family:-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;color:#222;background:#f4f6f9;margin:0}
header{background:#1f3b5c;color:#fff;padding:18px 28px}
header h1{margin:0;font-size:22px;font-weight:600}
header p{margin:4px 0 0;color:#c9d6e6;font-size:13px}
main{display:flex;flex-wrap:wrap;gap:18px;padding:20px 28px;max-width:1280px}
section{background:#fff;border:1px solid #dde3ea;border-radius:6px;padding:14px 18px;box-sizing:border-box}
section h2{font-size:15px;margin:0 0 4px;color:#1f3b5c}
section p.note{font-size:12px;color:#666;margin:0 0 10px;max-width:520px}
.headline{display:flex;gap:28px;flex-wrap:wrap;width:100%}
.headline div{min-width:120px}
.headline b{display:block;font-size:24px;color:#1f3b5c}
.headline span{font-size:12px;color:#666}
table{border-collapse:collapse;font-size:13px}
td,th{padding:3px 12px 3px 0;text-align:left;vertical-align:top}
td.n{text-align:right;font-variant-numeric:tabular-nums}
th{color:#555;font-weight:600;border-bottom:1px solid #dde3ea}
tr:nth-child(even) td{background:#f8f9fb}
code{font-size:12px;word-break:break-all}
svg text.title{font-weight:600}
footer{padding:0 28px 24px;font-size:12px;color:#777}
"""


def _page(title: str, subtitle: str, sections: Sequence[str], footer: str) -> str:
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            f"<title>{escape(title)}</title><style>{_STYLE}</style></head><body>"
            f"<header><h1>{escape(title)}</h1><p>{escape(subtitle)}</p></header>"
            f"<main>{''.join(sections)}</main><footer>{footer}</footer></body></html>\n")


def _section(heading: str, body: str, note: str = "", wide: bool = False) -> str:
    style = ' style="width:100%"' if wide else ""
    note_html = f'<p class="note">{escape(note)}</p>' if note else ""
    return f"<section{style}><h2>{escape(heading)}</h2>{note_html}{body}</section>"


def _headline(items: Sequence[tuple[str, str]]) -> str:
    return ('<section class="headline">' + "".join(f"<div><b>{escape(v)}</b><span>{escape(k)}</span></div>"
                                                  for k, v in items) + "</section>")


def _table(rows: Sequence[tuple[str, str]]) -> str:
    """Two columns; numbers right-aligned, text (paths, names) left-aligned."""
    def cell(v: str) -> str:
        return f'<td class="n">{escape(v)}</td>' if v[:1].isdigit() else f"<td>{escape(v)}</td>"
    return "<table>" + "".join(f"<tr><td>{escape(k)}</td>{cell(v)}</tr>" for k, v in rows) + "</table>"


def _pct(part: float, whole: float) -> str:
    return f"{100 * part / whole:.1f}%" if whole else "-"


def _footer(command: Sequence[str] | None) -> str:
    when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    cmd = f"<br><code>{escape(' '.join(command))}</code>" if command else ""
    return f"tesko {escape(__version__)}, {escape(when)}{cmd}"


def _reads_sections(reads: np.ndarray, what: str, unit: str, rank_heading: str) -> list[str]:
    rank = svg.rank_plot(reads, f"{unit} per {what} by rank", f"{what}s, ranked by {unit}", f"{unit} per {what}")
    hist = svg.histogram(reads, f"{unit} per {what}", f"{unit} per {what} (log scale)", f"{what}s")
    return [
        _section(rank_heading, rank, f"Each {what}'s {unit}, largest first (log-log). Real cells make the "
                 "plateau on the left; the drop (the knee) is where empty barcodes begin."),
        _section(f"{unit.capitalize()} per {what}", hist, f"How many {what}s carry how many {unit}."),
    ]


def index_report_html(info: dict[str, Any], cells, molecules: np.ndarray | None = None) -> str:
    """The report of an index build: ``info`` as in run_info.json, ``cells`` the index's CellTable,
    ``molecules`` the molecules (distinct UMIs) of each cell of the table, in its order, when the
    index counted them: the rank plot and the map then show molecules, as users judge cells by them."""
    st = info.get("statistics", {})
    reads_total = int(st.get("reads", 0))
    per_cell = np.asarray(cells.reads if cells.reads is not None else np.zeros(0), dtype=float)
    spatial = cells.spatial is not None
    what = "spot" if spatial else "cell"
    per_cell_mol = None if molecules is None else np.asarray(molecules, dtype=float)
    headline = _headline([
        (f"{what}s", f"{len(cells):,}"),
        ("read pairs", f"{reads_total:,}"),
        ("with a dictionary barcode", _pct(st.get("with_barcode", 0), reads_total)),
        (f"median reads per {what}", f"{st.get('median_reads_per_cell', 0):,.0f}"),
        *([(f"median molecules per {what}", f"{np.median(per_cell_mol) if len(per_cell_mol) else 0:,.0f}")]
          if per_cell_mol is not None else []),
    ])
    lengths = info.get("cdna_read_length") or {}
    summary = _table([
        ("read pairs", f"{reads_total:,}"),
        ("with a dictionary barcode", f"{st.get('with_barcode', 0):,} ({_pct(st.get('with_barcode', 0), reads_total)})"),
        ("barcode corrected", f"{st.get('corrected', 0):,} ({_pct(st.get('corrected', 0), reads_total)})"),
        ("dropped (no or ambiguous barcode)", f"{st.get('dropped', 0):,} ({_pct(st.get('dropped', 0), reads_total)})"),
        (f"{what}s with reads", f"{len(cells):,} of {st.get('dictionary_barcodes', 0):,} barcodes"),
        (f"median reads per {what}", f"{st.get('median_reads_per_cell', 0):,.0f}"),
        ("k-mer pairs / distinct k-mers", f"{st.get('kmer_pairs', 0):,} / {st.get('n_kmers', 0):,}"),
        *([("molecules (cell, UMI)", f"{info['n_molecules']:,}, UMI R1 {'{}:{}'.format(*info.get('umi_window', ('-', '-')))}")]
          if "n_molecules" in info else []),
        ("cDNA read length (median)", f"{lengths.get('median', 0):g}"),
        ("chemistry / strand", f"{info.get('chemistry', '-')} / {info.get('strand', '-')}"),
        ("barcode window", "{}:{}".format(*info.get("barcode_window", ("-", "-")))),
        ("k / l_prefix / jump", f"{info.get('kmer_size')} / {info.get('l_prefix')} / {info.get('jump')}"),
        ("barcode mismatches corrected", str(info.get("barcode_mismatches", "-"))),
        ("index size", f"{info.get('index_bytes', 0) / 1e6:,.1f} MB"),
        ("wall time", f"{info.get('wall_time_s', 0):.1f} s"),
    ])
    inputs = info.get("inputs", {})
    sources = [("barcodes", f"{inputs.get('barcode_file', '-')} ({inputs.get('barcode_format', '-')})")]
    sources += [(f"lane {i + 1}", f"{lane['read1']}  {lane['read2']}") for i, lane in enumerate(inputs.get("lanes", []))]
    sections = [headline, _section("Run summary", summary),
                _section("Inputs", "<table>" + "".join(f"<tr><td>{escape(k)}</td><td><code>{escape(v)}</code></td></tr>"
                                                       for k, v in sources) + "</table>")]
    if per_cell_mol is not None:
        sections += _reads_sections(per_cell_mol, what, "molecules", "Barcode rank")
        sections.append(_section(f"Reads per {what}", svg.histogram(per_cell, f"reads per {what}",
                                                                     f"reads per {what} (log scale)", f"{what}s")))
    else:
        sections += _reads_sections(per_cell, what, "reads", "Barcode rank")
    if spatial:
        unit, values = ("molecules", per_cell_mol) if per_cell_mol is not None else ("reads", per_cell)
        sections.append(_section(f"{unit.capitalize()} per spot on the slide",
                                 svg.spot_map(cells.spatial, values, f"{unit} per spot", f"{unit} per spot"),
                                 f"Each spot at its position (image coordinates), coloured by its {unit}."))
    name = os.path.basename(os.path.normpath(str(info.get("output", "")))) or "index"
    return _page(f"tesko index: {name}", f"{info.get('kind', 'unknown')} run, {len(cells):,} {what}s",
                 sections, _footer(info.get("command")))


def quantify_report_html(q, X, target_names, spatial, output: str, targets_source: str | None = None) -> str:
    """The report of a quantification: ``q`` the Quantification, and the matrix written (cells x
    targets ``X``, its ``target_names``, and the cells' (x, y) ``spatial`` coordinates or None)."""
    import scipy.sparse as sp

    X = sp.csr_matrix(X)
    n_cells, n_targets = X.shape
    per_cell = np.asarray(X.sum(axis=1)).ravel().astype(float)
    per_target = np.asarray(X.sum(axis=0)).ravel().astype(float)
    cells_per_target = np.diff(X.tocsc().indptr)
    found = int((cells_per_target > 0).sum())
    what = "spot" if spatial is not None else "cell"
    p = q.params
    molecules = "molecules" in q.extra  # a molecule count; else passing windows
    unit = "molecules" if molecules else "passing windows"
    headline = _headline([
        ("targets found", f"{found:,} of {n_targets:,}"),
        (f"{what}s with a count", f"{int((per_cell > 0).sum()):,} of {n_cells:,}"),
        (unit, f"{per_cell.sum():,.0f}"),
        (f"median per {what} with a count", f"{np.median(per_cell[per_cell > 0]) if (per_cell > 0).any() else 0:,.0f}"),
    ])
    if molecules:
        rule = [
            ("count", "molecules (distinct UMIs of a cell)"),
            ("multimapping", p.multimapping),
            ("min share / min k-mers", f"{p.min_share:g} / {p.min_kmers}"),
            ("UMI collapsing", "on" if p.collapse_umis else "off"),
            ("strand", p.strand),
            ("decoys", p.decoys or "none"),
        ]
    else:
        rule = [
            ("window / min fraction", f"{p.window} ({p.window_source}) / {p.min_fraction:g}"),
            ("strand", f"{p.strand} ({p.strand_source})"),
            ("k-mers used", f"in at least {p.min_cells_per_kmer:,} and "
                            f"{'any number of' if p.max_cells_per_kmer is None else f'at most {p.max_cells_per_kmer:,}'} cells"),
            ("counting", "single count" if p.single_count else "every passing window"),
            ("background model", p.background or "none"),
        ]
    summary = _table([
        ("index", os.path.abspath(q.index_dir)),
        ("targets", f"{targets_source or '-'} ({n_targets:,})"),
        ("output", os.path.abspath(output)),
        (f"{what}s", f"{n_cells:,}"),
        ("non-zero entries", f"{X.nnz:,}"),
        *rule,
        ("time", f"{q.seconds:.1f} s"),
    ])
    order = np.argsort(-per_target, kind="stable")[:TOP_TARGETS]
    order = order[per_target[order] > 0]
    names = [str(target_names[j]) for j in order]
    by_cells = np.argsort(-cells_per_target, kind="stable")[:TOP_TARGETS]
    by_cells = by_cells[cells_per_target[by_cells] > 0]
    top_rows = "".join(f"<tr><td>{escape(str(target_names[j]))}</td><td class=\"n\">{int(cells_per_target[j]):,}</td>"
                       f"<td class=\"n\">{per_target[j]:,.0f}</td></tr>" for j in by_cells)
    top_table = (f"<table><tr><th>target</th><th>{what}s</th><th>{unit}</th></tr>{top_rows}</table>"
                 if top_rows else "<p>No target has a count.</p>")
    sections = [headline, _section("Run summary", summary)]
    sections += _reads_sections(per_cell, what, unit, f"Counts per {what} by rank")
    sections.append(_section("Top targets", svg.bar_chart(names, per_target[order].tolist(), "top targets",
                                                          f"{unit}, all cells"),
                             f"The {len(names)} targets with the most {unit}."))
    sections.append(_section(f"Targets in the most {what}s", top_table))
    sections.append(_section(f"{what.capitalize()}s per target",
                             svg.histogram(cells_per_target, f"{what}s per target", f"{what}s with a count (log scale)",
                                           "targets"),
                             f"For each target, how many {what}s it was found in."))
    if spatial is not None:
        sections.append(_section(f"{unit.capitalize()} per spot on the slide",
                                 svg.spot_map(spatial, per_cell, f"{unit} per spot", unit),
                                 "Each spot at its position (image coordinates), coloured by its counts."))
    return _page(f"tesko quantify: {os.path.basename(os.path.normpath(output))}",
                 f"{n_cells:,} {what}s x {n_targets:,} targets; counts are "
                 + ("molecules" if molecules else "passing windows, not molecules"),
                 sections, _footer(q.extra.get("command")))


def quantify_report_path(output: str) -> str:
    """Where ``tesko quantify -o OUTPUT`` puts its report: beside the output, named after it."""
    base = os.path.normpath(output)
    if base.endswith(".h5ad"):
        base = base[: -len(".h5ad")]
    return base + ".report.html"


def write_report(path: str, html: str) -> str:
    # File names that are not UTF-8 (lone surrogates) are shown with \x escapes.
    with atomic_output(path, suffix=".html") as tmp, open(tmp, "w", encoding="utf-8", errors="backslashreplace") as f:
        f.write(html)
    return path


def write_index_report(out_dir: str, info: dict[str, Any], cells, molecules: np.ndarray | None = None,
                       shown_as: str | None = None) -> str | None:
    """Writes "report.html" into an index folder (``out_dir``, or the folder it is staged in for
    ``shown_as``, the name the report gives; ``molecules``: see :func:`index_report_html`). A report
    that cannot be made is a warning: the index it describes is complete and worth more than its
    picture."""
    try:
        return write_report(os.path.join(out_dir, INDEX_REPORT_FILE),
                            index_report_html({**info, "output": shown_as or out_dir}, cells, molecules))
    except (KeyboardInterrupt, MemoryError):
        raise
    except Exception as e:  # noqa: BLE001 - see the docstring
        log.warning(f"{os.path.join(out_dir, INDEX_REPORT_FILE)}: no report ({type(e).__name__}: {e})")
        return None
