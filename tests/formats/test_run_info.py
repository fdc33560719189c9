"""The request a run record keeps: whole, as JSON, read back field for field."""
import json
import pathlib

import numpy as np

from tesko.formats.run_info import request_record
from tesko.formats.visium import SpaceRangerFolder
from tesko.index_build import BuildRequest, IngestSettings


def test_build_request_is_recorded_whole():
    req = BuildRequest(out_dir="out", settings=IngestSettings(kmer_size=np.int64(21), umi_start=16, umi_end=28),
                       l_prefix=None, command=["tesko", "index", "é"],
                       spatial_folder=SpaceRangerFolder(pathlib.Path("s"), "s/p.csv", None, {"hires": "s/h.png"}))
    record = json.loads(json.dumps(request_record(req)))
    assert set(record) == {"out_dir", "settings", "l_prefix", "tmp_dir", "keep_tmp", "overwrite",
                           "min_barcode_fraction", "chemistry", "command", "spatial_folder", "report",
                           "cell_list_offsets"}
    assert record["settings"]["kmer_size"] == 21 and record["settings"]["umi_end"] == 28
    assert record["settings"]["chunk_size"] == IngestSettings().chunk_size
    assert record["spatial_folder"] == {"path": "s", "positions": "s/p.csv", "scalefactors": None,
                                        "images": {"hires": "s/h.png"}}
    assert record["command"] == ["tesko", "index", "é"] and record["l_prefix"] is None
    assert record["min_barcode_fraction"] == 0.05 and record["report"] is True
