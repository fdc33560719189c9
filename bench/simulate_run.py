"""A simulated 10x 3' v3 run with known truth: reads, whitelist, targets and the true molecules.

Read 1 is a 16-base cell barcode, a 12-base UMI and a poly(T) stretch; read 2 is 90 bases of cDNA on
the transcript's strand, starting a short, random distance upstream of its 3' end (as 3' libraries
fragment their cDNA). The transcriptome has
- unique transcripts (random sequence, one per family),
- isoform families that share their 3' exon (each isoform skips another upstream exon, so most
  3' reads cannot tell the isoforms apart),
- isoform families that share their upstream exons and end in alternative last exons (3' reads tell
  them apart),
- background transcripts outside the target set (about 5% of the reads).
Cells belong to a few cell types with their own expression, so an isoform can be absent in a cell
while its sibling is expressed. Each molecule (cell, transcript, UMI) gets one read or more (PCR
duplicates, each with its own fragment start). Errors: cDNA substitutions (per base), one barcode
substitution in some reads, one UMI substitution in some reads.

Outputs in the run folder: "R1.fastq.gz", "R2.fastq.gz", "whitelist.txt" (the cells' barcodes among
many unused ones), "targets.fa", "background.fa", "groups.tsv" (transcript -> family, no header),
"t2g.tsv" (transcript -> gene, where a gene is a family), "transcripts.tsv" (name, family, kind,
length, whether the target set holds it) and "truth.tsv.gz" (barcode, transcript, molecules, reads:
the distinct molecules with at least one read, per cell and target transcript).

Every read name records where the read came from: ``r<read>_<cell>_<transcript>_<UMI>_<start>`` with
the cell's row in the truth, the transcript's row in "transcripts.tsv", the molecule's true UMI and
the read's 0-based start in the transcript, so a test can recount the molecules from the reads.

Everything is drawn from one seed; the same configuration writes the same files. Usage:

    python bench/simulate_run.py -o sim --reads 5000000 --cells 2000 --targets 2000 [--seed 0]
"""
from __future__ import annotations

import argparse
import gzip
import json
import os
import time
from dataclasses import asdict, dataclass

import numpy as np

BASES = np.frombuffer(b"ACGT", np.uint8)
BARCODE_LEN, UMI_LEN = 16, 12
KINDS = ("unique", "shared_3p", "alt_last", "background")
# Written into "config.json": a run folder is reused only by the simulator that wrote it.
VERSION = 2


@dataclass(frozen=True)
class RunConfig:
    n_reads: int = 5_000_000
    n_cells: int = 2_000
    n_targets: int = 2_000
    isoform_fraction: float = 0.4          # share of targets that are isoforms in families
    n_background: int | None = None        # transcripts outside the target set (default n_targets // 4)
    background_fraction: float = 0.05      # share of molecules (and so of reads) from the background
    reads_per_molecule: float = 4.0        # mean PCR duplicates per molecule (at least one each)
    read_length: int = 90
    polyt_length: int = 10
    fragment_mean: float = 200.0           # mean distance from the read's end to the transcript's 3' end
    cdna_error: float = 0.0075             # substitutions per cDNA base
    barcode_error: float = 0.03            # reads with one barcode substitution
    umi_error: float = 0.01                # reads with one UMI substitution
    n_cell_types: int = 5
    unexpressed_fraction: float = 0.15     # transcripts expressed in no cell at all
    whitelist_factor: int = 10             # whitelist size = factor x cells + 1,000
    seed: int = 0

    @property
    def background(self) -> int:
        return self.n_targets // 4 if self.n_background is None else self.n_background


@dataclass
class Transcriptome:
    names: list[str]
    families: list[str]
    kinds: np.ndarray        # index into KINDS
    seqs: list[np.ndarray]   # uint8 codes 0..3 (A C G T)

    @property
    def is_target(self) -> np.ndarray:
        return self.kinds != KINDS.index("background")


def _random_seq(rng, n):
    return rng.integers(0, 4, n, dtype=np.uint8)


