import json
import subprocess
import sys

from support.generated_index import Experiment

# What a command loads decides how long a small run takes: the heavy packages load only for the
# work that needs them.
PROBE = """
import json, sys
from tesko.cli import main
loaded = {}
loaded["import"] = sorted(m for m in {HEAVY} if m in sys.modules)
code = main(sys.argv[1:])
loaded["run"] = sorted(m for m in {HEAVY} if m in sys.modules)
loaded["code"] = code
print(json.dumps(loaded))
"""
HEAVY = ["dask", "distributed", "anndata", "pandas", "scipy", "scipy.io", "h5py"]


def loaded_by(*argv):
    script = PROBE.replace("{HEAVY}", repr(set(HEAVY)))
    done = subprocess.run([sys.executable, "-c", script, *argv], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_small_mtx_quantify_loads_neither_dask_nor_anndata(tmp_path):
    exp = Experiment(tmp_path / "index")
    fasta = exp.write_targets(tmp_path / "t.fa")
    got = loaded_by("quantify", exp.dir, fasta, "--format", "mtx", "-o", str(tmp_path / "out"))
    assert got["code"] == 0
    assert got["import"] == []
    assert set(got["run"]) == {"scipy"}  # scipy.sparse for the matrix; no scipy.io for a non-square one
    got = loaded_by("query", exp.dir, fasta, "-o", str(tmp_path / "q.npz"))
    assert got["code"] == 0 and got["run"] == []
