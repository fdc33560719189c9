"""Checksum manifests written by every index writer, and verify_index over intact and damaged indexes."""
import json
import os
import struct

import numpy as np
import pytest

from support.index_model import patch_file, to_csr, write_index
from tesko.errors import IndexCorruptError
from tesko.indexes import (
    PrefixIndex,
    _write_empty_index,
    build_from_sorted_chunks,
    build_index_radix_py,
    convert_h5_to_prefix,
    merge_prefix_indices,
    write_sorted_chunk_py,
)
from tesko.verify import verify_index

META_KEYS = ["magic", "version", "kmer_size", "l_prefix", "l_suffix", "n_kmers", "n_cells", "n_prefixes"]


def _crc_table():
    table = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ CRC_TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def test_crc32c_model_check_value():
    assert crc32c(b"123456789") == 0xE3069283


def pairs(seed, n=300, kmer_size=10):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 4 ** kmer_size, n, dtype=np.uint64), rng.integers(0, 40, n, dtype=np.uint32))


def radix(d, kmer_size=10, l_prefix=3, seed=1):
    d.mkdir(parents=True, exist_ok=True)
    k, c = pairs(seed, kmer_size=kmer_size)
    build_index_radix_py(k, c, len(k), str(d), kmer_size, l_prefix)
    return d


def radix_large(d):
    # Files of several 24 KB rounds plus odd tails: the checksum's three-lane loop and its joins.
    d.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    k, c = rng.integers(0, 4**12, 30001, dtype=np.uint64), rng.integers(0, 5000, 30001, dtype=np.uint32)
    build_index_radix_py(k, c, len(k), str(d), 12, 6)
    return d


def kway(d):
    k, c = pairs(2)
    chunks = []
    for i in range(2):
        chunks.append(str(d.parent / f"{d.name}_{i}.chunk"))
        write_sorted_chunk_py(k[i::2], c[i::2], len(k[i::2]), chunks[-1])
    build_from_sorted_chunks(chunks, str(d), 10, 3)
    return d


def merged(d):
    merge_prefix_indices([str(radix(d.parent / (d.name + "_a"), seed=3)), str(radix(d.parent / (d.name + "_b"), seed=4))],
                         str(d))
    return d


def converted(d):
    codes, indptr, cells = to_csr({5: [1, 2], 900: [3], 4 ** 10 - 1: [7]})
    convert_h5_to_prefix(codes, indptr, cells, str(d), 10, 3, verbose=False)
    return d


def empty(d):
    d.mkdir(parents=True)
    _write_empty_index(str(d), 10, 3, 7, 0)
    return d


WRITERS = {"radix": radix, "radix_large": radix_large, "kway": kway, "merge": merged, "conversion": converted, "empty": empty}


@pytest.mark.parametrize("writer", WRITERS)
def test_every_writer_leaves_a_matching_manifest(tmp_path, writer):
    d = WRITERS[writer](tmp_path / "idx")
    manifest = json.loads((d / "checksums.json").read_text())
    assert manifest["algorithm"] == "crc32c"
    assert sorted(manifest["files"]) == ["data.bin", "pi.bin", "suffixes.bin"]
    for name, entry in manifest["files"].items():
        data = (d / name).read_bytes()
        assert entry == {"size": len(data), "crc32c": f"{crc32c(data):08x}"}, name
    assert list(json.loads((d / "meta.json").read_text()))[:8] == META_KEYS  # the header keeps its keys
    assert verify_index(d).checksummed


def test_sparse_bucket_table_checksum(tmp_path):
    # 4**9 prefixes: the table is written in chunks of 65,536 and chunks without buckets are never
    # written, only folded into the checksum as zeros. The checksum must equal one over the bytes.
    d = tmp_path / "idx"
    d.mkdir()
    base = 3 * 65536 + 17
    kmers = np.array([(base << 8) | 1, (base << 8) | 9, ((base + 5) << 8) | 2], np.uint64)
    build_index_radix_py(kmers, np.array([1, 2, 3], np.uint32), 3, str(d), 13, 9)
    manifest = json.loads((d / "checksums.json").read_text())
    pi = (d / "pi.bin").read_bytes()
    assert manifest["files"]["pi.bin"]["size"] == len(pi) == 20 * 4 ** 9
    # The native check reads the whole file: agreement covers the zero folding and the concatenation.
    assert verify_index(d).n_kmers == 3


def test_rewriting_an_index_replaces_its_manifest(tmp_path):
    d = radix(tmp_path / "idx", seed=1)
    radix(d, seed=2)
    assert verify_index(d).checksummed


def test_failed_rewrite_leaves_no_manifest(tmp_path):
    # A merge that fails midway must not leave the old index's manifest beside the new files.
    d = kway(tmp_path / "idx")
    bad = str(tmp_path / "bad.chunk")
    write_sorted_chunk_py(np.array([1, 2], np.uint64), np.array([1, 0xFFFFFFFF], np.uint32), 2, bad)
    with pytest.raises(ValueError, match="reserved"):
        build_from_sorted_chunks([bad], str(d), 10, 3)
    assert not (d / "meta.json").exists() and not (d / "checksums.json").exists()


