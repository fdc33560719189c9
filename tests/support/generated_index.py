"""A tiny generated experiment built through the Python API: targets, reads per cell, an index with
its cell table and run_info.json, and the brute-force truth of quantifying the targets against it."""
import json
import os
import random

import numpy as np

from support import quantify_model

from tesko.formats.cell_table import CellTable
from tesko.indexes import build_index_radix_py
from tesko.kmer_processing import get_kmers_numeric

K, L_PREFIX, READ_LEN, TARGET_LEN = 16, 6, 40, 160
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


class Experiment:
    """Cells that express a few targets each; cell ids as an index build assigns them."""

    def __init__(self, directory, kind="single_cell", n_cells=14, n_targets=6, reads_per_cell=6, seed=3,
                 reverse_reads=False, cell_table=True, run_info=True, barcode_prefix=""):
        rng = random.Random(seed)
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.kind = kind
        self.targets = {f"T{j}": rand_seq(rng, TARGET_LEN) for j in range(n_targets)}
        names = list(self.targets)
        # single-cell ids are 1-based whitelist rows, spatial ids 0-based entries
        first = 1 if kind == "single_cell" else 0
        self.cell_ids = np.arange(first, first + n_cells, dtype=np.uint32)
        self.barcodes = [barcode_prefix + rand_seq(rng, 16) for _ in range(n_cells)]
        self.spatial = (np.array([[rng.uniform(0, 1000), rng.uniform(0, 1000)] for _ in range(n_cells)])
                        if kind == "spatial" else None)
        self.truth_index = {}
        codes, cells = [], []
        # the last two cells get no reads at all, and still belong in every matrix
        for i, cell in enumerate(self.cell_ids[:-2]):
            expressed = rng.sample(names, 2)
            for r in range(reads_per_cell):
                t = self.targets[expressed[r % 2]]
                s = rng.randrange(0, TARGET_LEN - READ_LEN + 1)
                read = t[s:s + READ_LEN]
                if reverse_reads:
                    read = revcomp(read)
                if r == 0:  # a sequencing error
                    p = rng.randrange(READ_LEN)
                    read = read[:p] + "ACGT"[("ACGT".index(read[p]) + 1) % 4] + read[p + 1:]
                self._add(read, int(cell), codes, cells)
            self._add(rand_seq(rng, READ_LEN), int(cell), codes, cells)  # background noise
        kmers = np.array(codes, dtype=np.uint64)
        cell_arr = np.array(cells, dtype=np.uint32)
        build_index_radix_py(kmers, cell_arr, len(kmers), self.dir, K, L_PREFIX)
        if cell_table:
            CellTable(self.cell_ids, self.barcodes, self.spatial).write(self.dir)
        if run_info:
            with open(os.path.join(self.dir, "run_info.json"), "w") as f:
                json.dump({"tesko_version": "test", "kind": kind, "kmer_size": K, "l_prefix": L_PREFIX,
                           "cdna_read_length": {"min": READ_LEN, "median": READ_LEN, "mean": READ_LEN,
                                                "max": READ_LEN},
                           "n_cells": n_cells, "cell_table": "cells.tsv.gz"}, f)

    def _add(self, read, cell, codes, cells):
        for code in get_kmers_numeric(read, K, 1).tolist():
            codes.append(code)
            cells.append(cell)
            self.truth_index.setdefault(code, set()).add(cell)

    def truth(self, groups, window=READ_LEN, min_fraction=0.65, count_at_least=0, count_at_most=0xFFFFFFFF,
              single_count=False, cell_ids=None):
        """Dense cells x groups matrix of the model's match counts, rows in cell-id order."""
        cell_ids = self.cell_ids if cell_ids is None else cell_ids
        row = {int(c): i for i, c in enumerate(cell_ids)}
        out = np.zeros((len(cell_ids), len(groups)), dtype=np.int64)
        res = quantify_model.quantify(self.truth_index, groups, K, window, min_fraction, count_at_most,
                                      count_at_least, single_count)
        if res is None:
            return out
        for j, (ids, counts) in enumerate(res):
            for c, m in zip(ids, counts):
                out[row[c], j] = m
        return out

    def write_targets(self, path, extra=None):
        with open(path, "w") as f:
            for name, seq in {**self.targets, **(extra or {})}.items():
                f.write(f">{name} a target\n{seq}\n")
        return str(path)