def make_transcriptome(cfg: RunConfig, rng) -> Transcriptome:
    """Targets first (unique transcripts and isoform families, interleaved), then the background."""
    names, families, kinds, seqs = [], [], [], []

    def add(name, family, kind, seq):
        names.append(name)
        families.append(family)
        kinds.append(KINDS.index(kind))
        seqs.append(seq)

    n_iso = int(round(cfg.n_targets * cfg.isoform_fraction))
    sizes, left = [], n_iso
    while left >= 2:                                  # families of 2-4 (the last may take 5)
        size = int(rng.integers(2, 5))
        size = left if left - size < 2 else size
        sizes.append(size)
        left -= size
    n_unique = cfg.n_targets - sum(sizes)
    # Families and unique transcripts interleaved, so any prefix or random subset holds both.
    order = rng.permutation(np.r_[np.zeros(n_unique, int), np.ones(len(sizes), int)])
    u = f = 0
    width = len(str(max(n_unique, len(sizes), cfg.background, 1)))
    for is_family in order:
        if not is_family:
            u += 1
            name = f"U{u:0{width}d}"
            add(name, name, "unique", _random_seq(rng, int(rng.integers(800, 3001))))
            continue
        size = sizes[f]
        f += 1
        family = f"F{f:0{width}d}"
        if f % 2:
            # Shared 3' exon: each isoform skips another upstream exon, so only reads reaching back
            # across a junction next to a skipped exon tell the isoforms apart.
            upstream = [_random_seq(rng, int(rng.integers(100, 401))) for _ in range(size + 1)]
            last = _random_seq(rng, int(rng.integers(300, 901)))
            for i, skipped in enumerate(rng.choice(size + 1, size, replace=False)):
                exons = [e for j, e in enumerate(upstream) if j != skipped] + [last]
                add(f"{family}-{i + 1}", family, "shared_3p", np.concatenate(exons))
        else:
            # Shared upstream exons, alternative last exons.
            upstream = np.concatenate([_random_seq(rng, int(rng.integers(100, 401))) for _ in range(3)])
            for i in range(size):
                last = _random_seq(rng, int(rng.integers(300, 1001)))
                add(f"{family}-{i + 1}", family, "alt_last", np.concatenate([upstream, last]))
    for b in range(cfg.background):
        name = f"B{b + 1:0{width}d}"
        add(name, name, "background", _random_seq(rng, int(rng.integers(800, 3001))))
    return Transcriptome(names, families, np.asarray(kinds, np.int8), seqs)


def _random_barcodes(rng, n, length):
    """n distinct random barcodes as an (n, length) array of codes."""
    codes = rng.permutation(np.unique(rng.integers(0, 4 ** length, int(n * 1.05) + 16, dtype=np.int64)))[:n]
    if len(codes) < n:
        raise ValueError("too few distinct barcodes drawn")
    shifts = 2 * np.arange(length - 1, -1, -1, dtype=np.int64)
    return ((codes[:, None] >> shifts) & 3).astype(np.uint8)


