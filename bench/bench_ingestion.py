"""Index building throughput: FASTQ ingestion (single radix build and forced chunks + merge) against
parse-only reading of the same files, and the radix build against a NumPy baseline.

    python bench/bench_ingestion.py [--pairs 1000000] [--length 90] [--cells 10000] [--radix-pairs 20000000]
                                    [--kmc-pairs 1000000,4000000] [--repeat 2]

Each ingestion runs in its own process so that its peak memory (ru_maxrss) is its own. Chunks +
merge is also run on the doubled input to show that its peak stays flat.

Every k-mer (jump 1) against KMC, when installed (`make kmc`): both count the k-mers of read 2 of
the same reads with one thread (KMC: -t1, non-canonical, every count kept, no output file); tesko
builds the index with the in-memory budget of `--memory`. Then the same reads as two lanes:
`tesko index --workers 2` against KMC with two threads. Best of --repeat, wall time and peak RSS
of each side. KMC counts the k-mers of every read 2, tesko those of the 95% of reads whose barcode
is in the dictionary, so the comparison slightly favours KMC.
"""
import argparse
import gzip
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import peak_mb

BASES = np.frombuffer(b"ACTG", dtype=np.uint8)  # code order A=0, C=1, T=2, G=3


def write_inputs(d, n_pairs, length, n_cells, seed):
    barcodes = np.random.default_rng(0).integers(0, 4, (n_cells, 16), dtype=np.uint8)  # one dictionary
    rng = np.random.default_rng(seed)
    codes = np.zeros(n_cells, dtype=np.uint64)
    for j in range(16):
        codes = (codes << np.uint64(2)) | barcodes[:, j].astype(np.uint64)
    dict_path = os.path.join(d, "dict.bin")
    with open(dict_path, "wb") as f:
        f.write(struct.pack("<Q", n_cells))
        rec = np.zeros(n_cells, dtype=[("c", "<u8"), ("x", "<f4"), ("y", "<f4")])
        rec["c"] = codes
        f.write(rec.tobytes())
    r1 = os.path.join(d, f"r1_{n_pairs}.fq.gz")
    r2 = os.path.join(d, f"r2_{n_pairs}.fq.gz")
    with gzip.open(r1, "wb", compresslevel=1) as f1, gzip.open(r2, "wb", compresslevel=1) as f2:
        block = 100000
        for start in range(0, n_pairs, block):
            n = min(block, n_pairs - start)
            cells = rng.integers(0, n_cells, n)
            # 1 read in 20 carries a barcode that is not in the dictionary
            bc = barcodes[cells].copy()
            bc[rng.random(n) < 0.05, 0:4] = rng.integers(0, 4, 4, dtype=np.uint8)
            umi = rng.integers(0, 4, (n, 12), dtype=np.uint8)
            seq1 = BASES[np.concatenate([bc, umi], axis=1)]
            seq2 = BASES[rng.integers(0, 4, (n, length), dtype=np.uint8)]
            for seqs, f in ((seq1, f1), (seq2, f2)):
                w = seqs.shape[1]
                lines = []
                qual = b"I" * w
                for i in range(n):
                    lines.append(b"@r\n" + seqs[i].tobytes() + b"\n+\n" + qual + b"\n")
                f.write(b"".join(lines))
    return dict_path, r1, r2


