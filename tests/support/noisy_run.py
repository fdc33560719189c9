"""A 10x-like run (16-base barcode, 12-base UMI) holding every kind of pair that an ingestion treats
differently: exact, correctable, ambiguous and absent barcodes, Ns in barcodes, UMIs and cDNA, read 1
too short for the UMI or the barcode, cDNA shorter than k, and repeated (cell, UMI) pairs. Enough
pairs for several batches of a run on several threads."""
import gzip
import random

BC_LEN, UMI_LEN = 16, 12


def _seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def _other(rng, base, *avoid):
    return rng.choice([b for b in "ACGT" if b != base and b not in avoid])


def _with_n(rng, s, count=1):
    s = list(s)
    for i in rng.sample(range(len(s)), count):
        s[i] = "N"
    return "".join(s)


def make_pairs(n_pairs=12000, n_cells=30, seed=3):
    """(whitelist, R1 sequences, R2 sequences)."""
    rng = random.Random(seed)
    barcodes = [_seq(rng, BC_LEN) for _ in range(n_cells)]
    # A twin one base from the first barcode: a read with a third base there has two neighbours.
    twin = barcodes[0][:5] + _other(rng, barcodes[0][5]) + barcodes[0][6:]
    barcodes.append(twin)
    umis = [[_seq(rng, UMI_LEN) for _ in range(40)] for _ in barcodes]  # molecules repeat
    r1, r2 = [], []
    for _ in range(n_pairs):
        cell = rng.randrange(len(barcodes))
        bc = barcodes[cell]
        u = rng.random()
        if u < 0.10:
            p = rng.randrange(BC_LEN)
            bc = bc[:p] + _other(rng, bc[p]) + bc[p + 1:]
        elif u < 0.13:
            bc = _with_n(rng, bc)
        elif u < 0.15:
            bc = _with_n(rng, bc, 2)
        elif u < 0.18:
            bc = _seq(rng, BC_LEN)
        elif u < 0.20:
            b0 = barcodes[0]
            bc = b0[:5] + _other(rng, b0[5], twin[5]) + b0[6:]
        umi = rng.choice(umis[cell])
        if rng.random() < 0.02:
            umi = _with_n(rng, umi)
        read1 = bc + umi
        u = rng.random()
        if u < 0.005:
            read1 = read1[:20]  # the UMI runs past the end
        elif u < 0.01:
            read1 = read1[:10]  # so does the barcode
        cdna = _seq(rng, 5 if rng.random() < 0.01 else rng.randint(30, 70))
        if rng.random() < 0.03:
            cdna = _with_n(rng, cdna)
        r1.append(read1)
        r2.append(cdna)
    return barcodes, r1, r2


def fastq_text(seqs, bad_record=None):
    """FASTQ records; record number bad_record (0-based) lacks its '+' line."""
    out = []
    for i, s in enumerate(seqs):
        plus = "-" if i == bad_record else "+"
        out.append(f"@r{i}\n{s}\n{plus}\n{'I' * len(s)}\n")
    return "".join(out)


def write_gz(path, text):
    path.write_bytes(gzip.compress(text.encode(), compresslevel=1))
    return str(path)
