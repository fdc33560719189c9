"""Damaged headers and blocks: every reader raises ValueError naming the file, and none sizes memory
from a count the files cannot hold."""
import json
import logging
import struct
import threading

import numpy as np
import pytest

from support.index_helpers import open_index, u64
from support.index_model import encode_varint, write_index
from tesko.indexes import PrefixIndex, merge_prefix_indices

KMER_SIZE, L_PREFIX = 10, 2
SBITS = 2 * (KMER_SIZE - L_PREFIX)
BUCKET = 5


def write_raw_index(path, suffix_block, data_block, bucket=BUCKET, meta=None):
    """An index whose only bucket holds the given blocks verbatim."""
    n = 4 ** L_PREFIX
    suf_off, dat_off, dat_len = [0] * n, [0] * n, [0] * n
    suf_off[bucket], dat_len[bucket] = 4, len(data_block)
    path.mkdir(parents=True, exist_ok=True)
    (path / "pi.bin").write_bytes(struct.pack(f"<{n}Q{n}Q{n}I", *suf_off, *dat_off, *dat_len))
    (path / "suffixes.bin").write_bytes(bytes(4) + suffix_block)
    (path / "data.bin").write_bytes(data_block)
    header = {"magic": 1364482114, "version": 2, "kmer_size": KMER_SIZE, "l_prefix": L_PREFIX,
              "l_suffix": KMER_SIZE - L_PREFIX, "n_kmers": 1}
    header.update(meta or {})
    (path / "meta.json").write_text(json.dumps(header))
    return path


def suffix_block(suffixes, counts):
    block = struct.pack("<II", len(suffixes), suffixes[0])
    for a, b in zip(suffixes, suffixes[1:]):
        block += encode_varint((b - a) & 0xFFFFFFFF)
    return block + b"".join(encode_varint(c) for c in counts)


def cell_list(first, deltas):
    return struct.pack("<I", first) + b"".join(d if isinstance(d, bytes) else encode_varint(d) for d in deltas)


def every_reader(d):
    """Runs each reader of index contents over d and returns what each raised (None when it answered)."""
    out = {}
    calls = {
        "query": lambda idx: idx.query(u64(list(range(BUCKET << SBITS, (BUCKET << SBITS) + 8))), 2**32 - 1, 0),
        "query_batch_csr": lambda idx: idx.query_batch_csr(u64([(BUCKET << SBITS) + s for s in range(8)]), 2**32 - 1, 0),
        "iterate_all_kmers": lambda idx: idx.iterate_all_kmers(),
    }
    for name, call in calls.items():
        idx = open_index(d)
        try:
            call(idx)
            out[name] = None
        except ValueError as e:
            out[name] = str(e)
    try:
        merge_prefix_indices([str(d)], str(d.parent / (d.name + "_merged")))
        out["merge"] = None
    except ValueError as e:
        out["merge"] = str(e)
    return out


# A 6-byte encoding of 1, and a 5-byte value past 32 bits.
OVERLONG = b"\x81\x80\x80\x80\x80\x00"
PAST_32_BITS = b"\xff\xff\xff\xff\x1f"


@pytest.mark.parametrize("bad", [OVERLONG, PAST_32_BITS], ids=["six-bytes", "past-32-bits"])
@pytest.mark.parametrize("where", [0, 3, 14], ids=["first", "fourth", "fifteenth"])
def test_broken_varint_in_a_cell_list_is_corruption_for_every_reader(tmp_path, bad, where):
    # k-mer 0 has 20 cells with a broken difference at `where`; k-mers 1..5 are intact. Queries of
    # any k-mer, whose lists are decoded or skipped, must agree with the full read-out: corrupt.
    deltas = [1] * 19
    deltas[where] = bad
    data = cell_list(100, deltas) + b"".join(cell_list(7 + k, [1, 1]) for k in range(5))
    d = write_raw_index(tmp_path / "idx", suffix_block(list(range(6)), [20] + [3] * 5), data)
    for reader, error in every_reader(d).items():
        assert error is not None and "Corrupt index" in error and "data.bin" in error, reader
    idx = open_index(d)
    for codes in ([(BUCKET << SBITS) + 1], [(BUCKET << SBITS) + s for s in range(1, 6)]):  # walked, tabulated
        with pytest.raises(ValueError, match="broken varint"):
            idx.query(u64(codes), 2**32 - 1, 0)


