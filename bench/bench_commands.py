"""The commands users run, end to end, each against its peer in the same run (best of --repeat).

One synthetic run is generated: --n-transcripts transcripts of 1-3 kb, --reads reads of 90 bases
drawn from them (skewed expression) in 5,000 cells, indexed with build_index_radix_py (one
(k-mer, cell) pair per k-mer of every read), with a cell table. Then, each as a fresh process:

  * ``tesko quantify`` of the first 2,000 and of all transcripts to .h5ad, against the raw
    ``query_batch_csr`` of the same distinct k-mers (warm, in one process; target <= 3x), in both
    count units: passing windows on the cell index ("index") and molecules on a molecule index of
    as many reads ("mindex": molecules of 1-4 reads near one spot of a transcript, 12-base UMIs,
    one read in 20 with a one-base UMI error);
  * ``tesko query`` of 1 M k-mers (half in the index) to .npz and to .tsv, against
    ``jellyfish query`` of the same k-mers on a jellyfish database of the same reads (target <= 1.5x;
    skipped with a message when jellyfish is missing: ``make jellyfish`` installs it);
  * ``tesko quantify`` of one target on a small index to mtx against ``python -c "import numpy"``
    (target <= 4x) and to h5ad against ``python -c "import anndata"`` (target <= 1.3x).

    python bench/bench_commands.py [--reads 4000000] [--repeat 3] [--only quantify query startup]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

K = 24
READ_LENGTH = 90
N_CELLS = 5_000
UINT32_MAX = 0xFFFFFFFF


def transcripts(n, seed=7):
    """n transcripts of 1-3 kb as ACGT bytes."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1000, 3001, n)
    bases = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, int(lengths.sum()), dtype=np.uint8)].tobytes()
    ends = np.cumsum(lengths)
    return [bases[e - ln:e] for e, ln in zip(ends, lengths)]


def encode_all(seq):
    """Codes of every k-mer of an ACGT bytes sequence (A0 C1 T2 G3)."""
    lut = np.zeros(256, np.uint64)
    lut[ord("C")], lut[ord("T")], lut[ord("G")] = 1, 2, 3
    b = lut[np.frombuffer(seq, np.uint8)]
    n = len(b) - K + 1
    codes = np.zeros(max(n, 0), np.uint64)
    for i in range(K):
        codes = (codes << np.uint64(2)) | b[i:i + n]
    return codes


def decode(codes):
    """ACGT text of codes, as an (n, K) uint8 array."""
    letters = np.frombuffer(b"ACTG", np.uint8)
    shifts = np.arange(2 * (K - 1), -1, -2, dtype=np.uint64)
    return letters[((codes[:, None] >> shifts[None, :]) & np.uint64(3)).astype(np.intp)]


def write_fasta(path, names, seqs):
    with open(path, "wb") as f:
        for name, s in zip(names, seqs):
            f.write(b">" + name.encode() + b"\n" + s + b"\n")


def expression(n_transcripts):
    """The run's transcripts, their concatenation, where each starts in it, its k-mer codes, and each
    transcript's share of the reads (skewed: a transcript's weight falls off with its rank)."""
    tx = transcripts(n_transcripts)
    flat = b"".join(tx)
    starts_tx = np.concatenate([[0], np.cumsum([len(t) for t in tx])])
    weight = 1.0 / np.arange(1, len(tx) + 1) ** 0.6
    return tx, flat, starts_tx, encode_all(flat), weight / weight.sum()


