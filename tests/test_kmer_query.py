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
