"""Parallel work on Dask: a local cluster of worker processes, or an existing scheduler on a cluster.

Commands call :func:`task_runner` (or :func:`task_client`) with the user's ``--workers`` /
``--scheduler`` and hand their independent pieces of work (lanes, samples, prefix ranges of a merge,
slices of target groups) to the runner's ``map``. The :class:`SerialRunner` runs the same functions
one after another in this process, with the same results, so callers need not tell the two apart.
Dask is an optional extra (``pip install 'tesko[distributed]'``).
"""

from __future__ import annotations

import logging
import os
import signal
import time
import uuid
import weakref
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Sequence, TypeVar

from tesko.errors import ParameterError, TeskoError, UsageError

T = TypeVar("T")
R = TypeVar("R")

log = logging.getLogger("tesko")


class TaskError(TeskoError):
    """A task failed: the message names the task's input and repeats its error."""

    def __init__(self, message: str, path: str | None = None, exit_code: int = 1) -> None:
        super().__init__(message, path)
        self.exit_code = exit_code

    def __reduce__(self):
        return (type(self), (Exception.__str__(self), self.path, self.exit_code))


# Clients whose LocalCluster this module started: their workers may be restarted to stop a task.
_owned: "weakref.WeakSet[Any]" = weakref.WeakSet()


@contextmanager
def task_client(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """Yields a ``distributed.Client`` (or None for serial work) and shuts down what it started.

    ``workers`` starts a LocalCluster of that many single-threaded worker processes (the native core
    runs one thread per call, so processes, not threads, use the cores); ``scheduler`` connects to a
    running scheduler, whose workers must see the same file system paths as this client.
    """
    if workers is not None and scheduler is not None:
        raise ParameterError("{workers:name} and {scheduler:name} cannot be used together", workers=workers,
                             scheduler=scheduler)
    if workers is not None and workers < 1:
        raise ParameterError("{workers} must be at least 1", workers=workers)
    if not scheduler and (workers is None or workers == 1):
        yield None
        return
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError(
            "parallel runs need Dask: pip install 'tesko[distributed]' (or run without --workers/--scheduler)"
        ) from None
    if scheduler:
        try:
            client = Client(scheduler, timeout="30s")
        except (OSError, TimeoutError) as e:
            raise TeskoError(f"cannot connect to the Dask scheduler ({e})", scheduler) from None
        try:
            yield client
        finally:
            client.close()
        return
    cluster = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",  # any free port: never a clash with another cluster on 8787
        silence_logs=logging.CRITICAL,  # a failed task is reported once, by the command
    )
    client = Client(cluster)
    _owned.add(client)
    client.wait_for_workers(workers or 1)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


class SerialRunner:
    """Runs tasks one after another in this process. ``local``: tasks may take objects that live
    here (native objects, callbacks) instead of paths."""

    client = None
    workers = 1
    local = True

    def map(self, fn: Callable[..., R], items: Sequence[T], labels: Sequence[str],
            on_done: Callable[[int, R], None] | None = None, **kwargs: Any) -> list[R]:
        """As :func:`run_tasks`: ``fn(item, **kwargs)`` for every item, results in item order."""
        return run_tasks(None, fn, items, labels, on_done, **kwargs)

    def describe(self) -> str:
        return "this process"


class DaskRunner:
    """Runs tasks on the workers of a Dask client. Only paths, settings and small results should
    cross: every worker must see the same file system paths as this process."""

    local = False

    def __init__(self, client: Any) -> None:
        self.client = client

    @property
    def workers(self) -> int:
        """Tasks that may run at once: the worker threads of the cluster."""
        info = self.client.scheduler_info().get("workers", {})
        return max(1, sum(int(w.get("nthreads", 1)) for w in info.values()))

    def map(self, fn: Callable[..., R], items: Sequence[T], labels: Sequence[str],
            on_done: Callable[[int, R], None] | None = None, **kwargs: Any) -> list[R]:
        return run_tasks(self.client, fn, items, labels, on_done, **kwargs)

    def describe(self) -> str:
        n = len(self.client.scheduler_info().get("workers", {}))
        return f"{n} Dask worker(s) at {self.client.scheduler.address}"


Runner = SerialRunner | DaskRunner


def as_runner(client_or_runner: Any) -> Runner:
    """The runner of a Dask client, of None (serial), or the runner given."""
    if client_or_runner is None:
        return SerialRunner()
    if isinstance(client_or_runner, (SerialRunner, DaskRunner)):
        return client_or_runner
    return DaskRunner(client_or_runner)


