"""The kernel's task executor: named tasks run apart from the request, inside the kernel.

`enqueue(name, *args, **kwargs)` hands the task to a bounded pool of worker threads and returns
at once. Tasks stay in this process's memory: what they carry (a request scope holds the
caller's raw token) is never written anywhere or handed to another process. A task that raises
is logged; its worker thread goes on with the next one.
"""
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

logger = logging.getLogger(__name__)


class UnknownTaskError(ValueError):
    pass


class TaskExecutor:
    def __init__(self, tasks, max_workers=4):
        """`tasks` maps each task name to the callable that runs it."""
        self._tasks = dict(tasks)
        self._pool = ThreadPoolExecutor(max_workers=max_workers, thread_name_prefix="kernel-task")
        self._lock = threading.Condition()
        self._enqueued = 0
        self._finished = 0

    @property
    def task_names(self):
        return sorted(self._tasks)

    @property
    def enqueued(self):
        """How many tasks were ever enqueued."""
        with self._lock:
            return self._enqueued

    def enqueue(self, name, *args, **kwargs):
        try:
            task = self._tasks[name]
        except (KeyError, TypeError):
            raise UnknownTaskError(f"There is no task named {name!r}") from None
        with self._lock:
            self._enqueued += 1
        try:
            self._pool.submit(self._run, name, task, args, kwargs)
        except BaseException:
            with self._lock:
                self._finished += 1
                self._lock.notify_all()
            raise
        logger.info("Enqueued task %s", name)

    def _run(self, name, task, args, kwargs):
        try:
            task(*args, **kwargs)
        except Exception:
            logger.exception("Task %s failed", name)
        finally:
            with self._lock:
                self._finished += 1
                self._lock.notify_all()

    def wait_idle(self, timeout=None):
        """Waits until every task enqueued so far has ended; False on time-out."""
        with self._lock:
            return self._lock.wait_for(lambda: self._finished >= self._enqueued, timeout)

    def shutdown(self, wait=True):
        self._pool.shutdown(wait=wait, cancel_futures=not wait)
