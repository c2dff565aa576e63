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


def work_in_celery(task, fn, *args):
    """Runs `fn(cancel_token, status_callback, *args)` for the bound queue task `task`."""
    task_id = getattr(task.request, "id", None)

    def status_callback(status):
        logger.debug("Task %s (%s): %s", task.name, task_id, status)

    return fn(CancelToken(), status_callback, *args)
