"""Molecule counts on a molecule index: per cell and target, the distinct molecules whose reads support it.

The rule, applied natively (``tesko.indexes.count_molecules``) to each (cell, UMI) of the index
with its own reads only:

* a molecule is *compatible* with the targets (or groups) that hold at least ``min_share`` of the
  molecule's k-mers found in any target (and at least ``min_kmers`` of them); k-mers that no
  target holds, such as those a sequencing error makes, count against no target;
* within a cell, a UMI one base away from a UMI with at least about twice its reads
  (``reads(a) >= 2 reads(b) - 1``) and a shared compatible target is a sequencing error of it:
  both are one molecule, compatible with what the larger one is;
* ``multimapping`` says where a molecule compatible with several targets counts: ``unique`` (the
  default) nowhere, ``em`` split by expectation-maximisation over the cell's molecules (fractional
  counts), ``all`` once for each.

Because a cell's counts depend on nothing but its own reads, the matrix of a project merge is the
samples' matrices stacked.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

from tesko.errors import TeskoError, UsageError
from tesko.formats.molecule_table import MoleculeTable

__all__ = ["MULTIMAPPING", "COUNTS", "MOLECULE_COUNT_UNIT", "MoleculeParams", "group_kmer_codes",
           "count_molecules"]

MULTIMAPPING = ("unique", "em", "all")
COUNTS = ("molecules", "windows")


def molecule_count_unit(multimapping: str) -> str:
    rule = {"unique": "a molecule compatible with several targets is counted for none of them",
            "em": "a molecule compatible with several targets is split between them by expectation-maximisation "
                  "over the cell's molecules (fractional counts)",
            "all": "a molecule compatible with several targets is counted once for each"}[multimapping]
    return ("Counts are molecules: distinct UMIs of a cell (one-mismatch UMI errors collapsed) whose reads "
            f"support the target with at least 'min_share' of their target k-mers; {rule}.")


MOLECULE_COUNT_UNIT = molecule_count_unit("unique")


@dataclass
class MoleculeParams:
    """Parameters of a molecule count, as applied."""

    kmer_size: int
    multimapping: str = "unique"
    min_share: float = 1.0
    min_kmers: int = 1
    collapse_umis: bool = True
    strand: str = "forward"
    decoys: str | None = None
    count: str = "molecules"

    def describe(self) -> str:
        return (f"molecules, multimapping {self.multimapping}, min share {self.min_share:g}, min k-mers "
                f"{self.min_kmers}, UMI collapsing {'on' if self.collapse_umis else 'off'}, strand {self.strand}"
                + (f", decoys {self.decoys}" if self.decoys else ""))


def check_molecule_params(p: MoleculeParams) -> None:
    if p.multimapping not in MULTIMAPPING:
        raise UsageError(f"--multimapping must be one of {', '.join(MULTIMAPPING)}, not {p.multimapping!r}")
    if not 0.0 < p.min_share <= 1.0:
        raise UsageError(f"--min-share must be above 0 and at most 1, not {p.min_share:g}")
    if p.min_kmers < 1:
        raise UsageError(f"--min-kmers must be at least 1, not {p.min_kmers}")


def group_kmer_codes(groups: list[list[str]], k: int) -> tuple[np.ndarray, np.ndarray]:
    """Distinct k-mer codes of each group (every offset of every sequence), as codes and indptr."""
    from tesko.indexes import _group_kmer_codes

    return _group_kmer_codes(groups, k)


def count_molecules(index, index_dir: str, groups: list[list[str]], params: MoleculeParams) -> dict:
    """The native count on an open molecule index: a dict of cells, groups and values (non-zero
    counts), n_unique, n_ambiguous and n_kmers_found per group, the groups' k-mer offsets
    (group_indptr: group g has group_indptr[g + 1] - group_indptr[g] distinct k-mers) and the
    run's totals."""
    from tesko.indexes import count_molecules as native_count

    # The table inflates (zlib, without the interpreter lock) while the k-mer codes are built.
    with ThreadPoolExecutor(1, thread_name_prefix="tesko-molecules") as pool:
        reading = pool.submit(MoleculeTable.read, index_dir)
        codes, indptr = group_kmer_codes(groups, params.kmer_size)
        table = reading.result()
    try:
        r = native_count(index, codes, indptr, table.cell, table.umi, table.reads,
                         umi_length=table.umi_length, multimapping=params.multimapping,
                         min_share=params.min_share, min_kmers=params.min_kmers,
                         collapse_umis=params.collapse_umis)
        r["group_indptr"] = indptr
        return r
    except ValueError as e:
        if "molecule id" in str(e):
            raise TeskoError(f"{e}: the molecule table does not belong to this index",
                             os.path.join(index_dir, "molecules.bin")) from None
        raise
