"""A plain-Python model of the index directory, written from the format description alone.

It shares no code with the native writers and readers, so the tests use it both ways: to write
directories the native reader must understand, and to decode (and check the layout of) directories
the native writers produce.

    write_index(dir, {code: cells}, kmer_size, l_prefix, n_cells=0)
    read_index(dir) -> {code: [cells]}          read_meta(dir) -> header dict
    index_bytes(dir) -> {file name: bytes}      read_bucket_table(dir) -> (suf_off, dat_off, dat_len)
    encode_varint / decode_varint, encode_bucket / decode_bucket (one bucket's two blocks)
    index_from_pairs, model_query, to_csr, random_index: brute-force expectations and inputs
    write_chunk / read_chunk: the sorted chunk files the k-way merge reads
"""
import json
import os
import struct

MAGIC = 1364482114
VERSION = 2
FILES = ("meta.json", "pi.bin", "suffixes.bin", "data.bin")


# ---- varints and bucket blocks --------------------------------------------------------------------

def encode_varint(v):
    """Unsigned LEB128, 7 bits at a time, least significant group first."""
    assert 0 <= v <= 0xFFFFFFFF
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def decode_varint(buf, pos):
    """(value, next position); reads at most 5 bytes and keeps 32 bits, as every decoder does."""
    value = 0
    for i in range(5):
        b = buf[pos + i]
        value |= (b & 0x7F) << (7 * i)
        if b < 0x80:
            return value & 0xFFFFFFFF, pos + i + 1
    return value & 0xFFFFFFFF, pos + 5


def encode_bucket(entries):
    """entries: ascending [(suffix, ascending distinct cells)] -> (suffix block, data block)."""
    suf = bytearray(struct.pack("<II", len(entries), entries[0][0]))
    for (a, _), (b, _) in zip(entries, entries[1:]):
        suf += encode_varint(b - a)
    for _, cells in entries:
        suf += encode_varint(len(cells))
    dat = bytearray()
    for _, cells in entries:
        dat += struct.pack("<I", cells[0])
        for a, b in zip(cells, cells[1:]):
            dat += encode_varint(b - a)
    return bytes(suf), bytes(dat)


def decode_bucket(suf, suf_pos, dat, dat_pos):
    """Decodes one bucket -> ([(suffix, cells)], end of suffix block, end of data block).

    Asserts what every writer guarantees: n >= 1, suffixes and cells strictly ascending in 32 bits,
    every k-mer with at least one cell."""
    n, s = struct.unpack_from("<II", suf, suf_pos)
    assert n >= 1
    pos = suf_pos + 8
    suffixes = [s]
    for _ in range(n - 1):
        d, pos = decode_varint(suf, pos)
        assert d >= 1
        suffixes.append(suffixes[-1] + d)
    assert suffixes[-1] <= 0xFFFFFFFF
    counts = []
    for _ in range(n):
        c, pos = decode_varint(suf, pos)
        assert c >= 1
        counts.append(c)
    entries = []
    q = dat_pos
    for suffix, c in zip(suffixes, counts):
        (cell,) = struct.unpack_from("<I", dat, q)
        q += 4
        cells = [cell]
        for _ in range(c - 1):
            d, q = decode_varint(dat, q)
            assert d >= 1
            cells.append(cells[-1] + d)
        assert cells[-1] <= 0xFFFFFFFF
        entries.append((suffix, cells))
    return entries, pos, q


# ---- whole directories ----------------------------------------------------------------------------

def meta_dict(kmer_size, l_prefix, n_kmers=0, n_cells=0, n_buckets_written=0):
    """The header, keys in file order."""
    return {"magic": MAGIC, "version": VERSION, "kmer_size": kmer_size, "l_prefix": l_prefix,
            "l_suffix": kmer_size - l_prefix, "n_kmers": n_kmers, "n_cells": n_cells,
            "n_prefixes": 4 ** l_prefix, "n_buckets_written": n_buckets_written}


