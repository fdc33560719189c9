"""Parallel work on Dask: a local cluster of worker processes, or an existing scheduler on a cluster.

Commands call :func:`task_client` with the user's ``--workers`` / ``--scheduler`` and hand their
independent pieces of work (lanes, samples, slices of target groups) to :func:`run_tasks`. Without a
client the same functions run one after another in this process, with the same results.
Dask is an optional extra (``pip install 'tesko[distributed]'``).
"""

from __future__ import annotations

import logging
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Sequence, TypeVar

from tesko.errors import TeskoError, UsageError

T = TypeVar("T")
R = TypeVar("R")

log = logging.getLogger("tesko")


class TaskError(TeskoError):
    """A task failed: the message names the task's input and repeats its error."""


@contextmanager
def task_client(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """Yields a ``distributed.Client`` (or None for serial work) and shuts down what it started.

    ``workers`` starts a LocalCluster of that many single-threaded worker processes (the native core
    runs one thread per call, so processes, not threads, use the cores); ``scheduler`` connects to a
    running scheduler, whose workers must see the same file system paths as this client.
    """
    if workers is not None and scheduler is not None:
        raise UsageError("--workers and --scheduler cannot be used together")
    if workers is not None and workers < 1:
        raise UsageError(f"--workers must be at least 1, got {workers}")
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
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    client = Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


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
    TaskError with its label; Ctrl-C cancels every task before the interrupt propagates.
    """
    if len(labels) != len(items):
        raise ValueError("one label per item is needed")
    results: list[Any] = [None] * len(items)
    if client is None:
        for i, item in enumerate(items):
            try:
                results[i] = fn(item, **kwargs)
            except TeskoError:
                raise
            except (OSError, ValueError, RuntimeError, MemoryError) as e:
                raise TaskError(f"{labels[i]}: {e}") from e
            if on_done is not None:
                on_done(i, results[i])
        return results

    from distributed import as_completed

    futures = [client.submit(fn, item, pure=False, key=f"tesko-{i}-{_slug(labels[i])}", **kwargs)
               for i, item in enumerate(items)]
    index_of = {f.key: i for i, f in enumerate(futures)}
    try:
        for future in as_completed(futures):
            i = index_of[future.key]
            if future.status == "error":
                error = future.exception()
                raise TaskError(f"{labels[i]}: {error}") from error
            results[i] = future.result()
            if on_done is not None:
                on_done(i, results[i])
    except BaseException:
        client.cancel(futures)
        raise
    return results


def _slug(text: str) -> str:
    return "".join(c if c.isalnum() or c in "._-" else "_" for c in text)[-60:]
