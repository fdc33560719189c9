"""Writers that create their output directory report a failure exactly as os.makedirs does."""
import os

import numpy as np
import pytest

from tesko.indexes import PrefixIndexBuilder, build_from_sorted_chunks, convert_h5_to_prefix, merge_prefix_indices

from support.index_model import to_csr, write_index

K, LP = 8, 3


def merge(tmp_path, out):
    write_index(str(tmp_path / "src"), {1: [1]}, K, LP)
    merge_prefix_indices([str(tmp_path / "src")], out)


def convert(tmp_path, out):
    convert_h5_to_prefix(*to_csr({1: [1]}), out, K, LP)


def builder(tmp_path, out):
    PrefixIndexBuilder(out, K, LP)


def kway(tmp_path, out):
    build_from_sorted_chunks([], out, K, LP)


WRITERS = [merge, convert, builder, kway]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("depth", [1, 3])
def test_makedirs_failure_propagates_with_errno_and_filename(tmp_path, writer, depth):
    (tmp_path / "plain_file").write_bytes(b"")
    out = os.path.join(str(tmp_path / "plain_file"), *[f"d{i}" for i in range(depth)])
    with pytest.raises(OSError) as expected:
        os.makedirs(out)
    with pytest.raises(type(expected.value)) as got:
        writer(tmp_path, out)
    assert (got.value.errno, got.value.filename, str(got.value)) == (
        expected.value.errno, expected.value.filename, str(expected.value))
    assert got.value.errno is not None


@pytest.mark.parametrize("writer", [merge, convert])
def test_an_existing_file_as_output_is_not_recreated(tmp_path, writer):
    out = tmp_path / "taken"
    out.write_bytes(b"keep")
    with pytest.raises(OSError, match="^Cannot open output files$"):
        writer(tmp_path, str(out))
    assert out.read_bytes() == b"keep"
