"""The kernel's task executor: named tasks run apart from the request, inside the kernel.

`enqueue(name, *args, **kwargs)` hands the task to a bounded pool of worker threads and returns
at once. Tasks stay in this process's memory: what they carry (a request scope holds the
caller's raw token) is never written anywhere or handed to another process. A task that raises
is logged; its worker thread goes on with the next one.

Work is bounded twice over. At most `max_waiting` tasks, holding at most `max_waiting_bytes`
together (each task's bytes as `task_sizes` tells them), wait for a worker: past either,
`enqueue` raises `QueueFullError` and keeps nothing, so a flood of starts cannot grow the
kernel's memory without end. And a task whose key (`task_keys`) names work that already waits
or runs is not enqueued again: two runs of one session would write one record in turns.

A running task can ask when it was enqueued (`enqueued_at`): the backend client fails the calls
of tasks that waited through a time-out of the backend at once, together with it.
"""
import logging
import threading
import time
from concurrent.futures import ThreadPoolExecutor

logger = logging.getLogger(__name__)

_running = threading.local()


def enqueued_at():
    """The `time.monotonic()` at which the task this thread runs was enqueued; None outside tasks."""
    return getattr(_running, "enqueued_at", None)


class UnknownTaskError(ValueError):
    pass


class QueueFullError(RuntimeError):
    """As many tasks as allowed already wait for a worker; nothing was enqueued."""


class TaskExecutor:
    def __init__(self, tasks, max_workers=4, max_waiting=None, task_keys=None, max_waiting_bytes=None,
                 task_sizes=None, task_packing=None):
        """`tasks` maps each task name to the callable that runs it.

        `max_waiting` bounds the tasks that wait for a worker (None: no bound). `task_keys` maps
        a task name to a function of the task's arguments that names the work it does.
        `max_waiting_bytes` bounds the bytes the waiting tasks hold together (None: no bound);
        `task_sizes` maps a task name to a function of its arguments that tells its bytes (a
        task without one counts none). `task_packing` maps a task name to `(pack, unpack)`: the
        arguments wait as `pack(args, kwargs)` makes them, and the task runs with what `unpack`
        makes of those again (both answer an `(args, kwargs)` pair), so that what waits is what
        was counted.
        """
        if max_waiting is not None and max_waiting < 1:
            raise ValueError("max_waiting must be at least 1")
        if max_waiting_bytes is not None and max_waiting_bytes < 1:
            raise ValueError("max_waiting_bytes must be at least 1")
        self._tasks = dict(tasks)
        self._keys = dict(task_keys or {})
        self._sizes = dict(task_sizes or {})
        self._packing = dict(task_packing or {})
        self._max_waiting = max_waiting
        self._max_waiting_bytes = max_waiting_bytes
        self._waiting_bytes = 0
        self._pool = ThreadPoolExecutor(max_workers=max_workers, thread_name_prefix="kernel-task")
        self._lock = threading.Condition()
        self._enqueued = 0
        self._finished = 0
        self._waiting = 0
        self._active = set()  # (name, key) of the keyed tasks that wait or run

    @property
    def task_names(self):
        return sorted(self._tasks)

    @property
    def enqueued(self):
        """How many tasks were ever enqueued."""
        with self._lock:
            return self._enqueued

    @property
    def waiting(self):
        """How many tasks wait for a worker now."""
        with self._lock:
            return self._waiting

    @property
    def waiting_bytes(self):
        """The bytes the tasks waiting for a worker hold now."""
        with self._lock:
            return self._waiting_bytes

    def enqueue(self, name, *args, **kwargs):
        """Enqueues the task; False when the same work already waits or runs (nothing enqueued).

        Raises QueueFullError when `max_waiting` tasks already wait."""
        try:
            task = self._tasks[name]
        except (KeyError, TypeError):
            raise UnknownTaskError(f"There is no task named {name!r}") from None
        key_of = self._keys.get(name)
        active_key = (name, key_of(*args, **kwargs)) if key_of is not None else None
        size_of = self._sizes.get(name)
        size = size_of(*args, **kwargs) if size_of is not None else 0
        # Checked and reserved in one step: two equal starts at the same moment enqueue once.
        with self._lock:
            if active_key is not None and active_key in self._active:
                logger.info("Task %s is already waiting or running; not enqueued again", name)
                return False
            if self._max_waiting is not None and self._waiting >= self._max_waiting:
                raise QueueFullError(f"{self._waiting} tasks are already waiting; try again later")
            # A task larger than the whole bound still runs once nothing else waits.
            if (self._max_waiting_bytes is not None and self._waiting_bytes
                    and self._waiting_bytes + size > self._max_waiting_bytes):
                raise QueueFullError(f"the tasks already waiting hold {self._waiting_bytes} bytes; try again later")
            self._enqueued += 1
            self._waiting += 1
            self._waiting_bytes += size
            if active_key is not None:
                self._active.add(active_key)
        try:
            packing = self._packing.get(name)
            if packing is not None:
                args, kwargs = packing[0](args, kwargs)
            self._pool.submit(self._run, name, task, args, kwargs, active_key, size, time.monotonic())
        except BaseException:
            with self._lock:
                self._waiting -= 1
                self._waiting_bytes -= size
                self._finished += 1
                self._active.discard(active_key)
                self._lock.notify_all()
            raise
        logger.info("Enqueued task %s", name)
        return True

    def _run(self, name, task, args, kwargs, active_key, size, enqueued):
        with self._lock:
            self._waiting -= 1
            self._waiting_bytes -= size
        _running.enqueued_at = enqueued
        try:
            packing = self._packing.get(name)
            if packing is not None:
                args, kwargs = packing[1](args, kwargs)
            task(*args, **kwargs)
        except Exception:
            logger.exception("Task %s failed", name)
        finally:
            _running.enqueued_at = None
            # The key is given up only once the task has written its last record.
            with self._lock:
                self._active.discard(active_key)
                self._finished += 1
                self._lock.notify_all()

    def wait_idle(self, timeout=None):
        """Waits until every task enqueued so far has ended; False on time-out."""
        with self._lock:
            return self._lock.wait_for(lambda: self._finished >= self._enqueued, timeout)

    def shutdown(self, wait=True):
        self._pool.shutdown(wait=wait, cancel_futures=not wait)
