"""The backend served as `make run` serves it: the Procfile's command, gunicorn, several workers."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import psutil
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN = "serving-test-token"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]+ - [\w.]+:\d+ - ")

# Both start real servers: one xdist worker runs them one after the other.
pytestmark = pytest.mark.xdist_group("served_backend")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_command():
    with open(os.path.join(ROOT, "Procfile")) as f:
        return next(line.split(":", 1)[1].strip() for line in f if line.startswith("backend:"))


def served_app_command():
    """The Procfile's command, serving the test app of tests/tamsel/served instead of the backend's."""
    served = os.path.join(ROOT, "tests", "tamsel", "served")
    return backend_command().replace("tamsel.wsgi:application", f"--pythonpath {served} backend_app:application")


class Served:
    """A command run as `make run` runs a Procfile line: `sh -c`, in a process group of its own."""

    def __init__(self, tmp_path, command, **env):
        self.port = free_port()
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.log = tmp_path / "backend.log"
        environment = dict(os.environ, PYTHONPATH=ROOT, KS_BACKEND_PORT=str(self.port), HOME=str(self.home),
                           TAMSEL_DATA_DIR=str(tmp_path / "data"), TAMSEL_SERVICE_TOKEN=TOKEN,
                           PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
        for name in ("DJANGO_SETTINGS_MODULE", "TAMSEL_DATABASE", "TAMSEL_EXTERNAL_IP_RESOLVER_ENDPOINT",
                     "XDG_RUNTIME_DIR"):
            environment.pop(name, None)
        environment.update(env)
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["sh", "-c", command], cwd=ROOT, env=environment, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.master = psutil.Process(self.proc.pid)
        deadline = time.monotonic() + 90
        while self.get("/api/projects/", timeout=2)[0] != 200:
            assert self.proc.poll() is None, self.output()
            assert time.monotonic() < deadline, self.output()
            time.sleep(0.2)

    def get(self, path, timeout=30):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers={"X-Tamsel-Token": TOKEN})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except OSError as e:
            return None, e

    def workers(self, count=None):
        """The worker pids; with `count`, once that many are up and none other."""
        deadline = time.monotonic() + 20
        while True:
            pids = {p.pid for p in self.master.children()}
            if count is None or len(pids) == count:
                return pids
            assert time.monotonic() < deadline, self.output()
            time.sleep(0.1)

    def output(self):
        return self.log.read_text(errors="replace")

    def stop(self):
        """SIGTERM, as `make run` sends it to the program's group; every process ends."""
        processes = [self.master, *self.master.children()]
        os.killpg(self.proc.pid, signal.SIGTERM)
        gone, alive = psutil.wait_procs(processes, timeout=15)
        for process in alive:
            process.kill()
        return alive


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(command, **env):
        started.append(Served(tmp_path, command, **env))
        return started[-1]

    yield start
    for served in started:
        if served.proc.poll() is None:
            served.stop()


def test_the_procfile_backend_serves_from_several_workers(serve, tmp_path):
    served = serve(backend_command(), TAMSEL_WEB_WORKERS="3")
    assert served.master.pid not in served.workers(3)

    # Concurrent clients are all answered.
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(served.get("/api/projects/")[0])) for _ in range(24)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [200] * 24

    # gunicorn speaks in the system's line format, and keeps nothing in the user's home folder.
    lines = [line for line in served.output().splitlines() if "gunicorn" in line]
    assert lines and all(LINE.match(line) for line in lines), lines
    assert not any(served.home.iterdir())

    # One SIGTERM ends the master and every worker, before `make run` would resort to SIGKILL.
    started = time.monotonic()
    assert served.stop() == []
    assert time.monotonic() - started < 5


def test_a_request_past_the_time_limit_is_ended_and_its_worker_replaced(serve, tmp_path):
    mark = tmp_path / "slow.pid"
    served = serve(served_app_command(), TAMSEL_WEB_WORKERS="2", TAMSEL_REQUEST_TIMEOUT="1", SLOW_MARK=str(mark))
    before = served.workers(2)

    started = time.monotonic()
    assert served.get("/slow/", timeout=30) == (
        503, b'{"detail": "The request took longer than 1 seconds and was stopped."}')
    assert time.monotonic() - started < 10
    slow = int(mark.read_text())
    assert slow in before
    assert re.search(rf"WORKER TIMEOUT \(pid:{slow}\)", served.output())

    # A fresh worker takes its place, and the backend answers as before.
    deadline = time.monotonic() + 20
    while slow in served.workers():
        assert time.monotonic() < deadline, served.output()
        time.sleep(0.1)
    assert len(served.workers(2)) == 2
    assert not psutil.pid_exists(slow) or psutil.Process(slow).status() == psutil.STATUS_ZOMBIE
    assert served.get("/api/projects/") == (200, b"[]")


def test_no_worker_inherits_the_masters_database_connection(serve, tmp_path):
    # The test app queries the database while it loads, in the master.
    served = serve(served_app_command(), TAMSEL_WEB_WORKERS="2", SLOW_MARK=str(tmp_path / "unused"))
    database = str(tmp_path / "data" / "tamsel.sqlite3")
    assert database not in {f.path for f in served.master.open_files()}
    for pid in served.workers(2):
        assert database not in {f.path for f in psutil.Process(pid).open_files()}



@pytest.mark.parametrize("env, expected", [
    ({}, "default 30"),
    ({"TAMSEL_WEB_WORKERS": "12", "TAMSEL_REQUEST_TIMEOUT": " 5 "}, "12 5"),
    ({"TAMSEL_WEB_WORKERS": "0"}, "TAMSEL_WEB_WORKERS must be a whole number of at least 1, not '0'"),
    ({"TAMSEL_REQUEST_TIMEOUT": "2.5"}, "TAMSEL_REQUEST_TIMEOUT must be a whole number of seconds of at least 1, not '2.5'"),
])
def test_worker_count_and_time_limit_settings(fresh_python, env, expected):
    proc = fresh_python("""
        from tamsel import gunicorn_conf as conf
        default = min(conf.cores(), conf.MAX_DEFAULT_WORKERS)
        print("default" if conf.workers == default else conf.workers, conf.timeout)
    """, env={"TAMSEL_WEB_WORKERS": None, "TAMSEL_REQUEST_TIMEOUT": None, **env}, check=False)
    assert (proc.stdout + proc.stderr).strip() == expected
    assert proc.returncode == (2 if "must be" in expected else 0)
