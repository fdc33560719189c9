"""`tesko index --jump 1` (every k-mer of read 2) against KMC counting the same reads, one thread and
two, on generated 10x-like runs (16-base barcode + 12-base UMI in read 1, 90 bases of read 2, gzip).

    python bench/bench_kmc.py [--sizes 1000000,4000000,8000000] [--repeat 2] [--length 90] [--inputs DIR]
                              [--baseline-python PY]

Both sides run with their default settings, as a user runs them: KMC (`make kmc`) writes its
database with k = tesko's default k; tesko builds its index (cells from a barcode dictionary, the
report included). Each command runs on its own (wall time and peak RSS of its process tree, best
of --repeat). Printed beside its target:
- one thread: KMC -t1 / tesko --threads 1 >= 1.2
- two threads: KMC -t2 / tesko --threads 2 >= 1.2 (at 4 M pairs), and tesko --threads 1 / --threads 2
  >= 1.7
- time per read pair of the largest size against the smallest <= 1.2 (near linear).
Other work on the machine makes the figures noisy: run it on an otherwise idle machine (the load
average is printed with every size). --inputs keeps the generated reads in DIR and reuses them.
--baseline-python runs the tesko of another interpreter (an earlier build) beside this one in the
same run, for a before/after comparison under the same load.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from bench_ingestion import write_inputs
from bench_support import run_measured

K = 24  # tesko's default k, given to KMC (whose own default is 25)


def kmc_cmd(threads, r2, work):
    return ["kmc", f"-k{K}", f"-t{threads}", "-fq", r2, os.path.join(work, "db"), work]


def tesko_cmd(threads, dict_path, r1, r2, out, python=sys.executable):
    return [python, "-m", "tesko", "-q", "index", "--barcodes-bin", dict_path, "--barcode", "0:16",
            "--jump", "1", "--threads", str(threads), "-o", out, r1, r2]


def best_of(repeat, make_cmd, tmp, name):
    """Best wall time (and its peak RSS) of `repeat` runs in fresh output folders."""
    runs = []
    for i in range(repeat):
        where = os.path.join(tmp, f"{name}_{i}")
        os.makedirs(where)
        seconds, peak, rc = run_measured(make_cmd(where), os.path.join(tmp, f"{name}.log"))
        if rc != 0:
            sys.exit(f"{name} failed (exit {rc}):\n{open(os.path.join(tmp, f'{name}.log')).read()[-2000:]}")
        shutil.rmtree(where, ignore_errors=True)
        runs.append((seconds, peak))
    return min(runs)


def verdict(value, target, at_least=True):
    ok = value >= target if at_least else value <= target
    return f"{value:5.2f}x (target {'>=' if at_least else '<='} {target}) {'ok' if ok else 'MISSED'}"


def inputs(args, tmp, n):
    """The generated run of n read pairs: in tmp, or kept in (and taken from) args.inputs."""
    if not args.inputs:
        return write_inputs(tmp, n, args.length, args.cells, 5)
    where = os.path.join(args.inputs, f"{n}_{args.length}_{args.cells}")
    done = os.path.join(where, "complete")
    if not os.path.exists(done):
        os.makedirs(where, exist_ok=True)
        write_inputs(where, n, args.length, args.cells, 5)
        open(done, "w").close()
    return (os.path.join(where, "dict.bin"), os.path.join(where, f"r1_{n}.fq.gz"),
            os.path.join(where, f"r2_{n}.fq.gz"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000000,4000000,8000000", help="read pairs, comma-separated")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--length", type=int, default=90)
    ap.add_argument("--cells", type=int, default=10000)
    ap.add_argument("--inputs", help="folder that keeps the generated reads for later runs")
    ap.add_argument("--baseline-python", help="interpreter whose tesko is measured beside this one (before/after)")
    args = ap.parse_args()
    if shutil.which("kmc") is None:
        print("kmc not installed (make kmc): comparison skipped")
        return
    sizes = [int(x) for x in args.sizes.split(",")]
    print(f"tesko index --jump 1 against KMC (k = {K}), best of {args.repeat}; cores: {os.cpu_count()}")
    per_read = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            t0 = time.time()
            dict_path, r1, r2 = inputs(args, tmp, n)
            print(f"  {n:,} read pairs ({time.time() - t0:.0f}s to generate), load average "
                  f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
            got = {}
            for threads in (1, 2):
                got["kmc", threads] = best_of(args.repeat, lambda w, t=threads: kmc_cmd(t, r2, w), tmp, "kmc")
                got["tesko", threads] = best_of(
                    args.repeat, lambda w, t=threads: tesko_cmd(t, dict_path, r1, r2, os.path.join(w, "idx")),
                    tmp, "tesko")
                (ts, tm), (ks, km) = got["tesko", threads], got["kmc", threads]
                print(f"    {threads} thread(s): tesko {ts:6.1f}s {tm:7.0f} MB | KMC {ks:6.1f}s {km:7.0f} MB | "
                      f"KMC / tesko {verdict(ks / ts, 1.2)}")
                if args.baseline_python:
                    bs, bm = best_of(args.repeat, lambda w, t=threads: tesko_cmd(
                        t, dict_path, r1, r2, os.path.join(w, "idx"), args.baseline_python), tmp, "baseline")
                    print(f"                 baseline {bs:6.1f}s {bm:7.0f} MB | KMC / baseline {ks / bs:5.2f}x | "
                          f"baseline / tesko {bs / ts:5.2f}x")
            print(f"    tesko --threads 1 / --threads 2: "
                  f"{verdict(got['tesko', 1][0] / got['tesko', 2][0], 1.7)}")
            per_read[n] = {t: got["tesko", t][0] / n for t in (1, 2)}
            if not args.inputs:
                for f in (r1, r2):
                    os.unlink(f)
    if len(per_read) > 1:
        lo, hi = min(per_read), max(per_read)
        for t in (1, 2):
            print(f"  time per read pair {hi:,} / {lo:,}, {t} thread(s): "
                  f"{verdict(per_read[hi][t] / per_read[lo][t], 1.2, at_least=False)}")


if __name__ == "__main__":
    main()
