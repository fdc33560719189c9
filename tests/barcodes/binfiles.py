"""Writers and readers of the small binary barcode/model formats, for building test fixtures."""
import struct


def spatial_bytes(records, count=None):
    """records: [(code, x, y)]; count overrides the header's record count."""
    n = len(records) if count is None else count
    return struct.pack("<Q", n) + b"".join(struct.pack("<Qff", c, x, y) for c, x, y in records)


def read_spatial(path):
    data = path.read_bytes()
    (n,) = struct.unpack_from("<Q", data)
    assert len(data) == 8 + 16 * n
    return [struct.unpack_from("<Qff", data, 8 + 16 * i) for i in range(n)]


def stomics_bytes(records):
    """records: [(stored_code, x, y)] with x, y 32-bit integers."""
    return b"".join(struct.pack("<QII", c, x & 0xFFFFFFFF, y & 0xFFFFFFFF) for c, x, y in records)


def model_bytes(records, count=None):
    n = len(records) if count is None else count
    return struct.pack("<Q", n) + b"".join(struct.pack("<QH", c, k) for c, k in records)


def read_model(path):
    data = path.read_bytes()
    (n,) = struct.unpack_from("<Q", data)
    assert len(data) == 8 + 10 * n
    return [struct.unpack_from("<QH", data, 8 + 10 * i) for i in range(n)]


def reverse_groups(code, length):
    out = 0
    for _ in range(length):
        out = (out << 2) | (code & 3)
        code >>= 2
    return out