def child(args):
    """One measured run in this process; prints a JSON line."""
    t0 = time.time()
    out = {}
    if args.mode == "kmc":
        os.makedirs(args.out, exist_ok=True)
        subprocess.run(["kmc", "-k24", "-t1", "-b", "-ci1", "-cs4294967295", "-m4", "-hp", "-w", "-fq", args.r2,
                        os.path.join(args.out, "kmc"), args.out], check=True, capture_output=True)
        out["seconds"] = time.time() - t0
        out["peak_mb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        print(json.dumps(out))
        return
    if args.mode == "parse":
        import dnaio
        n = 0
        with dnaio.open(args.r1, file2=args.r2) as reader:
            for _r1, _r2 in reader:
                n += 1
        out["reads"] = n
    else:
        from tesko.barcodes import SpatialIndex
        from tesko.indexes import build_from_sorted_chunks, process_fastq_reads
        si = SpatialIndex()
        si.load_binary(args.dict)
        extra = {"memory_budget": args.memory} if args.memory else {}
        chunks = process_fastq_reads([args.r1, args.r2], args.out, si, 24, 12, args.jump, chunksize=args.chunksize,
                                     trim_end=16, n_report=10**9, **extra)
        t1 = time.time()
        if chunks:
            build_from_sorted_chunks(chunks, args.out, 24, 12)
        out["ingest_s"] = t1 - t0
        out["chunks"] = len(chunks)
        out["kmers"] = json.load(open(os.path.join(args.out, "meta.json")))["n_kmers"]
    out["seconds"] = time.time() - t0
    out["peak_mb"] = peak_mb()
    print(json.dumps(out))


def measure(mode, dict_path, r1, r2, out=None, chunksize=0, jump=0, memory=0):
    cmd = [sys.executable, __file__, "--child", mode, "--dict", dict_path, "--r1", r1, "--r2", r2,
           "--out", out or "", "--chunksize", str(chunksize), "--jump", str(jump), "--memory", str(memory)]
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    if out:
        shutil.rmtree(out, ignore_errors=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def best_of(repeat, *args, **kw):
    runs = [measure(*args, **kw) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def bench_kmc(args, tmp):
    """Every k-mer (jump 1) of 1 M and 4 M read pairs: tesko against KMC, one thread each."""
    if shutil.which("kmc") is None:
        print("kmc not installed (make kmc): KMC comparison skipped")
        return
    print(f"jump 1 against KMC (one thread each, best of {args.repeat}; tesko memory budget {args.memory_text}):")
    times = {}
    for n in (int(x) for x in args.kmc_pairs.split(",")):
        t0 = time.time()
        dict_path, r1, r2 = write_inputs(tmp, n, args.length, args.cells, 5)
        gen = time.time() - t0
        ours = best_of(args.repeat, "radix", dict_path, r1, r2, os.path.join(tmp, "i_jump1"), 10**12, 1,
                       args.memory)
        kmc = best_of(args.repeat, "kmc", dict_path, r1, r2, os.path.join(tmp, "kmc_work"))
        times[n] = ours["seconds"]
        print(f"  {n:>10,} read pairs: tesko {ours['seconds']:7.1f}s peak {ours['peak_mb']:8.1f} MB "
              f"({ours['chunks']} chunks, {ours['kmers']:,} k-mers); KMC {kmc['seconds']:7.1f}s peak "
              f"{kmc['peak_mb']:8.1f} MB; KMC / tesko {kmc['seconds'] / ours['seconds']:.2f}x (target >= 1x)  "
              f"[inputs {gen:.0f}s]")
        for f in (r1, r2):
            os.unlink(f)
    if len(times) > 1:
        (n0, t0), (n1, t1) = sorted(times.items())[0], sorted(times.items())[-1]
        print(f"  time per read pair {n1:,} / {n0:,}: {(t1 / n1) / (t0 / n0):.2f} (linear ~ 1.0)")


def bench_kmc_parallel(args, tmp):
    """Every k-mer of the same reads as two lanes: `tesko index --workers 2` against KMC with two
    threads (-t2). Wall time of the whole command, local cluster start included (printed apart)."""
    if shutil.which("kmc") is None:
        return
    n = args.parallel_pairs
    lanes1, lanes2 = [], []
    for lane in (1, 2):
        dict_path, r1, r2 = write_inputs(tmp, n // 2, args.length, args.cells, 6 + lane)
        for f, into in ((r1, lanes1), (r2, lanes2)):
            into.append(f.replace(".fq.gz", f"_L{lane:03d}.fq.gz"))
            os.rename(f, into[-1])
    listing = os.path.join(tmp, "kmc_inputs.txt")
    with open(listing, "w") as f:
        f.write("\n".join(lanes2) + "\n")
    work = os.path.join(tmp, "kmc_work2")
    out = os.path.join(tmp, "i_workers")
    lane_args = [p for pair in zip(lanes1, lanes2) for p in pair]

    def timed(cmd):
        """Wall time and the peak RSS of the largest process of the command (workers included)."""
        t0 = time.time()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit(f"{cmd[0]} failed:\n{err[-2000:].decode(errors='replace')}")
        return time.time() - t0, usage.ru_maxrss / 1024

    kmc_runs, ours_runs = [], []
    for _ in range(args.repeat):
        os.makedirs(work, exist_ok=True)
        kmc_runs.append(timed(["kmc", "-k24", "-t2", "-b", "-ci1", "-cs4294967295", "-m4", "-hp", "-w", "-fq",
                               "@" + listing, os.path.join(work, "kmc"), work]))
        shutil.rmtree(work, ignore_errors=True)
        ours_runs.append(timed([sys.executable, "-m", "tesko", "-q", "index", "--barcodes-bin", dict_path, "--barcode",
                                "0:16", "--jump", "1", "--memory", args.memory_text, "--workers", "2", "-o", out,
                                *lane_args]))
        shutil.rmtree(out, ignore_errors=True)
    (kmc_s, kmc_mb), (ours_s, ours_mb) = min(kmc_runs), min(ours_runs)
    print(f"jump 1, {n:,} read pairs as 2 lanes: tesko index --workers 2 {ours_s:7.1f}s (largest process "
          f"{ours_mb:,.0f} MB); KMC -t2 {kmc_s:7.1f}s ({kmc_mb:,.0f} MB); KMC / tesko {kmc_s / ours_s:.2f}x "
          f"(target >= 1x; tesko's time includes starting the local cluster)")
    for f in lanes1 + lanes2:
        os.unlink(f)


def bench_radix(n, tmp):
    from tesko.indexes import build_index_radix_py
    rng = np.random.default_rng(3)
    kmers = rng.integers(0, 4**24, n, dtype=np.uint64)
    cells = rng.integers(0, 10000, n, dtype=np.uint32)
    out = os.path.join(tmp, "radix")
    os.makedirs(out, exist_ok=True)
    t0 = time.perf_counter()
    build_index_radix_py(kmers, cells, n, out, 24, 12)
    t_radix = time.perf_counter() - t0
    # NumPy baseline: sort the pairs, drop duplicates, write the same amount of array data.
    t0 = time.perf_counter()
    order = np.lexsort((cells, kmers))
    k, c = kmers[order], cells[order]
    keep = np.ones(n, dtype=bool)
    keep[1:] = (k[1:] != k[:-1]) | (c[1:] != c[:-1])
    uk, first = np.unique(k[keep], return_index=True)
    with open(os.path.join(tmp, "np.bin"), "wb") as f:
        f.write(uk.tobytes())
        f.write(first.astype(np.uint64).tobytes())
        f.write(c[keep].tobytes())
    t_np = time.perf_counter() - t0
    return t_radix, t_np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=1000000)
    ap.add_argument("--length", type=int, default=90)
    ap.add_argument("--cells", type=int, default=10000)
    ap.add_argument("--radix-pairs", type=int, default=20000000)
    ap.add_argument("--child")
    ap.add_argument("--dict")
    ap.add_argument("--r1")
    ap.add_argument("--r2")
    ap.add_argument("--out")
    ap.add_argument("--chunksize", type=int, default=0)
    ap.add_argument("--jump", type=int, default=0)
    ap.add_argument("--memory", default="16G", help="tesko's memory budget at jump 1 (bytes, or 4G, 500M)")
    ap.add_argument("--kmc-pairs", default="1000000,4000000")
    ap.add_argument("--parallel-pairs", type=int, default=4000000, help="read pairs of the 2-worker comparison")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--only-kmc", action="store_true")
    args = ap.parse_args()
    if args.child:
        args.mode = args.child
        args.memory = int(args.memory)
        return child(args)
    args.memory_text = args.memory
    units = {"K": 10**3, "M": 10**6, "G": 10**9}
    m = args.memory.strip().upper()
    args.memory = int(float(m[:-1]) * units[m[-1]]) if m[-1:] in units else int(m)

    import logging
    logging.disable(logging.INFO)
    with tempfile.TemporaryDirectory() as tmp:
        if args.only_kmc:
            bench_kmc(args, tmp)
            return bench_kmc_parallel(args, tmp)
        t0 = time.time()
        dict_path, r1, r2 = write_inputs(tmp, args.pairs, args.length, args.cells, 1)
        _, r1b, r2b = write_inputs(tmp, 2 * args.pairs, args.length, args.cells, 2)
        print(f"inputs: {args.pairs:,} and {2 * args.pairs:,} read pairs of {args.length} bases, "
              f"{args.cells:,} cells ({time.time() - t0:.1f}s to generate)")
        pairs_per_read = args.length // 24
        chunk = max(1, args.pairs * pairs_per_read // 8)  # about 8 chunks for the base input

        parse = measure("parse", dict_path, r1, r2)
        radix = measure("radix", dict_path, r1, r2, os.path.join(tmp, "i_radix"), 10**12)
        chunks = measure("chunks", dict_path, r1, r2, os.path.join(tmp, "i_chunks"), chunk)
        chunks2 = measure("chunks", dict_path, r1b, r2b, os.path.join(tmp, "i_chunks2"), chunk)

        def rate(n, s):
            return n / s if s > 0 else float("inf")
        p_rate = rate(args.pairs, parse["seconds"])
        print(f"parse only (dnaio):    {p_rate:12,.0f} reads/s  peak {parse['peak_mb']:8.1f} MB")
        for name, r, n in (("radix build", radix, args.pairs), ("chunks + merge", chunks, args.pairs),
                           ("chunks + merge x2", chunks2, 2 * args.pairs)):
            pairs = n * pairs_per_read * 0.95
            print(f"{name:22s} {rate(n, r['seconds']):12,.0f} reads/s {rate(pairs, r['seconds']):12,.0f} pairs/s "
                  f"peak {r['peak_mb']:8.1f} MB  ({r['chunks']} chunks, {r['kmers']:,} k-mers, "
                  f"ingest {r['ingest_s']:.1f}s of {r['seconds']:.1f}s)")
        print(f"ingestion / parse-only:     {rate(args.pairs, radix['seconds']) / p_rate:.2f}x (target >= 0.7)")
        print(f"chunks+merge / radix:       {radix['seconds'] / chunks['seconds']:.2f}x (target >= 0.5)")
        print(f"peak chunks x2 / x1:        {chunks2['peak_mb'] / chunks['peak_mb']:.2f} (flat ~ 1.0)")

        t_radix, t_np = bench_radix(args.radix_pairs, tmp)
        print(f"radix build:  {args.radix_pairs / t_radix / 1e6:.1f} M pairs/s ({t_radix:.2f}s); "
              f"NumPy baseline {t_np:.2f}s; ratio {t_np / t_radix:.1f}x (targets >= 30 M pairs/s, >= 8x)")
        bench_kmc(args, tmp)
        bench_kmc_parallel(args, tmp)


if __name__ == "__main__":
    main()
