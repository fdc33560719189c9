"""Dask parallelism on one machine: a 4-lane index build (every k-mer, --jump 1) and a 2,000-target
quantification with 1 worker (the serial path, no Dask, one thread) and 2 single-threaded workers, and
a cohort of 4 samples built on 2 workers against one after another, with l_prefix given ("cohort": one
task per sample ingests and merges) and chosen ("cohort-auto": every sample is ingested before the
sample merges start).

    python bench/bench_parallel.py [--pairs 1000000] [--jump 1] [--targets 2000] [--workers 2] [--repeat 3]

With Dask the lanes are ingested by tasks and the merge is split by prefix range across the workers,
so the client only joins the index parts. Every measurement runs in a fresh process; times exclude
starting the local cluster (printed apart). Peak RSS is that of the client process and, with Dask, of
each worker process. Targets: at least 1.7x with 2 workers for the index build, the cohort and the
quantification (the machine's load average is printed, since other jobs take cores away). The
indexes of both runs are compared byte for byte.
"""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import peak_mb

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)
K, READ_LEN, TARGET_LEN, N_CELLS = 24, 90, 400, 2000


def write_fastq(path, seqs):
    qual = b"I" * seqs.shape[1]
    with gzip.open(path, "wb", compresslevel=1) as f:
        for start in range(0, len(seqs), 50_000):
            f.write(b"".join(b"@r\n" + s.tobytes() + b"\n+\n" + qual + b"\n" for s in seqs[start:start + 50_000]))


def make_data(d, n_lanes, pairs, n_targets, seed=0):
    """A whitelist, targets, and lanes of reads taken from the targets in random cells."""
    rng = np.random.default_rng(seed)
    barcodes = BASES[np.random.default_rng(2).integers(0, 4, (N_CELLS, 16))]  # one whitelist for every sample
    wl = os.path.join(d, "whitelist.txt")
    with open(wl, "wb") as f:
        f.write(b"".join(b.tobytes() + b"\n" for b in barcodes))
    targets = BASES[np.random.default_rng(1).integers(0, 4, (n_targets, TARGET_LEN))]
    fa = os.path.join(d, "targets.fa")
    if not os.path.exists(fa):
        with open(fa, "wb") as f:
            f.write(b"".join(b">T%d\n" % i + t.tobytes() + b"\n" for i, t in enumerate(targets)))
    lanes = []
    for lane in range(n_lanes):
        cells = rng.integers(0, N_CELLS, pairs)
        r1 = np.concatenate([barcodes[cells], BASES[rng.integers(0, 4, (pairs, 12))]], axis=1)
        t = rng.integers(0, n_targets, pairs)
        off = rng.integers(0, TARGET_LEN - READ_LEN + 1, pairs)
        r2 = targets[t[:, None], off[:, None] + np.arange(READ_LEN)]
        p1, p2 = (os.path.join(d, f"s{seed}_L{lane + 1}_R{r}.fq.gz") for r in (1, 2))
        write_fastq(p1, r1)
        write_fastq(p2, r2)
        lanes.append((p1, p2))
    return wl, fa, lanes


def worker_peaks(client):
    if client is None:
        return []
    return sorted(round(v) for v in client.run(peak_mb).values())


def child(job, workers, d, out):
    from tesko.parallel import task_client

    t0 = time.time()
    phases = {}
    with task_client(workers=workers) as client:
        startup = time.time() - t0
        cfg = json.load(open(os.path.join(d, "config.json")))
        t0 = time.time()
        pass
        if job == "index":
            from tesko.formats.barcode_files import read_whitelist
            from tesko.formats.fastq_lanes import Lane
            from tesko.index_build import BuildRequest, IngestSettings, build_index

            from tesko import index_build

            req = BuildRequest(out_dir=out, settings=IngestSettings(kmer_size=K, barcode_end=16, threads=cfg["threads"],
                                                                    jump=cfg["jump"]),
                               l_prefix=10, report=False)
            merge = index_build.merge_chunks

            def timed_merge(*args, **kwargs):
                t = time.time()
                merge(*args, **kwargs)
                phases["merge"] = time.time() - t

            index_build.merge_chunks = timed_merge
            build_index([Lane(*lane) for lane in cfg["lanes"]], lambda tmp: read_whitelist(cfg["whitelist"], tmp), req,
                        client=client)
        elif job == "quantify":
            from tesko.quantification import quantify_index

            q = quantify_index(cfg["index"], cfg["targets"], window=60, client=client, warn=False)
            assert q.matrix.nnz > 0
        else:  # "cohort" (l_prefix given) or "cohort-auto" (l_prefix chosen once every sample is ingested)
            from tesko.cohort import CohortRequest, Sample, build_cohort
            from tesko.formats.fastq_lanes import Lane
            from tesko.index_build import IngestSettings

            samples = [Sample(f"s{i}", "10x-3p-v3", (0, 16), "whitelist", cfg["whitelist"], (Lane(*lane),))
                       for i, lane in enumerate(cfg["cohort_lanes"])]
            settings = IngestSettings(kmer_size=K, threads=1, jump=cfg["jump"])
            build_cohort(samples, CohortRequest(out_dir=out, settings=settings,
                                                l_prefix=None if job == "cohort-auto" else 10), client=client)
        seconds = time.time() - t0
        print(json.dumps({"seconds": seconds, "startup": startup, "phases": phases, "client_mb": round(peak_mb()),
                          "worker_mb": worker_peaks(client)}))


