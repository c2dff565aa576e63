"""The worker's sweep: folders of removed projects whose removal was answered but never done.

A removal is answered once its task is on the queue; the broker keeps nothing on disk, so a
broker restarted before the worker took the task loses it. The worker therefore schedules the
removal again, when it starts and then every TAMSEL_SWEEP_SECONDS, for every removed project
whose upload folder remains. The removal is the one every other removal goes through, with the
same confinement, and under the same rule: the worker removes the folder only if the project is
still removed when it comes to it. A folder the removal refuses is logged once and left alone
until it changes. A removal that fails (a file no one may remove, a mount point, a link to a
folder in the place of the project's folder) is scheduled again at every sweep: the worker logs
it in full the first time, then in one line naming the folder each time (tamsel.tasks.celery).
"""
import datetime
import logging
import os
import threading

logger = logging.getLogger(__name__)


class Sweep:
    def __init__(self):
        # project id -> (device, inode) of the folder whose removal was refused
        self.refused = {}
        self.stopped = threading.Event()
        self.thread = None

    def once(self):
        """Schedules the removals; returns how many were scheduled."""
        from django.db import connection
        from django.utils import timezone

        from tamsel import settings
        from tamsel.api.models import Project
        from tamsel.api.removals import is_refusal
        from tamsel.api.tasks import delete_path_async

        if not settings.IS_CONTAINERIZED:
            return 0
        # A removal younger than the longest request may yet be taken back by that request.
        settled = timezone.now() - datetime.timedelta(seconds=settings.REQUEST_TIMEOUT)
        try:
            removed = list(Project.all_objects.filter(is_removed=True, updated__lt=settled)
                           .values_list("pk", flat=True))
        finally:
            connection.close()
        scheduled = 0
        for project_id in removed:
            folder = settings.file_upload_dir(project_id)
            try:
                status = os.lstat(folder)
            except FileNotFoundError:
                self.refused.pop(project_id, None)
                continue
            identity = (status.st_dev, status.st_ino)
            if self.refused.get(project_id) == identity:
                continue
            try:
                delete_path_async(project_id, folder)
            except Exception as exc:
                if not is_refusal(exc, folder):  # the queue, most likely
                    logger.warning("Sweep stopped, to be tried again in %s s: %s: %s", settings.SWEEP_SECONDS,
                                   type(exc).__name__, exc)
                    break
                self.refused[project_id] = identity
                logger.warning("Leaving the folder of removed project %s: %s", project_id, exc)
                continue
            scheduled += 1
        if scheduled:
            logger.info("Scheduled again the removal of %s removed projects' folders", scheduled)
        return scheduled

    # A worker may come up before the backend has made the database's tables (both start at once
    # under `make run`): the sweep then tries again this soon rather than a whole interval later.
    RETRY_SECONDS = 10.0

    def run(self):
        from django.db import DatabaseError

        from tamsel import settings

        while True:
            wait = settings.SWEEP_SECONDS
            try:
                self.once()
            except DatabaseError as exc:
                wait = min(wait, self.RETRY_SECONDS)
                logger.warning("The sweep of removed projects' folders could not read the database, to be tried "
                               "again in %s s: %s", wait, exc)
            except Exception:
                logger.exception("The sweep of removed projects' folders failed")
            if self.stopped.wait(wait):
                return

    def start(self):
        self.thread = threading.Thread(target=self.run, name="sweep", daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()


SWEEP = Sweep()
