import pytest

from tesko.errors import UsageError
from tesko.parallel import TaskError, run_tasks, task_client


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


@pytest.mark.parametrize("kwargs", [{"workers": 0}, {"workers": 2, "scheduler": "tcp://x:1"}])
def test_bad_worker_options(kwargs):
    with pytest.raises(UsageError):
        with task_client(**kwargs):
            pass


def test_one_worker_is_serial():
    with task_client(workers=1) as c:
        assert c is None