SPIN = "import time\nt = time.perf_counter()\ns = 0\nfor i in range(20_000_000): s += i\nprint(time.perf_counter() - t)"


def core_scaling(workers):
    """What the machine gives right now: a CPU-bound loop in `workers` processes at once against one
    alone (on a shared or virtual machine two cores may not give twice the work)."""
    def spin(n):
        ps = [subprocess.Popen([sys.executable, "-c", SPIN], stdout=subprocess.PIPE, text=True) for _ in range(n)]
        return max(float(p.communicate()[0]) for p in ps)
    one = min(spin(1) for _ in range(2))
    many = min(spin(workers) for _ in range(2))
    return workers * one / many


def run(job, workers, d):
    out = tempfile.mkdtemp(dir=d, prefix=f"{job}_{workers}_")
    os.rmdir(out)
    p = subprocess.run([sys.executable, __file__, "--child", job, str(workers), d, out], capture_output=True, text=True)
    if p.returncode:
        sys.exit(f"{job} with {workers} worker(s) failed:\n{p.stderr[-3000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1]), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=1_000_000, help="read pairs per lane / per cohort sample")
    ap.add_argument("--jump", type=int, default=1, help="k-mer step (1: every k-mer)")
    ap.add_argument("--targets", type=int, default=2000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=1, help="decompression threads per lane task")
    ap.add_argument("--jobs", default="index,quantify,cohort,cohort-auto")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each setting; the best counts")
    ap.add_argument("--child", nargs=4)
    a = ap.parse_args()
    if a.child:
        job, workers, d, out = a.child
        return child(job, int(workers), d, out)

    with tempfile.TemporaryDirectory(prefix="bench_parallel_") as d:
        t0 = time.time()
        wl, fa, lanes = make_data(d, 4, a.pairs, a.targets)
        cohort_lanes = ([make_data(d, 1, a.pairs, a.targets, seed=s)[2][0] for s in range(1, 5)]
                        if "cohort" in a.jobs else [])  # "cohort" and "cohort-auto"
        cfg = {"whitelist": wl, "targets": fa, "lanes": lanes, "cohort_lanes": cohort_lanes, "threads": a.threads,
               "jump": a.jump}
        json.dump(cfg, open(os.path.join(d, "config.json"), "w"))
        print(f"data: 4 lanes and 4 samples of {a.pairs:,} pairs ({READ_LEN} bases), {N_CELLS:,} cells, "
              f"{a.targets:,} targets, written in {time.time() - t0:.0f} s; {os.cpu_count()} cores")
        rows = []
        print(f"core scaling: {a.workers} CPU-bound processes at once do {core_scaling(a.workers):.2f}x the work of "
              f"one (the ceiling of every speed-up below)", flush=True)
        for job in a.jobs.split(","):
            res = {}
            outs = {}
            # Serial and parallel runs take turns, so that a slow spell of the machine hits both.
            for _ in range(a.repeat):
                for w in (1, a.workers):
                    load = os.getloadavg()[0]
                    got, out = run(job, w, d)
                    got["load"] = load
                    if w not in res:
                        outs[w] = out
                        if job == "index" and w == 1:
                            cfg["index"] = out
                            json.dump(cfg, open(os.path.join(d, "config.json"), "w"))
                    else:
                        shutil.rmtree(out, ignore_errors=True)
                    if w not in res or got["seconds"] < res[w]["seconds"]:
                        res[w] = got
            if job != "quantify":
                same = index_files(outs[1]) == index_files(outs[a.workers])
                print(f"{job}: the {a.workers}-worker index is {'byte-identical to' if same else 'DIFFERENT from'} "
                      "the serial one")
            s1, sw = res[1]["seconds"], res[a.workers]["seconds"]
            rows.append((job, s1, sw, s1 / sw, res))
            if job == "index":
                print(f"index merge on the client: {res[1]['phases'].get('merge', 0):.2f} s serial, "
                      f"{res[a.workers]['phases'].get('merge', 0):.2f} s with {a.workers} workers")
            print(f"{job:9s} 1 worker {s1:7.2f} s (client peak {res[1]['client_mb']} MB, load {res[1]['load']:.1f}) | "
                  f"{a.workers} workers {sw:7.2f} s (+{res[a.workers]['startup']:.1f} s cluster start; client "
                  f"{res[a.workers]['client_mb']} MB, workers {res[a.workers]['worker_mb']} MB, load "
                  f"{res[a.workers]['load']:.1f}) | speedup {s1 / sw:.2f}x (target >= 1.7x)", flush=True)
        print("targets: >= 1.7x with 2 workers for index, cohort and quantify (on an otherwise idle 2-core "
              "machine; other jobs on the machine lower the figures)")


def index_files(path):
    return {n: open(os.path.join(path, n), "rb").read()
            for n in ("pi.bin", "suffixes.bin", "data.bin", "checksums.json", "meta.json")}


if __name__ == "__main__":
    main()
