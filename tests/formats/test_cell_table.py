import numpy as np
import pytest

from tesko.formats.cell_table import CellTable


@pytest.mark.parametrize("spatial, reads", [(None, None), ([[1.5, 2.0], [0.1, -3.0]], None),
                                            (None, [7, 2**40]), ([[1.5, 2.0], [0.1, -3.0]], [0, 3])])
def test_round_trip(tmp_path, spatial, reads):
    table = CellTable([3, 9], ["ACGT", "TTGA"], spatial, reads=reads)
    table.write(tmp_path)
    back = CellTable.read(tmp_path)
    assert back.cell_id.tolist() == [3, 9] and back.barcode == ["ACGT", "TTGA"]
    assert (back.spatial is None) == (spatial is None) and (back.reads is None) == (reads is None)
    if spatial is not None:
        assert back.spatial.tolist() == spatial
    if reads is not None:
        assert back.reads.dtype == np.uint64 and back.reads.tolist() == reads


def test_read_counts_must_match_cells():
    with pytest.raises(ValueError, match="read counts"):
        CellTable([1, 2], ["A", "C"], reads=[1])
