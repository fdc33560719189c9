"""Plain-Python model of quantify_where: the k-mer collection, the CSR query with compact cells,
and the window tiling / cell hit counting engine, step by step as the algorithm describes it.

A group's distinct windows are visited in order of first appearance (sequence order, then
offset), so the results can be compared exactly, order of first passes included.
"""
import numpy as np

# Collection encoders: A C G T U in either case; any other byte ends the k-mer.
_COLLECT = {ord(c): v for c, v in zip("ACGTUacgtu", (0, 1, 3, 2, 2, 0, 1, 3, 2, 2))}
# Engine table: only upper-case bases; every other byte is invalid and contributes A's bits.
_TILE = {ord("A"): 0, ord("C"): 1, ord("T"): 2, ord("U"): 2, ord("G"): 3}


def as_bytes(seq, replace=True):
    if isinstance(seq, str):
        return seq.encode("ascii", "replace" if replace else "strict")
    return bytes(seq)


def collection(groups, k):
    """Sorted distinct codes of every k-mer at every start of every sequence (no non-base)."""
    codes = set()
    for group in groups:
        for seq in group:
            b = as_bytes(seq)
            for i in range(len(b) - k + 1):
                code = 0
                for x in b[i:i + k]:
                    if x not in _COLLECT:
                        break
                    code = (code << 2) | _COLLECT[x]
                else:
                    codes.add(code)
    return sorted(codes)


def query_csr(index, codes, count_at_most=10000, count_at_least=10):
    """{code: cells} and sorted codes -> (keys, cell_data, indptr, orig_cell_ids, N_unique)."""
    keys, indptr, data = [], [0], []
    for code in sorted(codes):
        cells = sorted(set(index.get(code, ())))
        if count_at_least < len(cells) < count_at_most and len(cells) <= 65536:
            keys.append(code)
            data.extend(cells)
            indptr.append(len(data))
    compact, orig = {}, []
    for c in data:
        if c not in compact:
            compact[c] = len(orig)
            orig.append(c)
    return (np.array(keys, dtype=np.uint64), np.array([compact[c] for c in data], dtype=np.uint32),
            np.array(indptr, dtype=np.uint64), np.array(orig, dtype=np.uint32), len(orig))


def tile_code(b):
    code, invalid = 0, False
    for x in b:
        v = _TILE.get(x)
        if v is None:
            invalid, v = True, 0
        code = (code << 2) | v
    if invalid and b"N" in b:
        return 0
    return code


def threshold(sliding_size, k, pct):
    thr = np.float32(abs(sliding_size) // k) * np.float32(pct)
    if np.isnan(thr) or thr >= 2.0 ** 32:
        return 0xFFFFFFFF
    if thr < -2.0 ** 31:
        return 0x80000000
    return int(thr) & 0xFFFFFFFF


def distinct_windows(group, k, sliding_size):
    """The distinct windows in order of first appearance (a str window never equals a bytes one)."""
    windows = {}
    for seq in group:
        L = sliding_size if sliding_size > 0 else len(seq) - k
        for i in range(0, len(seq) - L + 1):
            windows.setdefault(seq[i:i + L], None)
    return list(windows)


def tiles_of(window, k):
    b = window.encode("ascii") if isinstance(window, str) else window
    n = len(b)
    codes = [tile_code(b[s:s + k]) for s in range(0, n - k + 1, k)]
    if n % k:
        codes.append(tile_code(b[n - k:]))
    return n, codes


def count_group(group, k, sliding_size, pct, single_count, keys, cell_data, indptr, above=None):
    """One group: [(compact cell, match count)] in first-pass order."""
    t = threshold(sliding_size, k, pct)
    position = {int(key): i for i, key in enumerate(keys)}
    match = {}
    matched = []
    for window in distinct_windows(group, k, sliding_size):
        n, tiles = tiles_of(window, k)
        if n < k:
            continue
        W = sliding_size if sliding_size > 0 else n
        cap = W // k
        if above is not None:
            tiles = [0 if code and above(code) else code for code in tiles]
        hits, last, touched = {}, {}, []
        m = len(tiles)
        for a, code in enumerate(tiles):
            if code == 0 or code not in position:
                continue
            i = position[code]
            for c in cell_data[int(indptr[i]):int(indptr[i + 1])]:
                c = int(c)
                if hits.get(c, 0) == 0:
                    touched.append(c)
                hits[c] = min(hits.get(c, 0) + 1, cap)
                last[c] = a
            if a + 1 < cap and a != m - 1:
                continue
            for c in touched:
                if hits[c] > t:
                    if match.get(c, 0) == 0:
                        match[c] = 1
                        matched.append(c)
                        if last[c] != a:
                            hits[c] -= 1
                        continue
                    if not single_count:
                        hits[c] = 0
                        match[c] += 1
                if last[c] == a:
                    continue
                if hits[c] > 0:
                    hits[c] -= 1
    return [(c, match[c]) for c in matched]


def quantify(index, groups, k, sliding_size=128, pct_threshold=0.65, count_at_most=10000, count_at_least=10,
             single_count=False, above=None):
    """{code: cells} -> [(cell ids, match counts)] per group (None for the early result)."""
    codes = collection(groups, k)
    if not codes:
        return None
    keys, cell_data, indptr, orig, _ = query_csr(index, codes, count_at_most, count_at_least)
    if len(keys) == 0:
        return None
    out = []
    for group in groups:
        res = count_group(group, k, sliding_size, pct_threshold, single_count, keys, cell_data, indptr, above)
        out.append(([int(orig[c]) for c, _ in res], [m for _, m in res]))
    return out


def encode(text):
    """Code of an upper-case k-mer text."""
    code = 0
    for ch in text:
        code = (code << 2) | "ACTG".index(ch)
    return code
