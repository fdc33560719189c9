"""Read and sequence iterators: FASTA records through dnaio, paired FASTQ reads through the native
parsers of tesko.fastq_processing.

Both functions return generators. Calling them only converts and stores the arguments; imports,
checks, file opening and parsing happen at the first request for an item, and files are read as
items are consumed. The companions are module globals, looked up at each use.
"""
from __future__ import annotations

import io  # noqa: F401  (part of the module's namespace)
import os
from collections.abc import Generator, Iterator
from typing import TYPE_CHECKING, Any

from tesko._reader import buffer_size, flavor_arguments
from tesko.fastq_processing import KmerFastqParser, SequenceFastqParser
from tesko.utils import check_cell_string, safety_check_eval  # noqa: F401
from tesko.xopen import xopen

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["iterate_fasta", "iterate_flavor"]

_END = object()


def iterate_fasta(filename: Any) -> Generator[tuple[str, str], None, None]:
    """(name, sequence) of every record of a FASTA file, in file order, read with dnaio."""
    try:
        import dnaio
    except ImportError:
        raise ImportError("Please install dnaio: `pip install dnaio`") from None
    with dnaio.open(filename) as records:
        for record in records:
            yield record.name, record.sequence


def iterate_flavor(reads_in: list[str | os.PathLike[str]], bam_tags: str | None = "CB:{cell}",
                   cell: str | None = "r1[2:27]", kmer_size: int = 24, threads: int = 1
                   ) -> Generator[tuple[int, npt.NDArray[np.uint64]], None, None]:
    """(r1, r2) per read pair of the two FASTQ files in reads_in: r1 from the barcode read's parser
    (the barcode code), r2 from the k-mer parser of the cDNA read (its k-mer codes). Files of different lengths raise ValueError naming both
    once the shorter one ends. bam_tags is accepted and not used."""
    kmer_size, threads = flavor_arguments(reads_in, bam_tags, cell, kmer_size, threads)
    return _read_pairs(reads_in, cell, kmer_size, threads)


def _read_pairs(reads_in: Any, cell: Any, kmer_size: int, threads: int) -> Generator[tuple[Any, Any], None, None]:
    num_reads = len(reads_in)
    read_group, start, end = check_cell_string(cell)
    if read_group != "r1":
        raise NotImplementedError("Only 'r1' is implemented")
    if num_reads != 2:
        raise ValueError("`--reads-in` must point to paired FASTQ files")
    t = threads // 2 if threads > 1 else 1
    path1, path2 = reads_in[0], reads_in[1]
    files: list[Any] = []
    try:
        files.append(xopen(path1, "rb", threads=t))
        iter_r1: Iterator[Any] = iter(SequenceFastqParser(files[0], buffer_size, trim_start=start, trim_end=end))
        files.append(xopen(path2, "rb", threads=t))
        iter_r2: Iterator[Any] = iter(KmerFastqParser(files[1], buffer_size, kmer_size=kmer_size,
                                                      jump_amount=kmer_size))
        n_pairs = 0
        for r1 in iter_r1:
            r2 = next(iter_r2, _END)
            if r2 is _END:
                raise ValueError(_unequal_lengths(path1, path2, path2, n_pairs))
            yield r1, r2
            n_pairs += 1
        if next(iter_r2, _END) is not _END:
            raise ValueError(_unequal_lengths(path1, path2, path1, n_pairs))
    finally:
        # The parsers own the files; closing them here ends decompressor threads with the
        # iteration instead of with the garbage collector.
        _close_all(files)


def _unequal_lengths(path1: Any, path2: Any, shorter: Any, n_pairs: int) -> str:
    return (f"FASTQ files {str(path1)!r} and {str(path2)!r} hold different numbers of reads: "
            f"{str(shorter)!r} ends after {n_pairs:,} reads")


def _close_all(files: list[Any]) -> None:
    if not files:
        return
    try:
        files[0].close()
    finally:
        _close_all(files[1:])
