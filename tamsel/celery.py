"""The backend's Celery application, the one `celery -A tamsel worker` runs.

Its configuration is the Django settings' CELERY_* names; its tasks are those of the installed
applications' `tasks` modules. Everything goes through the one queue "tamsel".
"""
import logging.config
import os

from celery import Celery, signals

from kshared import env

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")


@env.exit_on_error
def _read_settings():
    """Reads the settings module now. Celery would read it later, inside its own error handling,
    which prints a traceback for whatever escapes (the `-A` option's loader does); a wrong setting
    ends the worker here instead, with its one line."""
    from django.conf import settings

    return settings.INSTALLED_APPS


_read_settings()

QUEUE = "tamsel"

app = Celery("tamsel")
app.config_from_object("django.conf:settings", namespace="CELERY")
app.conf.task_default_queue = QUEUE


def _no_retry_after_a_timeout(exc, interval):
    """A refused connection is worth a quick retry; a broker that let the deadline pass
    (TAMSEL_BROKER_TIMEOUT) answers a second try no sooner, and the request waits for it."""
    from redis.exceptions import TimeoutError as RedisTimeout

    if isinstance(exc, (RedisTimeout, TimeoutError)):
        raise exc


@app.on_after_configure.connect
def _publishing_policy(sender, **_):
    # Under the settings' namespace: the plain name would be set beside it and never read.
    sender.conf.CELERY_TASK_PUBLISH_RETRY_POLICY = dict(sender.conf.task_publish_retry_policy,
                                                        errback=_no_retry_after_a_timeout)
app.autodiscover_tasks()


@signals.celeryd_init.connect
@signals.setup_logging.connect
def _log_as_the_backend(**_):
    """The worker logs as the backend does, through Django's LOGGING, from its first line on
    (its start-up warnings included).

    Connected to `setup_logging`, this also keeps Celery from putting its own handler and format
    on the root logger, where every record of a logger with a handler of its own was printed a
    second time."""
    from django.conf import settings

    logging.config.dictConfig(settings.LOGGING)
    logging.captureWarnings(True)


@signals.worker_ready.connect
def _start_sweep(**_):
    """Removals that were answered but lost (the broker keeps nothing on disk) are scheduled
    again: now and at an interval."""
    from tamsel.tasks.sweep import SWEEP

    SWEEP.start()


@signals.worker_shutdown.connect
def _stop_sweep(**_):
    from tamsel.tasks.sweep import SWEEP

    SWEEP.stop()
