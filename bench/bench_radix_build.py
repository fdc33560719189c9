"""Radix build throughput against two NumPy baselines doing the same job (sort the pairs, drop
repeats, write keys, offsets and cells):

- lexsort: np.lexsort on the two columns;
- packed: each pair packed into one 64-bit key (k-mer << 16 | cell; 48-bit k-mers and cells below
  2^16 fit), np.sort of the keys and a mask for the repeats.

Usage: python bench/bench_radix_build.py [--pairs 20000000 60000000] [--repeat 3]

Every side runs in its own child process (so its peak RSS is its own), REPEAT times on the same
arrays; the best time counts for each side (the machine is shared), the first radix build is shown
too, since a single cold build is what users see.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import status_mb

KMER_SIZE = 24
L_PREFIX = 12
N_CELLS = 50_000
TARGET_M_PAIRS_S = 30.0


def inputs(n):
    rng = np.random.default_rng(1)
    kmers = rng.integers(0, 4**KMER_SIZE, size=n, dtype=np.uint64)
    cells = rng.integers(0, N_CELLS, size=n, dtype=np.uint32)
    return kmers, cells


def write_arrays(out_dir, keys, offsets, cells):
    for name, a in (("keys.bin", keys), ("offsets.bin", offsets.astype(np.uint64)), ("cells.bin", cells)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(a.tobytes())


def lexsort_baseline(kmers, cells, out_dir):
    order = np.lexsort((cells, kmers))
    k = kmers[order]
    c = cells[order]
    keep = np.ones(len(k), dtype=bool)
    keep[1:] = (k[1:] != k[:-1]) | (c[1:] != c[:-1])
    k, c = k[keep], c[keep]
    uk, starts = np.unique(k, return_index=True)
    write_arrays(out_dir, uk, starts, c)


def packed_baseline(kmers, cells, out_dir):
    keys = np.sort((kmers << np.uint64(16)) | cells.astype(np.uint64))
    keep = np.ones(len(keys), dtype=bool)
    keep[1:] = keys[1:] != keys[:-1]
    keys = keys[keep]
    k = keys >> np.uint64(16)
    c = (keys & np.uint64(0xFFFF)).astype(np.uint32)
    first = np.ones(len(k), dtype=bool)
    first[1:] = k[1:] != k[:-1]
    starts = np.flatnonzero(first)
    write_arrays(out_dir, k[first], starts, c)


def child(kind, n, repeat):
    from tesko.indexes import build_index_radix_py

    kmers, cells = inputs(n)
    rss_inputs = status_mb("VmRSS")
    run = {
        "radix": lambda d: build_index_radix_py(kmers, cells, n, d, KMER_SIZE, L_PREFIX),
        "lexsort": lambda d: lexsort_baseline(kmers, cells, d),
        "packed": lambda d: packed_baseline(kmers, cells, d),
    }[kind]
    times = []
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as d:
            t = time.perf_counter()
            run(d)
            times.append(time.perf_counter() - t)
    return {"best": min(times), "first": times[0], "inputs_mb": rss_inputs, "peak_mb": status_mb("VmHWM")}


def measure(kind, n, repeat):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--pairs", str(n), "--repeat", str(repeat)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", type=int, nargs="+", default=[20_000_000, 60_000_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", choices=["radix", "lexsort", "packed"])
    args = ap.parse_args()
    repeat = max(1, args.repeat)
    if args.child:
        print(json.dumps(child(args.child, args.pairs[0], repeat)))
        return

    print(f"kmer_size={KMER_SIZE} l_prefix={L_PREFIX} cells<{N_CELLS:,}; best of {repeat} for every side; "
          f"peak RSS per process (inputs included)")
    for n in args.pairs:
        r = {kind: measure(kind, n, repeat) for kind in ("radix", "lexsort", "packed")}
        rate = n / r["radix"]["best"] / 1e6
        print(f"pairs: {n:,}  (inputs {r['radix']['inputs_mb']:,.0f} MB)")
        print(f"  radix build      : {r['radix']['best']:7.3f} s  {rate:6.1f} M pairs/s  (target >= "
              f"{TARGET_M_PAIRS_S:.0f}: {'met' if rate >= TARGET_M_PAIRS_S else 'missed'}; first run "
              f"{r['radix']['first']:.3f} s)  peak RSS {r['radix']['peak_mb']:,.0f} MB")
        for kind, label in (("lexsort", "NumPy lexsort    "), ("packed", "NumPy packed sort")):
            b = r[kind]
            print(f"  {label}: {b['best']:7.3f} s  {n / b['best'] / 1e6:6.1f} M pairs/s  "
                  f"radix is {b['best'] / r['radix']['best']:5.2f}x faster  peak RSS {b['peak_mb']:,.0f} MB")


if __name__ == "__main__":
    main()
