import numpy as np
import pytest

from support.generated_index import K, READ_LEN, Experiment, revcomp

import tesko
from tesko.errors import TeskoError, UsageError
from tesko.quantification import default_window, quantify_index, resolve_params


@pytest.fixture(scope="module")
def sc(tmp_path_factory):
    return Experiment(tmp_path_factory.mktemp("sc") / "index")


@pytest.fixture(scope="module")
def spatial(tmp_path_factory):
    return Experiment(tmp_path_factory.mktemp("sp") / "index", kind="spatial", seed=11)


def one_per_target(exp):
    return [[s] for s in exp.targets.values()]


@pytest.mark.parametrize("kind", ["sc", "spatial"])
def test_anndata_equals_brute_force(kind, request):
    exp = request.getfixturevalue(kind)
    adata = tesko.quantify_to_anndata(exp.dir, exp.targets)
    truth = exp.truth(one_per_target(exp))
    assert truth.sum() > 0 and (truth.sum(axis=1) == 0).sum() >= 2  # cells without reads are rows too
    assert adata.X.format == "csr"
    np.testing.assert_array_equal(adata.X.toarray(), truth)
    assert list(adata.obs_names) == exp.barcodes
    np.testing.assert_array_equal(adata.obs["cell_id"], exp.cell_ids)
    assert list(adata.var_names) == list(exp.targets)
    assert (adata.var["n_kmers_found"] > 0).all() and (adata.var["n_kmers_found"] <= adata.var["n_kmers"]).all()
    uns = adata.uns["tesko"]
    assert uns["params"]["window"] == READ_LEN and "passing windows" in uns["count_unit"]
    if kind == "spatial":
        np.testing.assert_allclose(adata.obsm["spatial"], exp.spatial)
    else:
        assert "spatial" not in adata.obsm


@pytest.mark.parametrize("budget", [50, 4_000_000])  # many batches / one
@pytest.mark.parametrize("bounds", [dict(min_cells_per_kmer=3, max_cells_per_kmer=6), {}])
def test_target_kmer_columns_equal_direct_lookups(sc, budget, bounds):
    from tesko.indexes import PrefixIndex
    from tesko.kmer_processing import get_kmers_numeric
    from tesko.quantification import _count_targets

    params = resolve_params(K, None, **bounds)
    idx = PrefixIndex()
    idx.open(str(sc.dir))
    # A target shorter than k has no k-mer; soft-masked and N bases as in real FASTA.
    groups = one_per_target(sc) + [["ACGT"]] + [[s.lower(), s[:40] + "N" + s[41:]] for s in list(sc.targets.values())[:2]]
    got, _ = _count_targets(idx, groups, params, 0, None, kmer_budget=budget)
    for j, g in enumerate(groups):
        codes = np.unique(np.concatenate([get_kmers_numeric(s, K, 1) for s in g]))
        cells = idx.query(codes, 2**32 - 1, 0)
        used = [c for c, v in cells.items() if params.count_at_least < len(v) < params.count_at_most]
        assert (got["n_kmers"][j], got["n_kmers_found"][j], got["n_kmers_used"][j]) == (len(codes), len(cells),
                                                                                        len(used))
    if bounds:
        assert 0 < got["n_kmers_used"].sum() < got["n_kmers_found"].sum()
    else:
        assert 0 < got["n_kmers_used"].sum() == got["n_kmers_found"].sum()


@pytest.mark.parametrize("kwargs, model", [
    (dict(window=24, min_fraction=0.5), dict(window=24, min_fraction=0.5)),
    (dict(single_count=True), dict(single_count=True)),
    # at least 3 cells: the query keeps counts strictly above 2
    (dict(min_cells_per_kmer=3), dict(count_at_least=2)),
    (dict(max_cells_per_kmer=1), dict(count_at_most=2)),
])
def test_parameters_map_onto_the_engine(sc, kwargs, model):
    q = quantify_index(sc.dir, sc.targets, warn=False, **kwargs)
    np.testing.assert_array_equal(q.matrix.toarray(), sc.truth(one_per_target(sc), **model))


def test_grouping_and_strands(tmp_path):
    exp = Experiment(tmp_path / "index", reverse_reads=True, seed=4)
    names = list(exp.targets)
    records = [(f"tx{j} gene=G{j % 2}", s) for j, s in enumerate(exp.targets.values())]
    fasta = tmp_path / "t.fa"
    fasta.write_text("".join(f">{n}\n{s.lower()}\n" for n, s in records))  # soft-masked

    fwd = quantify_index(exp.dir, str(fasta), warn=False)
    assert fwd.matrix.nnz == 0
    by_gene = quantify_index(exp.dir, str(fasta), group_by=r"gene=(\S+)", strand="reverse")
    assert by_gene.target_names == ["G0", "G1"]
    groups = [[revcomp(s) for j, s in enumerate(exp.targets.values()) if j % 2 == g] for g in (0, 1)]
    np.testing.assert_array_equal(by_gene.matrix.toarray(), exp.truth(groups))

    table = tmp_path / "groups.tsv"
    table.write_text("".join(f"tx{j}\t{'AB'[j % 2]}\n" for j in range(len(names))))
    both = quantify_index(exp.dir, str(fasta), groups=str(table), strand="both")
    assert both.target_names == ["A", "B"]
    groups = [[s for j, s in enumerate(exp.targets.values()) if j % 2 == g] for g in (0, 1)]
    groups = [g + [revcomp(s) for s in g] for g in groups]
    np.testing.assert_array_equal(both.matrix.toarray(), exp.truth(groups))


