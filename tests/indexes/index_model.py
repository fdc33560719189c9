"""A plain-Python writer and reader model of the index directory, independent of the native code.

`write_index(dir, table, kmer_size, l_prefix)` writes {code: cells} as an index directory;
`model_query` answers a batch query by brute force.
"""
import json
import os
import struct


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def encode_bucket(kmers):
    """kmers: ascending [(suffix, sorted distinct cells)] -> (suffix block, data block)."""
    suf = bytearray(struct.pack("<II", len(kmers), kmers[0][0]))
    for (a, _), (b, _) in zip(kmers, kmers[1:]):
        suf += varint(b - a)
    for _, cells in kmers:
        suf += varint(len(cells))
    dat = bytearray()
    for _, cells in kmers:
        dat += struct.pack("<I", cells[0])
        for a, b in zip(cells, cells[1:]):
            dat += varint(b - a)
    return bytes(suf), bytes(dat)


def write_index(path, table, kmer_size, l_prefix, n_cells=0):
    """table: {code: iterable of cells}; empty cell sets are not stored."""
    l_suffix = kmer_size - l_prefix
    sbits = 2 * l_suffix
    n_prefixes = 4 ** l_prefix
    buckets = {}
    for code, cells in table.items():
        cells = sorted(set(cells))
        if cells:
            assert code >> sbits < n_prefixes
            buckets.setdefault(code >> sbits, []).append((code & ((1 << sbits) - 1), cells))
    suf_off = [0] * n_prefixes
    dat_off = [0] * n_prefixes
    dat_len = [0] * n_prefixes
    suf_file = bytearray(4)
    dat_file = bytearray()
    n_kmers = 0
    for p in sorted(buckets):
        kmers = sorted(buckets[p])
        s, d = encode_bucket(kmers)
        suf_off[p], dat_off[p], dat_len[p] = len(suf_file), len(dat_file), len(d)
        suf_file += s
        dat_file += d
        n_kmers += len(kmers)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "pi.bin"), "wb") as f:
        f.write(struct.pack(f"<{n_prefixes}Q", *suf_off))
        f.write(struct.pack(f"<{n_prefixes}Q", *dat_off))
        f.write(struct.pack(f"<{n_prefixes}I", *dat_len))
    with open(os.path.join(path, "suffixes.bin"), "wb") as f:
        f.write(suf_file)
    with open(os.path.join(path, "data.bin"), "wb") as f:
        f.write(dat_file)
    meta = {"magic": 1364482114, "version": 2, "kmer_size": kmer_size, "l_prefix": l_prefix,
            "l_suffix": l_suffix, "n_kmers": n_kmers, "n_cells": n_cells, "n_prefixes": n_prefixes,
            "n_buckets_written": len(buckets)}
    with open(os.path.join(path, "meta.json"), "w") as f:
        json.dump(meta, f, indent=2)
    return str(path)


def model_query(table, codes, count_at_most=10000, count_at_least=10):
    """{code: sorted cells} for each distinct code kept by the exclusive count bounds."""
    out = {}
    for c in codes:
        cells = sorted(set(table.get(int(c), ())))
        if cells and count_at_least < len(cells) < count_at_most:
            out[int(c)] = cells
    return out
