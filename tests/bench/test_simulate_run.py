"""The accuracy bench's simulated run: its truth must be what its reads say, or every figure is wrong."""
import collections
import gzip
import pathlib

import dnaio
import numpy as np


def _fasta(path):
    with dnaio.open(str(path)) as f:
        return {r.name: r.sequence for r in f}


def _mismatches(a, b):
    return sum(x != y for x, y in zip(a, b))


def test_truth_is_the_distinct_molecules_of_the_reads(run):
    transcripts = {**_fasta(run.path("targets.fa")), **_fasta(run.path("background.fa"))}
    molecules, reads = collections.defaultdict(set), collections.Counter()
    n = background = cdna_errors = barcode_errors = umi_errors = 0
    with dnaio.open(run.r1, file2=run.r2) as pairs:
        for r1, r2 in pairs:
            assert r1.name == r2.name
            _, cell, row, umi, pos = r1.name.split("_")
            cell, tx, pos = int(cell), run.transcripts[int(row)], int(pos)
            seq = transcripts[tx]
            assert pos + len(r2.sequence) <= len(seq)
            cdna_errors += _mismatches(r2.sequence, seq[pos:])
            b = _mismatches(r1.sequence[:16], run.barcodes[cell])
            u = _mismatches(r1.sequence[16:28], umi)
            assert b <= 1 and u <= 1 and r1.sequence[28:] == "T" * 10
            barcode_errors += b
            umi_errors += u
            n += 1
            if run.kinds[int(row)] == "background":
                background += 1
                continue
            molecules[run.barcodes[cell], tx].add(umi)
            reads[run.barcodes[cell], tx] += 1
    truth = {(run.barcodes[c], run.transcripts[t]): (m, r) for c, t, m, r in
             zip(run.truth_cell, run.truth_transcript, run.truth_molecules, run.truth_reads)}
    assert n == 4000
    assert truth == {key: (len(umis), reads[key]) for key, umis in molecules.items()}
    assert any(m >= 2 for m, _ in truth.values()) and any(r > m for m, r in truth.values())
    # The error rates and the background share are the configured ones, within sampling noise.
    assert 0.005 < cdna_errors / (n * 90) < 0.01
    assert 0.015 < barcode_errors / n < 0.05 and 0.002 < umi_errors / n < 0.025
    assert 0.02 < background / n < 0.1


def test_families_whitelist_and_targets_describe_the_run(run):
    targets = _fasta(run.path("targets.fa"))
    assert list(targets) == run.transcripts[:run.n_targets]
    assert set(run.kinds[:run.n_targets]) == {"unique", "shared_3p", "alt_last"}
    groups = dict(line.split("\t") for line in pathlib.Path(run.path("groups.tsv")).read_text().splitlines())
    assert groups == dict(zip(run.transcripts[:run.n_targets], run.families[:run.n_targets]))
    by_family = collections.defaultdict(list)
    for name, kind in zip(run.transcripts[:run.n_targets], run.kinds):
        by_family[groups.get(name, name), kind].append(targets.get(name))
    for (family, kind), seqs in by_family.items():
        ends = {s[-300:] for s in seqs}
        if kind == "shared_3p":
            assert len(seqs) >= 2 and len(ends) == 1           # one 3' exon for all
        elif kind == "alt_last":
            assert len(seqs) >= 2 and len(ends) == len(seqs)   # a last exon each
    whitelist = pathlib.Path(run.path("whitelist.txt")).read_text().split()
    assert set(run.barcodes) <= set(whitelist) and len(set(whitelist)) == len(whitelist) > 10 * len(run.barcodes)


def test_same_seed_same_run(sim, run, tmp_path):
    again = sim.simulate(str(tmp_path), run.config)     # in one chunk: the files do not depend on it
    for name in ("R1.fastq.gz", "R2.fastq.gz", "truth.tsv.gz"):
        assert gzip.open(tmp_path / name).read() == gzip.open(run.path(name)).read()
    assert np.array_equal(again.truth_molecules, run.truth_molecules)
