import io

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

from tesko.formats.matrix_files import _write_matrix_market


@pytest.mark.parametrize("shape, n", [((3, 4), 0), ((1, 1), 1), ((2, 2), 3), ((50, 70), 300), ((1000, 3), 2000)])
def test_matrix_market_text_is_scipys(shape, n):
    rng = np.random.default_rng(n)
    m = sp.coo_matrix((rng.integers(1, 10 ** 12, n), (rng.integers(0, shape[0], n), rng.integers(0, shape[1], n))),
                      shape=shape)
    m = sp.csr_matrix(m).T.tocoo()  # features x cells, in the writer's order
    m = sp.coo_matrix((m.data.astype(np.int64), (m.row, m.col)), shape=m.shape)
    want, got = io.BytesIO(), io.BytesIO()
    scipy.io.mmwrite(want, m, field="integer", comment="tesko: x")
    _write_matrix_market(got, m, "tesko: x")
    assert got.getvalue() == want.getvalue()
