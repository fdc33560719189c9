"""Merges split by prefix range: parts merged on their own and joined give the index one merge
writes, byte for byte (every file, "meta.json" and "checksums.json" included)."""
import os

import numpy as np
import pytest

from support.index_model import index_bytes, write_chunk
from tesko.cell_list_offsets import write_cell_list_offsets
from tesko.indexes import (PrefixIndex, build_from_sorted_chunks, join_index_parts, merge_chunk_range,
                           merge_prefix_indices, plan_merge_ranges, plan_ranges_from_samples, sample_index_ranges)

K, LP = 8, 3  # 64 prefixes


def all_files(path):
    return {n: open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path))}


def sorted_chunk(path, rng, n, prefixes=None, cells=40):
    """A sorted chunk of n random pairs (repeats kept), k-mers from the given prefixes when given."""
    if prefixes is None:
        kmers = rng.integers(0, 4 ** K, n)
    else:
        kmers = (rng.choice(prefixes, n).astype(np.int64) << (2 * (K - LP))) | rng.integers(0, 4 ** (K - LP), n)
    pairs = sorted(zip(kmers.tolist(), rng.integers(0, cells, n).tolist()))
    return write_chunk(path, pairs)


@pytest.fixture
def chunks(tmp_path):
    rng = np.random.default_rng(5)
    # Skewed: one prefix holds a third of the pairs, and some prefixes hold none.
    return [sorted_chunk(tmp_path / "a.bin", rng, 3000),
            sorted_chunk(tmp_path / "b.bin", rng, 2000, prefixes=[7, 7, 7, 20, 40]),
            sorted_chunk(tmp_path / "c.bin", rng, 1, prefixes=[63]),
            write_chunk(tmp_path / "empty.bin", [])]


@pytest.fixture
def reference(tmp_path, chunks):
    out = str(tmp_path / "one")
    build_from_sorted_chunks(chunks, out, K, LP, 17)
    return all_files(out)


@pytest.fixture
def with_offsets(tmp_path, chunks):
    """The one-thread index with "cell_list_offsets.bin" (every 2nd list) written with its buckets."""
    out = str(tmp_path / "one_offsets")
    build_from_sorted_chunks(chunks, out, K, LP, 17, cell_list_step=2)
    return all_files(out)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_threads_give_the_one_thread_index(tmp_path, chunks, reference, with_offsets, threads):
    out, parts = str(tmp_path / "t"), str(tmp_path / "parts")
    build_from_sorted_chunks(chunks, out, K, LP, 17, threads=threads, parts_dir=parts)
    assert all_files(out) == reference
    build_from_sorted_chunks(chunks, out, K, LP, 17, threads=threads, parts_dir=parts, cell_list_step=2)
    assert all_files(out) == with_offsets
    assert not os.path.exists(parts)
    # No chunk at all: the empty index either way.
    build_from_sorted_chunks([], str(tmp_path / "e1"), K, LP, 3)
    build_from_sorted_chunks([], str(tmp_path / "e"), K, LP, 3, threads=threads, parts_dir=parts)
    assert all_files(str(tmp_path / "e")) == all_files(str(tmp_path / "e1")) and not os.path.exists(parts)


@pytest.mark.parametrize("bounds", [
    [0, 64],  # one range
    [0, 7, 8, 64],  # a range of the one crowded prefix
    [0, 0, 5, 5, 30, 64, 64],  # empty ranges at both ends and inside
    [0, 1, 2, 3, 21, 22, 41, 63, 64],  # ranges without any pair, and the last prefix alone
])
def test_any_split_joins_to_the_same_index(tmp_path, chunks, reference, bounds):
    parts = [str(tmp_path / f"p{i}") for i in range(len(bounds) - 1)]
    for part, lo, hi in zip(parts, bounds, bounds[1:]):
        merge_chunk_range(chunks, part, K, LP, lo, hi)
    out = str(tmp_path / "joined")
    assert join_index_parts(parts, out, K, LP, 17) == int(reference["meta.json"].split(b'"n_kmers": ')[1].split(b",")[0])
    assert all_files(out) == reference


@pytest.mark.parametrize("bounds", [[0, 64], [0, 0, 5, 5, 30, 64, 64], [0, 1, 2, 3, 21, 22, 41, 63, 64]])
def test_parts_slices_join_into_the_offsets_of_one_merge(tmp_path, chunks, reference, with_offsets, bounds):
    parts = [str(tmp_path / f"p{i}") for i in range(len(bounds) - 1)]
    for part, lo, hi in zip(parts, bounds, bounds[1:]):
        merge_chunk_range(chunks, part, K, LP, lo, hi, cell_list_step=2)
    out = str(tmp_path / "joined")
    join_index_parts(parts, out, K, LP, 17)
    assert all_files(out) == with_offsets
    # A part rewritten without its slice: the join leaves no sidecar, not a stale one.
    i = max(i for i in range(len(parts)) if bounds[i] < bounds[i + 1])
    merge_chunk_range(chunks, parts[i], K, LP, bounds[i], bounds[i + 1])
    join_index_parts(parts, out, K, LP, 17)
    assert all_files(out) == reference


