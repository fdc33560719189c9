"""tesko: on-disk k-mer -> cell indexes for barcoded single-cell and spatial sequencing reads.

Reads are indexed once into a memory-mapped index of k-mer -> sorted cells; afterwards millions of
k-mers, or whole target sequences, are answered with the exact cells that carry them. The names
below are the package's public API, importable from ``tesko`` itself; each is loaded on first use,
so ``import tesko`` (and ``tesko --help``) stays light.

The package has four layers:

- **Command line** (``tesko.cli``): argument parsing, progress on stderr, one-line errors and exit
  codes; it only calls the API below.
- **API** (plain Python, the functions the command line calls): ``tesko.quantification``
  (``quantify_index``, ``quantify_to_anndata``), ``tesko.kmer_query`` (``query_kmers``),
  ``tesko.index_build``, ``tesko.cohort`` and ``tesko.index_merge`` (building and merging),
  ``tesko.index_info`` and ``tesko.verify`` (describing and checking), ``tesko.background``.
  Parallel work runs through ``tesko.parallel`` (Dask).
- **File formats** (``tesko.formats``): cell tables, run records, the index header, h5ad and 10x
  matrices, barcode dictionaries, target FASTA, FASTQ lane names.
- **Low-level modules**, whose names, signatures and messages are a stable contract for callers
  that drive the core directly: the extension modules ``tesko.indexes`` (``PrefixIndex``, the
  writers, ``quantify_where``), ``tesko.barcodes`` (``SpatialIndex``, ``BackgroundModel``),
  ``tesko.fastq_processing`` and ``tesko.reader`` (native half ``tesko._reader``), each typed by a
  ``.pyi`` stub, and their companions ``tesko.kmer_processing``, ``tesko.utils``,
  ``tesko.fast_map`` and ``tesko.xopen``.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

# The public API: name -> the module that defines it. Imported on first access.
_EXPORTS: dict[str, str] = {
    "quantify_index": "tesko.quantification",
    "quantify_to_anndata": "tesko.quantification",
    "query_kmers": "tesko.kmer_query",
    "merge_indexes": "tesko.index_merge",
    "describe_index": "tesko.index_info",
    "verify_index": "tesko.verify",
    "build_background": "tesko.background",
    "load_background": "tesko.background",
    "read_targets": "tesko.formats.targets",
    "write_h5ad": "tesko.formats.matrix_files",
    "write_10x_mtx": "tesko.formats.matrix_files",
    "read_10x_mtx": "tesko.formats.matrix_files",
    "encode_kmer": "tesko.kmer_processing",
    "TeskoError": "tesko.errors",
    "IndexCorruptError": "tesko.errors",
    "PrefixIndex": "tesko.indexes",
    "quantify_where": "tesko.indexes",
    "SpatialIndex": "tesko.barcodes",
    "BackgroundModel": "tesko.barcodes",
}

__all__ = ["__version__", *_EXPORTS]

if TYPE_CHECKING:  # the same names, for type checkers and editors
    from tesko.background import build_background, load_background
    from tesko.barcodes import BackgroundModel, SpatialIndex
    from tesko.errors import IndexCorruptError, TeskoError
    from tesko.index_info import describe_index
    from tesko.index_merge import merge_indexes
    from tesko.indexes import PrefixIndex, quantify_where
    from tesko.kmer_processing import encode_kmer
    from tesko.kmer_query import query_kmers
    from tesko.formats.matrix_files import read_10x_mtx, write_10x_mtx, write_h5ad
    from tesko.quantification import quantify_index, quantify_to_anndata
    from tesko.formats.targets import read_targets
    from tesko.verify import verify_index


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'tesko' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value  # later look-ups skip this function
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
