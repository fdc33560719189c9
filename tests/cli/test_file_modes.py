"""Every output gets the mode an ordinary open() / mkdir() gives under the user's umask."""
import os
import stat

import pytest

from support.generated_index import Experiment

from tesko.cli import main

from .run_data import lane_args, make_run


@pytest.fixture
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


def modes(root):
    """path -> permission bits of every file and folder under root (root included)."""
    out = {root: stat.S_IMODE(os.stat(root).st_mode)}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            out[p] = stat.S_IMODE(os.stat(p).st_mode)
    return out


@pytest.mark.parametrize("umask", [0o022, 0o077], indirect=True, ids=["022", "077"])
def test_outputs_honour_the_umask(tmp_path, umask):
    run = make_run(tmp_path / "run", n_lanes=1)
    exp = Experiment(tmp_path / "other")
    out = tmp_path / "out"
    os.mkdir(out)
    fasta = exp.write_targets(tmp_path / "t.fa")
    idx = out / "idx"
    # A cell index, so that it merges with the generated cell index below.
    assert main(["-q", "index", "-k", "16", "--l-prefix", "6", "--chemistry", "10x-3p-v3", "--no-umi", "--whitelist", run["whitelist"],
                 "-o", str(idx), *lane_args(run)]) == 0
    for args in (["quantify", str(idx), fasta, "-o", str(out / "c.h5ad")],
                 ["quantify", str(idx), fasta, "-o", str(out / "mtx"), "--format", "mtx"],
                 ["query", str(idx), fasta, "-o", str(out / "q.npz")],
                 ["background", "build", fasta, "-k", "16", "-o", str(out / "bg.bin")],
                 ["merge", str(idx), exp.dir, "--projects", "-o", str(out / "merged")]):
        assert main(["-q", *args]) == 0, args
    found = modes(str(out))
    assert len(found) > 15
    for path, mode in found.items():
        want = (0o777 if os.path.isdir(path) else 0o666) & ~umask
        assert mode == want, f"{path}: {oct(mode)} != {oct(want)}"
