"""Pure-Python reference writer and reader of the index directory format.

It shares no code with the native writer, so it doubles as an independent check of the format:
write_index() turns {k-mer code: cells} into the four files, read_index() decodes a directory back.
"""
import json
import os
import struct

import numpy as np

MAGIC = 1364482114


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def read_varint(buf, pos):
    v = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        if b < 0x80:
            return v & 0xFFFFFFFF, pos
        shift += 7


def encode_bucket(entries):
    """entries: sorted [(suffix, sorted distinct cells)] -> (suffix block, data block)."""
    suf = bytearray(struct.pack("<II", len(entries), entries[0][0]))
    for (a, _), (b, _) in zip(entries, entries[1:]):
        suf += varint(b - a)
    for _, cells in entries:
        suf += varint(len(cells))
    dat = bytearray()
    for _, cells in entries:
        dat += struct.pack("<I", cells[0])
        for a, b in zip(cells, cells[1:]):
            dat += varint(b - a)
    return bytes(suf), bytes(dat)


def meta_dict(kmer_size, l_prefix, n_kmers, n_cells, n_buckets):
    return {"magic": MAGIC, "version": 2, "kmer_size": kmer_size, "l_prefix": l_prefix,
            "l_suffix": kmer_size - l_prefix, "n_kmers": n_kmers, "n_cells": n_cells,
            "n_prefixes": 4 ** l_prefix, "n_buckets_written": n_buckets}


def write_index(path, index, kmer_size, l_prefix, n_cells=0):
    """Writes {code: cells} (cells in any order, duplicates allowed; empty lists are skipped)."""
    os.makedirs(path, exist_ok=True)
    l_suffix = kmer_size - l_prefix
    n_prefixes = 4 ** l_prefix
    mask = (1 << (2 * l_suffix)) - 1
    buckets = {}
    for code, cells in index.items():
        cells = sorted(set(int(c) for c in cells))
        if cells:
            buckets.setdefault(int(code) >> (2 * l_suffix), []).append((int(code) & mask, cells))
    suf_off = np.zeros(n_prefixes, np.uint64)
    dat_off = np.zeros(n_prefixes, np.uint64)
    dat_len = np.zeros(n_prefixes, np.uint32)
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
    with open(os.path.join(path, "pi.bin"), "wb") as f:
        f.write(suf_off.tobytes() + dat_off.tobytes() + dat_len.tobytes())
    with open(os.path.join(path, "suffixes.bin"), "wb") as f:
        f.write(suffixes)
    with open(os.path.join(path, "data.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(path, "meta.json"), "w") as f:
        json.dump(meta_dict(kmer_size, l_prefix, n_kmers, n_cells, len(buckets)), f, indent=2)


def read_index(path):
    """Decodes a directory into {code: [cells]}, checking the block layout on the way."""
    with open(os.path.join(path, "meta.json")) as f:
        meta = json.load(f)
    l_prefix, l_suffix = meta["l_prefix"], meta["l_suffix"]
    n = 4 ** l_prefix
    pi = open(os.path.join(path, "pi.bin"), "rb").read()
    assert len(pi) == 20 * n
    suf_off = np.frombuffer(pi, np.uint64, n, 0)
    dat_off = np.frombuffer(pi, np.uint64, n, 8 * n)
    dat_len = np.frombuffer(pi, np.uint32, n, 16 * n)
    suffixes = open(os.path.join(path, "suffixes.bin"), "rb").read()
    data = open(os.path.join(path, "data.bin"), "rb").read()
    assert suffixes[:4] == bytes(4)
    out = {}
    for p in np.flatnonzero(suf_off):
        pos = int(suf_off[p])
        count, s = struct.unpack_from("<II", suffixes, pos)
        pos += 8
        sufs = [s]
        for _ in range(count - 1):
            d, pos = read_varint(suffixes, pos)
            assert d >= 1
            sufs.append(sufs[-1] + d)
        counts = []
        for _ in range(count):
            c, pos = read_varint(suffixes, pos)
            counts.append(c)
        dpos, dend = int(dat_off[p]), int(dat_off[p]) + int(dat_len[p])
        for suffix, c in zip(sufs, counts):
            (cell,) = struct.unpack_from("<I", data, dpos)
            dpos += 4
            cells = [cell]
            for _ in range(c - 1):
                d, dpos = read_varint(data, dpos)
                assert d >= 1
                cells.append(cells[-1] + d)
            out[(int(p) << (2 * l_suffix)) | suffix] = cells
        assert dpos == dend
    assert sum(1 for _ in out) == meta["n_kmers"]
    return out


def to_csr(index):
    """{code: cells} -> (codes uint64, indptr uint64 with n + 1 entries, cells uint32), codes ascending."""
    codes = sorted(index)
    indptr = [0]
    cells = []
    for c in codes:
        cells.extend(sorted(set(index[c])))
        indptr.append(len(cells))
    return (np.array(codes, np.uint64), np.array(indptr, np.uint64), np.array(cells, np.uint32))


def index_bytes(path):
    """The three binary files, for byte-for-byte comparisons."""
    return {name: open(os.path.join(path, name), "rb").read() for name in ("pi.bin", "suffixes.bin", "data.bin")}


def random_index(rng, n_kmers, kmer_size, max_cells=6, cell_range=50, prefix_pool=None, l_prefix=None):
    """A random {code: sorted cells}; prefix_pool restricts the prefixes used (to share buckets)."""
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