def test_index_without_cell_table_or_run_info(tmp_path, caplog):
    exp = Experiment(tmp_path / "index", cell_table=False, run_info=False)
    q = quantify_index(exp.dir, exp.targets)
    window, _ = default_window(16, None)
    truth = exp.truth(one_per_target(exp), window=window)
    found = np.flatnonzero(truth.sum(axis=1))
    np.testing.assert_array_equal(q.matrix.toarray(), truth[found])
    assert q.cells.barcode == [str(int(c)) for c in exp.cell_ids[found]]
    assert q.params.window == 48 and "no cells.tsv.gz" in caplog.text


@pytest.mark.parametrize("median, window", [(None, 48), (90, 90), (151, 128), (10, 16), (40.5, 40)])
def test_default_window(median, window):
    info = None if median is None else {"cdna_read_length": {"median": median}}
    assert default_window(16, info)[0] == window


@pytest.mark.parametrize("kwargs, api, flags", [
    (dict(window=8), "window=8 is shorter than the index's k-mers", "--window 8 is shorter"),
    (dict(min_fraction=1.5), "min_fraction=1.5 must be between 0 and 1", "--min-fraction 1.5 must"),
    (dict(min_cells_per_kmer=0), "min_cells_per_kmer=0 must be at least 1", "--min-cells-per-kmer 0 must"),
    (dict(min_cells_per_kmer=5, max_cells_per_kmer=2), "max_cells_per_kmer=2 is below min_cells_per_kmer=5",
     "--max-cells-per-kmer 2 is below --min-cells-per-kmer 5"),
    (dict(strand="sense"), "strand='sense' must be one of", "--strand sense must be one of"),
])
def test_bad_parameters(kwargs, api, flags):
    # the library names its parameters; the command line shows the same error with its flags
    import pickle

    with pytest.raises(UsageError) as raised:
        resolve_params(16, None, **kwargs)
    assert str(raised.value).startswith(api)
    assert raised.value.command_line_message().startswith(flags)
    assert str(pickle.loads(pickle.dumps(raised.value))) == str(raised.value)  # errors of Dask tasks travel


@pytest.mark.parametrize("run_info, strand, source", [
    ({"strand": "reverse", "chemistry": "10x-5p"}, "reverse", "run_info.json"),
    ({"chemistry": "10x-5p"}, "reverse", "chemistry 10x-5p"),  # indexes made before the strand was recorded
    ({"chemistry": "custom"}, "forward", "default; the index records no strand"),
    (None, "forward", "default; the index records no strand"),
])
def test_default_strand(run_info, strand, source):
    p = resolve_params(16, run_info, strand=None)
    assert (p.strand, p.strand_source) == (strand, source)


@pytest.mark.parametrize("kwargs, names", [
    (dict(strand="reverse"), "no cell passes for * --strand forward"),
    (dict(min_cells_per_kmer=8), "no cell passes for * --min-cells-per-kmer"),
    # said once, before the work, instead of again among the reasons no cell passes
    (dict(window=150), "window 150 is longer than the run's median cDNA read length (40)"),
    (dict(min_fraction=1.0, window=40), "no cell passes for * --min-fraction"),
])
def test_warning_names_the_likely_parameter(sc, caplog, kwargs, names):
    quantify_index(sc.dir, sc.targets, **kwargs)
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    head, _, tail = names.partition(" * ")
    assert len(warnings) == 1 and warnings[0].startswith(head) and tail in warnings[0]


def test_no_warning_when_most_targets_pass(sc, caplog):
    quantify_index(sc.dir, sc.targets)
    assert not [r for r in caplog.records if r.levelname == "WARNING"]


def test_cell_table_of_another_index(tmp_path, sc):
    exp = Experiment(tmp_path / "index", n_cells=20, seed=9)
    # a table missing cells that the index holds
    from tesko.formats.cell_table import CellTable
    CellTable(exp.cell_ids[:3], exp.barcodes[:3]).write(exp.dir)
    with pytest.raises(TeskoError, match="cells.tsv.gz.*not in the cell table"):
        quantify_index(exp.dir, exp.targets)


@pytest.mark.parametrize("lengths, n", [([5] * 10, 3), ([1000, 1, 1, 1, 1], 2), ([3], 4), ([2, 2], 1), ([7] * 9, 9)])
def test_target_slices_cover_every_group_once_in_order(lengths, n):
    from tesko.quantification import target_slices

    groups = [["A" * m] for m in lengths]
    slices = target_slices(groups, n)
    assert slices[0][0] == 0 and slices[-1][1] == len(groups) and len(slices) <= n
    assert all(a < b for a, b in slices) and all(b == c for (_, b), (c, _) in zip(slices, slices[1:]))


@pytest.mark.parametrize("letter", ["N", "R", "W", "n", "y", "-"])
def test_ambiguity_codes_never_hit(sc, letter):
    # Every A of the first 80 bases replaced: read as A, each such tile would hit as the clean one does.
    seq = sc.targets["T0"]
    masked = seq[:80].replace("A", letter) + seq[80:]
    clean_tail = quantify_index(sc.dir, {"T0": "N" * 80 + seq[80:]}, window=READ_LEN, warn=False).matrix
    got = quantify_index(sc.dir, {"T0": masked}, window=READ_LEN, warn=False)
    assert (got.matrix != clean_tail).nnz == 0
    full = quantify_index(sc.dir, {"T0": seq}, window=READ_LEN, warn=False).matrix
    assert full.sum() > got.matrix.sum()
    assert got.target_stats["n_kmers_found"][0] <= quantify_index(
        sc.dir, {"T0": seq[80:]}, window=READ_LEN, warn=False).target_stats["n_kmers_found"][0]
