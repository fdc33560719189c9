"""Lane statistics add up with +=, whatever the grouping, to what the run record keeps."""
import numpy as np
import pytest

from tesko.index_build import ReadStatistics, combine_statistics


def lane(reads, ids, cell_reads, **extra):
    return {"reads": reads, "with_barcode": reads - 1, "corrected": 1, "dropped": 1, "ambiguous": 0,
            "kmer_pairs": 10 * reads, "chunks": 1, "cell_ids": np.array(ids, np.uint32),
            "cell_reads": np.array(cell_reads, np.uint64), **extra}


@pytest.mark.parametrize("umi", [False, True])
def test_lanes_add_up_in_any_grouping(umi):
    extra = [{"umi_unreadable": n} for n in (2, 0, 5)] if umi else [{}] * 3
    lanes = [lane(5, [7, 3], [2, 3], **extra[0]), lane(4, [], [], **extra[1]), lane(6, [3, 9, 1], [1, 4, 1], **extra[2])]
    whole = combine_statistics(lanes)
    assert whole["reads"] == 15 and whole["kmer_pairs"] == 150 and whole["chunks"] == 3
    assert whole["cell_ids"].tolist() == [1, 3, 7, 9] and whole["cell_reads"].tolist() == [1, 4, 2, 4]
    assert whole.get("umi_unreadable") == (7 if umi else None)
    left = ReadStatistics.of_lane(lanes[2])
    left += ReadStatistics.of_lane(lanes[0])
    right = ReadStatistics()
    right += ReadStatistics.of_lane(lanes[1])
    left += right
    regrouped = left.record()
    assert list(regrouped) == list(whole)
    for k in whole:
        assert np.array_equal(regrouped[k], whole[k]), k


def test_no_lanes():
    out = combine_statistics([])
    assert out["reads"] == 0 and "umi_unreadable" not in out
    assert out["cell_ids"].dtype == np.uint32 and out["cell_reads"].dtype == np.uint64 and len(out["cell_ids"]) == 0
