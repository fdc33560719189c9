import importlib
import pickle

import pytest

MODULES = ["tesko.indexes", "tesko.barcodes", "tesko.reader", "tesko.fastq_processing"]


@pytest.mark.parametrize("name", MODULES)
def test_module_imports(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name


@pytest.mark.parametrize(
    "module, name",
    [("tesko.indexes", "get_kmers_numeric"), ("tesko.reader", "safety_check_eval"),
     ("tesko.barcodes", "FastMapOfMap")],
)
def test_companions_bound_at_import(module, name):
    assert callable(getattr(importlib.import_module(module), name))


@pytest.mark.parametrize(
    "factory",
    [lambda: __import__("tesko.indexes").indexes.PrefixIndex(),
     lambda: __import__("tesko.barcodes").barcodes.SpatialIndex(),
     lambda: __import__("tesko.barcodes").barcodes.BackgroundModel(24)],
)
def test_extension_types_refuse_pickling(factory):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(factory())
