"""Binary barcode files (spatial and STOmics layouts) and background-model files."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner import EXPECTED_DEFAULT, Workdir, instrumented, main  # noqa: E402

with instrumented():
    from tesko.barcodes import BackgroundModel, SpatialIndex

work = Workdir()


def seeds():
    spatial = struct.pack("<Q", 3) + b"".join(struct.pack("<Qff", c, x, y) for c, x, y in
                                               ((5, 1.0, 2.0), (9, 3.5, -1.0), (2**40, 0.0, 0.0)))
    stomics = b"".join(struct.pack("<QII", c, x, y) for c, x, y in ((5, 1, 2), (77, 3, 4)))
    model = struct.pack("<Q", 2) + struct.pack("<QH", 12, 3) + struct.pack("<QH", 99, 1)
    return [b"\x00" + spatial, b"\x01" + stomics, b"\x02" + model, b"\x00" + struct.pack("<Q", 0)]


def test_one_input(data):
    if not data:
        return
    path = work.file("in.bin", data[1:])
    kind = data[0] % 3
    try:
        if kind == 0:
            s = SpatialIndex()
            s.load_binary(path)
            for code in (0, 5, 9, 2**40):
                i = s.lookup(code)
                if i:
                    s.get_coords([i])
            s.num_items()
        elif kind == 1:
            s = SpatialIndex()
            s.load_binary_stomics(path)
            for code in (0, 5, 77):
                s.lookup(code)
        else:
            m = BackgroundModel()
            m.load(path)
            for code in (0, 12, 99):
                m.is_mer_above_cutoff(code, 1)
    except EXPECTED_DEFAULT:
        pass


if __name__ == "__main__":
    main("barcode_binary", test_one_input, seeds)
