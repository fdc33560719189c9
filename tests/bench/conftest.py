import pytest

from support.bench_modules import load_bench


@pytest.fixture(scope="session")
def sim():
    return load_bench("simulate_run")


@pytest.fixture(scope="session")
def run(sim, tmp_path_factory):
    """A tiny simulated run, written in several chunks."""
    cfg = sim.RunConfig(n_reads=4000, n_cells=12, n_targets=40, seed=3)
    folder = tmp_path_factory.mktemp("sim")
    sim.simulate(str(folder), cfg, chunk_reads=1500)
    return sim.load(str(folder))
