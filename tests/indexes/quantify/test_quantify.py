import json
import logging
import random
import re
import struct

import numpy as np
import pytest

import tesko.indexes as ti
from tesko.barcodes import BackgroundModel
from tesko.indexes import PrefixIndex, quantify_where

from support.quantify_model import count_group, encode, query_csr, quantify, threshold, distinct_windows



class ModelIndex(PrefixIndex):
    """A PrefixIndex whose CSR query answers from a {code: cells} dict through the model, so that
    the engine can be checked on exactly the arrays it is given."""

    def __init__(self, index, stats=None, result=None):
        super().__init__()
        self.index = index
        self.stats = {} if stats is None else stats
        self.result = result
        self.calls = []

    @property
    def _stats(self):
        return self.stats

    def query_batch_csr(self, kmers, count_at_most=10000, count_at_least=10):
        self.calls.append((kmers.dtype, len(kmers), count_at_most, count_at_least))
        if self.result is not None:
            return self.result
        return query_csr(self.index, [int(x) for x in kmers], count_at_most, count_at_least)


def run(index, groups, k, **kw):
    """quantify_where on a model index -> [(cell ids, counts)] as lists."""
    kw.setdefault("count_at_least", 0)
    out = quantify_where(ModelIndex(index), groups, k, **kw)
    return [(a.tolist(), b.tolist()) for a, b, _ in out]


def expected(index, groups, k, **kw):
    kw.setdefault("count_at_least", 0)
    above = kw.pop("above", None)
    res = quantify(index, groups, k, above=above, **kw)
    return [([], [])] * len(groups) if res is None else res


ACGT = encode("ACGT")


def test_worked_example():
    assert ACGT == 30
    index = {ACGT: [5, 7], encode("CCCC"): [9]}
    out = quantify_where(ModelIndex(index), [["ACGTACGT"]], 4, 8, 0.65, count_at_least=0)
    ids, counts, third = out[0]
    assert ids.dtype == np.uint32 and counts.dtype == np.uint32
    assert ids.tolist() == [5, 7] and counts.tolist() == [1, 1]
    assert third == [[0, 1]]
    assert threshold(8, 4, 0.65) == 1


def test_tail_tile_and_a_cell_touched_twice():
    # Window of 10: tiles at 0 and 4, tail tile at 6 ("CAAC", not a regular tile).
    index = {encode("ACGT"): [1], encode("CAAC"): [1, 2], encode("TGCA"): [3]}
    got = run(index, [["ACGTTGCAAC"]], 4, sliding_size=10, pct_threshold=0.4)
    # t = 0. Cell 1 passes at tile 1 and leaks to 0, so the tail tile appends it to the touched list
    # a second time and it passes again; cell 3, hit at tile 1 itself, keeps its count and passes
    # again at the tail tile; cell 2 exists only in the tail tile.
    assert got == [([1, 3, 2], [2, 2, 1])]
    assert got == expected(index, [["ACGTTGCAAC"]], 4, sliding_size=10, pct_threshold=0.4)


def test_n_and_all_a_tiles_never_hit():
    index = {0: [1, 2], encode("ACAA"): [3], encode("ACGT"): [4]}
    # The second group puts AAAA and ACAA into the query; "ACNA" would tile as ACAA without the N rule.
    groups = [["ACNAACNA", "AAAAAAAA"], ["ACAAACAA"]]
    got = run(index, groups, 4, sliding_size=8)
    assert got[0] == ([], [])
    assert got[1] == ([3], [1])
    assert got == expected(index, groups, 4, sliding_size=8)


def test_lower_case_counts_as_a():
    index = {encode("ACGA"): [1], encode("ACGT"): [2]}
    # "ACGt" and "ACGn" tile as ACGA; the second group brings ACGA into the query.
    groups = [["ACGtACGn"], ["ACGAACGA"]]
    got = run(index, groups, 4, sliding_size=8)
    assert got == [([1], [1]), ([1], [1])]
    assert got == expected(index, groups, 4, sliding_size=8)


def test_cap_one_evaluates_every_found_tile():
    # sliding 5, k 4: cap 1, t = int(1 * 0.65) = 0; tiles ACGT and the tail CGTA.
    index = {encode("ACGT"): [1], encode("CGTA"): [1, 2]}
    got = run(index, [["ACGTA"]], 4, sliding_size=5)
    assert got == [([1, 2], [2, 1])]
    assert got == expected(index, [["ACGTA"]], 4, sliding_size=5)


def test_counters_saturate_at_cap():
    # cap 2, pct 1.0: t = 2. Three tiles all containing the cell: unsaturated it would reach 3 > 2.
    index = {encode("ACGT"): [1], encode("GTAC"): [1]}
    assert run(index, [["ACGTACGTAC"]], 4, sliding_size=10, pct_threshold=1.0) == [([], [])]
    # One step lower the same cell passes.
    assert run(index, [["ACGTACGTAC"]], 4, sliding_size=10, pct_threshold=0.99) == [([1], [2])]


def test_single_count():
    rng = random.Random(3)
    seq = "".join(rng.choice("ACGT") for _ in range(60))
    index = {encode(seq[i:i + 4]): [1, 2] for i in range(0, 56)}
    many = run(index, [[seq]], 4, sliding_size=12)
    assert max(many[0][1]) > 1
    once = run(index, [[seq]], 4, sliding_size=12, single_count=True)
    assert once[0][0] == many[0][0] and once[0][1] == [1, 1]
    assert once == expected(index, [[seq]], 4, sliding_size=12, single_count=True)


