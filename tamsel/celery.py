"""The backend's Celery application, the one `celery -A tamsel worker` runs.

Its configuration is the Django settings' CELERY_* names; its tasks are those of the installed
applications' `tasks` modules. Everything goes through the one queue "tamsel".
"""
import os

from celery import Celery

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")

QUEUE = "tamsel"

app = Celery("tamsel")
app.config_from_object("django.conf:settings", namespace="CELERY")
app.conf.task_default_queue = QUEUE
app.autodiscover_tasks()