@pytest.mark.parametrize("bad", [OVERLONG, PAST_32_BITS], ids=["six-bytes", "past-32-bits"])
def test_broken_varint_in_a_suffix_block_is_corruption_for_every_reader(tmp_path, bad):
    block = struct.pack("<II", 2, 3) + bad + encode_varint(1) + encode_varint(1)
    d = write_raw_index(tmp_path / "idx", block, cell_list(1, []) + cell_list(2, []))
    for reader, error in every_reader(d).items():
        assert error is not None and "suffix" in error, reader


def test_suffix_wider_than_l_suffix_is_corruption_for_every_reader(tmp_path):
    # 2 x 8 suffix bits: suffix 2**16 + 3 could be returned by a read-out but never found by a query.
    d = write_raw_index(tmp_path / "idx", suffix_block([1, 2**16 + 3], [1, 1]), cell_list(1, []) + cell_list(2, []))
    for reader, error in every_reader(d).items():
        assert error is not None and "l_suffix=8" in error, reader


@pytest.mark.parametrize("trailing", [0, 64], ids=["file-ends", "bytes-follow"])
def test_last_cell_list_running_past_its_block_is_corruption_for_the_readers(tmp_path, trailing):
    # k-mer 1 counts 8 cells but its block ends after 4 of them. When valid-looking bytes follow
    # in "data.bin", the queries' fast decode reads on into them and must still see the overrun.
    data = cell_list(5, [1, 1]) + cell_list(9, [1, 1, 1])
    d = write_raw_index(tmp_path / "idx", suffix_block([0, 1], [3, 8]), data)
    (d / "data.bin").write_bytes(data + b"\x01" * trailing)
    errors = every_reader(d)
    assert errors.pop("merge") is None  # the merge skips such a bucket with a warning
    for reader, error in errors.items():
        assert error is not None and "Corrupt index" in error and "data.bin" in error, reader
    idx = open_index(d)
    assert len(idx.query_batch_csr(u64([BUCKET << SBITS]), 2**32 - 1, 0)[1]) == 3  # the sound list alone


@pytest.mark.parametrize("reader", ["query", "query_batch_csr", "iterate_all_kmers", "merge"])
def test_cell_count_beyond_the_data_block_raises_before_allocating(tmp_path, reader):
    # A count of 0xFFFFFFFE cells in a 4-byte data block: sizing the output from it would ask for 16 GiB.
    d = write_raw_index(tmp_path / "idx", suffix_block([0], [0xFFFFFFFE]), cell_list(9, []))
    error = every_reader(d)[reader]
    if reader == "merge":
        assert error is None  # the merge skips what it cannot decode (with a warning) and stays small
    else:
        assert error is not None and "data block" in error


def test_suffix_count_beyond_the_file_raises_before_allocating(tmp_path):
    # A bucket claiming 2**32 - 2 k-mers: the merge used to grow its buffers towards 64 GiB for it.
    block = struct.pack("<II", 0xFFFFFFFE, 1) + b"\x01" * 8
    d = write_raw_index(tmp_path / "idx", block, cell_list(1, []))
    errors = every_reader(d)
    for reader in ("iterate_all_kmers", "merge", "query"):
        assert errors[reader] is not None and "suffixes.bin" in errors[reader], reader


def test_merge_ignores_a_data_length_past_data_bin(tmp_path, caplog):
    d = write_raw_index(tmp_path / "idx", suffix_block([0], [1]), cell_list(9, []))
    pi = bytearray((d / "pi.bin").read_bytes())
    struct.pack_into("<I", pi, 16 * 4 ** L_PREFIX + 4 * BUCKET, 0xFFFFFFF0)  # data length 4 GiB
    (d / "pi.bin").write_bytes(bytes(pi))
    with caplog.at_level(logging.WARNING):
        merge_prefix_indices([str(d)], str(tmp_path / "out"))
    assert "outside data.bin" in caplog.text
    assert open_index(tmp_path / "out").iterate_all_kmers()[0].size == 0


# ---- the header ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "change, text",
    [
        ({"magic": 1}, "magic 1"),
        ({"magic": "1364482114"}, "magic"),
        ({"version": 99}, "version 99"),
        ({"version": True}, "version"),
        ({"kmer_size": 11}, "kmer_size 11 but l_prefix \\+ l_suffix = 10"),
        ({"l_suffix": 7}, "kmer_size 10 but l_prefix \\+ l_suffix = 9"),
    ],
)
def test_header_contradicting_the_format_is_refused(tmp_path, change, text):
    d = write_index(tmp_path / "idx", {3: [1, 2]}, KMER_SIZE, L_PREFIX)
    meta = json.loads((tmp_path / "idx" / "meta.json").read_text())
    meta.update(change)
    (tmp_path / "idx" / "meta.json").write_text(json.dumps(meta))
    idx = PrefixIndex()
    with pytest.raises(ValueError, match=text) as e:
        idx.open(d)
    assert "meta.json" in str(e.value)
    assert not idx.is_loaded


