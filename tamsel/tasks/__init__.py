"""Background work of the backend: a named task, run by a queue worker outside the request."""
import logging

logger = logging.getLogger(__name__)


def run_async(task_name, fn, *args):
    """Has the queue run the task `task_name`, whose body calls `fn(cancel_token, status_callback, *args)`.

    The worker reaches `fn` through the task registered under that name; only the arguments
    travel through the queue. Inside a record write that can be taken back, the task is published
    once the write is committed, so that a slow broker never holds the write lock (None is
    returned then). The broker gets TAMSEL_BROKER_TIMEOUT in all, shared with the request's other
    publishes.

    With eager tasks configured (no broker), this process runs the task where the queue would
    have it run: in the place of its publish, so once the write is committed and its lock let go
    (a removal of many files holds no writer back), and as a worker runs it. Its failure is logged
    as a worker logs a failed task and reaches neither the caller nor the answer, which says what
    was committed.
    """
    from tamsel import settings
    from tamsel.celery import QUEUE, app
    from tamsel.guards import defer_publish

    if settings.CELERY_TASK_ALWAYS_EAGER:
        def publish():
            logger.debug("Running %s here (eager tasks)", task_name)
            return app.tasks[task_name].apply(args=args, throw=False)
    else:
        def publish():
            from tamsel.broker import deadline

            logger.debug("Queueing %s", task_name)
            with deadline(settings.BROKER_TIMEOUT):
                return app.send_task(task_name, args=list(args), queue=QUEUE)

    if defer_publish(publish):
        return None
    return publish()