@pytest.mark.parametrize("damage, problem", [
    (lambda b: b[:-1], "not the size its header gives"),
    (lambda b: b[:100] + bytes([b[100] ^ 1]) + b[101:], "does not match its checksum"),
    (lambda b: b[:8] + (3).to_bytes(4, "little") + b[12:], "does not match its checksum"),
    (lambda b: b[:12] + (4).to_bytes(4, "little") + b[16:], "does not belong to its part"),
    (lambda b: b"", "too short"),
])
def test_join_refuses_a_damaged_slice(tmp_path, chunks, damage, problem):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    merge_chunk_range(chunks, a, K, LP, 0, 30, cell_list_step=2)
    merge_chunk_range(chunks, b, K, LP, 30, 64, cell_list_step=2)
    path = os.path.join(b, "cell_list_offsets.part")
    data = open(path, "rb").read()
    open(path, "wb").write(damage(data))
    with pytest.raises(ValueError, match=problem) as e:
        join_index_parts([a, b], str(tmp_path / "out"), K, LP)
    assert path in str(e.value)
    assert not os.path.exists(tmp_path / "out" / "meta.json")


def test_planned_ranges_cover_every_prefix_and_balance(chunks):
    bounds = plan_merge_ranges(chunks, K, LP, 8)
    assert bounds[0] == 0 and bounds[-1] == 64 and all(a < b for a, b in zip(bounds, bounds[1:]))
    assert 7 in bounds and 8 in bounds  # the crowded prefix gets a range of its own
    assert plan_merge_ranges([], K, LP, 4) == [0, 64] and plan_merge_ranges(chunks, K, LP, 1) == [0, 64]


def test_project_merge_split_by_range(tmp_path):
    rng = np.random.default_rng(2)
    sources = []
    for i in range(3):
        d = str(tmp_path / f"s{i}")
        build_from_sorted_chunks([sorted_chunk(tmp_path / f"c{i}.bin", rng, 800)], d, K, LP, 40)
        sources.append(d)
    args = (True, {0: (0,), 1: (1,), 2: (5,)}, 23, 0x7FFFFF, False)
    merge_prefix_indices(sources, str(tmp_path / "one"), *args)
    bounds = [0, 10, 10, 33, 64]
    parts = [str(tmp_path / f"part{i}") for i in range(len(bounds) - 1)]
    for part, lo, hi in zip(parts, bounds, bounds[1:]):
        merge_prefix_indices(sources, part, *args, prefix_range=(lo, hi))
    merge_prefix_indices(sources, str(tmp_path / "joined"), *args, join_parts=parts)
    assert all_files(str(tmp_path / "joined")) == all_files(str(tmp_path / "one"))
    # Parts with their slices: the join also gives the post pass's "cell_list_offsets.bin".
    for part, lo, hi in zip(parts, bounds, bounds[1:]):
        merge_prefix_indices(sources, part, *args, prefix_range=(lo, hi), cell_list_step=4)
    merge_prefix_indices(sources, str(tmp_path / "joined"), *args, join_parts=parts)
    write_cell_list_offsets(str(tmp_path / "one"))
    assert all_files(str(tmp_path / "joined")) == all_files(str(tmp_path / "one"))


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("records, problem", [
    ([(5, 1), (4, 1)], "not in pair order"),
    ([(1, 1), (4 ** K, 2)], "too large for kmer_size"),
    ([(1, 0xFFFFFFFF)], "reserved"),
])
def test_bad_chunks_fail_without_a_header_or_parts(tmp_path, chunks, threads, records, problem):
    bad = write_chunk(tmp_path / "bad.bin", records)
    out, parts = str(tmp_path / "t"), str(tmp_path / "parts")
    with pytest.raises(ValueError, match=problem) as e:
        build_from_sorted_chunks(chunks + [bad], out, K, LP, threads=threads, parts_dir=parts)
    assert "bad.bin" in str(e.value)
    assert not os.path.exists(os.path.join(out, "meta.json")) and not os.path.exists(parts)


def test_unsorted_chunk_is_refused_whatever_the_split(tmp_path):
    # Out of order only across the place where a range boundary falls.
    bad = write_chunk(tmp_path / "bad.bin", [(0, 1), (9000, 1), (10, 1), (9001, 1), (65000, 2)])
    for bounds in ([0, 20, 64], [0, 2, 64], [0, 35, 64]):
        with pytest.raises(ValueError, match="bad.bin.*not in pair order"):
            for i, (lo, hi) in enumerate(zip(bounds, bounds[1:])):
                merge_chunk_range([bad], str(tmp_path / f"p{i}"), K, LP, lo, hi)


def test_join_refuses_unfinished_or_missing_parts(tmp_path, chunks):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    merge_chunk_range(chunks, a, K, LP, 0, 30)
    merge_chunk_range(chunks, b, K, LP, 30, 64)
    out = str(tmp_path / "out")
    with pytest.raises(ValueError, match="parts end at prefix 30"):
        join_index_parts([a], out, K, LP)
    with pytest.raises(ValueError, match="holds prefixes \\[30, 64\\)"):
        join_index_parts([b, a], out, K, LP)
    os.remove(os.path.join(b, "part.txt"))
    with pytest.raises(ValueError, match="is not finished"):
        join_index_parts([a, b], out, K, LP)
    with open(os.path.join(a, "data.bin"), "ab") as f:
        f.write(b"x")
    with pytest.raises(ValueError, match="data.bin is not the size"):
        join_index_parts([a], out, K, LP)
    assert not os.path.exists(os.path.join(out, "meta.json"))