def generate(d, n_reads, n_transcripts, seed=11):
    """The index of the run ("index"), a small one ("small"), the transcripts and the jellyfish input."""
    from tesko.cell_list_offsets import write_cell_list_offsets
    from tesko.formats.cell_table import CellTable
    from tesko.index_build import choose_l_prefix
    from tesko.indexes import build_index_radix_py

    rng = np.random.default_rng(seed)
    tx, flat, starts_tx, codes, weight = expression(n_transcripts)
    write_fasta(os.path.join(d, "tx.fa"), [f"t{i}" for i in range(len(tx))], tx)
    write_fasta(os.path.join(d, "tx2000.fa"), [f"t{i}" for i in range(2000)], tx[:2000])
    write_fasta(os.path.join(d, "one.fa"), ["t0"], tx[:1])
    per_read = READ_LENGTH - K + 1

    def reads(n, out_fa=None):
        which = rng.choice(len(tx), n, p=weight)
        span = starts_tx[which + 1] - starts_tx[which] - READ_LENGTH
        start = starts_tx[which] + (rng.random(n) * (span + 1)).astype(np.int64)
        cells = rng.integers(0, N_CELLS, n).astype(np.uint32)
        kmers = codes[(start[:, None] + np.arange(per_read)[None, :]).ravel()]
        if out_fa is not None:
            with open(out_fa, "wb") as f:
                for chunk in range(0, n, 100_000):
                    s = start[chunk:chunk + 100_000]
                    f.write(b"".join(b">r\n" + flat[a:a + READ_LENGTH] + b"\n" for a in s.tolist()))
        return kmers, np.repeat(cells, per_read)

    for name, n, fa in (("index", n_reads, os.path.join(d, "reads.fa")), ("small", 20_000, None)):
        out = os.path.join(d, name)
        os.makedirs(out)
        kmers, cells = reads(n, fa)
        build_index_radix_py(kmers, cells, len(kmers), out, K, choose_l_prefix(len(kmers), K))
        if name == "index":
            present = kmers[rng.integers(0, len(kmers), 500_000)]
        del kmers, cells
        ids = np.arange(N_CELLS, dtype=np.uint32)
        CellTable(ids, [f"CELL{i:05d}-1" for i in ids]).write(out)
        write_cell_list_offsets(out)
    # 1 M k-mers to look up: half carried by reads, half random.
    asked = np.concatenate([present, rng.integers(0, 4 ** K, 500_000, dtype=np.uint64)])
    rng.shuffle(asked)
    text = decode(asked)
    with open(os.path.join(d, "kmers.txt"), "wb") as f:
        f.write(np.concatenate([text, np.full((len(text), 1), ord("\n"), np.uint8)], axis=1).tobytes())
    with open(os.path.join(d, "kmers.fa"), "wb") as f:
        rows = np.concatenate([np.tile(np.frombuffer(b">k\n", np.uint8), (len(text), 1)), text,
                               np.full((len(text), 1), ord("\n"), np.uint8)], axis=1)
        f.write(rows.tobytes())
    for n, fa in ((2000, "tx2000.fa"), (n_transcripts, "tx.fa")):
        with open(os.path.join(d, fa), "rb") as f:
            seqs = [line.strip() for line in f if not line.startswith(b">")]
        distinct = np.unique(np.concatenate([encode_all(s) for s in seqs]))
        np.save(os.path.join(d, f"codes{n}.npy"), distinct)


UMI_LENGTH = 12


