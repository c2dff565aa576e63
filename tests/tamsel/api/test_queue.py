"""The background removal's real road: a Redis server and a Celery worker, each a child process."""
import os
import pathlib
import sys

import pytest

import served


class Worker(served.Program):
    """A Celery worker on the test's queue, in server mode."""

    name = "worker"
    start_timeout = 60

    def __init__(self, tmp, broker_url, upload_root):
        command = [sys.executable, "-m", "celery", "-A", "tamsel", "worker", "--queues=tamsel", "--pool=solo",
                   "--loglevel=INFO", "--without-gossip", "--without-mingle", "--without-heartbeat",
                   "--hostname=test@127.0.0.1"]
        super().__init__(tmp, command, cwd=tmp, TAMSEL_BROKER_URL=broker_url, TAMSEL_IS_CONTAINERIZED="1",
                         TAMSEL_FILE_UPLOAD_ROOT=upload_root, TAMSEL_DATA_DIR=tmp / "data",
                         TAMSEL_SERVICE_TOKEN="unused")

    def ready(self):
        return "ready." in self.output()


class Queue:
    def __init__(self, tmp):
        self.upload_root = os.path.realpath(tmp / "uploads")
        os.makedirs(self.upload_root)
        self.redis = served.Redis(tmp)
        self.worker = None
        self.tmp = tmp

    def start(self):
        self.redis.start()
        self.url = self.redis.url
        self.worker = Worker(self.tmp, self.url, self.upload_root).start()
        self.log = self.worker.log
        return self

    def stop(self):
        for program in (self.worker, self.redis):
            if program is not None:
                program.stop()


@pytest.fixture(scope="module")
def queue(tmp_path_factory):
    q = Queue(tmp_path_factory.mktemp("queue"))
    try:
        q.start()
        yield q
    finally:
        q.stop()


@pytest.fixture
def sending_to(queue, monkeypatch):
    """This process's Celery application sends to the test's broker."""
    from tamsel.celery import app

    def forget_connections():
        # close() drops the connection pool but not the producers made on it, which would go on
        # sending to the broker of an earlier queue (one per module run on this xdist worker).
        app.close()
        if "amqp" in app.__dict__:
            app.amqp._producer_pool = None

    forget_connections()
    monkeypatch.setattr(app.conf, "CELERY_BROKER_URL", queue.url)
    yield app
    forget_connections()


@pytest.mark.django_db
def test_a_removed_projects_folder_is_removed_by_the_worker(queue, sending_to, server_mode, monkeypatch):
    from tamsel import settings
    from tamsel.api.models import Project

    monkeypatch.setattr(settings, "FILE_UPLOAD_ROOT", queue.upload_root)
    project = Project.all_objects.create(name="p", owner="any")
    upload = pathlib.Path(project.base_directory)
    (upload / "data").mkdir()
    (upload / "data" / "frame.csv").write_text("a,b\n1,2\n")
    served.projects_removed(queue.worker, [project.pk])  # as the worker's own database will say
    project.delete()
    served.wait_until(lambda: not upload.exists(), 30, "the removal")
    assert upload.parent.is_dir()  # the project's own folder stays
    served.wait_until(lambda: f"Removed dataset at {upload}" in queue.log.read_text(), 10, "the worker's log line",
                      detail=queue.worker.output)


def test_the_worker_knows_the_task_on_the_queue(queue):
    text = queue.log.read_text()
    assert "delete_path" in text and ".> tamsel" in text


def test_the_worker_refuses_a_path_outside_every_projects_folder(queue, sending_to, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep").write_text("x")
    # A project's file, queued after the victim: once it is gone, the worker has had both tasks.
    marker = pathlib.Path(queue.upload_root) / "7" / "upload" / "marker"
    marker.parent.mkdir(parents=True, exist_ok=True)
    marker.write_text("x")
    served.projects_removed(queue.worker, [7])
    # Sent straight to the queue, past every test the backend makes before it schedules.
    sending_to.send_task("delete_path", args=[str(victim)], queue="tamsel")
    sending_to.send_task("delete_path", args=[str(marker)], queue="tamsel")
    served.wait_until(lambda: not marker.exists(), 30, "the worker to take both tasks")
    assert (victim / "keep").is_file()
    served.wait_until(lambda: f"Refused to remove {victim}" in queue.log.read_text(), 10, "the refusal in the worker's log",
                      detail=queue.worker.output)


def test_the_worker_leaves_the_folder_of_a_project_that_is_not_removed(queue, sending_to):
    """A publish that timed out can reach the queue after its request put the project back."""
    import sqlite3

    served.projects_removed(queue.worker, [12])
    with sqlite3.connect(queue.tmp / "data" / "tamsel.sqlite3") as db:
        db.execute("INSERT INTO api_project (project_id, name, default_directory, created, updated, owner, is_removed) "
                   "VALUES (11, 'live', '', '2000-01-01', '2000-01-01', 'any', 0)")
    db.close()
    uploads = {n: pathlib.Path(queue.upload_root) / str(n) / "upload" for n in (10, 11, 12)}
    for upload in uploads.values():
        upload.mkdir(parents=True)
        (upload / "data.csv").write_text("a\n1\n")
    for n in (10, 11, 12):  # no such project, a live one, a removed one (taken last, in order)
        sending_to.send_task("delete_path", args=[str(uploads[n])], queue="tamsel")
    served.wait_until(lambda: not uploads[12].exists(), 30, "the worker to take every task",
                      detail=queue.worker.output)
    log = queue.log.read_text()
    assert (uploads[10] / "data.csv").is_file() and (uploads[11] / "data.csv").is_file()
    assert f"Refused to remove {uploads[10]}: project 10 does not exist" in log
    assert f"Refused to remove {uploads[11]}: project 11 is not removed (its removal was taken back)" in log
