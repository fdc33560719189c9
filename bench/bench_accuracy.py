"""Accuracy of `tesko quantify` against the true molecules of a simulated 10x 3' v3 run, with
kallisto | bustools (kb-python, `make kb`) side by side on the same reads.

The run (bench/simulate_run.py) has unique target transcripts, isoform families sharing their 3'
exon or ending in alternative last exons, background transcripts outside the target set, cDNA,
barcode and UMI errors and PCR duplicates; its truth is the molecules per (cell, transcript).

tesko: `tesko index --chemistry 10x-3p-v3 --whitelist ...`, then `tesko quantify` at defaults on the
targets (per transcript) and with `--groups` by family. kb: `kb ref --workflow custom` on the same
targets, `kb count -x 10XV3 -w whitelist` with a transcript-to-transcript map (per transcript) and a
transcript-to-family map (by family). Both tools get the same threads.

Printed per tool and set of targets: precision (called (cell, target) pairs that hold a true
molecule), recall (pairs with a true molecule that are called), recall of pairs with 1-2 true
molecules, and Spearman's rho between the counts and the true molecules over the pairs either side
calls. Then the time of the first answer (index + quantify; kb ref + kb count), of a new 50-target
set (quantify on the existing index; kb ref + kb count again), peak RSS of each command's process
tree, and disk (the index; kb's BUS files). Every figure stands next to its goal; "ok" marks tesko's
figures that meet theirs.

A molecule index (count unit molecules) is also compared in size with the cell index of the same
reads (`--barcode 0:16`: no UMI window).

Usage: python bench/bench_accuracy.py [--reads N] [--cells N] [--targets N] [--seed S]
           [--cdna-error F] [--barcode-error F] [--umi-error F] [--work DIR] [--keep] [--no-kb] [--threads N]
Defaults: 5,000,000 read pairs, 2,000 cells, 2,000 targets, the error rates of simulate_run.RunConfig;
the work folder is temporary. kb count does not correct UMI errors: with --umi-error 0 its counts are
the true molecules on unique targets.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import simulate_run
from bench_support import run_measured

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUBSET = 50


def tesko_cmd() -> list[str]:
    script = os.path.join(os.path.dirname(sys.executable), "tesko")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "tesko"]


def kb_cmd() -> list[str] | None:
    for path in (os.environ.get("KB"), os.path.join(REPO, ".venv-kb", "bin", "kb"), shutil.which("kb")):
        if path and os.path.exists(path):
            return [path]
    return None


def dir_mb(path: str, suffix: str = "") -> float:
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files if f.endswith(suffix))
    return total / 1e6


class Step:
    """One measured command: wall time, peak RSS, and its log (tail shown on failure)."""

    def __init__(self, name: str, cmd: list[str], work: str):
        self.name = name
        self.log = os.path.join(work, name.replace(" ", "_") + ".log")
        print(f"  {name} ...", end="", flush=True)
        self.seconds, self.peak_mb, rc = run_measured(cmd, self.log)
        self.ok = rc == 0
        print(f" {self.seconds:.1f} s, peak {self.peak_mb:.0f} MB" if self.ok else f" failed (exit {rc})")
        if not self.ok:
            with open(self.log) as f:
                print("    " + "    ".join(f.readlines()[-15:]))


# --- matrices ---------------------------------------------------------------------------------

class Matrix:
    """A cells x targets count matrix with its row barcodes and column names."""

    def __init__(self, barcodes, names, csr):
        self.barcodes, self.names = list(barcodes), list(names)
        self.csr = csr.tocsr()
        self.csr.eliminate_zeros()


def read_h5ad(path: str) -> tuple[Matrix, str]:
    import anndata

    adata = anndata.read_h5ad(path)
    unit = str(adata.uns.get("tesko", {}).get("count_unit", "?"))
    return Matrix(adata.obs_names, adata.var_names, adata.X), unit


def read_kb(out_dir: str) -> Matrix:
    import scipy.io

    base = os.path.join(out_dir, "counts_unfiltered", "cells_x_genes")
    with open(base + ".barcodes.txt") as f:
        barcodes = f.read().split()
    with open(base + ".genes.txt") as f:
        genes = f.read().split()
    return Matrix(barcodes, genes, scipy.io.mmread(base + ".mtx"))


def truth_matrix(run, by_family: bool) -> Matrix:
    import scipy.sparse as sp

    names = run.families[:run.n_targets] if by_family else run.transcripts[:run.n_targets]
    columns = list(dict.fromkeys(names))
    col = {n: i for i, n in enumerate(columns)}
    cols = np.array([col[names[t]] for t in run.truth_transcript])
    csr = sp.csr_matrix((run.truth_molecules, (run.truth_cell, cols)), shape=(len(run.barcodes), len(columns)))
    return Matrix(run.barcodes, columns, csr)   # duplicates (isoforms of a family) are summed


def accuracy(result: Matrix, truth: Matrix, columns: list[str]) -> dict[str, float]:
    """Precision, recall, recall of 1-2 molecule pairs and Spearman over the given columns."""
    from scipy.stats import spearmanr

    rows = {b: i for i, b in enumerate(truth.barcodes)}
    for b in result.barcodes:
        rows.setdefault(b, len(rows))
    cols = {c: i for i, c in enumerate(columns)}
    n_cols = len(cols)

    def keyed(m: Matrix):
        coo = m.csr.tocoo()
        row_map = np.array([rows[b] for b in m.barcodes], np.int64)
        col_map = np.array([cols.get(c, -1) for c in m.names], np.int64)
        c = col_map[coo.col]
        keep = (c >= 0) & (coo.data > 0)
        keys = row_map[coo.row[keep]] * n_cols + c[keep]
        order = np.argsort(keys)
        return keys[order], np.asarray(coo.data[keep], np.float64)[order]

    tk, tv = keyed(truth)
    rk, rv = keyed(result)
    both = np.isin(rk, tk)
    small = tk[(tv >= 1) & (tv <= 2)]
    union = np.union1d(tk, rk)
    t_all = np.zeros(len(union))
    r_all = np.zeros(len(union))
    t_all[np.searchsorted(union, tk)] = tv
    r_all[np.searchsorted(union, rk)] = rv
    rho = spearmanr(t_all, r_all).statistic if len(union) > 2 else float("nan")
    return {
        "precision": both.sum() / max(len(rk), 1),
        "recall": both.sum() / max(len(tk), 1),
        "recall12": np.isin(small, rk).sum() / max(len(small), 1),
        "spearman": float(rho),
        "called": len(rk), "true": len(tk),
    }


# --- the bench --------------------------------------------------------------------------------

def simulated(args, folder: str):
    cfg = simulate_run.config_from(args)
    print(f"errors: cDNA {cfg.cdna_error:.2%} per base, barcode {cfg.barcode_error:.1%} and UMI {cfg.umi_error:.1%} "
          f"of reads; {cfg.background_fraction:.0%} of molecules from background transcripts; "
          f"{cfg.reads_per_molecule:g} reads per molecule on average")
    cfg_path = os.path.join(folder, "config.json")
    if os.path.exists(cfg_path):
        with open(cfg_path) as f:
            if json.load(f) == simulate_run.config_json(cfg):
                print(f"simulated run: reusing {folder} ({cfg.n_reads:,} read pairs, {cfg.n_cells:,} cells, "
                      f"{cfg.n_targets:,} targets)")
                return simulate_run.load(folder)
    t = time.perf_counter()
    run = simulate_run.simulate(folder, cfg)
    print(f"simulated run: {cfg.n_reads:,} read pairs, {cfg.n_cells:,} cells, {run.n_targets:,} targets "
          f"({len(run.transcripts) - run.n_targets:,} background transcripts), "
          f"{int(run.truth_molecules.sum()):,} target molecules in {len(run.truth_cell):,} (cell, target) pairs "
          f"({time.perf_counter() - t:.0f} s)")
    return run


def write_subset(run, path: str, seed: int) -> list[str]:
    import dnaio

    names = run.transcripts[:run.n_targets]
    chosen = set(np.random.default_rng(seed).choice(names, min(SUBSET, len(names)), replace=False).tolist())
    with dnaio.open(run.path("targets.fa")) as f, open(path, "w") as out:
        for rec in f:
            if rec.name in chosen:
                out.write(f">{rec.name}\n{rec.sequence}\n")
    return sorted(chosen)


def run_tesko(run, work: str, threads: int) -> dict:
    tesko = tesko_cmd()
    res: dict = {}
    idx = os.path.join(work, "tesko_index")
    steps = {}
    steps["index"] = Step("tesko index", [*tesko, "index", "--chemistry", "10x-3p-v3", "--whitelist",
                                          run.path("whitelist.txt"), "--threads", str(threads), "-o", idx,
                                          run.r1, run.r2], work)
    if not steps["index"].ok:
        return {}
    out = {name: os.path.join(work, f"tesko_{name}.h5ad") for name in ("transcripts", "families", "subset")}
    for path in out.values():                   # from an earlier run in the same work folder
        if os.path.exists(path):
            os.remove(path)
    steps["quantify"] = Step("tesko quantify", [*tesko, "quantify", idx, run.path("targets.fa"), "-o",
                                                out["transcripts"]], work)
    steps["groups"] = Step("tesko quantify --groups", [*tesko, "quantify", idx, run.path("targets.fa"),
                                                       "--groups", run.path("groups.tsv"), "-o", out["families"]],
                           work)
    steps["subset"] = Step(f"tesko quantify {SUBSET} targets", [*tesko, "quantify", idx,
                                                                 os.path.join(work, "subset.fa"), "-o",
                                                                 out["subset"]], work)
    if steps["quantify"].ok:
        res["transcripts"], res["unit"] = read_h5ad(out["transcripts"])
    if steps["groups"].ok:
        res["families"], _ = read_h5ad(out["families"])
    nan = float("nan")
    res["first"] = steps["index"].seconds + steps["quantify"].seconds if steps["quantify"].ok else nan
    res["new_set"] = steps["subset"].seconds if steps["subset"].ok else nan
    res["quantify_peak"] = max((s.peak_mb for k, s in steps.items() if k != "index" and s.ok), default=nan)
    res["build_peak"] = steps["index"].peak_mb
    res["disk"] = dir_mb(idx)
    res["size_ratio"] = float("nan")
    unit = res.get("unit", "").lower()
    if "molecule" in unit and "not molecules" not in unit:       # today's sentence: "... not molecules or reads"
        cell_idx = os.path.join(work, "tesko_cell_index")
        s = Step("tesko index (cell index, no UMI)", [*tesko, "index", "--barcode", "0:16", "--whitelist",
                                                      run.path("whitelist.txt"), "--threads", str(threads),
                                                      "-o", cell_idx, run.r1, run.r2], work)
        if s.ok:
            res["size_ratio"] = res["disk"] / dir_mb(cell_idx)
            shutil.rmtree(cell_idx)
    return res


def run_kb(run, work: str, threads: int) -> dict:
    kb = kb_cmd()
    if kb is None:
        print("  kb: skipped (kb-python is not installed: `make kb` installs it into .venv-kb)")
        return {}
    t2t = os.path.join(work, "t2t.tsv")
    with open(t2t, "w") as f:
        f.writelines(f"{n}\t{n}\t{n}\n" for n in run.transcripts[:run.n_targets])
    kbw = os.path.join(work, "kb")
    os.makedirs(kbw, exist_ok=True)

    def ref(name, fasta):
        index = os.path.join(kbw, name + ".idx")
        return index, Step(f"kb ref {name}", [*kb, "ref", "--workflow", "custom", "-t", str(threads), "-i", index,
                                              "-g", os.path.join(kbw, name + ".t2g"), "--tmp",
                                              os.path.join(kbw, "tmp_" + name), fasta], work)

    def count(name, index, t2g):
        out = os.path.join(kbw, name)
        return out, Step(f"kb count {name}", [*kb, "count", "-i", index, "-g", t2g, "-x", "10XV3", "-w",
                                              run.path("whitelist.txt"), "-t", str(threads), "-o", out,
                                              "--tmp", os.path.join(kbw, "tmp_" + name), run.r1, run.r2], work)

    res: dict = {}
    index, r = ref("targets", run.path("targets.fa"))
    if not r.ok:
        print("  kb: skipped (kb ref failed; its log is above)")
        return {}
    out_t, c = count("transcripts", index, t2t)
    if not c.ok:
        print("  kb: skipped (kb count failed; its log is above)")
        return {}
    res["transcripts"] = read_kb(out_t)
    res["first"] = r.seconds + c.seconds
    res["disk"] = dir_mb(out_t, ".bus")
    res["index_mb"] = dir_mb(kbw, ".idx")
    out_f, g = count("families", index, run.path("t2g.tsv"))
    if g.ok:
        res["families"] = read_kb(out_f)
    shutil.rmtree(out_f, ignore_errors=True)
    sub_index, rs = ref("subset", os.path.join(work, "subset.fa"))
    if rs.ok:
        out_s, cs = count("subset", sub_index, t2t)
        res["new_set"] = rs.seconds + cs.seconds if cs.ok else float("nan")
        shutil.rmtree(out_s, ignore_errors=True)
    res["quantify_peak"] = max(s.peak_mb for s in (c, g) if s.ok)
    res["build_peak"] = r.peak_mb
    return res


def fmt(x, spec=".3f"):
    return "-" if x is None or (isinstance(x, float) and x != x) else format(x, spec)


def report(run, tesko: dict, kb: dict):
    kinds = run.kinds[:run.n_targets]
    names = run.transcripts[:run.n_targets]
    families = run.families[:run.n_targets]
    iso_families = sorted({f for f, k in zip(families, kinds) if k != "unique"})
    sets = [
        ("unique targets", "transcripts", [n for n, k in zip(names, kinds) if k == "unique"],
         {"precision": 0.995, "recall": 0.99, "recall12": 0.985, "spearman": 0.99}),
        ("isoforms sharing the 3' exon", "transcripts", [n for n, k in zip(names, kinds) if k == "shared_3p"], {}),
        ("isoforms with alternative last exons", "transcripts",
         [n for n, k in zip(names, kinds) if k == "alt_last"], {}),
        ("all targets", "transcripts", names, {"precision": 0.99}),
        ("--groups by family, all groups", "families", sorted(set(families)),
         {"precision": 0.995, "recall": 0.99, "spearman": 0.99}),
        ("--groups by family, isoform families", "families", iso_families, {}),
    ]
    truth = {"transcripts": truth_matrix(run, False), "families": truth_matrix(run, True)}
    labels = {"precision": "precision", "recall": "recall", "recall12": "recall, pairs of 1-2 molecules",
              "spearman": "Spearman vs true molecules"}
    line = "{:<44} {:>9} {:>9} {:>9} {:>4}"
    print()
    print(f"tesko count unit: {tesko.get('unit', '-')}")
    if kb:
        print("kb count unit: distinct UMIs per cell and gene (here a transcript, or a family with --groups) among "
              "reads compatible with that gene only (kb count's default); UMI errors are not corrected")
    print()
    print(line.format("accuracy vs the true molecules", "goal", "tesko", "kb", "ok"))
    for title, level, columns, goals in sets:
        t_acc = accuracy(tesko[level], truth[level], columns) if level in tesko else {}
        k_acc = accuracy(kb[level], truth[level], columns) if level in kb else {}
        n_true = (t_acc or k_acc or {"true": 0})["true"]
        print(f"{title} ({len(columns):,} targets, {n_true:,} pairs with molecules)")
        for key, label in labels.items():
            goal = goals.get(key)
            t, k = t_acc.get(key), k_acc.get(key)
            ok = "" if goal is None or t is None else ("yes" if t >= goal else "no")
            print(line.format("  " + label, f">= {goal}" if goal else "", fmt(t), fmt(k), ok))
    print()
    print(line.format("speed, memory, disk", "goal", "tesko", "kb", "ok"))

    def ratio_row(label, key, goal):
        t, k = tesko.get(key), kb.get(key)
        r = k / t if t and k and t == t and k == k else None
        print(line.format(f"  {label} s", "", fmt(t, ".1f"), fmt(k, ".1f"), ""))
        print(line.format("    kb / tesko", f">= {goal}x", fmt(r, ".2f"), "", "" if r is None else
                          ("yes" if r >= goal else "no")))

    ratio_row("first answer (index + quantify)", "first", 3)
    ratio_row(f"new {SUBSET}-target set (existing index)", "new_set", 30)
    qp = tesko.get("quantify_peak")
    print(line.format("  quantify peak RSS MB", "<= 1024", fmt(qp, ".0f"), fmt(kb.get("quantify_peak"), ".0f"),
                      "" if qp is None or qp != qp else ("yes" if qp <= 1024 else "no")))
    print(line.format("  index peak RSS MB", "", fmt(tesko.get("build_peak"), ".0f"),
                      fmt(kb.get("build_peak"), ".0f"), ""))
    print(line.format("  disk MB (index; kb: BUS files of a run)", "", fmt(tesko.get("disk"), ".1f"),
                      fmt(kb.get("disk"), ".1f"), ""))
    print(line.format("    kb index MB", "", "", fmt(kb.get("index_mb"), ".1f"), ""))
    sr = tesko.get("size_ratio")
    print(line.format("  molecule index / cell index size", "<= 2", fmt(sr, ".2f"), "",
                      "" if sr is None or sr != sr else ("yes" if sr <= 2 else "no")))
    if sr is None or sr != sr:
        print("    (n/a: the default index is a cell index)")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    simulate_run.add_arguments(p)
    p.add_argument("--work", help="work folder (kept; a simulated run of the same settings in it is reused)")
    p.add_argument("--keep", action="store_true", help="keep the temporary work folder")
    p.add_argument("--no-kb", action="store_true", help="skip kallisto | bustools")
    p.add_argument("--threads", type=int, default=2, help="threads for tesko index and kb (default 2)")
    a = p.parse_args(argv)
    sys.stdout.reconfigure(line_buffering=True)     # progress lines show as they come, also into a pipe
    work = a.work or tempfile.mkdtemp(prefix="tesko_accuracy_")
    os.makedirs(work, exist_ok=True)
    try:
        run = simulated(a, os.path.join(work, "sim"))
        write_subset(run, os.path.join(work, "subset.fa"), a.seed)
        print("tesko:")
        for name in ("tesko_index", "tesko_cell_index"):
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)
        tesko = run_tesko(run, work, a.threads)
        if a.no_kb:
            print("kb: skipped (--no-kb)")
            kb = {}
        else:
            print("kb:")
            shutil.rmtree(os.path.join(work, "kb"), ignore_errors=True)
            kb = run_kb(run, work, a.threads)
        report(run, tesko, kb)
    finally:
        if not a.work and not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        elif not a.work:
            print(f"work folder kept: {work}")


if __name__ == "__main__":
    main()