@contextmanager
def task_runner(workers: int | None = None, scheduler: str | None = None) -> Iterator[Runner]:
    """:func:`task_client` as a runner: serial without workers or scheduler, Dask otherwise."""
    with task_client(workers, scheduler) as client:
        yield as_runner(client)


def run_tasks(
    client: Any,
    fn: Callable[..., R],
    items: Sequence[T],
    labels: Sequence[str],
    on_done: Callable[[int, R], None] | None = None,
    **kwargs: Any,
) -> list[R]:
    """Runs ``fn(item, **kwargs)`` for every item and returns the results in item order.

    ``labels`` name each item's input in error messages. ``on_done(i, result)`` is called on this
    process as each task finishes (progress). The first failing task cancels the rest and raises
    TaskError with its label; Ctrl-C cancels every task before the interrupt propagates. Either way
    no task of the call is still running when this returns, so its output files can be removed.
    """
    if len(labels) != len(items):
        raise ValueError("one label per item is needed")
    results: list[Any] = [None] * len(items)
    if client is None:
        for i, item in enumerate(items):
            try:
                results[i] = fn(item, **kwargs)
            except (TeskoError, OSError, ValueError, RuntimeError, MemoryError, EOFError) as e:
                raise task_error(labels[i], e) from e
            if on_done is not None:
                on_done(i, results[i])
        return results

    from distributed import as_completed

    # A key of its own per run: two runs on one scheduler must never share results.
    run = f"tesko-{uuid.uuid4().hex[:12]}"
    futures = [client.submit(fn, item, pure=False, key=f"{run}-{i}-{_slug(labels[i])}", **kwargs)
               for i, item in enumerate(items)]
    index_of = {f.key: i for i, f in enumerate(futures)}
    try:
        for future in as_completed(futures):
            i = index_of[future.key]
            if future.status == "error":
                error = future.exception()
                raise task_error(labels[i], error) from error
            results[i] = future.result()
            if on_done is not None:
                on_done(i, results[i])
    except BaseException:
        client.cancel(futures)
        _stop_running(client, run)
        raise
    return results


def task_error(label: str, error: BaseException) -> TaskError:
    """The error of a task as one line naming its input: "label: problem" (the problem's own file
    kept, without repeating the label)."""
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        text = f"{error.filename}: {error.strerror}"
    else:
        text = " ".join(str(error).split()) or type(error).__name__
    if not text.startswith(f"{label}: "):
        text = f"{label}: {text}"
    return TaskError(text, exit_code=getattr(error, "exit_code", 1))


def _executing(prefix: str, dask_worker: Any = None) -> list[str]:
    # Cancelled tasks stay in the worker's executing set until their function returns.
    return [str(ts.key) for ts in list(dask_worker.state.executing) if str(ts.key).startswith(prefix)]


def _stop_running(client: Any, run: str) -> None:
    """Returns once no task of this run is still executing anywhere, so that the caller may remove
    the files they write. Cancelling only drops tasks that have not started: running ones are stopped
    by killing their worker processes when this module started the (local) cluster, whose nannies
    then start fresh ones; on a shared cluster, whose workers may run other people's work, they are
    waited for."""
    announced = False
    for attempt in range(10**9):
        try:
            busy = {w: keys for w, keys in client.run(_executing, run).items() if keys}
        except Exception:  # noqa: BLE001 - a cluster shutting down holds no task of ours
            return
        if not busy:
            if attempt:
                return
            time.sleep(0.2)  # a task the cancel message has not yet reached may just be starting
            continue
        if client in _owned:
            _kill(client.run(os.getpid, workers=list(busy)).values())
            continue
        if not announced:
            log.warning(f"waiting for {sum(map(len, busy.values()))} running task(s) to finish "
                        "(a shared cluster's workers are not restarted)")
            announced = True
        time.sleep(0.5)


def _kill(pids: Any) -> None:
    """SIGKILL to local worker processes (a graceful close would let the task finish), and wait
    until they are gone or dead but not yet reaped."""
    pids = list(pids)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.time() + 10
    while time.time() < deadline and any(_alive(pid) for pid in pids):
        time.sleep(0.02)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
    except OSError:  # no /proc: signal 0 says whether it still exists
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return True


def _slug(text: str) -> str:
    return "".join(c if c.isalnum() or c in "._-" else "_" for c in text)[-60:]