def write_index(path, table, kmer_size, l_prefix, n_cells=0):
    """Writes {code: cells} (any order, duplicates allowed; empty cell lists are not stored)."""
    sbits = 2 * (kmer_size - l_prefix)
    n_prefixes = 4 ** l_prefix
    buckets = {}
    for code, cells in table.items():
        cells = sorted(set(int(c) for c in cells))
        if cells:
            code = int(code)
            assert code >> sbits < n_prefixes
            buckets.setdefault(code >> sbits, []).append((code & ((1 << sbits) - 1), cells))
    suf_off, dat_off, dat_len = [0] * n_prefixes, [0] * n_prefixes, [0] * n_prefixes
    suffixes = bytearray(4)
    data = bytearray()
    n_kmers = 0
    for p in sorted(buckets):
        entries = sorted(buckets[p])
        s, d = encode_bucket(entries)
        suf_off[p], dat_off[p], dat_len[p] = len(suffixes), len(data), len(d)
        suffixes += s
        data += d
        n_kmers += len(entries)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "pi.bin"), "wb") as f:
        f.write(struct.pack(f"<{n_prefixes}Q", *suf_off))
        f.write(struct.pack(f"<{n_prefixes}Q", *dat_off))
        f.write(struct.pack(f"<{n_prefixes}I", *dat_len))
    with open(os.path.join(path, "suffixes.bin"), "wb") as f:
        f.write(suffixes)
    with open(os.path.join(path, "data.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(path, "meta.json"), "w") as f:
        json.dump(meta_dict(kmer_size, l_prefix, n_kmers, n_cells, len(buckets)), f, indent=2)
    return str(path)


def read_meta(path):
    with open(os.path.join(path, "meta.json")) as f:
        return json.load(f)


def read_bucket_table(path, l_prefix=None):
    """pi.bin as three lists (suffix offsets, data offsets, data lengths); asserts its size."""
    if l_prefix is None:
        l_prefix = read_meta(path)["l_prefix"]
    n = 4 ** l_prefix
    with open(os.path.join(path, "pi.bin"), "rb") as f:
        pi = f.read()
    assert len(pi) == 20 * n
    return (list(struct.unpack_from(f"<{n}Q", pi, 0)), list(struct.unpack_from(f"<{n}Q", pi, 8 * n)),
            list(struct.unpack_from(f"<{n}I", pi, 16 * n)))


def read_index(path):
    """{code: [cells]} decoded from a directory, checking the layout a writer must produce on the way:
    empty buckets have all-zero table entries, blocks are back to back in ascending bucket order and
    fill the files exactly, and the header's counts match."""
    meta = read_meta(path)
    l_prefix, l_suffix = meta["l_prefix"], meta["l_suffix"]
    assert meta["kmer_size"] == l_prefix + l_suffix
    suf_off, dat_off, dat_len = read_bucket_table(path, l_prefix)
    with open(os.path.join(path, "suffixes.bin"), "rb") as f:
        suf = f.read()
    with open(os.path.join(path, "data.bin"), "rb") as f:
        dat = f.read()
    assert suf[:4] == bytes(4)
    out = {}
    spos, dpos, n_buckets = 4, 0, 0
    for p in range(4 ** l_prefix):
        if suf_off[p] == 0:
            assert dat_off[p] == 0 and dat_len[p] == 0
            continue
        n_buckets += 1
        assert suf_off[p] == spos and dat_off[p] == dpos
        entries, spos, end = decode_bucket(suf, spos, dat, dpos)
        assert end - dpos == dat_len[p]
        dpos = end
        for suffix, cells in entries:
            out[(p << (2 * l_suffix)) | suffix] = cells
    assert spos == len(suf) and dpos == len(dat)
    assert meta["n_kmers"] == len(out)
    if "n_buckets_written" in meta:  # the index merge writes a header of its own without it
        assert meta["n_buckets_written"] == n_buckets
    return out


def index_bytes(path, with_meta=True):
    """The directory's files as bytes, for byte-for-byte comparisons (without meta.json on request)."""
    out = {}
    for name in FILES[0 if with_meta else 1:]:
        with open(os.path.join(path, name), "rb") as f:
            out[name] = f.read()
    return out


def patch_file(path, offset, data):
    """Overwrites bytes in place, to damage a directory on purpose."""
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


# ---- brute-force expectations and random inputs ---------------------------------------------------

def index_from_pairs(kmers, cells):
    """The {k-mer: sorted distinct cells} an index built from these (k-mer, cell) pairs must hold."""
    out = {}
    for k, c in zip(kmers, cells):
        out.setdefault(int(k), set()).add(int(c))
    return {k: sorted(v) for k, v in out.items()}


def model_query(table, codes, count_at_most=10000, count_at_least=10):
    """{code: sorted cells} for each distinct code kept by the exclusive count bounds."""
    out = {}
    for c in codes:
        cells = sorted(set(table.get(int(c), ())))
        if cells and count_at_least < len(cells) < count_at_most:
            out[int(c)] = cells
    return out


def to_csr(table):
    """{code: cells} -> (codes uint64, indptr uint64 with n + 1 entries, cells uint32), codes ascending."""
    import numpy as np

    codes = sorted(table)
    indptr = [0]
    cells = []
    for c in codes:
        cells.extend(sorted(set(table[c])))
        indptr.append(len(cells))
    return np.array(codes, np.uint64), np.array(indptr, np.uint64), np.array(cells, np.uint32)


def random_index(rng, n_kmers, kmer_size, max_cells=6, cell_range=50, prefix_pool=None, l_prefix=None):
    """A random {code: sorted cells} from a NumPy Generator; prefix_pool restricts the prefixes used."""
    out = {}
    l_suffix = None if l_prefix is None else kmer_size - l_prefix
    while len(out) < n_kmers:
        if prefix_pool is not None:
            code = (int(rng.choice(prefix_pool)) << (2 * l_suffix)) | int(rng.integers(0, 4 ** l_suffix))
        else:
            code = int(rng.integers(0, 4 ** kmer_size))
        k = int(rng.integers(1, max_cells + 1))
        out[code] = sorted(set(int(c) for c in rng.integers(0, cell_range, k)))
    return out


# ---- sorted chunk files: a record count, then (k-mer u64, cell u32) records ----------------------

def write_chunk(path, records, n=None):
    """A chunk file written by hand (any order, any announced count)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(records) if n is None else n))
        for k, c in records:
            f.write(struct.pack("<QI", k, c))
    return str(path)


def read_chunk(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from("<Q", data, 0)
    assert len(data) == 8 + 12 * n
    return [struct.unpack_from("<QI", data, 8 + 12 * i) for i in range(n)]
