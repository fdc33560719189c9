"""Throughput of KmerFastqParser against dnaio on the same generated gzip FASTQ.

Both read the same file through the same decompressor setting (xopen with isal, in-process for
threads=0, a helper thread for threads=1), so the difference is the parsing and the per-record
objects; a last round reads the decompressed bytes from memory to show the parsing alone.
Reported: reads/s and MB/s of uncompressed FASTQ. The machine may be shared: compare ratios.
  - dnaio                 : dnaio.open on the file object, parse only (one record object per read)
  - KmerFastqParser (py)  : Python iteration, one uint64 array of k-mer codes per read
  - KmerFastqParser (nat) : the native next_kmers loop other modules call (no Python object per read)
"""

import io
import os
import sys
import tempfile
import time

import dnaio
import numpy as np
from isal import igzip

from tesko.fastq_processing import KmerFastqParser, _drain
from tesko.xopen import xopen

N_READS = int(os.environ.get("BENCH_READS", "1000000"))
READ_LEN = 100
BUFFER = 4194304
K = 24
REPEATS = 3


def generate(path):
    rng = np.random.default_rng(1)
    bases = np.frombuffer(b"ACGT", dtype=np.uint8)
    chunk = 100_000
    raw_size = 0
    with igzip.open(path, "wb", compresslevel=1) as out:
        for first in range(0, N_READS, chunk):
            n = min(chunk, N_READS - first)
            seqs = bases[rng.integers(0, 4, size=(n, READ_LEN))]
            seqs[rng.random((n, READ_LEN)) < 0.002] = ord("N")
            lines = []
            qual = b"F" * READ_LEN
            for i in range(n):
                lines.append(b"@read%d 1:N:0:ACGT\n%s\n+\n%s\n" % (first + i, seqs[i].tobytes(), qual))
            data = b"".join(lines)
            raw_size += len(data)
            out.write(data)
    return raw_size


def best_of(fn):
    best = None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        n = fn()
        dt = time.perf_counter() - t0
        if best is None or dt < best[1]:
            best = (n, dt)
    return best


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "reads.fq.gz")
        raw = generate(path)
        print(f"{N_READS:,} reads of {READ_LEN} bp, {raw / 1e6:.1f} MB FASTQ, "
              f"{os.path.getsize(path) / 1e6:.1f} MB gzip; k={K}, jump={K}, buffer={BUFFER}")
        with xopen(path, "rb", threads=0) as f:
            plain = f.read()
        for threads in (0, 1, "memory"):
            def source():
                return io.BytesIO(plain) if threads == "memory" else xopen(path, "rb", threads=threads)

            def run_dnaio():
                with source() as f, dnaio.open(f) as r:
                    return sum(1 for _ in r)

            def run_py():
                with source() as f:
                    return sum(1 for _ in KmerFastqParser(f, BUFFER, kmer_size=K, jump_amount=K))

            def run_native():
                with source() as f:
                    return _drain(KmerFastqParser(f, BUFFER, kmer_size=K, jump_amount=K))[0]

            label = "from memory     " if threads == "memory" else f"xopen threads={threads} "
            results = {}
            for name, fn in (("dnaio", run_dnaio), ("KmerFastqParser (py)", run_py),
                             ("KmerFastqParser (nat)", run_native)):
                n, dt = best_of(fn)
                assert n == N_READS, (name, n)
                results[name] = dt
                print(f"  {label}  {name:<22} {n / dt:>12,.0f} reads/s {raw / dt / 1e6:>8.1f} MB/s")
            for name in ("KmerFastqParser (py)", "KmerFastqParser (nat)"):
                print(f"  {label}  ratio {name} / dnaio: {results['dnaio'] / results[name]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
