"""tesko: on-disk k-mer -> cell indexes for barcoded single-cell and spatial sequencing reads.

Reads are indexed once into a memory-mapped index of k-mer -> sorted cells; afterwards millions of
k-mers, or whole target sequences, are answered with the exact cells that carry them. The names
below are the package's public API, importable from ``tesko`` itself; each is loaded on first use,
so ``import tesko`` (and ``tesko --help``) stays light.

Plain Python modules, the same functions the command line calls:

- ``tesko.quantification``: target sequences x cells (``quantify_index``, ``quantify_to_anndata``).
- ``tesko.kmer_query``: the cells of given k-mers (``query_kmers``).
- ``tesko.index_build``, ``tesko.cohort``, ``tesko.index_merge``: building and merging indexes.
- ``tesko.index_info``, ``tesko.verify``: describing and checking an index directory.
- ``tesko.background``: background k-mer models (k-mers common to many genes).
- ``tesko.targets``, ``tesko.barcode_files``, ``tesko.chemistry``, ``tesko.matrix_files``:
  target files, barcode dictionaries, read layouts, and h5ad / 10x matrix output.

Extension modules (typed: each ships a ``.pyi`` stub):

- ``tesko.indexes``: the index (``PrefixIndex``), its writers, and ``quantify_where``.
- ``tesko.barcodes``: barcode dictionaries (``SpatialIndex``) and ``BackgroundModel``.
- ``tesko.fastq_processing``: FASTQ parsers and k-mer encoders; ``tesko.reader`` iterates reads
  with them (its native half is ``tesko._reader``).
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
    "read_targets": "tesko.targets",
    "write_h5ad": "tesko.matrix_files",
    "write_10x_mtx": "tesko.matrix_files",
    "read_10x_mtx": "tesko.matrix_files",
    "encode_kmer": "tesko.kmer_processing",
    "TeskoError": "tesko.errors",
    "PrefixIndex": "tesko.indexes",
    "quantify_where": "tesko.indexes",
    "SpatialIndex": "tesko.barcodes",
    "BackgroundModel": "tesko.barcodes",
}

__all__ = ["__version__", *_EXPORTS]

if TYPE_CHECKING:  # the same names, for type checkers and editors
    from tesko.background import build_background, load_background
    from tesko.barcodes import BackgroundModel, SpatialIndex
    from tesko.errors import TeskoError
    from tesko.index_info import describe_index
    from tesko.index_merge import merge_indexes
    from tesko.indexes import PrefixIndex, quantify_where
    from tesko.kmer_processing import encode_kmer
    from tesko.kmer_query import query_kmers
    from tesko.matrix_files import read_10x_mtx, write_10x_mtx, write_h5ad
    from tesko.quantification import quantify_index, quantify_to_anndata
    from tesko.targets import read_targets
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
