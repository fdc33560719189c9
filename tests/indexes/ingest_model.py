"""Brute-force models for the index builders: a plain decoder of index directories and chunk files,
and the expected k-mer -> cells mapping of a list of pairs. Deliberately simple and independent of
the extension module."""
import json
import os
import struct

import numpy as np


def read_varint(buf, pos):
    value = shift = 0
    for i in range(5):
        b = buf[pos + i]
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value & 0xFFFFFFFF, pos + i + 1
    return value & 0xFFFFFFFF, pos + 5


def read_meta(index_dir):
    with open(os.path.join(index_dir, "meta.json")) as f:
        return json.load(f)


def read_index(index_dir):
    """Returns (meta, {kmer: [cells]}, [buckets in file order])."""
    meta = read_meta(index_dir)
    l_prefix, l_suffix = meta["l_prefix"], meta["l_suffix"]
    n = 4**l_prefix
    pi = np.fromfile(os.path.join(index_dir, "pi.bin"), dtype=np.uint8)
    assert pi.size == 20 * n
    suf_off = pi[: 8 * n].view("<u8")
    dat_off = pi[8 * n : 16 * n].view("<u8")
    dat_len = pi[16 * n :].view("<u4")
    with open(os.path.join(index_dir, "suffixes.bin"), "rb") as f:
        suf = f.read()
    with open(os.path.join(index_dir, "data.bin"), "rb") as f:
        dat = f.read()
    assert suf[:4] == bytes(4)
    out = {}
    for p in np.nonzero(suf_off)[0]:
        pos = int(suf_off[p])
        count, s0 = struct.unpack_from("<II", suf, pos)
        pos += 8
        suffixes = [s0]
        for _ in range(count - 1):
            d, pos = read_varint(suf, pos)
            suffixes.append(suffixes[-1] + d)
        counts = []
        for _ in range(count):
            c, pos = read_varint(suf, pos)
            counts.append(c)
        dpos, dend = int(dat_off[p]), int(dat_off[p]) + int(dat_len[p])
        for s, c in zip(suffixes, counts):
            (cell,) = struct.unpack_from("<I", dat, dpos)
            dpos += 4
            cells = [cell]
            for _ in range(c - 1):
                d, dpos = read_varint(dat, dpos)
                cells.append((cells[-1] + d) & 0xFFFFFFFF)
            out[(int(p) << (2 * l_suffix)) | s] = cells
        assert dpos == dend
    return meta, out


def model_index(kmers, cells):
    """The k-mer -> sorted distinct cells mapping an index of these pairs must hold."""
    out = {}
    for k, c in zip(kmers, cells):
        out.setdefault(int(k), set()).add(int(c))
    return {k: sorted(v) for k, v in out.items()}


def read_chunk(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack_from("<Q", data, 0)
    assert len(data) == 8 + 12 * n
    return [struct.unpack_from("<QI", data, 8 + 12 * i) for i in range(n)]


def write_chunk_bytes(path, records, n=None):
    """A chunk file written by hand (any order, any announced count)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(records) if n is None else n))
        for k, c in records:
            f.write(struct.pack("<QI", k, c))
    return str(path)


def index_bytes(index_dir):
    return {name: open(os.path.join(index_dir, name), "rb").read()
            for name in ("meta.json", "pi.bin", "suffixes.bin", "data.bin")}
