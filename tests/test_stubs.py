"""The extension modules' signatures and their installed type stubs.

Parameters are converted strictly by the bindings' typed parameters, whose casters also give the
signatures callers see; these tests hold those signatures to the bindings and the stubs to the modules.
"""

import ast
import collections.abc
import importlib
import io
import os
import pydoc
import re
import shutil
import subprocess
import sys
import typing
from pathlib import Path

import h5py
import numpy
import numpy.typing
import pytest
import typing_extensions

import tesko
import tesko.formats.barcode_files  # noqa: F401  (named in signatures)

MODULES = ["tesko.indexes", "tesko.barcodes", "tesko.fastq_processing", "tesko._reader"]
UNTYPED = {"object", "object | None", "typing.Any", "Any"}


def native_functions(module):
    """(qualified name, function, owner class or None) of every nanobind function of the module,
    its classes' methods and property getters included."""
    out = []
    for name, value in vars(module).items():
        if hasattr(value, "__nb_signature__"):
            out.append((name, value, None))
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in vars(value).items():
                if isinstance(member, property):
                    member = member.fget
                if hasattr(member, "__nb_signature__"):
                    out.append((f"{name}.{attr}", member, value))
    return out


def parsed(signature: str) -> ast.FunctionDef:
    line = signature.splitlines()[-1].replace("def (", "def _(", 1)  # property getters have no name
    line = re.sub(r"\\=?[0-9]+", "...", line)  # defaults are given apart, as \0, \1, ...
    return ast.parse(line + ": ...").body[0]


def annotations_of(fn: ast.FunctionDef, method: bool):
    a = fn.args
    params = [*a.posonlyargs, *a.args][1 if method else 0:] + a.kwonlyargs
    # *args / **kwargs may take anything (object); named parameters and results may not
    return ([(p.arg, p.annotation, UNTYPED) for p in params] + [("return", fn.returns, UNTYPED)]
            + [(p.arg, p.annotation, UNTYPED - {"object"}) for p in (a.vararg, a.kwarg) if p is not None])


def evaluation_scope(module):
    scope = {"numpy": numpy, "os": os, "io": io, "typing": typing, "collections": collections, "h5py": h5py,
             "tesko": tesko, "typing_extensions": typing_extensions}
    scope.update(vars(module))
    return scope


ALL_FUNCTIONS = [(m, *f) for m in MODULES for f in native_functions(importlib.import_module(m))]


@pytest.mark.parametrize("module_name, qualname, fn, owner", ALL_FUNCTIONS, ids=[f"{m}.{q}" for m, q, _, _ in
                                                                                   ALL_FUNCTIONS])
def test_every_parameter_and_result_is_typed(module_name, qualname, fn, owner):
    scope = evaluation_scope(importlib.import_module(module_name))
    for signature, _doc, _defaults in fn.__nb_signature__:
        for param, annotation, refused in annotations_of(parsed(signature), method=owner is not None):
            assert annotation is not None, f"{qualname}: {param} has no type"
            text = ast.unparse(annotation)
            assert text not in refused, f"{qualname}: {param} is typed {text}"
            eval(text, scope)  # every name in the annotation exists (a misspelt type fails here)


class _Wrong:
    """A value no parameter accepts: the call fails inside the binding, after nanobind matched the
    keywords."""


def _instances(tmp_path):
    from tesko.barcodes import BackgroundModel, SpatialIndex
    from tesko.fastq_processing import FastKmerProcessor
    from tesko.indexes import PrefixIndex, PrefixIndexBuilder

    return {PrefixIndex: PrefixIndex(), PrefixIndexBuilder: PrefixIndexBuilder(str(tmp_path)),
            SpatialIndex: SpatialIndex(), BackgroundModel: BackgroundModel(5, False),
            FastKmerProcessor: FastKmerProcessor(5)}