@pytest.mark.parametrize("pct, t, passes", [(0.0, 0, True), (-0.4, 0, True), (-1.0, 0xFFFFFFFE, False),
                                            (-100.0, 0xFFFFFF38, False), (float("nan"), 0xFFFFFFFF, False),
                                            (1e30, 0xFFFFFFFF, False)])
def test_threshold_extremes(pct, t, passes):
    assert threshold(8, 4, pct) == t
    index = {encode("ACGT"): [1], encode("CCCC"): [2]}
    # Cell 2 has one tile of two: passes only when t is 0.
    got = run(index, [["ACGTCCCC"]], 4, sliding_size=8, pct_threshold=pct)
    assert got == ([([1, 2], [1, 1])] if passes else [([], [])])


def test_shared_windows_count_once():
    rng = random.Random(5)
    seq = "".join(rng.choice("ACGT") for _ in range(40))
    index = {encode(seq[i:i + 4]): [1, 2, 3] for i in range(0, 36, 3)}
    alone = run(index, [[seq]], 4, sliding_size=12)
    assert run(index, [[seq, seq]], 4, sliding_size=12) == alone
    assert run(index, [[seq, seq[5:], seq.encode()[:20].decode()]], 4, sliding_size=12) == alone
    assert len(distinct_windows([seq, seq[5:]], 4, 12)) == len(distinct_windows([seq], 4, 12))


# The threshold still comes from |sliding_size|: -2**31 asks for more tiles than any window has.
@pytest.mark.parametrize("sliding, passes", [(0, True), (-1, True), (-8, True), (-2**31, False)])
def test_sliding_size_zero_or_less(sliding, passes):
    rng = random.Random(7)
    seqs = ["".join(rng.choice("ACGT") for _ in range(n)) for n in (3, 4, 9, 17)]
    index = {encode(s[i:i + 4]): [i % 3, 5] for s in seqs for i in range(0, len(s) - 3, 2)}
    assert distinct_windows(["ACGTACGTA"], 4, sliding) == ["ACGTA", "CGTAC", "GTACG", "TACGT"]
    groups = [seqs, seqs[2:3]]
    got = run(index, groups, 4, sliding_size=sliding, pct_threshold=0.3)
    assert got == expected(index, groups, 4, sliding_size=sliding, pct_threshold=0.3)
    assert any(ids for ids, _ in got) == passes


def model_file(tmp_path, entries):
    path = tmp_path / "bg.bin"
    path.write_bytes(struct.pack("<Q", len(entries)) + b"".join(struct.pack("<QH", c, n) for c, n in entries))
    model = BackgroundModel(4)
    model.load(str(path))
    return model


class PyModel:
    def __init__(self, common):
        self.common = common
        self.calls = []

    def is_mer_above_cutoff(self, code, cutoff):
        self.calls.append((code, cutoff))
        return code in self.common


def test_background_filtering(tmp_path):
    index = {encode("ACGT"): [1], encode("CCCC"): [1, 2]}
    groups = [["CCCCACGTACGT"]]
    kw = dict(sliding_size=12, pct_threshold=0.2)  # t = 0; only the last tile is evaluated
    assert run(index, groups, 4, **kw) == [([1, 2], [1, 1])]
    native = model_file(tmp_path, [(encode("CCCC"), 2), (encode("ACGT"), 1)])  # ACGT: not above 1
    assert run(index, groups, 4, background_model=native, **kw) == [([1], [1])]
    py = PyModel({encode("CCCC")})
    assert run(index, groups, 4, background_model=py, **kw) == [([1], [1])]
    assert sorted(py.calls) == [(encode("ACGT"), 1), (encode("ACGT"), 1), (encode("CCCC"), 1)]
    assert run(index, groups, 4, background_model=py, use_background_model=False, **kw) == [([1, 2], [1, 1])]
    assert run(index, groups, 4, background_model=None, **kw) == [([1, 2], [1, 1])]
    assert expected(index, groups, 4, above=py.common.__contains__, **kw) == [([1], [1])]


class Boom(Exception):
    pass


def test_exceptions_from_groups_and_model_propagate():
    index = {encode("ACGT"): [1]}

    class Bad:
        def is_mer_above_cutoff(self, code, cutoff):
            raise Boom()

    with pytest.raises(Boom):
        run(index, [["ACGTACGT"]], 4, sliding_size=8, background_model=Bad())
    with pytest.raises(AttributeError):
        run(index, [["ACGTACGT"]], 4, sliding_size=8, background_model=object())
    with pytest.raises(UnicodeEncodeError):
        run(index, [["ACGTACGT"], ["ACGTACGé"]], 4, sliding_size=8)
    with pytest.raises(TypeError):  # bytearray windows cannot be hashed
        run(index, [["ACGTACGT"], [bytearray(b"ACGTACGT")]], 4, sliding_size=8)
    with pytest.raises(TypeError):
        run(index, [["ACGTACGT"], 5], 4, sliding_size=8)
    # Nothing is left behind: the next call starts clean.
    assert run(index, [["ACGTACGT"]], 4, sliding_size=8) == [([1], [1])]


