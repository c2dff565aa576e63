"""The glue between a queue task and the worker function it runs."""
import logging
import threading

logger = logging.getLogger(__name__)


class CancelToken:
    """Tells a worker function whether it should stop early; set by whoever cancels the work."""

    def __init__(self):
        self._event = threading.Event()

    def cancel(self):
        self._event.set()

    @property
    def is_cancelled(self):
        return self._event.is_set()


# The work that failed in this process and has not succeeded since, by task and arguments. The
# sweep schedules a removal that keeps failing again every TAMSEL_SWEEP_SECONDS, for as long as the
# worker runs: its traceback goes to the log the first time, then one line says it failed again.
_failing = set()
_failing_lock = threading.Lock()


def work_in_celery(task, fn, *args):
    """Runs `fn(cancel_token, status_callback, *args)` for the bound queue task `task`.

    A failure raises, and the queue logs it as a failed task with its traceback; the same work
    failing again in this process is one error line instead, and the task ends as ignored."""
    from celery.exceptions import Ignore

    task_id = getattr(task.request, "id", None)

    def status_callback(status):
        logger.debug("Task %s (%s): %s", task.name, task_id, status)

    key = (task.name, repr(args))
    try:
        result = fn(CancelToken(), status_callback, *args)
    except Exception as exc:
        with _failing_lock:
            again = key in _failing
            _failing.add(key)
        if not again:
            raise
        logger.error("Task %s[%s] failed again for %s: %r (its traceback was logged when it first failed)",
                     task.name, task_id, ", ".join(map(repr, args)), exc)
        raise Ignore() from None
    with _failing_lock:
        _failing.discard(key)
    return result
