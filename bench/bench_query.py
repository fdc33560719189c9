"""query_batch_csr against an in-memory NumPy CSR baseline on a synthetic index.

Builds a random index (k-mers with on average --cells-per-kmer cells out of --n-cells) with
build_index_radix_py, then times in the same run, on --n-queries codes
(half present, half absent):
  * PrefixIndex.query_batch_csr, reading through the mapping and positioned reads;
  * a baseline holding sorted keys + indptr + cells in memory: np.searchsorted and a gather.
Each is timed in its own child process (best of --repeat), which also reports its peak RSS.
The index is queried twice: before (no "cell_list_offsets.bin", whole buckets decoded) and after the
post pass writes it, with the bytes of "data.bin" read per returned cell against the cell lists' own
size (4 bytes for a list's first cell, a varint for each further difference).

With --workdir, each size's index, arrays and queries are kept in a folder of the workdir named
for the parameters and reused by later runs.

    python bench/bench_query.py [--n-kmers 2000000 8000000 32000000] [--n-queries 1000000] [--l-prefix 10]
                                [--workdir DIR]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import peak_mb

COUNT_AT_MOST = 10 ** 6  # no k-mer is filtered out: both sides answer the same question
COUNT_AT_LEAST = 0


def exclusive_cumsum(a):
    out = np.zeros(len(a) + 1, dtype=np.int64)
    np.cumsum(a, out=out[1:])
    return out


def write_index(path, keys, indptr, cells, kmer_size, l_prefix):
    """Writes sorted unique keys with their sorted cell lists as an index directory (radix build)."""
    from tesko.indexes import build_index_radix_py
    os.makedirs(path, exist_ok=True)
    kmers = np.repeat(keys, np.diff(indptr).astype(np.int64))
    build_index_radix_py(kmers, cells, len(kmers), path, kmer_size, l_prefix)


def cell_list_bytes(indptr, cells):
    """Bytes the returned lists take in "data.bin": 4 for a first cell, a varint per further difference."""
    indptr = indptr.astype(np.int64)
    d = np.diff(cells.astype(np.int64))
    d = np.delete(d, indptr[1:-1] - 1) if len(d) else d  # no difference across two lists
    d = d[d > 0]  # repeats are not stored
    varint = 1 + (d >= 1 << 7) + (d >= 1 << 14) + (d >= 1 << 21) + (d >= 1 << 28)
    return 4 * int(np.count_nonzero(np.diff(indptr))) + int(varint.sum())


def sorted_unique(a):
    # np.unique hashes in recent NumPy, far slower than a sort on tens of millions of integers.
    a = np.sort(a)
    keep = np.empty(len(a), dtype=bool)
    keep[:1] = True
    np.not_equal(a[1:], a[:-1], out=keep[1:])
    return a[keep]


def synthetic_csr(rng, n_kmers, cells_per_kmer, n_cells, kmer_size):
    keys = sorted_unique(rng.integers(0, 4 ** kmer_size, int(n_kmers * 1.01) + 16, dtype=np.uint64))
    if len(keys) > n_kmers:
        keys = keys[np.sort(rng.choice(len(keys), n_kmers, replace=False))]
    want = rng.poisson(cells_per_kmer - 1, len(keys)) + 1
    row = np.repeat(np.arange(len(keys), dtype=np.uint64), want)
    pairs = sorted_unique((row << np.uint64(32)) | rng.integers(0, n_cells, len(row), dtype=np.uint64))
    cells = (pairs & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    counts = np.bincount((pairs >> np.uint64(32)).astype(np.int64), minlength=len(keys))
    indptr = exclusive_cumsum(counts).astype(np.uint64)
    return keys, indptr, cells


def child_index(workdir, repeat):
    from tesko.indexes import PrefixIndex
    queries = np.load(os.path.join(workdir, "queries.npy"))
    idx = PrefixIndex()
    idx.open(os.path.join(workdir, "index"))
    times, cpus, stats = [], [], []
    for _ in range(repeat):
        c, t = time.process_time(), time.perf_counter()
        out = idx.query_batch_csr(queries, COUNT_AT_MOST, COUNT_AT_LEAST)
        times.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
        stats.append(dict(idx._stats))
    keys, cells, indptr, orig, _ = out
    np.savez(os.path.join(workdir, "index_out.npz"), keys=keys, indptr=indptr, cells=orig[cells])
    best = int(np.argmin(times))
    return {"time": times[best], "cpu": min(cpus), "stats": stats[best], "peak_rss_mb": peak_mb()}


def child_baseline(workdir, repeat):
    queries = np.load(os.path.join(workdir, "queries.npy"))
    # What a user of in-memory arrays pays before the first query: reading them from disk (warm cache).
    t = time.perf_counter()
    keys, indptr, cells = (np.load(os.path.join(workdir, f"csr_{n}.npy")) for n in ("keys", "indptr", "cells"))
    load = time.perf_counter() - t
    times, cpus = [], []
    for _ in range(repeat):
        c, t = time.process_time(), time.perf_counter()
        q = np.sort(queries)
        pos = np.searchsorted(keys, q)
        pos[pos == len(keys)] = 0
        found = keys[pos] == q
        rows = pos[found]
        lo, hi = indptr[rows].astype(np.int64), indptr[rows + 1].astype(np.int64)
        lens = hi - lo
        out_indptr = exclusive_cumsum(lens)
        gather = np.repeat(lo - out_indptr[:-1], lens) + np.arange(out_indptr[-1])
        out_cells = cells[gather]
        out_keys = q[found]
        times.append(time.perf_counter() - t)
        cpus.append(time.process_time() - c)
    np.savez(os.path.join(workdir, "baseline_out.npz"), keys=out_keys, indptr=out_indptr.astype(np.uint64),
             cells=out_cells)
    return {"time": min(times), "cpu": min(cpus), "load": load, "peak_rss_mb": peak_mb()}


def run_child(kind, workdir, repeat):
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--workdir", workdir, "--repeat", str(repeat)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n-kmers", type=int, nargs="+", default=[2_000_000, 8_000_000, 32_000_000])
    ap.add_argument("--cells-per-kmer", type=float, default=10.0)
    ap.add_argument("--n-cells", type=int, default=50_000)
    ap.add_argument("--n-queries", type=int, default=1_000_000)
    ap.add_argument("--kmer-size", type=int, default=24)
    ap.add_argument("--l-prefix", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--child", choices=["index", "baseline"], default=None)
    args = ap.parse_args()
    if args.child:
        fn = child_index if args.child == "index" else child_baseline
        print(json.dumps(fn(args.workdir, args.repeat)))
        return

    for n_kmers in args.n_kmers:
        one_size(args, n_kmers)


def prepare(args, n_kmers, work):
    """Writes the index, the CSR arrays and the queries of one size into `work`; returns
    (n_kmers, n_cells, n_queries, build seconds). A finished set from an earlier run with the same
    parameters is reused: building the 32 M index takes far longer than querying it."""
    done = os.path.join(work, "prepared.json")
    if os.path.exists(done):
        with open(done) as f:
            return tuple(json.load(f))
    rng = np.random.default_rng(args.seed)
    t = time.perf_counter()
    keys, indptr, cells = synthetic_csr(rng, n_kmers, args.cells_per_kmer, args.n_cells, args.kmer_size)
    write_index(os.path.join(work, "index"), keys, indptr, cells, args.kmer_size, args.l_prefix)
    build = time.perf_counter() - t
    for name, arr in (("keys", keys), ("indptr", indptr), ("cells", cells)):
        np.save(os.path.join(work, f"csr_{name}.npy"), arr)
    half = args.n_queries // 2
    present = rng.choice(keys, half, replace=False)
    absent = rng.integers(0, 4 ** args.kmer_size, args.n_queries - half, dtype=np.uint64)
    pos = np.minimum(np.searchsorted(keys, absent), len(keys) - 1)
    absent = absent[keys[pos] != absent]
    queries = rng.permutation(np.concatenate([present, absent]))
    np.save(os.path.join(work, "queries.npy"), queries)
    info = (len(keys), len(cells), len(queries), build)
    with open(done, "w") as f:
        json.dump(info, f)
    return info


def one_size(args, n_kmers):
    if args.workdir:
        key = (f"n{n_kmers}-c{args.cells_per_kmer:g}-N{args.n_cells}-q{args.n_queries}-k{args.kmer_size}"
               f"-p{args.l_prefix}-s{args.seed}")
        work = os.path.join(args.workdir, key)
        os.makedirs(work, exist_ok=True)
        run_size(args, n_kmers, work)
    else:
        with tempfile.TemporaryDirectory() as work:
            run_size(args, n_kmers, work)


def run_size(args, n_kmers, work):
    from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, write_cell_list_offsets

    n_keys, n_cells, n_queries, build = prepare(args, n_kmers, work)
    half = args.n_queries // 2
    write_cell_list_offsets(os.path.join(work, "index"), enabled=False)  # a reused index may have one
    if True:
        before = run_child("index", work, args.repeat)
        a = np.load(os.path.join(work, "index_out.npz"))
        a = {k: a[k] for k in ("keys", "indptr", "cells")}
        t = time.perf_counter()
        write_cell_list_offsets(os.path.join(work, "index"))
        post_pass = time.perf_counter() - t
        sidecar_bytes = os.path.getsize(os.path.join(work, "index", CELL_LIST_OFFSETS_FILE))
        idx_res = run_child("index", work, args.repeat)
        base_res = run_child("baseline", work, args.repeat)
        c, b = np.load(os.path.join(work, "index_out.npz")), np.load(os.path.join(work, "baseline_out.npz"))
        agree = all(np.array_equal(a[k], b[k]) and np.array_equal(c[k], b[k]) for k in ("keys", "indptr", "cells"))
        list_bytes = cell_list_bytes(b["indptr"], b["cells"])
        n_returned = len(b["cells"])

        index_bytes = sum(os.path.getsize(os.path.join(work, "index", f))
                          for f in ("meta.json", "pi.bin", "suffixes.bin", "data.bin"))
        raw_bytes = 8 * n_keys + 8 * n_keys + 4 * n_cells
        files = {f: os.path.getsize(os.path.join(work, "index", f)) for f in ("pi.bin", "suffixes.bin", "data.bin")}

    print(f"index: {n_keys:,} k-mers, {n_cells:,} cells, kmer_size={args.kmer_size} "
          f"l_prefix={args.l_prefix} (written in {build:.1f}s); queries: {n_queries:,} ({half:,} present)")
    print(f"query_batch_csr : {idx_res['time'] * 1000:8.1f} ms   peak RSS {idx_res['peak_rss_mb']:.0f} MB")
    print(f"  before        : {before['time'] * 1000:8.1f} ms   (no {CELL_LIST_OFFSETS_FILE})")
    print(f"numpy baseline  : {base_res['time'] * 1000:8.1f} ms   peak RSS {base_res['peak_rss_mb']:.0f} MB")
    print(f"numpy load      : {base_res['load'] * 1000:8.1f} ms   (reading the arrays, warm cache)")
    warm_before = base_res["time"] / before["time"]
    print(f"speed-up warm before (no {CELL_LIST_OFFSETS_FILE}): {warm_before:.2f}x   (target >= 1.5x: "
          f"{'met' if warm_before >= 1.5 else 'missed'})")
    per_cell = {k: r["stats"].get("n_dat_bytes", 0) / max(n_returned, 1) for k, r in (("before", before), ("after", idx_res))}
    own = list_bytes / max(n_returned, 1)
    print(f"data.bin bytes read per returned cell: before {per_cell['before']:.2f}, after {per_cell['after']:.2f}; "
          f"the lists' own size {own:.2f}   (after / own = {per_cell['after'] / own:.2f}x, target <= 3x: "
          f"{'met' if per_cell['after'] <= 3 * own else 'missed'}; before {per_cell['before'] / own:.1f}x)")
    print(f"{CELL_LIST_OFFSETS_FILE}: {sidecar_bytes / 1e6:.1f} MB = {100 * sidecar_bytes / index_bytes:.1f}% of the "
          f"index (default-on while < 10%), written in {post_pass:.1f}s")
    warm = base_res["time"] / idx_res["time"]
    cpu_before, cpu_after = base_res["cpu"] / before["cpu"], base_res["cpu"] / idx_res["cpu"]
    print(f"speed-up in CPU time (less disturbed by other processes on a shared machine): before {cpu_before:.2f}x, "
          f"after {cpu_after:.2f}x   (target >= 1.5x: {'met' if cpu_after >= 1.5 else 'missed'})")
    cold = (base_res["time"] + base_res["load"]) / idx_res["time"]
    print(f"speed-up warm after (baseline / query_batch_csr): {warm:.2f}x   (target >= 1.5x: {'met' if warm >= 1.5 else 'missed'})")
    print(f"speed-up with the baseline's load counted  : {cold:.2f}x   (target >= 2x: {'met' if cold >= 2 else 'missed'})")
    print(f"results identical: {agree}")
    print(f"index size {index_bytes / 1e6:.1f} MB vs raw CSR {raw_bytes / 1e6:.1f} MB = "
          f"{100 * index_bytes / raw_bytes:.1f}%   (target <= 35%)   "
          + ", ".join(f"{k} {v / 1e6:.1f} MB" for k, v in files.items()))
    s = idx_res["stats"]
    print("core phases (ms): " + " ".join(f"{k[2:]}={s[k] * 1000:.1f}" for k in s if k.startswith("t_")))
    if not agree:
        sys.exit("query_batch_csr and the baseline disagree")


if __name__ == "__main__":
    main()