def test_one_shot_groups_are_read_once_for_both_passes():
    index = {encode("ACGT"): [1]}
    got = run(index, [iter(["ACGTACGT"]), (s for s in [b"ACGTACGT"])], 4, sliding_size=8)
    assert got == [([1], [1]), ([1], [1])]


def test_early_results():
    index = ModelIndex({encode("ACGT"): [1]})
    assert quantify_where(index, [], 4) == []
    assert index.calls == []
    # No k-mers at all: no query.
    out = quantify_where(index, [["ACG"], ["NNNNN"], []], 4)
    assert len(out) == 3 and all(e is out[0] for e in out) and index.calls == []
    ids, counts, third = out[0]
    assert ids.dtype == np.uint32 and len(ids) == 0 and counts.dtype == np.uint32 and third == []
    # Nothing found after the count filter.
    out = quantify_where(index, [["ACGTACGT"], ["CCCCCCCC"]], 4, 8, count_at_least=1)
    assert index.calls[-1] == (np.uint64, 5, 10000, 1)
    assert len(out) == 2 and out[0] is out[1] and out[0][2] == []


def test_result_shares_one_third_element():
    index = {encode("ACGT"): [1, 4]}
    out = quantify_where(ModelIndex(index), [["ACGTACGT"], ["CCCCCCCC"], [b"ACGTACGT"]], 4, 8, count_at_least=0)
    assert out[0][2] == [[0, 1]] and all(e[2] is out[0][2] for e in out)
    assert out[1][0].tolist() == [] and out[1][1].dtype == np.uint32
    assert out[2][0].tolist() == [1, 4]


def test_argument_conversion():
    index = ModelIndex({})
    with pytest.raises(TypeError, match=r"Argument 'index' has incorrect type \(expected tesko.indexes.PrefixIndex, "
                                         r"got dict\)"):
        quantify_where({}, [], 4)
    with pytest.raises(TypeError, match=r"Argument 'sequence_groups' has incorrect type \(expected list, got tuple\)"):
        quantify_where(index, (), 4)
    with pytest.raises(TypeError, match="not iterable"):
        quantify_where(index, None, 4)
    with pytest.raises(AttributeError):
        quantify_where(None, [["ACGTACGT"]], 4)
    for name in ("count_at_most", "count_at_least", "max_cell_id"):
        with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
            quantify_where(index, [], 4, **{name: -1})
        with pytest.raises(OverflowError, match="value too large to convert to uint32_t"):
            quantify_where(index, [], 4, **{name: 2**32})
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        quantify_where(index, [], 4, 2**31)
    with pytest.raises(TypeError):
        quantify_where(index, [], 4, pct_threshold="x")
    with pytest.raises(TypeError):
        quantify_where(index, [], 4, 8, 0.5, 1, 1, 1, False, None, True, False, 13)


@pytest.mark.parametrize("k", [0, -1, 33])
def test_kmer_size_out_of_range(k):
    index = ModelIndex({encode("ACGT"): [1]})
    with pytest.raises(ValueError, match="kmer_size must be between 1 and 32"):
        quantify_where(index, [["ACGTACGT"]], k)
    assert index.calls == []


def make_result(keys, data, indptr, orig, n):
    return (np.array(keys, np.uint64), np.array(data, np.uint32), np.array(indptr, np.uint64),
            np.array(orig, np.uint32), n)


@pytest.mark.parametrize("result, message", [
    (make_result([ACGT], [0], [0], [7], 1), "cell_indptr has 1 entries"),
    (make_result([ACGT], [0], [0, 2], [7], 1), "points past cell_data"),
    (make_result([ACGT, ACGT + 1], [0, 0], [0, 2, 1], [7], 1), "decreases"),
    (make_result([ACGT], [3], [0, 1], [7], 1), "not below N_unique"),
    (make_result([ACGT], [0], [0, 1], [], 1), "orig_cell_ids has 0 entries"),
])
def test_inconsistent_query_result_rejected(result, message):
    with pytest.raises(ValueError, match=message):
        quantify_where(ModelIndex({}, result=result), [["ACGTACGT"]], 4, 8)


def test_query_result_types_checked():
    bad = make_result([ACGT], [0], [0, 1], [7], 1)
    bad = (bad[0].astype(np.int64),) + bad[1:]
    with pytest.raises(ValueError):
        quantify_where(ModelIndex({}, result=bad), [["ACGTACGT"]], 4, 8)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


FULL_STATS = {"n_kmers_in": 1234567, "n_buckets_touched": 1000, "n_hits": 12, "n_suf_bytes": 2500000,
              "n_dat_bytes": 49999, "t_suf_read": 0.00123, "t_suffix_decomp": 0.5, "t_bsearch": 0.0,
              "t_dat_read": 1.25, "t_phase2": 0.00004, "t_unaccounted": 0.1, "t_total": 2.0}


