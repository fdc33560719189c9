"""The package's top level: its public names, loaded on first use."""

import ast
import importlib
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tesko

EXTENSIONS = ["tesko.indexes", "tesko.barcodes", "tesko.fastq_processing", "tesko._reader"]


@pytest.mark.parametrize("name", [n for n in tesko.__all__ if n != "__version__"])
def test_public_name_is_the_defining_modules_object(name):
    module = importlib.import_module(tesko._EXPORTS[name])
    assert getattr(tesko, name) is getattr(module, name)
    assert name in dir(tesko)
    assert getattr(module, name).__module__.startswith("tesko")


def test_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'quantify'"):
        tesko.quantify  # noqa: B018


def test_type_checkers_see_the_same_names():
    # The names imported for type checkers are the public names, each from the module that
    # defines it at run time.
    tree = ast.parse(Path(tesko.__file__).read_text(encoding="utf-8"))
    block = next(node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING")
    imported = {alias.name: node.module for node in block.body for alias in node.names}
    assert imported == tesko._EXPORTS


LOADED_AFTER = """
import json, sys
sys.argv = ["tesko", *sys.argv[1:]]
import tesko
if len(sys.argv) > 1:
    from tesko.cli import run
    try:
        run()
    except SystemExit:
        pass
print(json.dumps(sorted(sys.modules)))
"""


@pytest.mark.parametrize("argv", [[], ["--help"]], ids=["import tesko", "tesko --help"])
def test_startup_loads_no_extension_module(argv, tmp_path):
    out = subprocess.run([sys.executable, "-c", LOADED_AFTER, *argv], cwd=tmp_path, capture_output=True,
                         text=True, check=True).stdout
    loaded = set(json.loads(out.splitlines()[-1]))
    assert loaded.isdisjoint(EXTENSIONS + ["anndata", "scipy", "h5py"]), sorted(loaded & set(EXTENSIONS))
