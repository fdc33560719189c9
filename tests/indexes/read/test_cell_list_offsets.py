"""The cell list offsets sidecar (sampled suffixes, counts and cell lists): queries answer exactly
as without it, and a damaged sidecar is an index corruption named by its file, at open, in a query
or in verification."""
import os
import struct

import numpy as np
import pytest

from support.index_helpers import open_index, u64
from support.index_model import model_query, patch_file, random_index, write_index
from support.molecule_run import K, LP, MoleculeRun

from tesko.cell_list_offsets import CELL_LIST_OFFSETS_FILE, write_cell_list_offsets
from tesko.errors import IndexCorruptError
from tesko.indexes import PrefixIndex, _write_cell_list_offsets
from tesko.verify import verify_index

HEADER = 64


def _big_block_index(rng):
    """One bucket whose data block passes 65,536 bytes (4-byte entries), next to small ones."""
    table = random_index(rng, 60, 10, max_cells=5, cell_range=40, l_prefix=3)
    for s in range(320):
        table[(5 << 14) | (s * 37)] = sorted(set(int(c) for c in rng.integers(0, 2_000_000, 150)))
    return table


def _huge_bucket_index(rng):
    """One bucket of more k-mers than 2-byte suffix block offsets can address (4-byte ones)."""
    table = random_index(rng, 20, 10, max_cells=4, cell_range=30, l_prefix=1)
    suffixes = rng.choice(4 ** 9, 7000, replace=False)
    for s in suffixes:
        table[(2 << 18) | int(s)] = sorted(set(int(c) for c in rng.integers(0, 60, 3)))
    return table


CASES = {
    # Few buckets holding many k-mers each: hits first, last and in between, several per bucket.
    "crowded buckets": lambda rng: random_index(rng, 400, 8, max_cells=30, cell_range=3000, l_prefix=2),
    # Most buckets empty, the others holding one to a few k-mers.
    "empty buckets": lambda rng: random_index(rng, 40, 10, max_cells=12, cell_range=500, prefix_pool=[0, 7, 63, 200,
                                                                                                       255], l_prefix=4),
    "single k-mer buckets": lambda rng: random_index(rng, 30, 12, max_cells=20, cell_range=100, l_prefix=6),
    "big block": _big_block_index,
    "huge bucket": _huge_bucket_index,
}
GEOMETRY = {"crowded buckets": (8, 2), "empty buckets": (10, 4), "single k-mer buckets": (12, 6), "big block": (10, 3),
            "huge bucket": (10, 1)}


def _queries(rng, table, kmer_size):
    stored = np.array(sorted(table), dtype=np.uint64)
    near = np.concatenate([stored - np.uint64(1), stored + np.uint64(1)])  # mostly absent neighbours
    far = rng.integers(0, 4 ** kmer_size, 200, dtype=np.uint64)
    q = np.concatenate([stored, near[near < 4 ** kmer_size], far, stored[:5]])  # a few asked twice
    return rng.permutation(q)


