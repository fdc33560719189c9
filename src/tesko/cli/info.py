"""``tesko info``: what an index holds, and with --verify whether every bucket decodes and checks out."""

from __future__ import annotations

import json
import sys

import click

from tesko.cli.console import log


def _size(n: int) -> str:
    scaled: float = n
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if scaled < 1000 or unit == "TB":
            return f"{n:,} {unit}" if unit == "B" else f"{scaled:.1f} {unit}"
        scaled /= 1000
    return str(n)


@click.command()
@click.argument("index_dir", metavar="INDEX", type=click.Path(file_okay=False))
@click.option("--verify", is_flag=True, help="Decode every bucket and check order, bounds and counts (exit 1 on "
                                             "the first problem).")
@click.option("--json", "as_json", is_flag=True, help="Print the summary as JSON.")
def info(index_dir: str, verify: bool, as_json: bool) -> None:
    """Describe INDEX: geometry, k-mers, cells, file sizes and how it was built.

    \b
    Example:
      tesko info my_index --verify
    """
    from rich.console import Console
    from rich.table import Table

    from tesko.index_info import describe_index

    d = describe_index(index_dir)
    if verify:
        from tesko.verify import verify_index

        report = verify_index(index_dir)
        d["verified"] = {"n_kmers": report.n_kmers, "n_cell_entries": report.n_cell_entries}
    if as_json:
        json.dump(d, sys.stdout, indent=2, default=str)
        sys.stdout.write("\n")
    else:
        t = Table(title=f"tesko index {d['path']}", show_header=False, title_justify="left")
        t.add_column(style="bold")
        t.add_column()
        t.add_row("k-mer size", f"{d['kmer_size']} (prefix {d['l_prefix']}, suffix {d['l_suffix']} bases; "
                                f"{d['n_prefixes']:,} buckets)")
        t.add_row("k-mers", f"{d['n_kmers']:,}")
        cells = d["cell_table"]
        if cells is not None:
            text = f"{cells['n_cells']:,}{' with spatial coordinates' if cells['spatial'] else ''}"
            if cells["samples"]:
                text += f" in {len(cells['samples'])} samples ({', '.join(cells['samples'][:5])}"
                text += ", ...)" if len(cells["samples"]) > 5 else ")"
            t.add_row("cells", text)
        else:
            t.add_row("cells", f"no cell table (header n_cells {d['n_cells_header']})")
        if d.get("molecules"):
            m = d["molecules"]
            t.add_row("molecules", f"{m['n_molecules']:,} (cell, UMI) pairs, UMI {m['umi_length']} bases"
                                   + (f" (read 1 {m['umi_window'][0]}:{m['umi_window'][1]})" if m["umi_window"] else ""))
        for name, size in d["files"].items():
            t.add_row(f"  {name}", _size(size))
        t.add_row("index size", _size(d["index_bytes"]))
        ri = d["run_info"]
        if ri:
            t.add_row("built by", f"tesko {ri.get('tesko_version', '?')}: {' '.join(ri.get('command') or []) or '?'}")
            if ri.get("kind"):
                t.add_row("kind", str(ri["kind"]))
            if ri.get("chemistry"):
                t.add_row("chemistry", f"{ri['chemistry']} (barcode {ri.get('barcode_window')})")
            if ri.get("strand"):
                t.add_row("cDNA strand", f"{ri['strand']} (the default of tesko quantify --strand)")
            inputs = ri.get("inputs") or {}
            for lane in inputs.get("lanes", []):
                t.add_row("  reads", f"{lane.get('read1')} + {lane.get('read2')}")
            if inputs.get("barcode_file"):
                t.add_row("  barcodes", str(inputs["barcode_file"]))
            for i, src in enumerate(inputs.get("indexes", [])):
                sample = (inputs.get("samples") or [None] * (i + 1))[i]
                t.add_row("  merged from", f"{src}{f' (sample {sample})' if sample else ''}")
            rl = ri.get("cdna_read_length")
            if isinstance(rl, dict):
                t.add_row("cDNA reads", f"length {rl.get('min')}-{rl.get('max')}, median {rl.get('median')}")
            if ri.get("wall_time_s") is not None:
                t.add_row("build time", f"{ri['wall_time_s']}s")
        else:
            t.add_row("built by", "no run_info.json (built through the Python API?)")
        if verify:
            t.add_row("verified", f"OK: {d['verified']['n_kmers']:,} k-mers, "
                                  f"{d['verified']['n_cell_entries']:,} cell entries decode and check out")
        Console().print(t)
    if verify:
        log.info(f"{index_dir}: verified")