def generate_molecules(d, n_reads, n_transcripts, seed=13):
    """A molecule index ("mindex") of about n_reads reads of the run's transcripts: (k-mer, molecule id)
    pairs, a molecule table and cell_list_offsets.bin."""
    from tesko.cell_list_offsets import write_cell_list_offsets
    from tesko.formats.cell_table import CellTable
    from tesko.formats.molecule_table import MoleculeTable
    from tesko.index_build import choose_l_prefix
    from tesko.indexes import build_index_radix_py

    rng = np.random.default_rng(seed)
    tx, flat, starts_tx, codes, weight = expression(n_transcripts)
    per_read = READ_LENGTH - K + 1
    n_mol = n_reads * 2 // 5  # 2.5 reads a molecule on average
    which = rng.choice(len(tx), n_mol, p=weight)
    span = starts_tx[which + 1] - starts_tx[which] - READ_LENGTH - 20
    anchor = starts_tx[which] + (rng.random(n_mol) * (span + 1)).astype(np.int64)
    mol_cell = rng.integers(0, N_CELLS, n_mol).astype(np.uint32)
    mol_umi = rng.integers(0, 4 ** UMI_LENGTH, n_mol).astype(np.uint32)
    reads_of = rng.integers(1, 5, n_mol)
    read_mol = np.repeat(np.arange(n_mol), reads_of)
    start = anchor[read_mol] + rng.integers(0, 21, len(read_mol))
    # One read in 20 carries a one-base UMI error: a unit of its own, one mismatch from its molecule.
    umi = mol_umi[read_mol].copy()
    err = rng.random(len(read_mol)) < 0.05
    pos = rng.integers(0, UMI_LENGTH, int(err.sum())).astype(np.uint32)
    umi[err] ^= (rng.integers(1, 4, int(err.sum())).astype(np.uint32) << (2 * pos))
    key = (mol_cell[read_mol].astype(np.uint64) << np.uint64(32)) | umi.astype(np.uint64)
    units, unit_of_read = np.unique(key, return_inverse=True)
    n_units = len(units)
    unit_reads = np.bincount(unit_of_read, minlength=n_units).astype(np.uint32)
    kmers = codes[(start[:, None] + np.arange(per_read)[None, :]).ravel()]
    ids = np.repeat(unit_of_read.astype(np.uint32), per_read)
    out = os.path.join(d, "mindex")
    os.makedirs(out)
    build_index_radix_py(kmers, ids, len(kmers), out, K, choose_l_prefix(len(kmers), K))
    del kmers, ids
    MoleculeTable((units >> np.uint64(32)).astype(np.uint32), (units & np.uint64(0xFFFFFFFF)).astype(np.uint32),
                  unit_reads, unit_reads * np.uint32(per_read), UMI_LENGTH).write(out)
    cells = np.arange(N_CELLS, dtype=np.uint32)
    CellTable(cells, [f"CELL{i:05d}-1" for i in cells]).write(out)
    write_cell_list_offsets(out)


def raw_query(index_dir, codes_path, repeat):
    """Best (wall, CPU) time of query_batch_csr of the codes, in a process of its own (warm: first
    call untimed)."""
    script = f"""
import time, numpy as np
from tesko.indexes import PrefixIndex
codes = np.load({codes_path!r})
idx = PrefixIndex(); idx.open({index_dir!r})
idx.query_batch_csr(codes, count_at_most={UINT32_MAX}, count_at_least=0)
wall = cpu = float("inf")
for _ in range({repeat}):
    t, c = time.perf_counter(), time.process_time()
    idx.query_batch_csr(codes, count_at_most={UINT32_MAX}, count_at_least=0)
    wall, cpu = min(wall, time.perf_counter() - t), min(cpu, time.process_time() - c)
print(wall, cpu)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    wall, cpu = done.stdout.split()[-2:]
    return float(wall), float(cpu)


def best_of(repeat, argv, stdout=subprocess.DEVNULL):
    """Best wall and best CPU (user + system) time of a command: on a machine shared with other
    work, the CPU time shows what the wall time would be without the wait for a core."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        done = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed:\n{done.stderr.decode()}")
        wall = min(wall, elapsed)
        cpu = min(cpu, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return wall, cpu


def tesko(*args):
    return [sys.executable, "-m", "tesko", "-q", *args]


def row(name, value, peer_name, peer, target):
    """One figure against its peer: wall seconds (the target's measure) and CPU seconds."""
    ratio, cpu_ratio = value[0] / peer[0], value[1] / peer[1]
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"{name:<36} {value[0]:>7.3f} s ({value[1]:>6.3f} cpu)  {peer_name:<28} {peer[0]:>7.3f} s "
          f"({peer[1]:>6.3f} cpu)  ratio {ratio:>6.2f} ({cpu_ratio:>5.2f} cpu)  target <= {target:g}: {verdict}",
          flush=True)


