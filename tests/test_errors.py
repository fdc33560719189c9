import pickle

import pytest

from tesko.errors import FileError, IndexCorruptError, TeskoError


@pytest.mark.parametrize("error, text", [
    (IndexCorruptError("Corrupt index: bucket 3 ...", filename="/i/data.bin", bucket=3), "Corrupt index: bucket 3 ..."),
    (IndexCorruptError("has 3 bytes", "/i/pi.bin"), "/i/pi.bin: has 3 bytes"),
    (FileError("Cannot open output", 13, "/i/suffixes.bin"), "Cannot open output"),
])
def test_errors_keep_text_and_file_across_processes(error, text):
    # Errors of Dask tasks travel pickled.
    back = pickle.loads(pickle.dumps(error))
    assert type(back) is type(error) and str(back) == str(error) == text
    assert back.filename == error.filename and back.filename is not None
    if isinstance(error, IndexCorruptError):
        assert isinstance(back, ValueError) and isinstance(back, TeskoError) and back.bucket == error.bucket
    else:
        assert isinstance(back, OSError) and back.errno == 13