def test_intact_index_verifies(tmp_path):
    d = radix(tmp_path / "idx")
    idx = PrefixIndex()
    idx.open(str(d))
    codes, offsets, _ = idx.iterate_all_kmers()
    report = verify_index(d)
    assert (report.n_kmers, report.n_cell_entries, report.checksummed) == (len(codes), int(offsets[-1]), True)


def flip_cell_byte(d):
    """Changes the low byte of the first stored cell by one: the block still decodes."""
    data = bytearray((d / "data.bin").read_bytes())
    data[0] ^= 1
    (d / "data.bin").write_bytes(bytes(data))


def test_flipped_byte_that_still_decodes_is_found_by_the_checksum(tmp_path):
    d = radix(tmp_path / "idx")
    flip_cell_byte(d)
    with pytest.raises(IndexCorruptError, match="does not match its checksum") as e:
        verify_index(d)
    assert e.value.path == str(d / "data.bin")
    os.remove(d / "checksums.json")  # without the manifest the same index is structurally sound
    assert not verify_index(d).checksummed


def bucket_table(d, l_prefix=3):
    n = 4 ** l_prefix
    raw = (d / "pi.bin").read_bytes()
    return list(struct.unpack_from(f"<{n}Q", raw)), list(struct.unpack_from(f"<{n}Q", raw, 8 * n)), \
        list(struct.unpack_from(f"<{n}I", raw, 16 * n))


def first_bucket(d):
    suf, _, _ = bucket_table(d)
    return next(p for p, s in enumerate(suf) if s)


def damage_order(d):
    write_index(d, {(1 << 14) | 5: [3, 9]}, 10, 3)
    data = bytearray((d / "data.bin").read_bytes())
    data[4] = 0  # the difference 6 becomes 0: the cell repeats
    (d / "data.bin").write_bytes(bytes(data))


def damage_trailing(d):
    write_index(d, {(1 << 14) | 5: [3, 9]}, 10, 3)
    with open(d / "data.bin", "ab") as f:
        f.write(b"\0")


def damage_gap(d):
    write_index(d, {(1 << 14) | 5: [3], (2 << 14) | 5: [4]}, 10, 3)
    patch_file(d / "pi.bin", 8 * 2, struct.pack("<Q", 4))  # bucket 2 claims bucket 1's suffix block


def damage_empty_with_data(d):
    write_index(d, {(1 << 14) | 5: [3]}, 10, 3)
    patch_file(d / "pi.bin", 16 * 64 + 4 * 7, struct.pack("<I", 4))


def damage_count(d):
    write_index(d, {(1 << 14) | 5: [3], (1 << 14) | 6: [4, 8]}, 10, 3)
    suf = bytearray((d / "suffixes.bin").read_bytes())
    suf[-2:] = b"\x01\x01"  # counts 1, 2 become 1, 1: a byte of the block is left over
    (d / "suffixes.bin").write_bytes(bytes(suf))


def damage_n_kmers(d):
    write_index(d, {(1 << 14) | 5: [3]}, 10, 3)
    meta = json.loads((d / "meta.json").read_text())
    meta["n_kmers"] = 2
    (d / "meta.json").write_text(json.dumps(meta))


@pytest.mark.parametrize(
    "damage, file, text",
    [
        (damage_order, "data.bin", "bucket 1 has a cell list that is not strictly ascending"),
        (damage_trailing, "data.bin", "1 bytes after the last data block"),
        (damage_gap, "pi.bin", "bucket 2 has its suffix block at offset 4, expected"),
        (damage_empty_with_data, "pi.bin", "bucket 7 is empty"),
        (damage_count, "data.bin", "bucket 1 has 1 bytes after its last cell list"),
        (damage_n_kmers, "meta.json", '"n_kmers": 2, the index holds 1'),
    ],
)
def test_structural_damage_without_manifest_names_file_and_bucket(tmp_path, damage, file, text):
    d = tmp_path / "idx"
    damage(d)
    assert not (d / "checksums.json").exists()
    with pytest.raises(IndexCorruptError, match=text) as e:
        verify_index(d)
    assert e.value.path == str(d / file)


@pytest.mark.parametrize(
    "manifest, text",
    [
        ("{not json", "not a valid checksum manifest"),
        ('{"algorithm": "md5", "files": {}}', "algorithm 'md5'"),
        ('{"algorithm": "crc32c", "files": {"pi.bin": {"size": 1, "crc32c": "0"}}}', "not a valid checksum manifest"),
    ],
)
def test_unusable_manifest_is_reported(tmp_path, manifest, text):
    d = radix(tmp_path / "idx")
    (d / "checksums.json").write_text(manifest)
    with pytest.raises(IndexCorruptError, match=text) as e:
        verify_index(d)
    assert e.value.path == str(d / "checksums.json")


def test_size_mismatch_is_reported(tmp_path):
    d = radix(tmp_path / "idx")
    with open(d / "pi.bin", "rb") as f:
        pi = f.read()
    manifest = json.loads((d / "checksums.json").read_text())
    manifest["files"]["pi.bin"]["size"] = len(pi) + 1
    (d / "checksums.json").write_text(json.dumps(manifest))
    with pytest.raises(IndexCorruptError, match="bytes, the checksum manifest records") as e:
        verify_index(d)
    assert e.value.path == str(d / "pi.bin")
