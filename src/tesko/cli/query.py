"""``tesko query``: which cells carry each k-mer of a list or of FASTA records."""

from __future__ import annotations

import os
import sys

import click

from tesko.cli.console import log


@click.command()
@click.argument("index_dir", metavar="INDEX", type=click.Path(file_okay=False))
@click.argument("fasta", metavar="[FASTA]", required=False, type=click.Path(dir_okay=False))
@click.option("--kmers", "kmer_file", type=click.Path(dir_okay=False),
              help="File of k-mers, one a line: bases or decimal codes (instead of FASTA).")
@click.option("-o", "--output", required=True,
              help="Output by its extension: .tsv (or - for stdout), .npz (NumPy CSR arrays) or .h5ad "
                   "(cells x k-mers).")
@click.option("--both-strands", is_flag=True, help="Also look up each k-mer's reverse complement.")
@click.option("--min-cells", type=click.IntRange(min=1), default=1, show_default=True,
              help="Report a k-mer's cells only when it is in at least this many cells.")
@click.option("--max-cells", type=click.IntRange(min=1), default=None,
              help="Report a k-mer's cells only when it is in at most this many cells.")
@click.option("--compress", is_flag=True, help="Compress a .npz output (smaller, slower to write and read).")
@click.option("--overwrite", is_flag=True, help="Replace an existing output.")
@click.option("--verify", is_flag=True,
              help="First check the index whole (checksums, every bucket); without it only file sizes are checked.")
def query(index_dir: str, fasta: str | None, kmer_file: str | None, output: str, both_strands: bool,
          min_cells: int, max_cells: int | None, compress: bool, overwrite: bool, verify: bool) -> None:
    """Look up k-mers in INDEX: the cells that carry each.

    \b
    Example:
      tesko query my_index --kmers probes.txt --both-strands -o hits.tsv
    """
    from tesko.errors import UsageError
    from tesko.formats.index_meta import read_index_meta
    from tesko.kmer_query import (kmers_of_fasta, query_kmers, query_to_anndata, read_kmer_list,
                                  write_query_npz, write_query_tsv)
    from tesko.formats.matrix_files import check_output, write_h5ad

    if (fasta is None) == (kmer_file is None):
        raise UsageError("give either a FASTA file or --kmers FILE")
    ext = ".tsv" if output == "-" else os.path.splitext(output.removesuffix(".gz"))[1].lower()
    if ext not in (".tsv", ".txt", ".npz", ".h5ad"):
        raise UsageError(f"-o {output}: the extension must be .tsv, .npz or .h5ad")
    if output != "-":
        check_output(output, overwrite)
    k = int(read_index_meta(index_dir)["kmer_size"])
    if verify:
        from tesko.verify import verify_index

        verify_index(index_dir)
    if fasta is not None:
        codes, labels = kmers_of_fasta(fasta, k)
    else:
        assert kmer_file is not None  # exactly one of the two, checked above
        codes, labels = read_kmer_list(kmer_file, k)
    q = query_kmers(index_dir, codes, labels, both_strands=both_strands, min_cells=min_cells, max_cells=max_cells)
    found = int((q.indptr[1:] > q.indptr[:-1]).sum())
    if output == "-":
        sys.stdout.flush()
        write_query_tsv(q, index_dir, sys.stdout.buffer)
        sys.stdout.buffer.flush()
    elif ext == ".npz":
        write_query_npz(q, index_dir, output, compress=compress)
    elif ext == ".h5ad":
        write_h5ad(query_to_anndata(q, index_dir), output, overwrite)
    else:
        from tesko.xopen import xopen

        tmp = output + ".tmp"
        try:
            with xopen(tmp, "wb") as f:
                write_query_tsv(q, index_dir, f)
            os.replace(tmp, output)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    log.info(f"{found:,} of {len(q):,} k-mers found in at least {min_cells:,} cell(s); "
             f"{len(q.cell_ids):,} (k-mer, cell) entries -> {output}")