def _sparse_queries(rng, table, kmer_size, l_prefix):
    """Codes asked sparsely: per bucket, fewer than a quarter as many codes as it holds k-mers (half
    stored, half neighbours in the same bucket), so that each is looked up from the sampled
    k-mers instead of the bucket being decoded whole, which takes at least one code per two
    k-mers. Empty when no bucket is large enough."""
    stored = np.array(sorted(table), dtype=np.int64)
    sbits = 2 * (kmer_size - l_prefix)
    out = []
    for prefix in np.unique(stored >> sbits):
        members = stored[(stored >> sbits) == prefix]
        n_ask = (len(members) - 1) // 4
        if n_ask == 0:
            continue
        picked = rng.choice(members, n_ask, replace=False)
        near = picked[: n_ask // 2] + rng.choice([-1, 1], n_ask // 2)
        near = near[(near >= 0) & ((near >> sbits) == prefix)]
        out.append(np.concatenate([picked[n_ask // 2:], near]))
    return rng.permutation(np.concatenate([np.zeros(0, dtype=np.int64), *out])).astype(np.uint64)


def _density_queries(rng, table, kmer_size, l_prefix, density):
    if density == "dense":
        return _queries(rng, table, kmer_size)
    sparse = _sparse_queries(rng, table, kmer_size, l_prefix)
    if density == "sparse":
        return sparse
    # Mixed: the fullest bucket asked whole, the others sparsely, in one batch.
    stored = np.array(sorted(table), dtype=np.uint64)
    prefixes = stored >> np.uint64(2 * (kmer_size - l_prefix))
    fullest = np.bincount(prefixes.astype(np.int64)).argmax()
    return rng.permutation(np.concatenate([sparse, stored[prefixes == fullest]]))


def _answers(path, queries):
    with PrefixIndex() as idx:
        idx.open(path)
        out = []
        for bounds in ((10 ** 6, 0), (20, 3)):
            out.append(idx.query_batch_csr(queries, *bounds))
            out.append(idx.query(queries, *bounds))
        dat_bytes = idx._stats["n_dat_bytes"]
    return out, dat_bytes


def _same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, dict):
            assert x.keys() == y.keys() and all(np.array_equal(x[k], y[k]) for k in x)
        else:
            assert all(np.array_equal(u, v) for u, v in zip(x, y))


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("step", [1, 3, 4])
@pytest.mark.parametrize("density", ["dense", "sparse", "mixed"])
def test_queries_answer_the_same_with_the_sidecar(tmp_path, case, step, density):
    """Buckets asked densely are decoded whole, sparsely asked ones looked up from the samples."""
    rng = np.random.default_rng(sorted(CASES).index(case))
    kmer_size, l_prefix = GEOMETRY[case]
    table = CASES[case](rng)
    path = write_index(str(tmp_path / "idx"), table, kmer_size, l_prefix)
    queries = _density_queries(rng, table, kmer_size, l_prefix, density)
    if len(queries) == 0:
        pytest.skip("no bucket holds enough k-mers to be asked sparsely")
    without, bytes_without = _answers(path, queries)
    with PrefixIndex() as idx:
        idx.open(path)
        _write_cell_list_offsets(idx, os.path.join(path, CELL_LIST_OFFSETS_FILE), step)
    with_sidecar, bytes_with = _answers(path, queries)
    _same(without, with_sidecar)
    # And both are the truth.
    assert {int(k): v.tolist() for k, v in with_sidecar[1].items()} == model_query(table, queries, 10 ** 6, 0)
    assert bytes_with <= bytes_without
    verify_index(path)


@pytest.fixture
def indexed(tmp_path):
    rng = np.random.default_rng(11)
    table = _big_block_index(rng)
    path = write_index(str(tmp_path / "idx"), table, 10, 3)
    write_cell_list_offsets(path)
    return path, table


def _sidecar(path):
    return os.path.join(path, CELL_LIST_OFFSETS_FILE)


def _entry_area(path):
    with open(_sidecar(path), "rb") as f:
        data = f.read()
    return HEADER + 8 * (4 ** 3 + 1), data


def test_damaged_index_file_fails_the_post_pass(tmp_path):
    rng = np.random.default_rng(5)
    path = write_index(str(tmp_path / "idx"), random_index(rng, 50, 8, l_prefix=2), 8, 2)
    os.truncate(os.path.join(path, "data.bin"), os.path.getsize(os.path.join(path, "data.bin")) - 2)
    with pytest.raises(IndexCorruptError):
        write_cell_list_offsets(path)
    assert not os.path.exists(_sidecar(path))


def _crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 & -(crc & 1))
    return crc ^ 0xFFFFFFFF


def _refresh_checksum(path):
    """Forges the checksums (of its one chunk and the trailer) so that only the structure checks
    can find the damage."""
    with open(_sidecar(path), "rb") as f:
        data = bytearray(f.read())
    chunk_end = len(data) - 8  # one chunk: its checksum covers the whole table and every entry
    data[chunk_end:chunk_end + 4] = struct.pack("<I", _crc32c(data[HEADER:chunk_end]))
    data[-4:] = struct.pack("<I", _crc32c(data[:-4]))
    with open(_sidecar(path), "wb") as f:
        f.write(data)


def _flip(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        b = f.read(1)[0]
    patch_file(path, offset, bytes([b ^ 0xFF]))


DAMAGE = {
    "truncated": lambda p: os.truncate(_sidecar(p), os.path.getsize(_sidecar(p)) - 3),
    "flipped entry byte": lambda p: _flip(_sidecar(p), _entry_area(p)[0] + 1),
    "wrong magic": lambda p: patch_file(_sidecar(p), 0, b"XXXX"),
    "empty": lambda p: open(_sidecar(p), "wb").close(),
    "other index's sidecar": lambda p: patch_file(_sidecar(p), 32, struct.pack("<Q", 12345)),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
@pytest.mark.parametrize("density", ["dense", "sparse"])
def test_damaged_sidecar_is_corruption_named_by_its_file(indexed, damage, density):
    path, table = indexed
    queries = _density_queries(np.random.default_rng(2), table, 10, 3, density)
    truth = model_query(table, queries, 10 ** 6, 0)
    DAMAGE[damage](path)
    # Opening checks the header and sizes; a query the checksum of each part it uses. Buckets asked
    # densely are decoded whole and never read their entries: a damaged entry cannot mislead them.
    if density == "dense" and damage == "flipped entry byte":
        with open_index(path) as idx:
            assert {int(k): v.tolist() for k, v in idx.query(queries, 10 ** 6, 0).items()} == truth
    else:
        with pytest.raises(IndexCorruptError) as e:
            with open_index(path) as idx:
                idx.query_batch_csr(queries, 10 ** 6, 0)
        assert e.value.filename == _sidecar(path)
    with pytest.raises(IndexCorruptError) as e:
        verify_index(path)
    assert e.value.filename == _sidecar(path)


@pytest.mark.parametrize("forge", ["entry past its block", "entry moved", "table count", "sampled suffix"])
@pytest.mark.parametrize("density", ["dense", "sparse"])
def test_forged_sidecar_never_reads_outside_and_fails_verification(indexed, forge, density):
    path, table = indexed
    queries = _density_queries(np.random.default_rng(2), table, 10, 3, density)
    start, data = _entry_area(path)
    table_at = HEADER + 8 * 5  # bucket 5, the one with the big block: its entries are u32
    entries_of_5 = start + struct.unpack_from("<Q", data, table_at)[0]
    if forge == "entry past its block":
        patch_file(_sidecar(path), entries_of_5, struct.pack("<I", 0xFFFFFF00))
    elif forge == "sampled suffix":  # the first sampled suffix, after the 2-byte first count offset
        old = struct.unpack_from("<I", data, entries_of_5 + 2)[0]
        patch_file(_sidecar(path), entries_of_5 + 2, struct.pack("<I", old + 1))
    elif forge == "entry moved":
        old = struct.unpack_from("<I", data, entries_of_5)[0]
        patch_file(_sidecar(path), entries_of_5, struct.pack("<I", old + 1))
    else:
        patch_file(_sidecar(path), table_at + 8, struct.pack("<Q", struct.unpack_from("<Q", data, table_at + 8)[0] - 4))
    _refresh_checksum(path)
    with pytest.raises(IndexCorruptError) as e:
        verify_index(path)
    assert e.value.filename == _sidecar(path)
    if density == "dense":  # decoded whole, never through the forged entries
        with open_index(path) as idx:
            assert {int(k): v.tolist() for k, v in idx.query(queries, 10 ** 6, 0).items()} == model_query(
                table, queries, 10 ** 6, 0)
    elif forge not in ("entry moved", "sampled suffix"):  # entries still inside the blocks: verification finds them
        with open_index(path) as idx, pytest.raises(IndexCorruptError) as e:
            idx.query_batch_csr(queries, 10 ** 6, 0)
        assert e.value.filename == _sidecar(path)


@pytest.mark.parametrize("file", ["suffixes.bin", "data.bin"])
@pytest.mark.parametrize("density", ["dense", "sparse"])
def test_damaged_blocks_behind_a_sound_sidecar_stay_in_bounds(tmp_path, file, density):
    """Blocks damaged after the sidecar was written (same sizes, so it still opens): a lookup from a
    sampled k-mer either answers or raises the corruption error, and never reads outside."""
    rng = np.random.default_rng(23)
    table = CASES["crowded buckets"](rng)
    path = write_index(str(tmp_path / "idx"), table, *GEOMETRY["crowded buckets"])
    write_cell_list_offsets(path)
    target = os.path.join(path, file)
    size = os.path.getsize(target)
    queries = _density_queries(rng, table, *GEOMETRY["crowded buckets"], density)
    for _ in range(40):
        patch_file(target, int(rng.integers(4, size)), bytes([int(rng.integers(0, 256))]))
        with open_index(path) as idx:
            try:
                idx.query_batch_csr(queries, 10 ** 6, 0)
            except IndexCorruptError:
                pass


def test_first_version_sidecar_is_read_as_absent(indexed):
    """A sidecar of the first version (cell list offsets alone) is ignored, not misread: queries
    answer from whole blocks and verification passes; rewriting it upgrades it."""
    path, table = indexed
    queries = u64(sorted(table))
    fresh, _ = _answers(path, queries)
    patch_file(_sidecar(path), 4, struct.pack("<I", 1))
    old, bytes_old = _answers(path, queries)
    verify_index(path)
    os.rename(_sidecar(path), _sidecar(path) + ".v1")
    none, bytes_none = _answers(path, queries)
    _same(fresh, old)
    _same(none, old)
    assert bytes_old == bytes_none
    write_cell_list_offsets(path)
    with open(_sidecar(path), "rb") as f:
        assert struct.unpack("<I", f.read(8)[4:])[0] == 2


def test_build_paths_write_it_and_queries_agree(tmp_path):
    """A molecule index from `tesko index`: the sidecar comes by default, not with the flag, and
    queries and quantification answer the same either way."""
    from tesko import quantify_index
    from tesko.cli import main

    run = MoleculeRun(seed=3)
    for cell in range(4):
        for tx in ("U0", "U1", "A1"):
            run.molecule(cell, tx, n_reads=2)
    lanes, whitelist = run.write(str(tmp_path / "reads"), 1)
    args = [p for lane in lanes for p in lane]
    base = ["-q", "index", "-k", str(K), "--l-prefix", str(LP), "--chemistry", "10x-3p-v3", "--whitelist", whitelist]
    assert main([*base, "-o", str(tmp_path / "with"), *args]) == 0
    assert main([*base, "-o", str(tmp_path / "without"), "--no-cell-list-offsets", *args]) == 0
    assert os.path.getsize(_sidecar(str(tmp_path / "with"))) > HEADER
    assert not os.path.exists(_sidecar(str(tmp_path / "without")))
    for name in ("pi.bin", "suffixes.bin", "data.bin", "meta.json", "checksums.json"):
        with open(tmp_path / "with" / name, "rb") as f, open(tmp_path / "without" / name, "rb") as g:
            assert f.read() == g.read(), name
    verify_index(str(tmp_path / "with"))

    with open_index(str(tmp_path / "without")) as idx:
        queries = idx.iterate_all_kmers()[0]
    queries = np.concatenate([queries, queries + np.uint64(1)])
    a, _ = _answers(str(tmp_path / "with"), queries)
    b, _ = _answers(str(tmp_path / "without"), queries)
    _same(a, b)
    fasta = run.write_targets(tmp_path / "t.fa", ["U0", "U1", "A1"])
    qa = quantify_index(str(tmp_path / "with"), fasta, warn=False).matrix.toarray()
    qb = quantify_index(str(tmp_path / "without"), fasta, warn=False).matrix.toarray()
    np.testing.assert_array_equal(qa, qb)
    assert qa.sum() > 0
