import importlib
import pickle

import pytest

MODULES = ["tesko.indexes", "tesko.barcodes", "tesko.reader", "tesko.fastq_processing"]


@pytest.mark.parametrize("name", MODULES)
def test_module_imports(name):
    mod = importlib.import_module(name)
    assert mod.__name__ == name