def test_log_messages(caplog):
    caplog.set_level(logging.INFO)
    index = ModelIndex({encode("ACGT"): [1, 2]}, stats=FULL_STATS)
    quantify_where(index, [["ACGTACGT"], ["ACGTAC"]], 4, 8, count_at_least=0, count_at_most=5000,
                   max_cell_id=1234567, verbose=True)
    got = messages(caplog)
    assert len(got) == 5
    assert re.fullmatch(r"  Parsed 4 unique kmers from 2 groups in \d+\.\d\ds", got[0])
    assert got[1] == ("query_batch timing | kmers_in=1,234,567 buckets=1,000 hits=12 suf=2.5MB dat=0.0MB | "
                      "suf_read=1.2ms suf_decomp=500.0ms bsearch=0.0ms dat_read=1250.0ms phase2=0.0ms "
                      "unaccounted=100.0ms total=2000.0ms")
    assert re.fullmatch(r"  Queried index: 1/4 kmers found \(count_at_least=0, count_at_most=5000\) in \d+\.\d\ds",
                        got[2])
    assert got[3] == "  Remapped 2 unique cells (max_cell_id=1,234,567)"
    assert re.fullmatch(r"  Cell counting for 2 groups completed in \d+\.\d\ds \(total \d+\.\d\ds\)", got[4])


def test_log_quiet_unless_stats(caplog):
    caplog.set_level(logging.INFO)
    quantify_where(ModelIndex({encode("ACGT"): [1]}), [["ACGTACGT"]], 4, 8, count_at_least=0)
    assert messages(caplog) == []
    short = {"n_kmers_in": 5, "n_buckets_touched": 0, "n_hits": 0, "t_total": 0.001}
    quantify_where(ModelIndex({}, stats=short), [["ACGTACGT"]], 4, 8)
    assert messages(caplog) == ["query_batch timing | kmers_in=5 buckets=0 hits=0 suf=0.0MB dat=0.0MB | "
                                "suf_read=0.0ms suf_decomp=0.0ms bsearch=0.0ms dat_read=0.0ms phase2=0.0ms "
                                "unaccounted=0.0ms total=1.0ms"]


