"""Radix build throughput against a NumPy baseline doing the same job (sort, dedupe, write arrays).

Usage: python bench/bench_radix_build.py [N] [REPEAT]   (default 20,000,000 pairs, 3 repeats)

The radix build runs REPEAT times and the best time counts (the machine is shared); the first run
is reported too, since a single cold build is what users see. The baseline runs once.
"""
import os
import resource
import sys
import tempfile
import time

import numpy as np

from tesko.indexes import build_index_radix_py

KMER_SIZE = 24
L_PREFIX = 12
N_CELLS = 50_000


def numpy_baseline(kmers, cells, out_dir):
    order = np.lexsort((cells, kmers))
    k = kmers[order]
    c = cells[order]
    keep = np.ones(len(k), dtype=bool)
    keep[1:] = (k[1:] != k[:-1]) | (c[1:] != c[:-1])
    k, c = k[keep], c[keep]
    uk, starts = np.unique(k, return_index=True)
    with open(os.path.join(out_dir, "keys.bin"), "wb") as f:
        f.write(uk.tobytes())
    with open(os.path.join(out_dir, "cells.bin"), "wb") as f:
        f.write(c.tobytes())
    with open(os.path.join(out_dir, "offsets.bin"), "wb") as f:
        f.write(starts.astype(np.uint64).tobytes())


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000_000
    repeat = max(1, int(sys.argv[2])) if len(sys.argv) > 2 else 3
    rng = np.random.default_rng(1)
    kmers = rng.integers(0, 4**KMER_SIZE, size=n, dtype=np.uint64)
    cells = rng.integers(0, N_CELLS, size=n, dtype=np.uint32)
    rss_inputs = peak_rss_mb()

    times = []
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as d:
            t = time.perf_counter()
            build_index_radix_py(kmers, cells, n, d, KMER_SIZE, L_PREFIX)
            times.append(time.perf_counter() - t)
    radix_s = min(times)
    rss_radix = peak_rss_mb()

    with tempfile.TemporaryDirectory() as d:
        t = time.perf_counter()
        numpy_baseline(kmers, cells, d)
        base_s = time.perf_counter() - t

    print(f"pairs: {n:,}  kmer_size={KMER_SIZE} l_prefix={L_PREFIX} cells<{N_CELLS:,}")
    print(f"radix build     : {radix_s:7.3f} s  {n / radix_s / 1e6:7.1f} M pairs/s  "
          f"(best of {repeat}; first {times[0]:.3f} s)")
    print(f"numpy baseline  : {base_s:7.3f} s  {n / base_s / 1e6:7.1f} M pairs/s")
    print(f"ratio           : {base_s / radix_s:7.2f}x")
    print(f"peak RSS        : inputs {rss_inputs:,.0f} MB, after radix build {rss_radix:,.0f} MB, "
          f"end {peak_rss_mb():,.0f} MB")


if __name__ == "__main__":
    main()