def test_header_without_magic_and_version_still_opens(tmp_path):
    d = write_index(tmp_path / "idx", {3: [1, 2]}, KMER_SIZE, L_PREFIX)
    meta = json.loads((tmp_path / "idx" / "meta.json").read_text())
    del meta["magic"], meta["version"]
    (tmp_path / "idx" / "meta.json").write_text(json.dumps(meta))
    assert list(open_index(d).query(u64([3]), 10, 0)[3]) == [1, 2]


@pytest.mark.parametrize(
    "content, text",
    [(b'{"l_prefix": 2, "l_suffix": 8, "kmer_size": 10, "n": "\xff"}', "not UTF-8"), (b"[1, 2]", "JSON object")],
)
def test_unreadable_header_is_a_value_error_naming_it(tmp_path, content, text):
    d = write_index(tmp_path / "idx", {3: [1]}, KMER_SIZE, L_PREFIX)
    (tmp_path / "idx" / "meta.json").write_bytes(content)
    with pytest.raises(ValueError, match=text) as e:
        PrefixIndex().open(d)
    assert "meta.json" in str(e.value)


def test_empty_suffixes_bin_is_refused(tmp_path):
    d = write_index(tmp_path / "idx", {3: [1]}, KMER_SIZE, L_PREFIX)
    (tmp_path / "idx" / "suffixes.bin").write_bytes(b"")
    with pytest.raises(ValueError, match="suffixes.bin"):
        PrefixIndex().open(d)


def test_path_with_embedded_nul_is_refused(tmp_path):
    d = write_index(tmp_path / "idx", {3: [1]}, KMER_SIZE, L_PREFIX)
    # Cut at the NUL, this would be the valid index itself.
    with pytest.raises(ValueError, match="embedded null byte"):
        PrefixIndex().open(d + "\0/elsewhere")
    with pytest.raises(ValueError, match="embedded null byte"):
        merge_prefix_indices([d], str(tmp_path / "out") + "\0x")


# ---- close while a query runs ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def busy_index(tmp_path_factory):
    rng = np.random.default_rng(3)
    d = tmp_path_factory.mktemp("busy")
    codes = np.unique(rng.integers(0, 4 ** 12, 60000, dtype=np.uint64))
    table = {int(c): [int(c) % 97, int(c) % 97 + 1 + int(c) % 13] for c in codes}
    write_index(d, table, 12, 4)
    return d, codes


def test_close_waits_for_queries_running_on_other_threads(busy_index):
    d, codes = busy_index
    idx = open_index(d)
    expected = idx.query_batch_csr(codes, 100, 0)[0].size
    results, errors = [], []
    started = threading.Event()

    def run():
        for _ in range(40):
            started.set()
            try:
                results.append(idx.query_batch_csr(codes, 100, 0)[0].size)
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    started.wait()
    idx.close()  # unmaps only once the running queries are done
    assert not idx.is_loaded
    for t in threads:
        t.join()
    assert set(results) <= {expected}
    assert set(errors) <= {"Not open"}
    assert len(results) + len(errors) == 80


def test_close_from_inside_a_query_on_the_same_thread_raises(busy_index):
    d, _ = busy_index
    idx = open_index(d)
    seen = []

    class Closer(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("  Total:"):
                try:
                    idx.close()
                except RuntimeError as e:
                    seen.append(str(e))

    handler = Closer()
    root = logging.getLogger()
    root.addHandler(handler)
    old_level = root.level
    root.setLevel(logging.INFO)
    try:
        codes, _, _ = idx.iterate_all_kmers(verbose=True)
    finally:
        root.removeHandler(handler)
        root.setLevel(old_level)
    assert seen == ["Cannot close or reopen the index from inside a query running on it"]
    assert idx.is_loaded and codes.size > 0
    idx.close()
    assert not idx.is_loaded


def test_repeated_cell_is_corruption_for_the_read_out(tmp_path):
    # The queries collapse a repeated cell; the read-out must not return it twice instead.
    d = write_raw_index(tmp_path / "idx", suffix_block([0], [3]), cell_list(4, [0, 2]))
    assert list(open_index(d).query(u64([BUCKET << SBITS]), 2**32 - 1, 0)[BUCKET << SBITS]) == [4, 6]
    with pytest.raises(ValueError, match="not strictly ascending.*data.bin"):
        open_index(d).iterate_all_kmers()