def _signatures(tmp_path):
    """(qualified name, parameters, the callable) of every signature with parameters: property
    getters, parameterless methods and the pickling refusals (*args only) are left out."""
    instances = _instances(tmp_path)
    for _module, qualname, fn, owner in ALL_FUNCTIONS:
        for signature, _doc, _defaults in fn.__nb_signature__:
            tree = parsed(signature)
            a = tree.args
            params = [*a.posonlyargs, *a.args][1 if owner else 0:] + a.kwonlyargs
            if not params:
                continue
            if tree.name == "__init__":
                call = owner
            elif owner is not None:
                call = getattr(instances[owner], tree.name)
            else:
                call = fn
            yield qualname, params, call


def test_signature_names_are_the_bindings_keywords(tmp_path):
    # A declared parameter the binding does not know (or a required one it lacks) makes nanobind
    # refuse the call before it reaches the binding.
    checked = 0
    for qualname, params, call in _signatures(tmp_path):
        with pytest.raises(Exception) as e:
            call(**{p.arg: _Wrong() for p in params})
        assert "incompatible function arguments" not in str(e.value), f"{qualname}: {e.value}"
        checked += 1
    assert checked > 30


def test_none_is_admitted_exactly_where_the_signature_says(tmp_path):
    # "T | None" is what nanobind lets through to the binding (which may still raise its own error
    # for it later); a parameter shown without None is refused when the call is matched.
    for qualname, params, call in _signatures(tmp_path):
        for param in params:
            kwargs = {p.arg: _Wrong() for p in params}
            kwargs[param.arg] = None
            try:
                call(**kwargs)
                refused = False  # an empty PrefixIndexBuilder writes no chunk for write_chunk(None)
            except Exception as e:
                refused = "incompatible function arguments" in str(e)
            shown = ast.unparse(param.annotation).endswith("| None")
            assert refused != shown, f"{qualname}: {param.arg} shown as {ast.unparse(param.annotation)}"


@pytest.mark.parametrize("module_name", MODULES)
def test_installed_stub_matches_the_module(module_name):
    stubgen = pytest.importorskip("nanobind.stubgen")
    module = importlib.import_module(module_name)
    stub = Path(module.__file__).with_name(module_name.rpartition(".")[2] + ".pyi")
    assert stub.is_file(), f"no stub next to {module.__file__}"
    generated = stubgen.StubGen(module, include_private=True)
    generated.put(module)
    assert stub.read_text(encoding="utf-8") == generated.get()
    assert "object | None" not in stub.read_text(encoding="utf-8")


def test_package_is_marked_typed():
    assert (Path(tesko.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("module_name, expected", [
    ("tesko.indexes", "quantify_where(index: PrefixIndex | None, sequence_groups: list[list[str]] | None,"),
    ("tesko.indexes", "query(self, kmers: numpy.typing.NDArray[numpy.uint64], count_at_most: int = 10000,"),
    ("tesko.barcodes", "create_singlecell_index(whitelist_file: str | None) -> SpatialIndex"),
    ("tesko.fastq_processing", "next_kmers(self) -> numpy.typing.NDArray[numpy.uint64]"),
    ("tesko._reader", "flavor_arguments(reads_in: list[str | os.PathLike[str]] | None, bam_tags: str | None,"),
])
def test_help_shows_typed_signatures(module_name, expected):
    text = pydoc.render_doc(importlib.import_module(module_name), renderer=pydoc.plaintext)
    assert expected in text
    assert "object | None" not in text



def test_package_type_checks_with_the_stubs(tmp_path):
    # The package's own calls into the extension modules, checked against the installed stubs: the
    # sources and the stubs side by side, as an installed wheel has them.
    pytest.importorskip("mypy")
    root = Path(__file__).resolve().parents[1]
    package = tmp_path / "tesko"
    shutil.copytree(Path(tesko.__file__).parent, package, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    for name in MODULES:
        module = importlib.import_module(name)
        shutil.copy(Path(module.__file__).with_name(name.rpartition(".")[2] + ".pyi"), package)
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(root / "pyproject.toml"),
                          "--cache-dir", str(root / ".mypy_cache"), "-p", "tesko"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
