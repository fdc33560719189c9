"""quantify_where on transcript-like groups against an index built for them.

Each group has 1-2 random transcripts and a set of expressing cells; about half of the group's
k-mers are in the index, each carried by a subset of those cells plus a few random ones, and
unrelated k-mers fill the index further. Reported: the split of the call into collection, query
and counting (from its own verbose lines), windows/s, groups/s and tile lookups/s of the
counting, and the query alone as the baseline the counting is compared with.

The machine may be shared: the query and quantify_where are each run REPEATS times and the best
run is reported.

Usage: python bench/bench_quantify.py [N_GROUPS [REPEATS]]   (defaults 2,000 and 3)
"""
import logging
import os
import re
import sys
import tempfile
import time

import numpy as np

from tesko.fastq_processing import FastKmerProcessor
from tesko.indexes import PrefixIndex, build_index_radix_py, quantify_where

K = 24
L_PREFIX = 12
SLIDING = 128
N_CELLS = 100_000
N_GROUPS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
REPEATS = max(1, int(sys.argv[2])) if len(sys.argv) > 2 else 3


def encode_all(seq):
    """Codes of every k-mer of an ACGT bytes sequence (A0 C1 T2 G3)."""
    v = np.frombuffer(seq, np.uint8)
    lut = np.zeros(256, np.uint64)
    lut[ord("C")], lut[ord("T")], lut[ord("G")] = 1, 2, 3
    b = lut[v]
    n = len(b) - K + 1
    codes = np.zeros(n, np.uint64)
    for i in range(K):
        codes = (codes << np.uint64(2)) | b[i:i + n]
    return codes


def make_data(rng):
    bases = np.frombuffer(b"ACGT", np.uint8)
    groups, kmer_parts, cell_parts = [], [], []
    for _ in range(N_GROUPS):
        seqs = [bases[rng.integers(0, 4, rng.integers(800, 2500))].tobytes() for _ in range(rng.integers(1, 3))]
        groups.append([s.decode() for s in seqs])
        expressing = rng.choice(N_CELLS, 40, replace=False).astype(np.uint32)
        for s in seqs:
            codes = encode_all(s)
            codes = codes[rng.random(len(codes)) < 0.5]
            # 9..26 distinct expressing cells per k-mer (count_at_least 10 keeps most) plus 3 random ones.
            picks = np.argsort(rng.random((len(codes), len(expressing))), axis=1)[:, :26]
            keep = np.arange(26)[None, :] < rng.integers(9, 27, len(codes))[:, None]
            rows = np.repeat(np.arange(len(codes)), keep.sum(axis=1))
            kmer_parts += [codes[rows], np.repeat(codes, 3)]
            cell_parts += [expressing[picks[keep]], rng.integers(0, N_CELLS, 3 * len(codes)).astype(np.uint32)]
    # Unrelated k-mers: the rest of a realistic index.
    n_other = 1_000_000
    other = rng.integers(0, 4 ** K, n_other, dtype=np.uint64)
    counts = rng.integers(1, 30, n_other)
    kmer_parts.append(np.repeat(other, counts))
    cell_parts.append(rng.integers(0, N_CELLS, int(counts.sum())).astype(np.uint32))
    return groups, np.concatenate(kmer_parts), np.concatenate(cell_parts)


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def seconds(lines, pattern):
    for line in lines:
        m = re.search(pattern, line)
        if m:
            return float(m.group(1))
    raise SystemExit("missing log line: " + pattern)


def main():
    rng = np.random.default_rng(7)
    t = time.time()
    groups, kmers, cells = make_data(rng)
    print(f"data: {N_GROUPS:,} groups, {sum(len(s) for g in groups for s in g):,} bases, "
          f"{len(kmers):,} pairs ({time.time() - t:.1f}s)")
    with tempfile.TemporaryDirectory() as out_dir:
        t = time.time()
        build_index_radix_py(kmers, cells, len(kmers), out_dir, K, L_PREFIX)
        del kmers, cells
        idx = PrefixIndex()
        idx.open(out_dir)
        print(f"index: {len(os.listdir(out_dir))} files, "
              f"{sum(os.path.getsize(os.path.join(out_dir, f)) for f in os.listdir(out_dir)) / 1e6:.1f} MB "
              f"({time.time() - t:.1f}s)")

        # Windows and tiles of the counting, counted the way the engine cuts them.
        n_windows = n_tiles = 0
        for g in groups:
            ws = {s[i:i + SLIDING] for s in g for i in range(len(s) - SLIDING + 1)}
            n_windows += len(ws)
            n_tiles += len(ws) * -(-SLIDING // K)

        batch = np.asarray(FastKmerProcessor(K, True, K).extract_group_kmers(groups), dtype=np.uint64)
        root = logging.getLogger()
        root.setLevel(logging.WARNING)
        t_query_alone = float("inf")
        for _ in range(REPEATS):
            t = time.perf_counter()
            res = idx.query_batch_csr(batch)
            t_query_alone = min(t_query_alone, time.perf_counter() - t)
        print(f"query alone (best of {REPEATS}): {len(batch):,} kmers -> {len(res[0]):,} found, {res[4]:,} cells "
              f"in {t_query_alone:.2f}s")
        del res

        best = None
        for _ in range(REPEATS):
            handler = Lines()
            root.addHandler(handler)
            root.setLevel(logging.INFO)
            t = time.perf_counter()
            out = quantify_where(idx, groups, K, SLIDING, verbose=True)
            t_total = time.perf_counter() - t
            root.removeHandler(handler)
            root.setLevel(logging.WARNING)
            run = (seconds(handler.lines, r"Cell counting .* completed in (\d+\.\d+)s"), t_total,
                   seconds(handler.lines, r"Parsed .* in (\d+\.\d+)s"),
                   seconds(handler.lines, r"Queried index: .* in (\d+\.\d+)s"))
            best = run if best is None or run < best else best
        t_count, t_total, t_parse, t_query = best
        matched = sum(len(e[0]) for e in out)
        print(f"quantify_where (run with the best counting of {REPEATS}): {t_total:.2f}s = collection {t_parse:.2f}s + query {t_query:.2f}s + "
              f"counting {t_count:.2f}s; {matched:,} (group, cell) matches")
        print(f"counting: {n_windows:,} windows, {n_tiles:,} tile lookups")
        print(f"  windows/s      {n_windows / t_count / 1e6:8.2f} M")
        print(f"  groups/s       {N_GROUPS / t_count:8,.0f}")
        print(f"  tile lookups/s {n_tiles / t_count / 1e6:8.2f} M   (target >= 20 M)")
        print(f"  counting / query: {t_count / t_query:.2f}   (target < 1)")
        idx.close()


if __name__ == "__main__":
    main()
