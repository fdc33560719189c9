import logging
import os

import numpy as np
import pytest

from support.index_model import index_bytes, index_from_pairs, read_bucket_table, read_index, read_meta, write_chunk
from tesko.indexes import _write_empty_index, build_from_sorted_chunks, write_sorted_chunk_py


def merge_logs(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "PrefixIndex.build"]


def test_worked_example(tmp_path, caplog):
    a = write_chunk(tmp_path / "a.bin", [(1, 5), (9, 2)])
    b = write_chunk(tmp_path / "b.bin", [(1, 3), (4, 4)])
    out = str(tmp_path / "new" / "idx")
    with caplog.at_level(logging.INFO):
        build_from_sorted_chunks([a, b], out, 2, 1, 42)
    assert read_index(out) == {1: [3, 5], 4: [4], 9: [2]}
    meta = read_meta(out)
    assert meta["n_cells"] == 42 and meta["n_kmers"] == 3 and meta["n_buckets_written"] == 3
    # buckets land in ascending prefix order: prefix 0 at offset 4, then 1, then 2
    suf_off = read_bucket_table(out)[0]
    assert suf_off[0] == 4 and suf_off[0] < suf_off[1] < suf_off[2] and suf_off[3] == 0
    logs = merge_logs(caplog)
    assert logs[:4] == ["Building from 2 chunks, kmer_size=2, l_prefix=1", "  Chunk 0: 2 entries",
                        "  Chunk 1: 2 entries", "Opened 2 chunks, 4 total entries to merge"]
    assert logs[4].startswith("Merge complete: 3 kmers, 3 buckets (") and logs[4].endswith("s)")
    assert logs[5] == "  PI:0.0MB Suf:0.0MB Data:0.0MB" and len(logs) == 6


def test_duplicates_collapse(tmp_path):
    a = write_chunk(tmp_path / "a.bin", [(7, 1), (7, 1), (8, 2)])
    b = write_chunk(tmp_path / "b.bin", [(7, 1), (8, 1)])
    build_from_sorted_chunks([a, b], str(tmp_path / "i"), 4, 2)
    assert read_index(str(tmp_path / "i")) == {7: [1], 8: [1, 2]}


def test_empty_list_and_empty_chunk(tmp_path, caplog):
    out = str(tmp_path / "i")
    with caplog.at_level(logging.INFO):
        build_from_sorted_chunks([], out, 10, 3, 9)
    assert index_bytes(out)["suffixes.bin"] == bytes(4) and index_bytes(out)["data.bin"] == b""
    assert index_bytes(out)["pi.bin"] == bytes(20 * 64)
    meta = read_meta(out)
    assert (meta["n_kmers"], meta["n_buckets_written"], meta["n_cells"]) == (0, 0, 9)
    assert merge_logs(caplog)[:2] == ["Building from 0 chunks, kmer_size=10, l_prefix=3",
                                      "Opened 0 chunks, 0 total entries to merge"]
    caplog.clear()
    e = write_chunk(tmp_path / "e.bin", [])
    a = write_chunk(tmp_path / "a.bin", [(3, 3)])
    with caplog.at_level(logging.INFO):
        build_from_sorted_chunks([e, a], out, 10, 3)
    assert merge_logs(caplog)[1:4] == ["  Chunk 0: 0 entries", "  Chunk 1: 1 entries",
                                       "Opened 1 chunks, 1 total entries to merge"]
    assert read_index(out) == {3: [3]}


