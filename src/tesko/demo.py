"""End-to-end run on generated data: barcodes -> reads -> index -> queries -> quantification.

Run with ``python -m tesko.demo [output_dir]`` (``make demo``). It generates a small single-cell
experiment whose truth is known (which cell expresses which transcript), builds the index twice
(in memory, and through chunk files plus the k-way merge), checks that both builds are identical,
builds it again with the ``tesko index`` command (from a whitelist, and from a Space Ranger style
positions file of the same barcodes), checks that those are identical too, and checks that
quantification finds exactly the expressing cells. Finally it indexes the reads with their UMIs
(the 10x 3' v3 preset) and checks that ``tesko quantify`` counts exactly the molecules of every
cell and transcript.
"""

from __future__ import annotations

import gzip
import logging
import os
import shutil
import subprocess
import sys
import time

import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)
N_CELLS = 1000
N_TRANSCRIPTS = 60
TRANSCRIPT_LEN = 900
READS_PER_CELL = 120
READ_LEN = 90
BARCODE_LEN = 16
UMI_LEN = 12
KMER_SIZE = 24
L_PREFIX = 10


def random_seq(rng: np.random.Generator, n: int) -> str:
    return BASES[rng.integers(0, 4, n)].tobytes().decode()


def generate(out: str, rng: np.random.Generator):
    """Writes the whitelist, the transcripts and a paired gzip FASTQ; returns the truth (which cell
    expresses which transcripts, and its molecules of each: every read has a UMI of its own)."""
    barcodes = sorted({random_seq(rng, BARCODE_LEN) for _ in range(N_CELLS)})
    transcripts = [random_seq(rng, TRANSCRIPT_LEN) for _ in range(N_TRANSCRIPTS)]
    # Every cell expresses a few transcripts; every transcript is expressed by some cells.
    expressed = [sorted(rng.choice(N_TRANSCRIPTS, size=3, replace=False).tolist()) for _ in barcodes]

    whitelist = os.path.join(out, "whitelist.txt")
    with open(whitelist, "w") as f:
        f.write("barcode\n" + "\n".join(barcodes) + "\n")  # the first line is a header
    r1_path, r2_path = os.path.join(out, "reads_R1.fastq.gz"), os.path.join(out, "reads_R2.fastq.gz")
    n_reads = 0
    molecules = np.zeros((len(barcodes), N_TRANSCRIPTS), dtype=np.int64)
    with gzip.open(r1_path, "wt", compresslevel=1) as r1, gzip.open(r2_path, "wt", compresslevel=1) as r2:
        for cell, bc in enumerate(barcodes):
            # A cell's UMIs differ in at least two bases (6 random bases, repeated), so that none
            # passes for a sequencing error of another.
            umi_ids = rng.choice(4 ** (UMI_LEN // 2), size=READS_PER_CELL, replace=False)
            for r in range(READS_PER_CELL):
                which = expressed[cell][rng.integers(0, 3)]
                molecules[cell, which] += 1
                t = transcripts[which]
                start = int(rng.integers(0, TRANSCRIPT_LEN - READ_LEN + 1))
                half = "".join("ACGT"[(int(umi_ids[r]) >> (2 * i)) & 3] for i in range(UMI_LEN // 2))
                r1_seq = bc + half + half
                name = f"@read{n_reads}"
                r1.write(f"{name}\n{r1_seq}\n+\n{'I' * len(r1_seq)}\n")
                r2.write(f"{name}\n{t[start:start + READ_LEN]}\n+\n{'I' * READ_LEN}\n")
                n_reads += 1
        # Reads of a barcode that is not on the whitelist are dropped by ingestion.
        stranger = random_seq(rng, BARCODE_LEN)
        while stranger in barcodes:
            stranger = random_seq(rng, BARCODE_LEN)
        for _ in range(50):
            r1.write(f"@read{n_reads}\n{stranger}{'A' * UMI_LEN}\n+\n{'I' * 28}\n")
            r2.write(f"@read{n_reads}\n{transcripts[0][:READ_LEN]}\n+\n{'I' * READ_LEN}\n")
            n_reads += 1
    return whitelist, r1_path, r2_path, barcodes, transcripts, expressed, molecules, n_reads


def build(reads, out_dir, barcode_index, chunksize):
    from tesko.indexes import build_from_sorted_chunks, process_fastq_reads

    chunks = process_fastq_reads(reads, out_dir, barcode_index, kmer_size=KMER_SIZE, l_prefix=L_PREFIX,
                                 jump_amount=1, trim_start=0, trim_end=BARCODE_LEN, chunksize=chunksize)
    if chunks:
        build_from_sorted_chunks(chunks, out_dir, KMER_SIZE, L_PREFIX)
    return len(chunks)


def same_files(a: str, b: str) -> bool:
    names = ("pi.bin", "suffixes.bin", "data.bin")
    return all(open(os.path.join(a, n), "rb").read() == open(os.path.join(b, n), "rb").read() for n in names)


def tesko_index(out_dir: str, dictionary: list[str], reads: list[str]) -> bool:
    """Runs ``tesko index`` as a user would; True when it succeeds."""
    cmd = [sys.executable, "-m", "tesko", "--quiet", "index", "--barcode", f"0:{BARCODE_LEN}", "-k", str(KMER_SIZE),
           "--l-prefix", str(L_PREFIX), "--jump", "1", "-o", out_dir, *dictionary, *reads]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"tesko index failed ({done.returncode}): {done.stderr.strip()}")
    return done.returncode == 0


def command_line_builds(out: str, whitelist: str, r1: str, r2: str, barcodes: list[str], radix_dir: str) -> bool:
    """The whitelist and spatial variants of ``tesko index``, checked against the Python API."""
    import json

    from tesko.barcodes import create_spatial_index
    from tesko.formats.cell_table import CellTable

    t0 = time.time()
    cli_dir = os.path.join(out, "index_cli")
    ok = tesko_index(cli_dir, ["--whitelist", whitelist], [r1, r2]) and same_files(radix_dir, cli_dir)
    if ok:
        info = json.load(open(os.path.join(cli_dir, "run_info.json")))
        ok = info["n_cells"] == len(barcodes) and info["statistics"]["dropped"] == 50
    # Spatial: Space Ranger positions ("-1" suffixes, pixel coordinates) of the same barcodes.
    positions = os.path.join(out, "tissue_positions.csv")
    table = os.path.join(out, "spots.csv")
    with open(positions, "w") as f, open(table, "w") as g:
        f.write("barcode,in_tissue,array_row,array_col,pxl_row_in_fullres,pxl_col_in_fullres\n")
        g.write("barcode,x,y\n")
        for i, bc in enumerate(barcodes):
            f.write(f"{bc}-1,1,{i // 40},{i % 40},{10 * (i // 40)},{10 * (i % 40)}\n")
            g.write(f"{bc},{10 * (i % 40)},{10 * (i // 40)}\n")
    spatial_dir, api_dir = os.path.join(out, "index_cli_spatial"), os.path.join(out, "index_api_spatial")
    ok_spatial = tesko_index(spatial_dir, ["--spatial", positions], [r1, r2])
    if ok_spatial:
        build([r1, r2], api_dir, create_spatial_index(table), chunksize=100_000_000)
        cells = CellTable.read(spatial_dir)
        ok_spatial = (same_files(api_dir, spatial_dir) and cells.cell_id.tolist() == list(range(len(barcodes)))
                      and cells.spatial is not None and cells.spatial[5].tolist() == [50.0, 0.0])
    print(f"tesko index (whitelist and Space Ranger positions) gives the API's index: "
          f"{ok and ok_spatial} ({time.time() - t0:.1f}s)")
    return ok and ok_spatial


def tesko_cli(*args: str) -> bool:
    """Runs a ``tesko`` verb as a user would; True when it succeeds."""
    done = subprocess.run([sys.executable, "-m", "tesko", "--quiet", *args], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"tesko {args[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return done.returncode == 0


def command_line_quantify(out: str, index_dir: str, barcodes: list[str], transcripts: list[str],
                          expressed: list[list[int]]) -> bool:
    """``tesko quantify`` on the index ``tesko index`` built: h5ad and 10x folder, read back and
    checked against which cell expresses which transcript."""
    import anndata
    from rich.console import Console
    from rich.table import Table

    from tesko.formats.matrix_files import read_10x_mtx

    t0 = time.time()
    targets = os.path.join(out, "transcripts.fa.gz")
    with gzip.open(targets, "wt", compresslevel=1) as f:
        for i, t in enumerate(transcripts):
            f.write(f">tx{i}\n{t}\n")
    h5ad, mtx = os.path.join(out, "counts.h5ad"), os.path.join(out, "counts_mtx")
    if not (tesko_cli("quantify", index_dir, targets, "-o", h5ad)
            and tesko_cli("quantify", index_dir, targets, "-o", mtx, "--format", "mtx")):
        return False
    seconds = time.time() - t0
    adata = anndata.read_h5ad(h5ad)
    row = {bc: i for i, bc in enumerate(adata.obs_names)}
    truth = np.zeros(adata.shape, dtype=bool)
    for cell, ts in enumerate(expressed):
        truth[row[barcodes[cell]], ts] = True
    found = adata.X.toarray() > 0
    names_ok = list(adata.var_names) == [f"tx{i}" for i in range(len(transcripts))] and set(row) == set(barcodes)
    exact = int(np.all(found == truth, axis=0).sum())
    from_mtx = read_10x_mtx(mtx)
    same_mtx = (list(from_mtx.obs_names) == list(adata.obs_names) and list(from_mtx.var_names) == list(adata.var_names)
                and (from_mtx.X != adata.X).nnz == 0)
    ok = names_ok and exact == len(transcripts) and same_mtx

    table = Table(title="tesko index -> tesko quantify (command line)", title_justify="left")
    table.add_column("check")
    table.add_column("result", justify="right")
    table.add_row("matrix (cells x transcripts)", f"{adata.n_obs:,} x {adata.n_vars:,}, {adata.X.nnz:,} non-zero")
    table.add_row("window used", str(adata.uns["tesko"]["params"]["window"]))
    table.add_row("transcripts with exactly the expressing cells", f"{exact}/{len(transcripts)}")
    table.add_row("barcodes and target names in place", str(names_ok))
    table.add_row("10x folder equals the h5ad", str(same_mtx))
    table.add_row("time (h5ad + mtx)", f"{seconds:.1f}s")
    Console().print(table)
    return ok


def command_line_molecules(out: str, whitelist: str, r1: str, r2: str, barcodes: list[str],
                           molecules: np.ndarray) -> bool:
    """``tesko index`` with the reads' UMIs (10x 3' v3: barcode R1 0:16, UMI R1 16:28), then
    ``tesko quantify``: the matrix must hold every cell's molecules of every transcript."""
    import anndata

    t0 = time.time()
    index_dir, h5ad = os.path.join(out, "index_molecules"), os.path.join(out, "molecules.h5ad")
    targets = os.path.join(out, "transcripts.fa.gz")
    if not (tesko_cli("index", "--chemistry", "10x-3p-v3", "--whitelist", whitelist, "-k", str(KMER_SIZE),
                      "--l-prefix", str(L_PREFIX), "-o", index_dir, r1, r2)
            and tesko_cli("quantify", index_dir, targets, "-o", h5ad)):
        return False
    adata = anndata.read_h5ad(h5ad)
    rows = [list(adata.obs_names).index(bc) for bc in barcodes]
    counted = adata.X.toarray()[rows]
    unit = str(adata.uns["tesko"]["count_unit"])
    ok = unit.startswith("Counts are molecules") and bool(np.array_equal(counted, molecules))
    print(f"molecule index -> molecule counts: {int(counted.sum()):,} of {int(molecules.sum()):,} molecules, "
          f"every (cell, transcript) exact: {ok} ({time.time() - t0:.1f}s)")
    return ok


def main(argv: list[str]) -> int:
    from tesko.barcodes import create_singlecell_index
    from tesko.indexes import PrefixIndex, quantify_where

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    out = argv[1] if len(argv) > 1 else "demo_out"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    rng = np.random.default_rng(7)

    t0 = time.time()
    whitelist, r1, r2, barcodes, transcripts, expressed, molecules, n_reads = generate(out, rng)
    print(f"generated {len(barcodes)} cells, {N_TRANSCRIPTS} transcripts, {n_reads:,} read pairs "
          f"({time.time() - t0:.1f}s)")

    barcode_index = create_singlecell_index(whitelist)
    print(f"barcode dictionary: {barcode_index.num_items():,} barcodes")

    t0 = time.time()
    radix_dir, merged_dir = os.path.join(out, "index"), os.path.join(out, "index_chunked")
    build([r1, r2], radix_dir, barcode_index, chunksize=100_000_000)
    n_chunks = build([r1, r2], merged_dir, barcode_index, chunksize=500_000)
    identical = same_files(radix_dir, merged_dir)
    print(f"index built in memory and through {n_chunks} chunks + merge ({time.time() - t0:.1f}s); "
          f"identical: {identical}")

    cli_ok = command_line_builds(out, whitelist, r1, r2, barcodes, radix_dir)

    size = sum(os.path.getsize(os.path.join(radix_dir, n)) for n in os.listdir(radix_dir))
    print(f"index on disk: {size / 1e6:.1f} MB")
    index = PrefixIndex()
    index.open(radix_dir)
    from tesko.arrays import sorted_unique
    from tesko.kmer_processing import get_kmers_numeric

    probe = sorted_unique(get_kmers_numeric(transcripts[0], KMER_SIZE, 1).astype(np.uint64))
    keys, cells, indptr, orig_ids, n_unique = index.query_batch_csr(probe, count_at_most=100_000,
                                                                    count_at_least=0)
    print(f"transcript 0: {len(keys):,} of its {len(probe):,} k-mers are in the index, "
          f"seen in {n_unique} cells")

    t0 = time.time()
    groups = [[t] for t in transcripts]
    results = quantify_where(index, groups, KMER_SIZE, sliding_size=64, pct_threshold=0.65,
                             count_at_most=100_000, count_at_least=0)
    exact = 0
    for g, (cell_ids, counts, _) in enumerate(results):
        # Identifiers are whitelist line numbers (1-based).
        found = set((cell_ids.astype(np.int64) - 1).tolist())
        truth = {c for c, ts in enumerate(expressed) if g in ts}
        exact += found == truth
    print(f"quantified {len(groups)} transcripts in {time.time() - t0:.2f}s: "
          f"{exact}/{len(groups)} give exactly the expressing cells")
    index.close()
    quant_ok = cli_ok and command_line_quantify(out, os.path.join(out, "index_cli"), barcodes, transcripts, expressed)
    molecules_ok = command_line_molecules(out, whitelist, r1, r2, barcodes, molecules)
    ok = identical and cli_ok and quant_ok and molecules_ok and exact == len(groups)
    print("demo " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