def bench_quantify(d, args):
    for index, unit, prefix in (("index", "windows", "q"), ("mindex", "molecules", "m")):
        for n, fa in ((2000, "tx2000.fa"), (args.n_transcripts, "tx.fa")):
            raw = raw_query(os.path.join(d, index), os.path.join(d, f"codes{n}.npy"), args.repeat)
            out = os.path.join(d, f"{prefix}{n}.h5ad")
            cmd = best_of(args.repeat, tesko("quantify", os.path.join(d, index), os.path.join(d, fa), "-o", out,
                                             "--count", unit, "--overwrite"))
            row(f"tesko quantify, {n:,} tx, {unit}", cmd, "query_batch_csr, same k-mers", raw, 3)


def bench_query(d, args):
    jellyfish = shutil.which("jellyfish")
    db = os.path.join(d, "reads.jf")
    if jellyfish is not None and not os.path.exists(db):
        subprocess.run([jellyfish, "count", "-m", str(K), "-s", "100M", "-t", "2", "-o", db,
                        os.path.join(d, "reads.fa")], check=True)
    if jellyfish is None:
        print("jellyfish not found (make jellyfish installs it): tesko query is timed without its peer")
        peer = (float("nan"), float("nan"))
    else:
        peer = best_of(args.repeat, [jellyfish, "query", "-s", os.path.join(d, "kmers.fa"), db])
    for ext in ("npz", "tsv"):
        out = os.path.join(d, f"hits.{ext}")
        cmd = best_of(args.repeat, tesko("query", os.path.join(d, "index"), "--kmers", os.path.join(d, "kmers.txt"),
                                         "-o", out, "--overwrite"))
        row(f"tesko query, 1 M k-mers -> .{ext}", cmd, "jellyfish query", peer, 1.5)


def bench_startup(d, args):
    repeat = max(args.repeat, 5)
    numpy = best_of(repeat, [sys.executable, "-c", "import numpy"])
    anndata = best_of(repeat, [sys.executable, "-c", "import anndata"])
    small, one = os.path.join(d, "small"), os.path.join(d, "one.fa")
    mtx = best_of(repeat, tesko("quantify", small, one, "--format", "mtx", "-o", os.path.join(d, "one_mtx"),
                                "--overwrite"))
    h5ad = best_of(repeat, tesko("quantify", small, one, "-o", os.path.join(d, "one.h5ad"), "--overwrite"))
    row("tesko quantify, one target -> mtx", mtx, 'python -c "import numpy"', numpy, 4)
    row("tesko quantify, one target -> h5ad", h5ad, 'python -c "import anndata"', anndata, 1.3)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--reads", type=int, default=1_000_000,
                   help="reads in the index (4 M for the published figures; fewer is quicker on a small machine)")
    p.add_argument("--n-transcripts", type=int, default=20_000)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", nargs="*", default=["quantify", "query", "startup"])
    p.add_argument("--keep", metavar="DIR", help="generate into DIR and keep it (reused when it exists)")
    args = p.parse_args()
    d = args.keep or tempfile.mkdtemp(prefix="tesko-bench-")
    try:
        if not os.path.exists(os.path.join(d, "kmers.fa")):
            os.makedirs(d, exist_ok=True)
            t = time.perf_counter()
            generate(d, args.reads, args.n_transcripts)
            print(f"generated {args.reads:,} reads, {args.n_transcripts:,} transcripts in "
                  f"{time.perf_counter() - t:.0f} s", flush=True)
        if "quantify" in args.only and not os.path.exists(os.path.join(d, "mindex", "meta.json")):
            shutil.rmtree(os.path.join(d, "mindex"), ignore_errors=True)
            t = time.perf_counter()
            generate_molecules(d, args.reads, args.n_transcripts)
            print(f"generated a molecule index of {args.reads:,} reads in {time.perf_counter() - t:.0f} s", flush=True)
        print(f"best of {args.repeat}, each command a fresh process")
        for part in args.only:
            {"quantify": bench_quantify, "query": bench_query, "startup": bench_startup}[part](d, args)
    finally:
        if not args.keep:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
