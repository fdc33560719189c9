import io

import numpy as np
import pytest

from support.generated_index import K, Experiment

from tesko.errors import TeskoError
from tesko.kmer_processing import encode_kmer
from tesko.kmer_query import query_kmers, read_kmer_list, write_query_tsv


@pytest.mark.parametrize("text", [
    "ACGT\nTTGA\nacgu\n",          # the uniform file, read at once
    "ACGT\r\nTTGA\r\nacgu\r\n",    # Windows line ends
    "ACGT\nTTGA\nacgu",            # no final line end
    "# probes\nACGT\n\nTTGA\n 3\nacgu\n",  # comments, blank lines, codes, spaces: line by line
])
def test_kmer_files_read_alike(tmp_path, text):
    path = tmp_path / "k.txt"
    path.write_bytes(text.encode())
    codes, labels = read_kmer_list(str(path), 4)
    want = ["ACGT", "TTGA", "ACGU"] if " 3" not in text else ["ACGT", "TTGA", "AAAG", "ACGU"]
    assert labels.dtype.kind == "S" and [x.decode() for x in labels] == want
    assert codes.tolist() == [encode_kmer(w) for w in want]


@pytest.mark.parametrize("text, message", [("ACGT\nACGN\n", "line 2"), ("ACG\n", "line 1"), ("999\n", "line 1")])
def test_kmer_file_errors_name_the_line(tmp_path, text, message):
    path = tmp_path / "k.txt"
    path.write_text(text)
    with pytest.raises(TeskoError, match=message):
        read_kmer_list(str(path), 4)


def test_tsv_names_cells_missing_from_the_table(tmp_path):
    exp = Experiment(tmp_path / "index")
    seq = next(iter(exp.targets.values()))
    codes = np.array([encode_kmer(seq[i:i + K]) for i in range(0, 40, 3)] + [0], dtype=np.uint64)
    q = query_kmers(exp.dir, codes, labels=[f"p{i}" for i in range(len(codes))])
    assert len(q.cell_ids) > 0
    # A table of every other cell: the others are named by their id.
    from tesko.formats.cell_table import CellTable

    table = CellTable.read(exp.dir)
    CellTable(table.cell_id[::2], table.barcode[::2]).write(exp.dir)
    name = dict(zip(table.cell_id[::2].tolist(), table.barcode[::2]))
    out = io.StringIO()
    write_query_tsv(q, exp.dir, out)
    lines = out.getvalue().splitlines()
    assert lines[0] == "kmer\tsource\tn_cells\tcells" and len(lines) == len(codes) + 1
    for i, line in enumerate(lines[1:]):
        cells = q.cells_of(i).tolist()
        kmer = "".join("ACTG"[(int(codes[i]) >> (2 * (K - 1 - j))) & 3] for j in range(K))
        assert line == f"{kmer}\tp{i}\t{len(cells)}\t" + ",".join(name.get(c, str(c)) for c in cells)
    binary = io.BytesIO()
    write_query_tsv(q, exp.dir, binary)
    assert binary.getvalue().decode() == out.getvalue()


@pytest.mark.parametrize("scale", [1, 1 << 24])  # cell ids that index a table directly, and sparse ones
def test_tsv_lines_of_a_hand_made_answer(tmp_path, scale):
    from tesko.formats.cell_table import CellTable
    from tesko.kmer_query import KmerQuery

    CellTable(np.arange(0, 10, 2, dtype=np.uint32) * scale, [f"B{i}-1" for i in range(0, 10, 2)]).write(tmp_path)
    cells = [[0, 2, 3], [], [9], [4, 5, 6, 7, 8]]
    ids = np.array([c * scale for row in cells for c in row], dtype=np.uint32)
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in cells])]).astype(np.int64)
    labels = np.array(["é:1".encode(), b"x", b"", b"long label"])
    q = KmerQuery(np.array([0, 1, 4 ** 5 - 1, 27], dtype=np.uint64), labels, indptr, ids, 5)
    out = io.BytesIO()
    write_query_tsv(q, str(tmp_path), out)

    def name(c):
        return f"B{c}-1" if c % 2 == 0 else str(c * scale)

    want = ["kmer\tsource\tn_cells\tcells", "AAAAA\té:1\t3\tB0-1,B2-1," + str(3 * scale), "AAAAC\tx\t0\t",
            f"GGGGG\t\t1\t{9 * scale}", "AACTG\tlong label\t5\t" + ",".join(name(c) for c in cells[3])]
    assert out.getvalue().decode() == "\n".join(want) + "\n"


def _rows_by_hand(keys, indptr, data, orig, asked, lo, hi):
    at = {int(k): i for i, k in enumerate(keys)}
    rows = []
    for a in asked.tolist():
        r = at.get(a)
        cells = sorted({int(orig[d]) for d in data[indptr[r]:indptr[r + 1]]}) if r is not None else []
        rows.append(cells if lo <= len(cells) <= hi else [])
    return rows


@pytest.mark.parametrize("lo, hi", [(1, None), (2, None), (1, 2), (3, 3)])
def test_query_rows_follow_the_question(lo, hi):
    from tesko.indexes import query_rows

    # Key 20's list repeats a cell and is out of order, as a molecule index's answer in cells is.
    keys = np.array([5, 9, 20, 31], dtype=np.uint64)
    indptr = np.array([0, 2, 3, 7, 8], dtype=np.uint64)
    data = np.array([0, 1, 2, 3, 1, 3, 0, 2], dtype=np.uint32)
    orig = np.array([40, 7, 12, 3], dtype=np.uint32)
    asked = np.array([20, 6, 5, 5, 31, 0, 9, 32], dtype=np.uint64)
    got_indptr, got_cells = query_rows(keys, indptr, data, orig, asked, min_cells=lo, max_cells=hi)
    got = [got_cells[got_indptr[i]:got_indptr[i + 1]].tolist() for i in range(len(asked))]
    assert got == _rows_by_hand(keys, indptr, data, orig, asked, lo, hi if hi is not None else 1 << 62)
    assert got_indptr.dtype == np.int64 and got_cells.dtype == np.uint32


@pytest.mark.parametrize("case, message", [
    ("cell beyond orig", "cell index 4"), ("indptr decreases", "decreases"), ("indptr past data", "past"),
    ("tsv cell without text", "has no text"), ("tsv labels", "one row per code"), ("tsv indptr end", "end at"),
])
def test_native_query_helpers_reject_inconsistent_arrays(case, message):
    from tesko.indexes import query_rows, write_query_tsv_rows

    def u64(*v):
        return np.array(v, dtype=np.uint64)

    def u32(*v):
        return np.array(v, dtype=np.uint32)

    def i64(*v):
        return np.array(v, dtype=np.int64)

    if not case.startswith("tsv"):
        indptr = {"indptr decreases": u64(0, 2, 1), "indptr past data": u64(0, 1, 5)}.get(case, u64(0, 1, 2))
        with pytest.raises(ValueError, match=message):
            query_rows(u64(1, 2), indptr, u32(0, 4), u32(0, 1, 2, 3), u64(1, 2))
        return
    labels = np.zeros((2 if case != "tsv labels" else 1, 1), dtype=np.uint8)
    indptr = i64(0, 1, 2) if case != "tsv indptr end" else i64(0, 1, 1)
    name_of_cell = i64(0, -1) if case == "tsv cell without text" else i64(0, 0)
    with pytest.raises(ValueError, match=message):
        write_query_tsv_rows(lambda b: None, u64(0, 1), 4, labels, indptr, u32(0, 1), name_of_cell,
                             np.frombuffer(b"A,", dtype=np.uint8), i64(0), i64(2))
