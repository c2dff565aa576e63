"""The background removal's real road: a Redis server and a Celery worker, each a child process."""
import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

ROOT = str(pathlib.Path(__file__).resolve().parents[3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Queue:
    def __init__(self, tmp):
        self.tmp = tmp
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.upload_root = os.path.realpath(tmp / "uploads")
        os.makedirs(self.upload_root)
        self.log = tmp / "worker.log"

    def start(self):
        self.redis = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", str(self.tmp)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import redis

        def pong():
            try:
                return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1).ping()
            except redis.ConnectionError:
                return False

        wait_for(pong, 20, "the Redis server")
        env = dict(os.environ, PYTHONPATH=ROOT, TAMSEL_BROKER_URL=self.url, TAMSEL_IS_CONTAINERIZED="1",
                   TAMSEL_FILE_UPLOAD_ROOT=self.upload_root, TAMSEL_DATA_DIR=str(self.tmp / "data"),
                   TAMSEL_SERVICE_TOKEN="unused")
        env.pop("DJANGO_SETTINGS_MODULE", None)
        with open(self.log, "wb") as log:
            self.worker = subprocess.Popen(
                [sys.executable, "-m", "celery", "-A", "tamsel", "worker", "--queues=tamsel", "--pool=solo",
                 "--loglevel=INFO", "--without-gossip", "--without-mingle", "--without-heartbeat",
                 "--hostname=test@127.0.0.1"], cwd=self.tmp, env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: "ready." in self.log.read_text() or self.worker.poll() is not None, 60, "the worker")
        assert self.worker.poll() is None, self.log.read_text()

    def stop(self):
        for proc in (getattr(self, "worker", None), getattr(self, "redis", None)):
            if proc is not None:
                stop(proc)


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
    project.delete()
    wait_for(lambda: not upload.exists(), 30, "the removal")
    assert upload.parent.is_dir()  # the project's own folder stays
    wait_for(lambda: f"Removed dataset at {upload}" in queue.log.read_text(), 10, "the worker's log line")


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
    # Sent straight to the queue, past every test the backend makes before it schedules.
    sending_to.send_task("delete_path", args=[str(victim)], queue="tamsel")
    sending_to.send_task("delete_path", args=[str(marker)], queue="tamsel")
    wait_for(lambda: not marker.exists(), 30, "the worker to take both tasks")
    assert (victim / "keep").is_file()
    wait_for(lambda: f"Refused to remove {victim}" in queue.log.read_text(), 10, "the refusal in the worker's log")
