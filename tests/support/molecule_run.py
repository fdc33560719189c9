"""A tiny 10x 3' v3-like run with UMIs and known molecules, for molecule counting tests.

Targets: unique transcripts U0..U3 and an isoform pair A1 / A2 whose last SHARED bases are the same
(a shared 3' exon). Each molecule is a (cell, UMI, transcript, region) with 1-4 reads of READ_LEN
bases taken from its region: "own" (sequence only its transcript has) or "shared" (the 3' exon of
A1 / A2). Some reads carry one sequencing error in the cDNA; some molecules carry an extra read
whose UMI has one error. Reads of a background transcript (not a target) come on top.
"""
import gzip
import os
import random

BC_LEN, UMI_LEN, READ_LEN = 16, 12, 60
K, LP = 16, 5
TX_LEN, SHARED = 320, 160


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def mutate(rng, seq, pos=None):
    pos = rng.randrange(len(seq)) if pos is None else pos
    return seq[:pos] + rng.choice([b for b in "ACGT" if b != seq[pos]]) + seq[pos + 1:]


def fastq(seqs):
    return "".join(f"@r{i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(seqs)).encode()


class MoleculeRun:
    """Molecules are added with :meth:`molecule`; :meth:`write` writes lanes, whitelist and targets."""

    def __init__(self, seed=1, n_cells=6):
        self.rng = random.Random(seed)
        rng = self.rng
        shared = rand_seq(rng, SHARED)
        self.targets = {f"U{i}": rand_seq(rng, TX_LEN) for i in range(4)}
        self.targets["A1"] = rand_seq(rng, TX_LEN - SHARED) + shared
        self.targets["A2"] = rand_seq(rng, TX_LEN - SHARED) + shared
        self.background = rand_seq(rng, TX_LEN)
        self.barcodes = [rand_seq(rng, BC_LEN) for _ in range(n_cells)]
        self.reads = []  # (R1, R2)
        self.molecules = []  # (cell, transcript, region)
        self.n_umi_errors = 0

    def molecule(self, cell, transcript, region="own", n_reads=None, errors=True, umi_error=False):
        rng = self.rng
        umi = rand_seq(rng, UMI_LEN)
        seq = self.background if transcript == "background" else self.targets[transcript]
        if region == "shared":
            lo, hi = TX_LEN - SHARED, TX_LEN - READ_LEN
        elif transcript in ("A1", "A2"):
            lo, hi = 0, TX_LEN - SHARED - READ_LEN
        else:
            lo, hi = 0, TX_LEN - READ_LEN
        n = n_reads or rng.randint(1, 4)
        for _ in range(n):
            p = rng.randint(lo, hi)
            r2 = seq[p:p + READ_LEN]
            if errors and rng.random() < 0.3:
                r2 = mutate(rng, r2)
            self.reads.append((self.barcodes[cell] + umi, r2))
        if umi_error:  # one more read whose UMI has one error: 1 read against the n >= 1 of the true UMI
            p = rng.randint(lo, hi)
            self.reads.append((self.barcodes[cell] + mutate(rng, umi), seq[p:p + READ_LEN]))
            self.n_umi_errors += 1
        self.molecules.append((cell, transcript, region))

    def truth(self, names, count_shared=False):
        """cells x names matrix of true molecules (shared-region molecules of A1 / A2 only when
        count_shared)."""
        import numpy as np

        m = np.zeros((len(self.barcodes), len(names)), dtype=np.int64)
        for cell, tx, region in self.molecules:
            if tx in names and (region == "own" or count_shared):
                m[cell, names.index(tx)] += 1
        return m

    def write(self, directory, n_lanes=1, shuffle=True):
        os.makedirs(directory, exist_ok=True)
        reads = list(self.reads)
        if shuffle:
            self.rng.shuffle(reads)
        lanes = []
        for lane in range(n_lanes):
            part = reads[lane::n_lanes]
            r1 = os.path.join(directory, f"run_S1_L00{lane + 1}_R1_001.fastq.gz")
            r2 = os.path.join(directory, f"run_S1_L00{lane + 1}_R2_001.fastq.gz")
            with open(r1, "wb") as f:
                f.write(gzip.compress(fastq([a for a, _ in part])))
            with open(r2, "wb") as f:
                f.write(gzip.compress(fastq([b for _, b in part])))
            lanes.append((r1, r2))
        whitelist = os.path.join(directory, "whitelist.txt")
        with open(whitelist, "w") as f:
            f.write("\n".join(self.barcodes) + "\n")
        return lanes, whitelist

    def write_targets(self, path, names=None):
        names = list(self.targets) if names is None else names
        with open(path, "w") as f:
            f.write("".join(f">{n}\n{self.targets[n]}\n" for n in names))
        return str(path)
