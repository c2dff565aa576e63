"""Background work of the backend: a named task, run by a queue worker outside the request."""
import logging

logger = logging.getLogger(__name__)


def run_async(task_name, fn, *args):
    """Has the queue run the task `task_name`, whose body calls `fn(cancel_token, status_callback, *args)`.

    The worker reaches `fn` through the task registered under that name; only the arguments
    travel through the queue. With eager tasks configured (no broker), the task runs here and
    now instead, and its errors reach the caller.

    Inside a record write that can be taken back, the task is published once the write is
    committed, so that a slow broker never holds the write lock (None is returned then). The
    broker gets TAMSEL_BROKER_TIMEOUT in all, shared with the request's other publishes.
    """
    from tamsel import settings
    from tamsel.celery import QUEUE, app
    from tamsel.guards import defer_publish

    if settings.CELERY_TASK_ALWAYS_EAGER:
        return app.tasks[task_name].apply(args=args, throw=True)

    def publish():
        from tamsel.broker import deadline

        logger.debug("Queueing %s", task_name)
        with deadline(settings.BROKER_TIMEOUT):
            return app.send_task(task_name, args=list(args), queue=QUEUE)

    if defer_publish(publish):
        return None
    return publish()
