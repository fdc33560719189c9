"""A tiny 10x-like run for command-line tests: a whitelist, lanes of gzip R1/R2 files, and the truth."""
import gzip
import os
import random

BC_LEN, UMI_LEN, CDNA_LEN = 16, 12, 40


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def fastq_text(seqs, start=0):
    return "".join(f"@r{start + i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(seqs))


def write_text(path, text, compress=None):
    data = text.encode()
    if compress is None:
        compress = str(path).endswith(".gz")
    with open(path, "wb") as f:
        f.write(gzip.compress(data) if compress else data)
    return str(path)


def make_run(directory, n_cells=10, reads_per_cell=5, n_lanes=2, seed=1):
    """Reads of whitelisted cells, plus reads with one substituted barcode base, one N, and reads
    of barcodes far from every whitelisted one. Returns a dict of paths and the truth."""
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    barcodes = []
    while len(barcodes) < n_cells:
        b = rand_seq(rng, BC_LEN)
        # far apart, so a one-base error never has two whitelisted neighbours
        if all(sum(x != y for x, y in zip(b, o)) > 3 for o in barcodes):
            barcodes.append(b)
    lanes, r1_all, r2_all = [], [], []
    n_corrected = 0
    for lane in range(n_lanes):
        r1, r2 = [], []
        for c, bc in enumerate(barcodes):
            for j in range(reads_per_cell):
                read_bc = bc
                if j == 1:  # one substitution
                    p = rng.randrange(BC_LEN)
                    read_bc = bc[:p] + "ACGT"[("ACGT".index(bc[p]) + 1) % 4] + bc[p + 1:]
                    n_corrected += 1
                elif j == 2:  # one unreadable base
                    p = rng.randrange(BC_LEN)
                    read_bc = bc[:p] + "N" + bc[p + 1:]
                    n_corrected += 1
                r1.append(read_bc + rand_seq(rng, UMI_LEN))
                r2.append(rand_seq(rng, CDNA_LEN))
        for _ in range(3):  # strangers
            r1.append(rand_seq(rng, BC_LEN + UMI_LEN))
            r2.append(rand_seq(rng, CDNA_LEN))
        p1 = write_text(os.path.join(directory, f"run_S1_L00{lane + 1}_R1_001.fastq.gz"), fastq_text(r1, len(r1_all)))
        p2 = write_text(os.path.join(directory, f"run_S1_L00{lane + 1}_R2_001.fastq.gz"), fastq_text(r2, len(r2_all)))
        lanes.append((p1, p2))
        r1_all += r1
        r2_all += r2
    whitelist = write_text(os.path.join(directory, "whitelist.txt"), "barcode\n" + "\n".join(barcodes) + "\n")
    return dict(dir=str(directory), barcodes=barcodes, lanes=lanes, whitelist=whitelist, r1=r1_all, r2=r2_all,
                n_reads=len(r1_all), n_corrected=n_corrected)


def lane_args(run):
    return [p for lane in run["lanes"] for p in lane]


def make_cohort(directory, n_samples=3, n_lanes=(1, 2, 1)):
    """Sample runs of their own barcodes, and a sample sheet naming them (relative paths)."""
    runs, rows = [], ["sample\tchemistry\tbarcodes\treads"]
    for i in range(n_samples):
        run = make_run(os.path.join(directory, f"s{i}"), n_cells=6 + i, reads_per_cell=4,
                       n_lanes=n_lanes[i % len(n_lanes)], seed=10 + i)
        runs.append(run)
        rel = [os.path.relpath(p, directory) for p in [run["whitelist"]] + lane_args(run)]
        rows.append("\t".join([f"s{i}", "10x-3p-v3"] + rel))
    sheet = write_text(os.path.join(directory, "samples.tsv"), "\n".join(rows) + "\n")
    return dict(runs=runs, sheet=sheet, names=[f"s{i}" for i in range(n_samples)])
