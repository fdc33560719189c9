"""Array arguments in a non-native byte order are refused rather than read as raw bytes."""
import numpy as np
import pytest

from tesko.indexes import (PrefixIndex, PrefixIndexBuilder, build_index_radix_py, quantify_where,
                           write_sorted_chunk_py)

KMERS = [600, 601, 70000]
CELLS = [7, 8, 9]


def swapped(values, dtype):
    """Same values, stored in the byte order this machine does not use."""
    return np.array(values, dtype=np.dtype(dtype).newbyteorder("S"))


@pytest.fixture()
def index(tmp_path):
    out = tmp_path / "idx"
    out.mkdir()
    build_index_radix_py(np.array(KMERS, np.uint64), np.array(CELLS, np.uint32), len(KMERS), str(out), 16, 4)
    idx = PrefixIndex()
    idx.open(str(out))
    yield idx
    idx.close()


def call_radix(tmp_path, index, ak, ac):
    out = tmp_path / "radix"
    out.mkdir(exist_ok=True)
    build_index_radix_py(ak, ac, len(KMERS), str(out), 16, 4)


def call_chunk(tmp_path, index, ak, ac):
    write_sorted_chunk_py(ak, ac, len(KMERS), str(tmp_path / "c.bin"))


def call_add_pairs(tmp_path, index, ak, ac):
    PrefixIndexBuilder(str(tmp_path / "b"), 16, 4).add_pairs(ak, ac)


def call_query(tmp_path, index, ak, ac):
    index.query(ak, count_at_most=100, count_at_least=0)


def call_query_csr(tmp_path, index, ak, ac):
    index.query_batch_csr(ak, count_at_most=100, count_at_least=0)


ENTRY_POINTS = [
    # (call, argument that gets the swapped array: 0 = k-mer codes, 1 = cell identifiers)
    (call_radix, 0),
    (call_radix, 1),
    (call_chunk, 0),
    (call_chunk, 1),
    (call_add_pairs, 0),
    (call_add_pairs, 1),
    (call_query, 0),
    (call_query_csr, 0),
]


@pytest.mark.parametrize("call, which", ENTRY_POINTS,
                         ids=[f"{c.__name__[5:]}-{'kmers' if w == 0 else 'cells'}" for c, w in ENTRY_POINTS])
def test_non_native_byte_order_is_refused(tmp_path, index, call, which):
    ak = np.array(KMERS, np.uint64)
    ac = np.array(CELLS, np.uint32)
    call(tmp_path, index, ak, ac)  # the native arrays are fine
    if which == 0:
        ak = swapped(KMERS, np.uint64)
    else:
        ac = swapped(CELLS, np.uint32)
    with pytest.raises(ValueError, match="byte order"):
        call(tmp_path, index, ak, ac)


def test_explicit_native_byte_order_is_accepted(index):
    native = np.array(KMERS, dtype=np.dtype(np.uint64).newbyteorder("="))
    assert sorted(index.query(native, count_at_most=100, count_at_least=0)) == KMERS


def test_csr_result_of_an_override_in_non_native_byte_order_is_refused(index):
    class Swapping(PrefixIndex):
        def query_batch_csr(self, kmers, count_at_most=10000, count_at_least=10):
            keys, data, indptr, orig, n = index.query_batch_csr(kmers, count_at_most, count_at_least)
            return keys.astype(keys.dtype.newbyteorder("S")), data, indptr, orig, n

    with pytest.raises(ValueError, match="byte order"):
        quantify_where(Swapping(), [["ACGTACGTACGTACGTAC"]], 16, count_at_least=0)
