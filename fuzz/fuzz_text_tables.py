"""Text tables: spatial barcode tables (barcode, x, y; comma or tab separated) and whitelists."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.barcodes import create_singlecell_index, create_spatial_index, encode_kmer

work = Workdir()


def seeds():
    return [b"\x00barcode,x,y\nACGTACGT,1,2\nTTTTGGGG,3.5,-4\n",
            b"\x00barcode\tx\ty\nACGT\t1\t2\r\nAC\n\n",
            b"\x01barcode\nACGTACGTAC\nGGGGCCCCAA\n",
            b"\x01header only\n"]


def test_one_input(data):
    if not data:
        return
    path = work.file("table.txt", data[1:])
    try:
        index = (create_spatial_index if data[0] % 2 == 0 else create_singlecell_index)(path)
    except EXPECTED_DEFAULT + (UnicodeDecodeError,):
        return
    index.num_items()
    for word in ("ACGTACGT", "TTTTGGGG", "ACGTACGTAC"):
        index.lookup(encode_kmer(word))


if __name__ == "__main__":
    main("text_tables", test_one_input, seeds)
