"""The backend served as `make run` serves it: the Procfile's command, gunicorn, several workers."""
import os
import re
import signal
import threading
import time

import psutil
import pytest

import served

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]+ - [\w.]+:\d+ - ")

# Both start real servers: one xdist worker runs them one after the other.
pytestmark = pytest.mark.xdist_group("served_backend")


def served_app_command():
    """The Procfile's command, serving the test app of tests/tamsel/served instead of the backend's."""
    app = os.path.join(served.ROOT, "tests", "tamsel", "served")
    return served.procfile_command("backend").replace("$KS_BACKEND_PORT", "{port}").replace(
        "tamsel.wsgi:application", f"--pythonpath {app} backend_app:application")


class Served(served.Backend):
    """The backend with a view of gunicorn's master and workers."""

    def start(self):
        super().start()
        self.master = psutil.Process(self.proc.pid)
        return self

    def get(self, path, timeout=30):
        try:
            status, body, _ = self.request("GET", path, timeout=timeout)
        except OSError as e:
            return None, e
        return status, body

    def workers(self, count=None):
        """The worker pids; with `count`, once that many are up and none other."""
        def pids():
            found = {p.pid for p in self.master.children()}
            return found if count is None or len(found) == count else None

        return served.wait_until(pids, 20, f"{count} gunicorn workers", detail=self.output)

    def stop_every_process(self):
        """SIGTERM, as `make run` sends it to the program's group; the processes left after 15 s."""
        processes = [self.master, *self.master.children()]
        os.killpg(self.proc.pid, signal.SIGTERM)
        return psutil.wait_procs(processes, timeout=15)[1]


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(command=None, **env):
        started.append(Served(tmp_path, command, TAMSEL_IS_CONTAINERIZED="0", **env).start())
        return started[-1]

    yield start
    for backend in started:
        backend.stop()


def test_the_procfile_backend_serves_from_several_workers(serve, tmp_path):
    backend = serve(TAMSEL_WEB_WORKERS="3")
    assert backend.master.pid not in backend.workers(3)

    # Concurrent clients are all answered.
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(backend.get("/api/projects/")[0])) for _ in range(24)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [200] * 24

    # gunicorn speaks in the system's line format, and keeps nothing in the user's home folder.
    lines = [line for line in backend.output().splitlines() if "gunicorn" in line]
    assert lines and all(LINE.match(line) for line in lines), lines
    assert not any(backend.home.iterdir())

    # One SIGTERM ends the master and every worker, before `make run` would resort to SIGKILL.
    started = time.monotonic()
    assert backend.stop_every_process() == []
    assert time.monotonic() - started < 5


def test_a_request_past_the_time_limit_is_ended_and_its_worker_replaced(serve, tmp_path):
    mark = tmp_path / "slow.pid"
    backend = serve(served_app_command(), TAMSEL_WEB_WORKERS="2", TAMSEL_REQUEST_TIMEOUT="1",
                    TAMSEL_BROKER_TIMEOUT="0.5", SLOW_MARK=str(mark))
    before = backend.workers(2)

    started = time.monotonic()
    assert backend.get("/slow/", timeout=30) == (
        503, {"detail": "The request took longer than 1 seconds and was stopped."})
    assert time.monotonic() - started < 10
    slow = int(mark.read_text())
    assert slow in before
    assert re.search(rf"WORKER TIMEOUT \(pid:{slow}\)", backend.output())

    # A fresh worker takes its place, and the backend answers as before.
    served.wait_until(lambda: slow not in backend.workers(), 20, f"worker {slow} to be replaced",
                      detail=backend.output)
    assert len(backend.workers(2)) == 2
    assert not psutil.pid_exists(slow) or psutil.Process(slow).status() == psutil.STATUS_ZOMBIE
    assert backend.get("/api/projects/") == (200, [])


def test_no_worker_inherits_the_masters_database_connection(serve, tmp_path):
    # The test app queries the database while it loads, in the master, and notes which processes
    # hold the database file: the master then, each worker the moment it is forked. A worker may
    # open a connection of its own later, for a request (any client's); that is not inherited.
    forks, mark = tmp_path / "forks", tmp_path / "slow.pid"
    database = str(tmp_path / "data" / "tamsel.sqlite3")
    backend = serve(served_app_command(), TAMSEL_WEB_WORKERS="2", SLOW_MARK=str(mark), FORK_MARK=str(forks))
    workers = backend.workers(2)

    def noted():
        held = dict(line.split() for line in forks.read_text().splitlines())
        return held if {str(pid) for pid in workers | {backend.master.pid}} <= held.keys() else None

    held = served.wait_until(noted, 20, "the notes of the master and both workers", detail=backend.output)
    assert held[str(backend.master.pid)] == "1"  # there was a connection to inherit
    assert {pid: held[str(pid)] for pid in workers} == {pid: "0" for pid in workers}

    # A worker still serving a request that a client gave up on holds a connection of its own.
    threading.Thread(target=backend.get, args=("/slow/", 1), daemon=True).start()
    slow = int(served.wait_until(lambda: mark.exists() and mark.read_text(), 20, "the slow request"))
    assert slow in workers
    served.wait_until(lambda: database in {f.path for f in psutil.Process(slow).open_files()}, 20,
                      "the slow worker's own connection")
    # The master, which serves nothing, holds none once it has forked.
    assert database not in {f.path for f in backend.master.open_files()}


@pytest.mark.parametrize("env, expected", [
    ({}, "default 30"),
    ({"TAMSEL_WEB_WORKERS": "12", "TAMSEL_REQUEST_TIMEOUT": " 5 ", "TAMSEL_BROKER_TIMEOUT": "2"}, "12 5"),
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
