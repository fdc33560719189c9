"""The accuracy bench's metrics: a wrong alignment of cells or targets would misreport every tool."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.stats import spearmanr

from support.bench_modules import load_bench


@pytest.fixture(scope="module")
def bench(sim):
    load_bench("bench_support")
    return load_bench("bench_accuracy")


def test_metrics_align_cells_and_targets_by_name(bench):
    truth = bench.Matrix(["A", "B", "C"], ["t1", "t2", "t3"],
                         sp.csr_matrix(np.array([[1, 3, 0], [2, 0, 0], [0, 0, 5]])))
    # Rows and columns in another order, a cell outside the truth, a target outside the set, an
    # explicit zero.
    result = bench.Matrix(["B", "A", "X"], ["t3", "t1", "t2", "other"],
                          sp.csr_matrix(np.array([[0, 4, 0, 0], [0, 1, 0, 7], [0, 1, 0, 0]])))
    acc = bench.accuracy(result, truth, ["t1", "t2", "t3"])
    # Called: B-t1, A-t1 (true), X-t1 (false); missed: A-t2, C-t3.
    assert (acc["called"], acc["true"]) == (3, 4)
    assert acc["precision"] == pytest.approx(2 / 3) and acc["recall"] == pytest.approx(2 / 4)
    assert acc["recall12"] == 1.0                      # A-t1 (1 molecule) and B-t1 (2) are both called
    # Over the pairs either side calls: A-t1, A-t2, B-t1, C-t3, X-t1.
    expected = spearmanr([1, 3, 2, 5, 0], [1, 0, 4, 0, 1]).statistic
    assert acc["spearman"] == pytest.approx(expected)
    only_t3 = bench.accuracy(result, truth, ["t3"])
    assert (only_t3["called"], only_t3["true"], only_t3["recall"]) == (0, 1, 0.0)


def test_truth_scores_perfectly_and_families_sum_their_isoforms(bench, run):
    by_tx, by_family = bench.truth_matrix(run, False), bench.truth_matrix(run, True)
    assert by_tx.csr.sum() == by_family.csr.sum() == run.truth_molecules.sum()
    family_of = dict(zip(run.transcripts, run.families))
    for fam in {f for f, k in zip(run.families, run.kinds) if k != "unique" and k != "background"}:
        members = [by_tx.names.index(t) for t in by_tx.names if family_of[t] == fam]
        assert np.array_equal(by_tx.csr[:, members].sum(axis=1).A1,
                              by_family.csr[:, by_family.names.index(fam)].toarray().ravel())
    for m in (by_tx, by_family):
        acc = bench.accuracy(m, m, m.names)
        assert [acc[k] for k in ("precision", "recall", "recall12", "spearman")] == pytest.approx([1, 1, 1, 1])
