import numpy as np
import pytest

from support.generated_index import Experiment

from tesko.cli import main
from tesko.quantification import quantify_index


@pytest.fixture(scope="module")
def exp(tmp_path_factory):
    return Experiment(tmp_path_factory.mktemp("bg") / "index")


def test_build_and_use_a_background(exp, tmp_path):
    seqs = list(exp.targets.values())
    # a reference in which T0 and T1 share their first 60 bases with another gene: those k-mers are common
    ref = tmp_path / "ref.fa"
    ref.write_text(f">G0:a\n{seqs[0]}\n>G0:b\n{seqs[0]}\n>G1:a\n{seqs[1]}\n>G2:a\n{seqs[0][:60]}{seqs[1][:60]}\n")
    model = tmp_path / "bg.bin"
    assert main(["background", "build", str(ref), "-k", "16", "-o", str(model)]) == 0
    assert model.stat().st_size == 8 + 10 * int(np.fromfile(model, "<u8", 1)[0])
    plain = quantify_index(exp.dir, exp.targets, warn=False)
    masked = quantify_index(exp.dir, exp.targets, background=str(model), warn=False)
    col = list(exp.targets)
    for j, name in enumerate(col):
        if name in ("T0", "T1"):
            assert masked.matrix[:, j].sum() < plain.matrix[:, j].sum()
        else:
            assert (masked.matrix[:, j] != plain.matrix[:, j]).nnz == 0
    assert main(["quantify", exp.dir, str(ref), "--background", str(model), "-o", str(tmp_path / "x.h5ad")]) == 0


def test_jellyfish_dump(tmp_path):
    dump = tmp_path / "jf.fa"
    dump.write_text(">3\n" + "ACGT" * 4 + "\n>1\n" + "TTTT" * 4 + "\n")
    assert main(["background", "build", "--jellyfish", str(dump), "-k", "16", "-o", str(tmp_path / "m.bin")]) == 0
    assert int(np.fromfile(tmp_path / "m.bin", "<u8", 1)[0]) == 2


@pytest.mark.parametrize("case, code, message", [
    ("missing", 1, "no such file"),
    ("exists", 1, "exists; use --overwrite"),
    ("bad_count", 1, "16 bits"),
    ("k", 2, "-k"),
    ("flags", 2, "--per-record applies to references"),
])
def test_bad_builds(tmp_path, capsys, case, code, message):
    src = tmp_path / "src.fa"
    src.write_text(">70000\n" + "ACGT" * 4 + "\n" if case == "bad_count" else ">g\n" + "ACGT" * 10 + "\n")
    out = tmp_path / "m.bin"
    argv = ["background", "build", str(src), "-o", str(out), "-k", "16"]
    if case == "missing":
        argv[2] = str(tmp_path / "nothing.fa")
    elif case == "exists":
        out.write_text("x")
    elif case == "bad_count":
        argv.append("--jellyfish")
    elif case == "k":
        argv[-1] = "40"
    elif case == "flags":
        argv += ["--jellyfish", "--per-record"]
    assert main(argv) == code
    lines = [line for line in capsys.readouterr().err.splitlines() if line.strip()]
    assert message in lines[-1]
    assert (out.read_text() == "x") if case == "exists" else not out.exists()


@pytest.mark.parametrize("content, message", [(b"\x01\x00", "shorter than its 8-byte header"),
                                              (b"\x05" + b"\x00" * 7 + b"\x00" * 10, "truncated")])
def test_damaged_model_is_refused(exp, tmp_path, capsys, content, message):
    model = tmp_path / "bad.bin"
    model.write_bytes(content)
    fasta = exp.write_targets(tmp_path / "t.fa")
    assert main(["quantify", exp.dir, fasta, "--background", str(model), "-o", str(tmp_path / "o.h5ad")]) == 1
    assert message in capsys.readouterr().err