def random_case(rng):
    k = rng.choice([3, 4, 5])
    alphabet = "ACGT" * 6 + "acgtN"
    pool = ["".join(rng.choice("ACGT") for _ in range(rng.randint(6, 40))) for _ in range(4)]

    def seq():
        s = rng.choice(pool)
        a = rng.randint(0, len(s) // 2)
        s = list(s[a:a + rng.randint(k - 1, 40)])
        for _ in range(rng.randint(0, 2)):
            if s:
                s[rng.randrange(len(s))] = rng.choice(alphabet)
        s = "".join(s)
        return s.encode() if rng.random() < 0.2 else s

    groups = [[seq() for _ in range(rng.randint(0, 4))] for _ in range(rng.randint(1, 5))]
    index = {}
    for s in pool:
        for i in range(len(s) - k + 1):
            if rng.random() < 0.6:
                index.setdefault(encode(s[i:i + k]), []).extend(rng.sample(range(40), rng.randint(1, 6)))
    kw = dict(sliding_size=rng.choice([-3, 0, k, k + 1, 2 * k, 3 * k - 1, 10, 16]),
              pct_threshold=rng.choice([0.0, 0.3, 0.5, 0.65, 0.8, 1.0]),
              single_count=rng.random() < 0.3, count_at_least=rng.choice([0, 0, 1, 2]),
              count_at_most=rng.choice([10000, 5]))
    return index, groups, k, kw


@pytest.mark.parametrize("seed", range(40))
def test_random_agreement_with_model(seed):
    rng = random.Random(seed)
    for _ in range(5):
        index, groups, k, kw = random_case(rng)
        above = None
        if rng.random() < 0.3:
            common = set(rng.sample(sorted(index), min(3, len(index))))
            kw["background_model"] = PyModel(common)
            above = common.__contains__
        got = run(index, groups, k, **kw)
        kw.pop("background_model", None)
        assert got == expected(index, groups, k, above=above, **kw)


def test_engine_model_matches_worked_example():
    keys, data, indptr, orig, n = query_csr({ACGT: [5, 7]}, [ACGT], count_at_least=0)
    assert count_group(["ACGTACGT"], 4, 8, 0.65, False, keys, data, indptr) == [(0, 1), (1, 1)]


def open_random_index(out_dir, rng, pool, k, n_cells, most):
    """Every k-mer of the pool's sequences in 1 to `most` random cells (of n_cells), written as an
    index at l_prefix 4 and opened: (the model {code: cells}, the open index)."""
    index = {}
    for s in pool:
        for i in range(len(s) - k + 1):
            index.setdefault(encode(s[i:i + k]), []).extend(rng.sample(range(n_cells), rng.randint(1, most)))
    codes = np.array([c for c, cells in index.items() for _ in set(cells)], np.uint64)
    cells = np.array([c for _, cs in index.items() for c in sorted(set(cs))], np.uint32)
    out_dir.mkdir()
    ti.build_index_radix_py(codes, cells, len(codes), str(out_dir), k, 4)
    idx = PrefixIndex()
    idx.open(str(out_dir))
    return index, idx


@pytest.mark.parametrize("seed", range(4))
def test_real_index_agrees_with_model(tmp_path, seed):
    rng = random.Random(100 + seed)
    k = 8
    pool = ["".join(rng.choice("ACGT") for _ in range(rng.randint(30, 120))) for _ in range(6)]
    index, idx = open_random_index(tmp_path / "idx", rng, pool, k, 300, 30)
    groups = [[s[a:a + 50] for s in rng.sample(pool, 2) for a in (0, 10)] for _ in range(5)]
    # A small budget queries the same index batch after batch, each answer written into the
    # buffers of the one before (larger or smaller than it; 1: a batch per group).
    for budget in (0, 60, 1):
        for kw in (dict(sliding_size=24), dict(sliding_size=0, pct_threshold=0.2),
                   dict(sliding_size=16, single_count=True)):
            out = quantify_where(idx, groups, k, count_at_least=3, kmer_budget=budget, **kw)
            got = [(a.tolist(), b.tolist()) for a, b, _ in out]
            assert got == expected(index, groups, k, count_at_least=3, **kw)
    idx.close()


def test_queries_ahead_keep_results_and_log_order(tmp_path, caplog):
    # Batches after the first are queried on a second thread while the one before is counted:
    # the same results and the same log lines, in batch order, whatever the budget; on a molecule
    # index (cell_of_id) too.
    rng = random.Random(7)
    k = 8
    pool = ["".join(rng.choice("ACGT") for _ in range(80)) for _ in range(8)]
    index, idx = open_random_index(tmp_path / "idx", rng, pool, k, 40, 12)
    groups = [[s[a:a + 40]] for s in pool for a in (0, 30)] + [["TTTTTTTTTTTT"]]
    cell_of = (np.arange(40, dtype=np.uint32) // 3).astype(np.uint32)  # molecules 3i..3i+2: cell i
    caplog.set_level(logging.DEBUG)
    for extra in ({}, {"cell_of_id": cell_of}):
        want = None
        for budget in (0, 40, 1):
            caplog.clear()
            out = quantify_where(idx, groups, k, 24, count_at_least=0, verbose=True, kmer_budget=budget, **extra)
            got = [(a.tolist(), b.tolist()) for a, b, _ in out]
            want = want or got
            assert got == want
            kinds = [m.split()[0] for m in messages(caplog) if m.split()[0] in ("Parsed", "query_batch_csr:", "Queried")]
            n_batches = kinds.count("Parsed")
            assert n_batches == {0: 1, 1: len(groups)}.get(budget, n_batches) and n_batches >= 1
            # Each batch's own query line (none for the batch that finds nothing) between its lines.
            assert [x for x in kinds if x != "query_batch_csr:"] == ["Parsed", "Queried"] * n_batches
            assert all(kinds[i - 1] == "Parsed" for i, x in enumerate(kinds) if x == "query_batch_csr:")
            assert kinds.count("query_batch_csr:") == n_batches - (budget == 1)
            flat = ti.quantify_where_csr(idx, groups, k, 24, count_at_least=0, count_at_most=2**32 - 1,
                                         kmer_budget=budget, **extra)
            assert [(flat[0][a:b].tolist(), flat[1][a:b].tolist()) for a, b in zip(flat[2][:-1], flat[2][1:])] == got
        if not extra:
            assert want == expected(index, groups, k, sliding_size=24, count_at_least=0)
    idx.close()


def test_real_index_closed_and_statistics(tmp_path, caplog):
    out_dir = tmp_path / "idx"
    out_dir.mkdir()
    codes = np.array([encode("ACGTACGT")] * 3, np.uint64)
    ti.build_index_radix_py(codes, np.array([4, 9, 11], np.uint32), 3, str(out_dir), 8, 4)
    idx = PrefixIndex()
    with pytest.raises(RuntimeError, match="Not open"):
        quantify_where(idx, [["ACGTACGTACGTACGT"]], 8, 16)
    idx.open(str(out_dir))
    caplog.set_level(logging.INFO)
    out = quantify_where(idx, [["ACGTACGTACGTACGT"], ["CCCCCCCCCCCCCCCC"]], 8, 16, count_at_least=0)
    assert [e[0].tolist() for e in out] == [[4, 9, 11], []]
    assert idx._stats["n_kmers_in"] == 5
    assert any(m.startswith("query_batch timing | kmers_in=5 ") for m in messages(caplog))
    idx.close()


@pytest.mark.parametrize("seed", range(6))
def test_random_agreement_large_index(seed):
    # Hundreds of found keys: lookups go through the key directory and the batched resolution.
    rng = random.Random(1000 + seed)
    k = rng.choice([5, 7, 9])
    pool = ["".join(rng.choice("ACGT") for _ in range(rng.randint(200, 400))) for _ in range(6)]
    index = {}
    for s in pool:
        for i in range(len(s) - k + 1):
            if rng.random() < 0.7:
                index.setdefault(encode(s[i:i + k]), []).extend(rng.sample(range(60), rng.randint(1, 8)))
    groups = [[s[a:a + rng.randint(40, 150)] for s in rng.sample(pool, 2) for a in (0, rng.randint(0, 150))]
              for _ in range(6)]
    for kw in (dict(sliding_size=4 * k), dict(sliding_size=3 * k + 2, pct_threshold=0.4),
               dict(sliding_size=0, pct_threshold=0.1, single_count=True)):
        assert run(index, groups, k, **kw) == expected(index, groups, k, **kw)


def test_repeated_keys_use_the_plain_search():
    # Keys that are not strictly ascending (a row repeated): the bisection decides which row counts.
    keys = [encode("AAAC") + i for i in range(100)]
    keys[50] = keys[49]
    data = list(range(100))
    result = make_result(keys, [d % 7 for d in data], list(range(101)), list(range(7)), 7)
    k, groups = 4, [["AACAAACA", "AAACAAAC"]]
    got = quantify_where(ModelIndex({}, result=result), groups, k, 8, 0.65)
    ex = count_group(groups[0], k, 8, 0.65, False, result[0], result[1], result[2])
    assert [(a.tolist(), b.tolist()) for a, b, _ in got] == [([c for c, _ in ex], [m for _, m in ex])]


def random_sequences_and_index(rng, k, n, lengths, found, cells_of):
    """n random sequences of lengths in the given range, and an index holding about a `found`
    share of their k-mers, each position adding cells_of(rng) to its k-mer's cells."""
    pool = ["".join(rng.choice("ACGT") for _ in range(rng.randint(*lengths))) for _ in range(n)]
    index = {}
    for s in pool:
        for i in range(len(s) - k + 1):
            if rng.random() < found:
                index.setdefault(encode(s[i:i + k]), []).extend(cells_of(rng))
    return pool, index


@pytest.mark.parametrize("as_bytes", [False, True])
def test_agreement_on_groups_of_thousands_of_windows(as_bytes):
    # Windows are visited in the order of the set of the group's windows; with thousands of them
    # the set grows several times, and cells pass in many windows, so the order shows in the
    # results (first-pass order, match counts).
    rng = random.Random(77)
    k = 5
    pool, index = random_sequences_and_index(rng, k, 3, (900, 1500), 0.6,
                                             lambda r: r.sample(range(25), r.randint(1, 6)))
    groups = [[pool[0], pool[1][100:]], [pool[2], pool[2][:700], pool[0][:300]], [pool[1]]]
    if as_bytes:
        groups = [[s.encode() for s in g] for g in groups]
    for kw in (dict(sliding_size=3 * k + 1, pct_threshold=0.5), dict(sliding_size=2 * k, pct_threshold=0.4)):
        got = run(index, groups, k, **kw)
        assert got == expected(index, groups, k, **kw)
        assert max(max(counts, default=0) for _, counts in got) > 1


@pytest.mark.parametrize("seed", range(8))
def test_agreement_with_repeated_cells_in_lists(seed):
    # Query results whose lists repeat a cell: a tile then counts the cell twice, so how often a
    # cell occurs decides whether it can pass, not at how many positions it is found. Few cells
    # and thresholds near the occurrence counts put many cells right at the edge.
    rng = random.Random(500 + seed)
    k = 3
    seqs = ["".join(rng.choice("ACGT") for _ in range(rng.randint(20, 60))) for _ in range(2)]
    keys = sorted({encode(s[i:i + k]) for s in seqs for i in range(len(s) - k + 1)} - {0})
    data, indptr = [], [0]
    for _ in keys:
        data += [rng.randrange(6) for _ in range(rng.randint(0, 4))]
        indptr.append(len(data))
    result = make_result(keys, data, indptr, [10 + c for c in range(6)], 6)
    for sliding, pct, single in ((3 * k, 0.65, False), (4 * k + 1, 0.5, False), (5 * k, 0.8, True)):
        got = quantify_where(ModelIndex({}, result=result), [seqs], k, sliding, pct, single_count=single)
        ex = count_group(seqs, k, sliding, pct, single, result[0], result[1], result[2])
        assert [(a.tolist(), b.tolist()) for a, b, _ in got] == [([10 + c for c, _ in ex], [m for _, m in ex])]


@pytest.mark.parametrize("n_cells", [40, 150, 400])
def test_agreement_with_many_cells_that_can_pass(n_cells):
    # Groups whose cells all occur often enough to pass: dense windows are counted bit-sliced over
    # one to several words of cells (or per cell when they are too many), with counters of 2 to
    # 5 bits; a threshold of 0 lets a cell pass twice in one window, and windows of a multiple of
    # k have no tail tile.
    rng = random.Random(n_cells)
    k = 4
    pool, index = random_sequences_and_index(rng, k, 2, (500, 700), 0.7,
                                             lambda r: r.sample(range(n_cells), r.randint(3, 12)))
    index = {code: sorted(set(cells)) for code, cells in index.items()}
    groups = [[pool[0], pool[1][:300]], [pool[1]]]
    for kw in (dict(sliding_size=4 * k + 1, pct_threshold=0.5), dict(sliding_size=4 * k, pct_threshold=0.0),
               dict(sliding_size=5 * k + 3, pct_threshold=0.0), dict(sliding_size=3 * k + 2, single_count=True),
               dict(sliding_size=9 * k + 1, pct_threshold=0.4), dict(sliding_size=20 * k + 2, pct_threshold=0.3)):
        got = run(index, groups, k, **kw)
        assert got == expected(index, groups, k, **kw)
        assert sum(len(ids) for ids, _ in got) > 20


def test_windows_in_order_of_first_appearance():
    # Cell 1 passes in the window of the first sequence, cell 2 only in the second's: first-pass
    # order follows the sequences, and a window repeated later in the group counts once.
    index = {encode("ACGT"): [1], encode("CCCC"): [2]}
    for groups in ([["CCCCCCCC", "ACGTACGT"]], [["ACGTACGT", "CCCCCCCC", "ACGTACGT"]]):
        got = run(index, groups, 4, sliding_size=8)
        assert got == expected(index, groups, 4, sliding_size=8)
        assert got[0][0] == ([2, 1] if groups[0][0].startswith("C") else [1, 2])
        assert got[0][1] == [1, 1]


REPRODUCIBILITY_SCRIPT = """
import random, sys, tempfile
import numpy as np
import tesko.indexes as ti
rng = random.Random(11)
k = 6
pool = ["".join(rng.choice("ACGT") for _ in range(rng.randint(600, 900))) for _ in range(3)]
codes, cells = [], []
for s in pool:
    for i in range(len(s) - k + 1):
        if rng.random() < 0.7:
            for c in rng.sample(range(30), rng.randint(2, 8)):
                code = 0
                for ch in s[i:i + k]:
                    code = (code << 2) | "ACTG".index(ch)
                codes.append(code)
                cells.append(c)
groups = [[pool[0], pool[1][200:], pool[0][100:400].encode()], [pool[2], pool[2][:300]], [pool[1]]]
with tempfile.TemporaryDirectory() as d:
    ti.build_index_radix_py(np.array(codes, np.uint64), np.array(cells, np.uint32), len(codes), d, k, 3)
    idx = ti.PrefixIndex()
    idx.open(d)
    out = ti.quantify_where(idx, groups, k, 3 * k + 1, 0.4, count_at_least=0)
    print([(a.tolist(), b.tolist()) for a, b, _ in out])
    idx.close()
"""


def test_same_output_under_different_hash_seeds():
    import os
    import subprocess
    import sys

    outputs = set()
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        done = subprocess.run([sys.executable, "-c", REPRODUCIBILITY_SCRIPT], env=env, capture_output=True,
                              text=True, check=True)
        outputs.add(done.stdout)
    assert len(outputs) == 1
    got = eval(outputs.pop())
    assert any(len(ids) > 1 for ids, _ in got) and any(max(c, default=0) > 1 for _, c in got)


def batching_cases():
    rng = random.Random(21)
    cases = []
    for _ in range(6):
        index, groups, k, kw = random_case(rng)
        cases.append((index, groups, k, kw))
    # Lower case and other non-bases tile as codes that only another group brings into the query.
    cases.append(({encode("ACGA"): [1], encode("ACGT"): [2], encode("CCAC"): [3]},
                  [["ACGtACGn"], ["ACGAACGA"], ["CC?CCCAC"], ["CCACCCAC", "TTTT"]], 4,
                  dict(sliding_size=8)))
    return cases


@pytest.mark.parametrize("budget", [1, 2, 7, 40, 0])
def test_batches_change_no_result(budget):
    for index, groups, k, kw in batching_cases():
        model = ModelIndex(index)
        kw = dict(kw, count_at_least=kw.get("count_at_least", 0))
        one = quantify_where(ModelIndex(index), groups, k, **kw)
        out = quantify_where(model, groups, k, kmer_budget=budget, **kw)
        assert [(a.tolist(), b.tolist()) for a, b, _ in out] == [(a.tolist(), b.tolist()) for a, b, _ in one]
        assert [(a.tolist(), b.tolist()) for a, b, _ in out] == expected(index, groups, k, **kw)
        # An early result stays one shared tuple; otherwise every entry shares the [[0, 1]] list.
        assert all(e is out[0] for e in out) == all(e is one[0] for e in one)
        assert all(e[2] is out[0][2] for e in out)
        if budget == 0:
            assert len(model.calls) <= 1


def test_batches_stay_under_the_budget(caplog):
    rng = random.Random(4)
    groups = [["".join(rng.choice("ACGT") for _ in range(40))] for _ in range(12)]
    index = {encode(g[0][i:i + 5]): [i % 4, 9] for g in groups for i in range(0, 36, 3)}
    model = ModelIndex(index)
    caplog.set_level(logging.INFO)
    out = quantify_where(model, groups, 5, 10, count_at_least=0, verbose=True, kmer_budget=80)
    assert [(a.tolist(), b.tolist()) for a, b, _ in out] == expected(index, groups, 5, sliding_size=10)
    # 36 k-mer positions per group: two groups per batch, each batch's distinct k-mers under 80.
    sizes = [n for _, n, _, _ in model.calls]
    assert len(sizes) == 6 and all(60 < n <= 80 for n in sizes)
    parsed = [m for m in messages(caplog) if m.startswith("  Parsed ")]
    assert [re.sub(r"in \d+\.\d\ds$", "", m) for m in parsed] == [f"  Parsed {n} unique kmers from 2 groups " for n in sizes]
    assert sum(m.startswith("  Cell counting for 12 groups") for m in messages(caplog)) == 1
    with pytest.raises(OverflowError):
        quantify_where(model, groups, 5, kmer_budget=-1)


@pytest.mark.parametrize("budget", [1, 0])
def test_unreadable_windows_raise_only_when_counted(budget):
    index = {encode("ACGT"): [1]}
    # Nothing found: no window is read, so neither the non-ASCII text nor the bytearray raises.
    assert run(index, [["CCCCCCCé"], [bytearray(b"CCCCCCCC")]], 4, sliding_size=8, kmer_budget=budget) == \
        [([], [])] * 2
    # A non-ASCII character outside every window of 8 bases is never read either.
    assert run(index, [["ACGTACGT"], ["ACGé"]], 4, sliding_size=8, kmer_budget=budget) == [([1], [1]), ([], [])]
    with pytest.raises(UnicodeEncodeError):
        run(index, [["ACGTACGT"], ["ACGTACGé"]], 4, sliding_size=8, kmer_budget=budget)
    with pytest.raises(TypeError):
        run(index, [["ACGTACGT"], [memoryview(b"ACGTACGT")]], 4, sliding_size=8, kmer_budget=budget)


def kmer_stats_model(index, group, k, count_at_most, count_at_least):
    """(distinct k-mers, found with any cells, found within the bounds) of a group."""
    from tesko.kmer_processing import get_kmers_numeric

    codes = {int(c) for s in group for c in get_kmers_numeric(s, k, 1)}
    found = {c: len(set(index[c])) for c in codes if index.get(c)}
    return len(codes), len(found), sum(count_at_least < n < count_at_most for n in found.values())


@pytest.mark.parametrize("seed", range(12))
def test_flat_results_and_kmer_statistics(seed):
    # quantify_where_csr: quantify_where's results as flat arrays, whatever the bounds, batches,
    # background model or sequence types, and per group the k-mer statistics.
    rng = random.Random(900 + seed)
    for _ in range(5):
        index, groups, k, kw = random_case(rng)
        if rng.random() < 0.3:
            kw["background_model"] = PyModel(set(rng.sample(sorted(index), min(3, len(index)))))
        kw["kmer_budget"] = rng.choice([0, 8, 4_000_000])
        if rng.random() < 0.5:  # no cell-count bound: the statistics come from the counting's look-ups
            kw["count_at_most"], kw["count_at_least"] = 2**32 - 1, 0
        want = quantify_where(ModelIndex(index), groups, k, **kw)
        ids, counts, indptr, n_kmers, n_found, n_used = ti.quantify_where_csr(ModelIndex(index), groups, k, **kw)
        assert [ids.dtype, counts.dtype, indptr.dtype, n_kmers.dtype] == [np.uint32, np.uint32, np.int64, np.int64]
        assert len(indptr) == len(groups) + 1 and indptr[0] == 0 and indptr[-1] == len(ids) == len(counts)
        for g, (a, b, _) in enumerate(want):
            assert ids[indptr[g]:indptr[g + 1]].tolist() == a.tolist()
            assert counts[indptr[g]:indptr[g + 1]].tolist() == b.tolist()
            assert (n_kmers[g], n_found[g], n_used[g]) == kmer_stats_model(index, groups[g], k, kw["count_at_most"],
                                                                           kw["count_at_least"])


@pytest.mark.parametrize("budget", [0, 8])
@pytest.mark.parametrize("in_index", ["all", "some", "none"])
def test_kmer_statistics_of_awkward_groups(budget, in_index):
    from tesko.kmer_processing import get_kmers_numeric

    # Unbounded calls take the statistics from the counting's look-ups: A...A (code 0, never a
    # tile the counting looks up), repeats within and across sequences, U, lower case and N (the
    # tile codes differ from the k-mer codes there), sequences shorter than k, bytes.
    k = 4
    groups = [["AAAAAAAA", "CAAAAC"], ["ACGTACGTACGT", "ACGTAC"], ["ACGUACGA"], ["acgtAcgtTT"], ["ACGNTTGCA"],
              ["ACG"], [b"TTGCATTGCA"], ["GGGGCCCCAAAAGGGG" * 3], []]
    codes = sorted({int(c) for g in groups for s in g for c in get_kmers_numeric(s, k, 1)})
    keep = {"all": codes, "some": codes[::2], "none": []}[in_index]
    index = {c: [c % 7, 7 + c % 5] for c in keep}
    _, _, _, n_kmers, n_found, n_used = ti.quantify_where_csr(ModelIndex(index), groups, k, sliding_size=8,
                                                             count_at_most=2**32 - 1, count_at_least=0,
                                                             kmer_budget=budget)
    for g, group in enumerate(groups):
        assert (n_kmers[g], n_found[g], n_used[g]) == kmer_stats_model(index, group, k, 2**32 - 1, 0)
    assert n_kmers[0] == 3
    assert n_found.sum() == {"all": n_kmers.sum(), "some": n_found.sum(), "none": 0}[in_index]


def test_query_error_ahead_is_raised(tmp_path):
    # A damaged cell list met by a query run ahead (on the second thread): the same ValueError,
    # after the batches before it were counted.
    from support.index_model import encode_varint

    k, l_prefix, bucket = 10, 2, 5  # bucket 5: k-mers starting CC
    n = 4 ** l_prefix
    suf_off, dat_off, dat_len = [0] * n, [0] * n, [0] * n
    block = struct.pack("<II", 1, 0) + encode_varint(20)  # one suffix (A x 8) with 20 cells
    data = struct.pack("<I", 100) + b"\x81\x80\x80\x80\x80\x00" * 19  # overlong varints
    suf_off[bucket], dat_len[bucket] = 4, len(data)
    d = tmp_path / "idx"
    d.mkdir()
    (d / "pi.bin").write_bytes(struct.pack(f"<{n}Q{n}Q{n}I", *suf_off, *dat_off, *dat_len))
    (d / "suffixes.bin").write_bytes(bytes(4) + block)
    (d / "data.bin").write_bytes(data)
    (d / "meta.json").write_text(json.dumps({"magic": 1364482114, "version": 2, "kmer_size": k, "l_prefix": l_prefix,
                                             "l_suffix": k - l_prefix, "n_kmers": 1}))
    idx = PrefixIndex()
    idx.open(str(d))
    groups = [["GGGGGGGGGGGG"], ["CCAAAAAAAA"], ["TTTTTTTTTTTT"]]
    for budget in (1, 0):
        with pytest.raises(ValueError, match="Corrupt index"):
            quantify_where(idx, groups, k, 10, kmer_budget=budget)
    idx.close()