def _digits(values, width):
    """Fixed-width zero-padded decimal ASCII of non-negative integers, as an (n, width) array."""
    powers = 10 ** np.arange(width - 1, -1, -1, dtype=np.int64)
    return ((values.astype(np.int64)[:, None] // powers) % 10 + ord("0")).astype(np.uint8)


def _errors(rng, rows, cols):
    """Substitutions at (read, base), ordered by read, each to one of the three other bases."""
    order = np.argsort(rows, kind="stable")
    return rows[order], cols[order], rng.integers(1, 4, len(rows), dtype=np.uint8)


def _substitute(codes, errors, first, last):
    """Apply the substitutions of reads first..last-1 to codes (their rows, in place)."""
    rows, cols, shifts = errors
    lo, hi = np.searchsorted(rows, [first, last])
    r, c = rows[lo:hi] - first, cols[lo:hi]
    codes[r, c] = (codes[r, c] + shifts[lo:hi]) & 3


def _records(name, seq):
    """FASTQ records of fixed-width names and sequences ((n, w) arrays of ASCII) as bytes."""
    n, length = seq.shape
    parts = [np.full((n, 1), ord("@"), np.uint8), name, np.full((n, 1), 10, np.uint8), seq,
             np.frombuffer(b"\n+\n", np.uint8)[None, :].repeat(n, 0),
             np.full((n, length), ord("F"), np.uint8), np.full((n, 1), 10, np.uint8)]
    return np.concatenate(parts, axis=1).tobytes()


def _open_gz(path):
    try:
        from isal import igzip
        return igzip.open(path, "wb", compresslevel=1)
    except ImportError:
        return gzip.open(path, "wb", compresslevel=1)


@dataclass
class SimulatedRun:
    """Paths of a simulated run's files and its truth (molecules per cell and target transcript)."""
    folder: str
    config: RunConfig
    barcodes: list[str]          # truth rows: the cells
    transcripts: list[str]       # every transcript, targets first ("transcripts.tsv" order)
    families: list[str]
    kinds: list[str]
    n_targets: int
    truth_cell: np.ndarray       # per (cell, target) pair with molecules: cell row
    truth_transcript: np.ndarray  # transcript row
    truth_molecules: np.ndarray
    truth_reads: np.ndarray

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    @property
    def r1(self) -> str:
        return self.path("R1.fastq.gz")

    @property
    def r2(self) -> str:
        return self.path("R2.fastq.gz")


def simulate(folder: str, cfg: RunConfig = RunConfig(), chunk_reads: int = 500_000) -> SimulatedRun:
    rng = np.random.default_rng(cfg.seed)
    os.makedirs(folder, exist_ok=True)
    tx = make_transcriptome(cfg, rng)
    n_tx, is_target = len(tx.names), tx.is_target
    lengths = np.array([len(s) for s in tx.seqs], np.int64)
    offsets = np.r_[0, np.cumsum(lengths)[:-1]]
    allseq = np.concatenate(tx.seqs)

    # Cells, their types and barcodes; the whitelist holds them among many barcodes without reads.
    n_wl = cfg.whitelist_factor * cfg.n_cells + 1000
    wl_codes = _random_barcodes(rng, n_wl, BARCODE_LEN)
    cell_codes = wl_codes[:cfg.n_cells]
    barcodes = [BASES[c].tobytes().decode() for c in cell_codes]
    cell_type = rng.integers(0, cfg.n_cell_types, cfg.n_cells)

    # Expression: per transcript a log-normal level, zero for some; per cell type a log-normal
    # factor, and some transcripts silent in some types. The background takes its share of molecules.
    level = rng.lognormal(0.0, 1.5, n_tx)
    level[rng.random(n_tx) < cfg.unexpressed_fraction] = 0.0
    type_level = level[None, :] * rng.lognormal(0.0, 1.0, (cfg.n_cell_types, n_tx))
    type_level *= rng.random((cfg.n_cell_types, n_tx)) < 0.7
    for t in range(cfg.n_cell_types):
        tgt, bg = type_level[t, is_target].sum(), type_level[t, ~is_target].sum()
        type_level[t, is_target] *= (1 - cfg.background_fraction) / tgt
        if bg > 0:
            type_level[t, ~is_target] *= cfg.background_fraction / bg

    # Molecules: per cell a log-normal share of the total; transcripts drawn by the cell's type.
    n_mol_total = max(1, int(cfg.n_reads / cfg.reads_per_molecule))
    size = rng.lognormal(0.0, 0.5, cfg.n_cells)
    per_cell = rng.multinomial(n_mol_total, size / size.sum())
    mol_cell = np.repeat(np.arange(cfg.n_cells), per_cell)
    mol_tx = np.empty(len(mol_cell), np.int64)
    for t in range(cfg.n_cell_types):
        sel = np.flatnonzero(cell_type[mol_cell] == t)
        mol_tx[sel] = rng.choice(n_tx, len(sel), p=type_level[t] / type_level[t].sum())
    mol_umi = rng.integers(0, 4 ** UMI_LEN, len(mol_cell), dtype=np.int64)
    n_mol = len(mol_cell)

    # Reads per molecule: one each, and the rest by a gamma-distributed amplification efficiency.
    n_reads = max(cfg.n_reads, n_mol)
    efficiency = rng.gamma(2.0, 1.0, n_mol)
    extra = rng.choice(n_mol, n_reads - n_mol, p=efficiency / efficiency.sum())
    reads_of = 1 + np.bincount(extra, minlength=n_mol)
    read_mol = rng.permutation(np.repeat(np.arange(n_mol), reads_of))

    # Truth: distinct (cell, transcript, UMI) of target molecules; two molecules drawn with the same
    # UMI in the same cell and transcript are one molecule, as no tool could tell them apart.
    key = (mol_cell * n_tx + mol_tx) * 4 ** UMI_LEN + mol_umi
    keep = is_target[mol_tx]
    uniq_key, mol_group = np.unique(key[keep], return_inverse=True)
    pair_of_key = uniq_key // 4 ** UMI_LEN
    pairs, molecules = np.unique(pair_of_key, return_counts=True)
    pair_reads = np.bincount(np.searchsorted(pairs, pair_of_key[mol_group]), weights=reads_of[keep],
                             minlength=len(pairs)).astype(np.int64)
    truth_cell, truth_tx = pairs // n_tx, pairs % n_tx

    # Per read: its fragment start (the read ends a gamma-distributed distance before the 3' end)
    # and its errors, drawn for all reads at once so that the files do not depend on the chunk size.
    L = cfg.read_length
    read_tx = mol_tx[read_mol]
    back = L + np.floor(rng.gamma(2.0, cfg.fragment_mean / 2.0, n_reads)).astype(np.int64)
    read_pos = lengths[read_tx] - np.minimum(back, lengths[read_tx])
    del back, read_tx
    flat = np.unique(rng.integers(0, n_reads * L, rng.binomial(n_reads * L, cfg.cdna_error)))
    cdna_errors = _errors(rng, flat // L, flat % L)
    bad_barcode = np.flatnonzero(rng.random(n_reads) < cfg.barcode_error)
    bad_umi = np.flatnonzero(rng.random(n_reads) < cfg.umi_error)
    r1_errors = _errors(rng, np.r_[bad_barcode, bad_umi],
                        np.r_[rng.integers(0, BARCODE_LEN, len(bad_barcode)),
                              BARCODE_LEN + rng.integers(0, UMI_LEN, len(bad_umi))])
    del flat, bad_barcode, bad_umi

    # Reads, written in chunks.
    windows = np.lib.stride_tricks.sliding_window_view(allseq, L)
    w_read = len(str(n_reads - 1))
    w_cell = len(str(cfg.n_cells - 1))
    w_tx = len(str(n_tx - 1))
    w_pos = len(str(int(lengths.max())))
    umi_shifts = 2 * np.arange(UMI_LEN - 1, -1, -1, dtype=np.int64)
    polyt = np.full(cfg.polyt_length, 3, np.uint8)    # T
    sep = np.full((1, 1), ord("_"), np.uint8)
    with _open_gz(os.path.join(folder, "R1.fastq.gz")) as f1, _open_gz(os.path.join(folder, "R2.fastq.gz")) as f2:
        for start in range(0, n_reads, chunk_reads):
            m = read_mol[start:start + chunk_reads]
            n = len(m)
            cell, t, umi = mol_cell[m], mol_tx[m], mol_umi[m]
            pos = read_pos[start:start + n]
            cdna = windows[offsets[t] + pos].copy()
            _substitute(cdna, cdna_errors, start, start + n)
            umi_codes = ((umi[:, None] >> umi_shifts) & 3).astype(np.uint8)
            r1 = np.concatenate([cell_codes[cell], umi_codes, np.broadcast_to(polyt, (n, len(polyt)))], axis=1)
            _substitute(r1, r1_errors, start, start + n)
            name = np.concatenate([
                np.full((n, 1), ord("r"), np.uint8), _digits(np.arange(start, start + n), w_read),
                sep.repeat(n, 0), _digits(cell, w_cell), sep.repeat(n, 0), _digits(t, w_tx),
                sep.repeat(n, 0), BASES[umi_codes], sep.repeat(n, 0), _digits(pos, w_pos)], axis=1)
            f1.write(_records(name, BASES[r1]))
            f2.write(_records(name, BASES[cdna]))

    with open(os.path.join(folder, "whitelist.txt"), "w") as f:
        f.writelines(BASES[c].tobytes().decode() + "\n" for c in rng.permutation(wl_codes))
    for fname, sel in (("targets.fa", is_target), ("background.fa", ~is_target)):
        with open(os.path.join(folder, fname), "w") as f:
            for i in np.flatnonzero(sel):
                s = BASES[tx.seqs[i]].tobytes().decode()
                f.write(f">{tx.names[i]}\n" + "\n".join(s[j:j + 80] for j in range(0, len(s), 80)) + "\n")
    kinds = [KINDS[k] for k in tx.kinds]
    with open(os.path.join(folder, "groups.tsv"), "w") as g, open(os.path.join(folder, "t2g.tsv"), "w") as t2g:
        for i in np.flatnonzero(is_target):
            g.write(f"{tx.names[i]}\t{tx.families[i]}\n")
            t2g.write(f"{tx.names[i]}\t{tx.families[i]}\t{tx.families[i]}\n")
    with open(os.path.join(folder, "transcripts.tsv"), "w") as f:
        f.write("transcript\tfamily\tkind\tlength\ttarget\n")
        for i in range(n_tx):
            f.write(f"{tx.names[i]}\t{tx.families[i]}\t{kinds[i]}\t{lengths[i]}\t{int(is_target[i])}\n")
    with gzip.open(os.path.join(folder, "truth.tsv.gz"), "wt", compresslevel=1) as f:
        f.write("barcode\ttranscript\tmolecules\treads\n")
        f.writelines(f"{barcodes[c]}\t{tx.names[t]}\t{m}\t{r}\n"
                     for c, t, m, r in zip(truth_cell.tolist(), truth_tx.tolist(), molecules.tolist(),
                                           pair_reads.tolist()))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_json(cfg), f, indent=1)
    return SimulatedRun(folder, cfg, barcodes, tx.names, tx.families, kinds, int(is_target.sum()),
                        truth_cell, truth_tx, molecules, pair_reads)


def config_json(cfg: RunConfig) -> dict:
    return {"version": VERSION, **asdict(cfg)}


def load(folder: str) -> SimulatedRun:
    """A run written by simulate(), read back from its files."""
    with open(os.path.join(folder, "config.json")) as f:
        fields = json.load(f)
    fields.pop("version", None)
    cfg = RunConfig(**fields)
    names, families, kinds, target = [], [], [], []
    with open(os.path.join(folder, "transcripts.tsv")) as f:
        next(f)
        for line in f:
            n, fam, kind, _, tgt = line.rstrip("\n").split("\t")
            names.append(n)
            families.append(fam)
            kinds.append(kind)
            target.append(tgt == "1")
    row = {n: i for i, n in enumerate(names)}
    cells, cell_row, tc, tt, tm, tr = [], {}, [], [], [], []
    with gzip.open(os.path.join(folder, "truth.tsv.gz"), "rt") as f:
        next(f)
        for line in f:
            b, t, m, r = line.split("\t")
            if b not in cell_row:
                cell_row[b] = len(cells)
                cells.append(b)
            tc.append(cell_row[b])
            tt.append(row[t])
            tm.append(int(m))
            tr.append(int(r))
    return SimulatedRun(folder, cfg, cells, names, families, kinds, sum(target), np.asarray(tc),
                        np.asarray(tt), np.asarray(tm), np.asarray(tr))


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The run's size, seed and error rates as command-line options."""
    d = RunConfig()
    p.add_argument("--reads", type=int, default=d.n_reads, help=f"read pairs (default {d.n_reads:,})")
    p.add_argument("--cells", type=int, default=d.n_cells, help=f"cells (default {d.n_cells:,})")
    p.add_argument("--targets", type=int, default=d.n_targets, help=f"target transcripts (default {d.n_targets:,})")
    p.add_argument("--seed", type=int, default=d.seed)
    p.add_argument("--cdna-error", type=float, default=d.cdna_error, help=f"per cDNA base (default {d.cdna_error})")
    p.add_argument("--barcode-error", type=float, default=d.barcode_error,
                   help=f"reads with a barcode substitution (default {d.barcode_error})")
    p.add_argument("--umi-error", type=float, default=d.umi_error,
                   help=f"reads with a UMI substitution (default {d.umi_error})")


def config_from(a: argparse.Namespace) -> RunConfig:
    return RunConfig(n_reads=a.reads, n_cells=a.cells, n_targets=a.targets, seed=a.seed, cdna_error=a.cdna_error,
                     barcode_error=a.barcode_error, umi_error=a.umi_error)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("-o", "--output", required=True, help="folder to write the run into")
    add_arguments(p)
    a = p.parse_args(argv)
    t = time.perf_counter()
    run = simulate(a.output, config_from(a))
    print(f"{a.reads:,} read pairs, {a.cells:,} cells, {run.n_targets:,} targets "
          f"({len(run.transcripts) - run.n_targets:,} background), {len(run.truth_cell):,} (cell, target) "
          f"pairs with {int(run.truth_molecules.sum()):,} molecules, in {time.perf_counter() - t:.1f} s -> {a.output}")


if __name__ == "__main__":
    main()
