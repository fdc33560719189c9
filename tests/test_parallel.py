import pytest

from tesko.errors import UsageError
from tesko.parallel import DaskRunner, SerialRunner, TaskError, as_runner, run_tasks, task_client


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("distributed")
    with task_client(workers=2) as c:
        yield c


@pytest.mark.parametrize("parallel", [False, True])
def test_results_in_item_order_and_failures_named(parallel, request):
    c = request.getfixturevalue("client") if parallel else None
    done = []
    assert run_tasks(c, abs, [-3, 2, -1], ["a", "b", "c"], on_done=lambda i, r: done.append(i)) == [3, 2, 1]
    assert sorted(done) == [0, 1, 2]
    with pytest.raises(TaskError, match="lane_2.fq: invalid literal"):
        run_tasks(c, int, ["1", "x"], ["lane_1.fq", "lane_2.fq"])
    # The runner of either kind: one interface, the same results.
    runner = as_runner(c)
    assert isinstance(runner, DaskRunner if parallel else SerialRunner) and as_runner(runner) is runner
    assert runner.map(abs, [-3, 2], ["a", "b"]) == [3, 2] and runner.workers == (2 if parallel else 1)
    assert runner.local is not parallel


@pytest.mark.parametrize("kwargs", [{"workers": 0}, {"workers": 2, "scheduler": "tcp://x:1"}])
def test_bad_worker_options(kwargs):
    with pytest.raises(UsageError):
        with task_client(**kwargs):
            pass


def test_one_worker_is_serial():
    with task_client(workers=1) as c:
        assert c is None


def _slow_write(item):
    import os
    import time

    path, delay = item
    if delay is None:
        raise ValueError("bad input")
    time.sleep(delay)
    with open(path, "w") as f:
        f.write("late")
    return path


@pytest.mark.parametrize("owned", [True, False])
def test_no_task_runs_on_after_a_failure(client, tmp_path, owned):
    """Callers remove what tasks write once run_tasks fails: a task still running then would leave
    files behind. Workers of our own cluster are restarted; on a shared cluster run_tasks waits."""
    import os

    from distributed import Client

    import time

    late = str(tmp_path / "late")
    items = [(late, 1.0), (None, None)]
    if owned:
        with pytest.raises(TaskError, match="b: bad input"):
            run_tasks(client, _slow_write, items, ["a", "b"])
        time.sleep(1.2)
        assert not os.path.exists(late)  # killed with its worker, never to write
        client.wait_for_workers(2)  # the nanny started a fresh one
    else:
        with Client(client.scheduler.address) as shared:
            with pytest.raises(TaskError, match="b: bad input"):
                run_tasks(shared, _slow_write, items, ["a", "b"])
        assert os.path.exists(late)  # finished before run_tasks returned


def test_errors_keep_their_file_through_pickling():
    import pickle

    from tesko.errors import TeskoError

    e = pickle.loads(pickle.dumps(TeskoError("cannot decompress", "x_R2.fq.gz")))
    assert str(e) == "x_R2.fq.gz: cannot decompress" and e.path == "x_R2.fq.gz"
    t = pickle.loads(pickle.dumps(TaskError("lane 1: x", exit_code=2)))
    assert str(t) == "lane 1: x" and t.exit_code == 2


def _chunks(tmp_path, bad=None):
    import numpy as np

    from support.index_model import write_chunk

    rng = np.random.default_rng(3)
    chunks = []
    for i in range(3):
        kmers = rng.integers(0, 4 ** 8, 4000)
        chunks.append(write_chunk(tmp_path / f"c{i}.bin", sorted(zip(kmers.tolist(), rng.integers(0, 90, 4000).tolist()))))
    if bad is not None:
        chunks.append(write_chunk(tmp_path / "bad.bin", bad))
    return chunks


def _files(path):
    import os

    return {n: open(os.path.join(path, n), "rb").read() for n in sorted(os.listdir(path))}


def test_merge_split_across_workers_is_the_serial_merge(client, tmp_path):
    import os

    from tesko.index_build import merge_chunks

    chunks = _chunks(tmp_path)
    merge_chunks(chunks, str(tmp_path / "serial"), 8, 3)
    parts = tmp_path / "parts"
    merge_chunks(chunks, str(tmp_path / "dask"), 8, 3, runner=as_runner(client), parts_dir=str(parts))
    assert _files(str(tmp_path / "dask")) == _files(str(tmp_path / "serial"))
    assert not parts.exists() and sorted(os.listdir(tmp_path / "dask")) == sorted(os.listdir(tmp_path / "serial"))


def test_failing_range_task_leaves_no_index_and_no_parts(client, tmp_path):
    from tesko.index_build import merge_chunks

    chunks = _chunks(tmp_path, bad=[(70000, 1), (65000, 1)])  # out of pair order, in the last prefixes
    parts, out = tmp_path / "parts", tmp_path / "dask"
    with pytest.raises(TaskError, match="prefixes .*bad.bin is not in pair order"):
        merge_chunks(chunks, str(out), 9, 3, runner=as_runner(client), parts_dir=str(parts))
    assert not parts.exists() and not (out / "meta.json").exists()