@pytest.mark.parametrize("n_chunks", [1, 3, 4, 5, 9, 40])
def test_random_merge_matches_model_linear_and_heap(tmp_path, n_chunks):
    # 4 chunks or fewer go through the linear scan, more through the heap: same bytes either way.
    rng = np.random.default_rng(n_chunks)
    n = 6000
    kmers = rng.integers(0, 4**9, n, dtype=np.uint64)
    kmers[: n // 2] = kmers[n // 2:]  # every k-mer twice, in chunks far apart
    cells = rng.integers(0, 50, n, dtype=np.uint32)
    cells[:5] = [0, 2**31, 2**31 - 1, 2**32 - 2, 0]
    bounds = np.linspace(0, n, n_chunks + 1).astype(int)
    paths = []
    for i in range(n_chunks):
        p = str(tmp_path / f"c{i}.bin")
        write_sorted_chunk_py(kmers[bounds[i]:bounds[i + 1]].copy(), cells[bounds[i]:bounds[i + 1]].copy(),
                              int(bounds[i + 1] - bounds[i]), p)
        paths.append(p)
    out = str(tmp_path / "i")
    build_from_sorted_chunks(paths, out, 9, 4)
    assert read_index(out) == index_from_pairs(kmers, cells)
    one = str(tmp_path / "one.bin")
    write_sorted_chunk_py(kmers, cells, n, one)
    build_from_sorted_chunks([one], str(tmp_path / "ref"), 9, 4)
    assert index_bytes(out) == index_bytes(str(tmp_path / "ref"))


def short_file(path):
    path.write_bytes(bytes(5))
    return str(path)


def stale_index(tmp_path):
    out = tmp_path / "i"
    out.mkdir()
    _write_empty_index(str(out), 4, 2, 2, 0)
    return str(out)


@pytest.mark.parametrize("make, match", [
    (lambda d: short_file(d / "c.bin"), "shorter than its 8-byte header"),
    (lambda d: write_chunk(d / "c.bin", [(1, 1), (2, 1)], n=3), "announces 3 records"),
    (lambda d: write_chunk(d / "c.bin", [(1, 1), (2, 1)], n=1), "announces 1 records"),
    (lambda d: write_chunk(d / "c.bin", [], n=2**62), "announces"),
])
def test_bad_chunk_rejected_before_any_output(tmp_path, make, match):
    out = stale_index(tmp_path)
    before = index_bytes(out)
    good = write_chunk(tmp_path / "good.bin", [(1, 2)])
    bad = make(tmp_path)
    with pytest.raises(ValueError, match=match) as e:
        build_from_sorted_chunks([good, bad], out, 4, 2)
    assert bad in str(e.value)
    assert index_bytes(out) == before  # nothing touched, not even the old index


def test_missing_chunk(tmp_path):
    out = str(tmp_path / "i")
    missing = str(tmp_path / "nope.bin")
    with pytest.raises(OSError, match="^Cannot open " + missing + "$"):
        build_from_sorted_chunks([missing], out, 4, 2)
    assert os.listdir(out) == []


@pytest.mark.parametrize("records, match", [
    ([(1, 1), (5, 1), (3, 1)], "not in pair order: record 2"),
    ([(1, 1), (1, 7), (1, 2)], "not in pair order: record 2"),
    ([(1, 1), (4**4, 1)], "too large for kmer_size 4"),
    ([(1, 2**32 - 1)], "reserved"),
])
def test_bad_records_leave_no_meta(tmp_path, records, match):
    out = stale_index(tmp_path)
    chunks = [write_chunk(tmp_path / "ok.bin", [(0, 0), (2, 0)]),
              write_chunk(tmp_path / "bad.bin", records)]
    with pytest.raises(ValueError, match=match) as e:
        build_from_sorted_chunks(chunks, out, 4, 2)
    if "order" in match:
        assert "bad.bin" in str(e.value)
    assert not os.path.exists(os.path.join(out, "meta.json"))


def test_argument_errors(tmp_path):
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        build_from_sorted_chunks(None, str(tmp_path))
    with pytest.raises(TypeError, match=r"Argument 'chunk_paths' has incorrect type \(expected list, got tuple\)"):
        build_from_sorted_chunks((), str(tmp_path))
    with pytest.raises(TypeError, match=r"Argument 'output_dir' has incorrect type"):
        build_from_sorted_chunks([], 3)
    with pytest.raises(OverflowError, match="can't convert negative value to uint64_t"):
        build_from_sorted_chunks([], str(tmp_path), 4, 2, -1)
    with pytest.raises(ValueError, match="l_prefix"):
        build_from_sorted_chunks([], str(tmp_path), 40, 20)


@pytest.mark.parametrize("chunk", [3, 13, 500])
def test_chunks_byte_identical_to_radix_build(tmp_path, chunk):
    from tesko.indexes import PrefixIndexBuilder, build_index_radix_py
    rng = np.random.default_rng(chunk)
    n = 1500
    kmers = rng.integers(0, 4**7, n, dtype=np.uint64)
    cells = rng.integers(0, 30, n, dtype=np.uint32)
    radix = tmp_path / "radix"
    radix.mkdir()
    build_index_radix_py(kmers, cells, n, str(radix), 7, 3)
    b = PrefixIndexBuilder(str(tmp_path / "chunks"), 7, 3)
    paths = []
    for s in range(0, n, chunk):
        b.add_pairs(kmers[s:s + chunk], cells[s:s + chunk])
        paths.append(b.write_chunk())
    build_from_sorted_chunks(paths, str(tmp_path / "merged"), 7, 3)
    assert index_bytes(str(tmp_path / "merged")) == index_bytes(str(radix))


@pytest.mark.parametrize("step", [1, 4])
def test_merges_write_the_post_pass_sidecar(tmp_path, step):
    # The sidecar written with the merged buckets (or joined from the threaded merge's slices) is
    # the post pass's, and the index files are those of the merge without it.
    from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, write_cell_list_offsets

    rng = np.random.default_rng(step)
    n = 20_000
    pairs = sorted(zip(rng.integers(0, 4**7, n).tolist(), rng.integers(0, 40, n).tolist()))
    chunks = [write_chunk(tmp_path / f"c{i}.bin", pairs[i::3]) for i in range(3)]
    plain, side, split = (str(tmp_path / name) for name in ("plain", "side", "split"))
    build_from_sorted_chunks(chunks, plain, 7, 3)
    write_cell_list_offsets(plain, step=step)
    build_from_sorted_chunks(chunks, side, 7, 3, cell_list_step=step)
    build_from_sorted_chunks(chunks, split, 7, 3, threads=2, cell_list_step=step)
    assert index_bytes(side) == index_bytes(plain) == index_bytes(split)
    sidecar = [os.path.join(d, CELL_LIST_OFFSETS_FILE) for d in (plain, side, split)]
    assert open(sidecar[1], "rb").read() == open(sidecar[0], "rb").read() == open(sidecar[2], "rb").read()
    with pytest.raises(ValueError, match="cell_list_step"):
        build_from_sorted_chunks(chunks, side, 7, 3, cell_list_step=65537)
