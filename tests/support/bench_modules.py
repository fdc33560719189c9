"""The benchmarks' modules (bench/ holds scripts, not a package), for the tests of the bench tools."""
import importlib.util
import pathlib
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"


def load_bench(name):
    """bench/<name>.py, registered under its own name so that the benchmarks' imports of each other
    (and dataclasses) find it."""
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, BENCH / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]
