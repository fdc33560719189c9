"""quantify_where on transcript-like targets, at growing numbers of targets.

For each size (100, 1,000, 10,000 and 50,000 targets of 1-3 kb by default) one subprocess builds
an index for the targets and another quantifies them, so that the peak RSS printed is that of the
quantification process alone (interpreter, targets and quantify_where). Each target has a set
of expressing cells; an eighth of its k-mers are in the index (the found fraction), each carried
by 3-6 of those cells plus one random cell, and a million unrelated k-mers fill the index further.
With an eighth, few windows hold enough found tiles for a cell to pass, and counting rules the
others out before counting them; a second table with three quarters found (most windows counted
tile by tile, cells passing in many) measures the counting itself.

Printed per size: wall time of quantify_where and its split (collection, query, counting, from
its verbose lines), peak RSS while quantify_where runs (interpreter and targets included) and the
part of it that is index pages mapped from files (pi.bin alone is 20 bytes per prefix, 335 MB at
l_prefix 12, and any sizable query touches all of it), counting / query (target <= 1), tile
lookups/s (target >= 25 M; lookups = windows x tiles per window, every window being distinct in
random targets) and the number of matches.

Usage: python bench/bench_quantify.py [--found FRACTION] [N_TARGETS ...]
"""
import json
import logging
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import peak_mb, status_mb

K = 24
L_PREFIX = 12
SLIDING = 128
N_CELLS = 100_000
COUNT_AT_LEAST = 2
SIZES = [100, 1_000, 10_000, 50_000]
FOUND = 0.125
DENSE_FOUND, DENSE_SIZES = 0.75, [1_000, 10_000]


def targets(n):
    """n targets of 1-3 kb as str, one group each."""
    rng = np.random.default_rng(n)
    lengths = rng.integers(1000, 3001, n)
    # uint8 draws: int64 ones would take 8 bytes per base, 800 MB at 50,000 targets, which used to
    # be the peak of the whole process.
    bases = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, int(lengths.sum()), dtype=np.uint8)].tobytes()
    ends = np.cumsum(lengths)
    return [[bases[e - ln:e].decode()] for e, ln in zip(ends, lengths)]


def encode_all(seq):
    """Codes of every k-mer of an ACGT bytes sequence (A0 C1 T2 G3)."""
    lut = np.zeros(256, np.uint64)
    lut[ord("C")], lut[ord("T")], lut[ord("G")] = 1, 2, 3
    b = lut[np.frombuffer(seq, np.uint8)]
    n = len(b) - K + 1
    codes = np.zeros(n, np.uint64)
    for i in range(K):
        codes = (codes << np.uint64(2)) | b[i:i + n]
    return codes


def build(n, out_dir, found):
    from tesko.indexes import build_index_radix_py

    rng = np.random.default_rng(1000 + n)
    kmer_parts, cell_parts = [], []
    for (seq,) in targets(n):
        codes = encode_all(seq.encode())
        codes = codes[rng.random(len(codes)) < found]
        expressing = rng.choice(N_CELLS, 12, replace=False).astype(np.uint32)
        per = rng.integers(3, 7, len(codes))
        picks = np.argsort(rng.random((len(codes), len(expressing))), axis=1)
        keep = np.arange(len(expressing))[None, :] < per[:, None]
        kmer_parts += [np.repeat(codes, per), codes]
        cell_parts += [expressing[picks[keep]], rng.integers(0, N_CELLS, len(codes)).astype(np.uint32)]
    other = rng.integers(0, 4 ** K, 1_000_000, dtype=np.uint64)
    counts = rng.integers(1, 8, len(other))
    kmer_parts.append(np.repeat(other, counts))
    cell_parts.append(rng.integers(0, N_CELLS, int(counts.sum())).astype(np.uint32))
    kmers, cells = np.concatenate(kmer_parts), np.concatenate(cell_parts)
    del kmer_parts, cell_parts
    build_index_radix_py(kmers, cells, len(kmers), out_dir, K, L_PREFIX)
    print(json.dumps({"pairs": len(kmers)}))


class Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def run(n, out_dir, found):
    from tesko.indexes import PrefixIndex, quantify_where

    groups = targets(n)
    idx = PrefixIndex()
    idx.open(out_dir)
    root = logging.getLogger()
    handler = Lines()
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    # Peak RSS from here on (the kernel's high-water mark, reset): the interpreter and the targets
    # as they are, plus what quantify_where adds.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    t = time.perf_counter()
    out = quantify_where(idx, groups, K, SLIDING, count_at_least=COUNT_AT_LEAST, verbose=True)
    total = time.perf_counter() - t
    peak = peak_mb()
    file_mb = status_mb("RssFile")
    root.removeHandler(handler)

    def times(pattern):
        return [float(m.group(1)) for line in handler.lines for m in [re.search(pattern, line)] if m]

    lengths = [len(s) for g in groups for s in g]
    windows = sum(max(0, ln - SLIDING + 1) for ln in lengths)
    print(json.dumps({
        "total": total, "peak_mb": peak, "file_mb": file_mb,
        "collection": sum(times(r"Parsed .* in (\d+\.\d+)s")),
        "query": sum(times(r"Queried index: .* in (\d+\.\d+)s")),
        "counting": times(r"Cell counting .* completed in (\d+\.\d+)s")[0],
        "batches": len(times(r"Parsed .* in (\d+\.\d+)s")),
        "windows": windows, "lookups": windows * -(-SLIDING // K),
        "matches": sum(len(e[0]) for e in out)}))
    idx.close()


def child(*args):
    done = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def table(sizes, found):
    print(f"found fraction {found}")
    print(f"{'targets':>8} {'pairs':>12} {'batches':>7} {'time s':>7} {'collect':>7} {'query':>7} {'count':>7} "
          f"{'peak MB':>8} {'file MB':>8} {'count/query':>11} {'lookups/s':>10} {'matches':>10}")
    for n in sizes:
        with tempfile.TemporaryDirectory() as out_dir:
            built = child("--build", n, out_dir, found)
            r = child("--run", n, out_dir, found)
        ratio = r["counting"] / r["query"] if r["query"] > 0 else float("nan")
        rate = r["lookups"] / r["counting"] / 1e6 if r["counting"] > 0 else float("inf")
        print(f"{n:>8,} {built['pairs']:>12,} {r['batches']:>7} {r['total']:>7.2f} {r['collection']:>7.2f} "
              f"{r['query']:>7.2f} {r['counting']:>7.2f} {r['peak_mb']:>8.0f} {r['file_mb']:>8.0f} {ratio:>11.2f} "
              f"{rate:>9.1f}M {r['matches']:>10,}", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("--build", "--run"):
        (build if sys.argv[1] == "--build" else run)(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
        return
    args = sys.argv[1:]
    if args[:1] == ["--found"]:
        table([int(a) for a in args[2:]] or SIZES, float(args[1]))
    elif args:
        table([int(a) for a in args], FOUND)
    else:
        table(SIZES, FOUND)
        table(DENSE_SIZES, DENSE_FOUND)
    print("targets: counting / query <= 1, tile lookups/s >= 25 M, peak RSS flat as targets grow "
          "(file MB: index pages mapped, shared and reclaimable)")


if __name__ == "__main__":
    main()
