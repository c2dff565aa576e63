"""One harness for the programs the tests serve: free ports, waits that say what they waited for,
and child processes in process groups of their own, with a HOME and a data folder of their own,
and the stop signals at their default dispositions.

Import it by its plain name from a test (`import served`) or a benchmark (after putting `tests/`
on `sys.path`). Every program listens on 127.0.0.1 only, and is stopped by its process group,
never by name.
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from tools.runner import groups

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)
TOKEN = "served-test-token-0123456789"
# Taken at import: a test may put a recording socket class in its place meanwhile.
_Socket = socket.socket


class Timeout(AssertionError):
    """A wait ran out; its text says what was waited for."""


def free_port():
    """A port free on 127.0.0.1 now. Another process may take it before it is bound: starters
    retry with a new one when their program fails to bind (see `Program.start`)."""
    with _Socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, what, interval=0.05, detail=None):
    """Calls `condition` until it returns something true, and returns that. After `timeout`
    seconds raises `Timeout` naming `what` (and `detail()`, say a log, when given)."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            extra = f"\n{detail()}" if detail is not None else ""
            raise Timeout(f"timed out after {timeout} s waiting for {what}{extra}")
        time.sleep(interval)


def clean_environment(home, **env):
    """The test process's environment without the system's own settings, with HOME at `home`
    (so that nothing a program keeps in the home folder lands in the real one), the venv's
    scripts first on PATH and the source tree importable."""
    # Make's own variables too: a make a test starts is not a part of the make that ran the tests.
    # Nor is a pytest a test starts a worker of this one (tools/sealed_session.py).
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("TAMSEL_", "KS_"))
                   and k not in ("DJANGO_SETTINGS_MODULE", "XDG_RUNTIME_DIR", "MAKEFLAGS", "MAKELEVEL", "MFLAGS",
                                 "TESTS_IGNORED_SIGNALS")}
    environment.update(HOME=str(home), PYTHONPATH=ROOT, PATH=BIN + os.pathsep + os.environ.get("PATH", ""))
    environment.update({k: str(v) for k, v in env.items()})
    return environment


def stop_group(proc, timeout=15):
    """SIGTERM to the process group of `proc` (started with start_new_session), SIGKILL to what is
    left after `timeout`. Returns True when it ended on SIGTERM."""
    if proc is None or proc.poll() is not None:
        _kill_group(proc)
        _forget_group(proc)
        return True
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
        clean = True
    except subprocess.TimeoutExpired:
        clean = False
    _kill_group(proc)
    proc.wait()
    _forget_group(proc)
    return clean


# Children that outlive a test process keep ports, brokers and files busy for the next run (a
# crashed xdist worker left gunicorn, Redis and Celery serving for minutes). Each program started
# by `popen` therefore ends with this process, whatever ended it: the runner's guard of process
# groups (tools/runner/groups.py). Its parent-death signal fires when the forking *thread* ends,
# so programs are started from a thread that lives as long as this process.
_spawner = None  # (owner pid, queue of calls)
_spawner_lock = threading.Lock()


def _forget_group(proc):
    """The group of `proc` is gone: its number may be given to another, which the guard must not kill."""
    if proc is not None:
        groups.forget(proc.pid)


def _long_lived(call):
    """Runs `call` in a thread that lives as long as this process: a program started from a
    test's short-lived thread would otherwise be killed with that thread."""
    global _spawner
    if threading.current_thread() is threading.main_thread():
        return call()
    import concurrent.futures
    import queue

    with _spawner_lock:
        if _spawner is None or _spawner[0] != os.getpid():
            calls = queue.SimpleQueue()

            def serve():
                while True:
                    future, work = calls.get()
                    if future.set_running_or_notify_cancel():
                        try:
                            future.set_result(work())
                        except BaseException as e:
                            future.set_exception(e)

            threading.Thread(target=serve, name="served-spawner", daemon=True).start()
            _spawner = (os.getpid(), calls)
    future = concurrent.futures.Future()
    _spawner[1].put((future, call))
    return future.result()


def popen(argv, **options):
    """subprocess.Popen of `argv` in a session and process group of its own that ends with this
    process, however it ends (see above), with the stop signals at their default dispositions.
    Stop it with `stop_group`."""
    guard = groups.own_guard()
    return _long_lived(lambda: subprocess.Popen(argv, start_new_session=True, preexec_fn=guard.before_exec(),
                                                **options))


def _kill_group(proc):
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def http_request(port, method, path, body=None, raw=None, headers=None, timeout=60, token=TOKEN):
    """(status, parsed JSON or bytes, headers) of one request to 127.0.0.1:`port`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    all_headers = dict(headers or {})
    if token is not None:
        all_headers.setdefault("X-Tamsel-Token", token)
    if body is not None:
        raw = json.dumps(body).encode()
        all_headers.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=raw, headers=all_headers)
        response = conn.getresponse()
        content = response.read()
        kind = response.getheader("Content-Type") or ""
        answer_headers = dict(response.getheaders())
    finally:
        conn.close()
    return response.status, (json.loads(content) if "json" in kind and content else content), answer_headers


class Program:
    """A command in a process group of its own, with a HOME and a data folder of its own under
    `tmp`, its output in `tmp/<name>.log`. Subclasses say how to tell that it is up."""

    name = "program"
    start_timeout = 90

    def __init__(self, tmp, command, port=None, cwd=ROOT, **env):
        self.tmp = tmp
        self.home = tmp / "home"
        self.home.mkdir(exist_ok=True)
        self.data = tmp / "data"
        self.command = command
        self.port = port or free_port()
        self.cwd = cwd
        self.env = env
        self.log = tmp / f"{self.name}.log"
        self.proc = None

    def environment(self):
        return clean_environment(self.home, **self.env)

    def argv(self):
        """The command, `{port}` filled in; a str runs under `sh -c`, as a Procfile line does."""
        if isinstance(self.command, str):
            return ["sh", "-c", self.command.replace("{port}", str(self.port))]
        return [part.replace("{port}", str(self.port)) for part in self.command]

    def ready(self):
        raise NotImplementedError

    def start(self, attempts=3):
        """Starts it and waits until it is ready; a port taken meanwhile is retried with another."""
        for attempt in range(attempts):
            with open(self.log, "ab") as log:
                self.proc = popen(self.argv(), cwd=self.cwd, env=self.environment(), stdout=log,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                wait_until(lambda: self.proc.poll() is not None or self.ready(), self.start_timeout,
                           f"{self.name} on 127.0.0.1:{self.port}", interval=0.1, detail=self.output)
            except Timeout:
                self.stop()
                raise
            if self.proc.poll() is None:
                return self
            if attempt + 1 < attempts and "in use" in self.output():
                self.port = free_port()
                continue
            raise Timeout(f"{self.name} ended with status {self.proc.returncode}:\n{self.output()}")
        return self

    def output(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self, timeout=15):
        return stop_group(self.proc, timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def procfile_command(name):
    """The Procfile's command line of the program `name`."""
    with open(os.path.join(ROOT, "Procfile")) as f:
        return next(line.split(":", 1)[1].strip() for line in f if line.startswith(f"{name}:"))


class Backend(Program):
    """The backend as `make run` serves it (the Procfile's line: migrate, then gunicorn with the
    project's configuration), or another command given, on its own SQLite file. Server mode and
    eager tasks unless told otherwise."""

    name = "backend"

    def __init__(self, tmp, command=None, cwd=ROOT, **env):
        settings = dict(TAMSEL_DATA_DIR=tmp / "data", TAMSEL_SERVICE_TOKEN=TOKEN, TAMSEL_LOG_LEVEL="WARNING",
                        TAMSEL_IS_CONTAINERIZED="1", TAMSEL_TASKS_EAGER="1")
        settings.update(env)
        super().__init__(tmp, command or procfile_command("backend").replace("$KS_BACKEND_PORT", "{port}"),
                         cwd=cwd, **settings)
        self.upload_root = os.path.realpath(self.env.get("TAMSEL_FILE_UPLOAD_ROOT") or (tmp / "data" / "projects"))

    def environment(self):
        return dict(super().environment(), KS_BACKEND_PORT=str(self.port))

    def ready(self):
        try:
            status, answer, _ = self.request("GET", "/api/get_tf_hub_cache_dir/", timeout=5)
        except OSError:
            return False
        # Ours, not whatever else listens there now.
        return status == 200 and answer == {"tf_hub_cache_dir": str(self.data / "tfhub")}

    def request(self, method, path, body=None, raw=None, headers=None, timeout=60, token=TOKEN):
        return http_request(self.port, method, path, body, raw, headers, timeout, token)


def created(backend, path, body):
    """The record a POST to `path` creates (it must answer 201)."""
    status, answer, _ = backend.request("POST", path, body)
    assert status == 201, answer
    return answer


def project_with_records(backend):
    """A new project with a dataset, a model and a notebook: their ids by kind."""
    project = created(backend, "/api/projects/", {"name": "target", "owner": "any"})["project_id"]
    return {"project": project,
            **{kind: created(backend, f"/api/{kind}s/", {"project": project, "name": kind[0]})[f"{kind}_id"]
               for kind in ("dataset", "model", "notebook")}}


class Redis(Program):
    """A Redis server of the test's own: nothing kept on disk, loopback only."""

    name = "redis"
    start_timeout = 30

    def __init__(self, tmp, password=None):
        command = ["redis-server", "--bind", "127.0.0.1", "--port", "{port}", "--save", "", "--appendonly", "no",
                   "--dir", str(tmp)]
        if password:
            command += ["--requirepass", password]
        super().__init__(tmp, command, cwd=tmp)
        self.password = password

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        return f"redis://{auth}127.0.0.1:{self.port}/0"

    def ready(self):
        import redis

        try:
            return redis.Redis(host="127.0.0.1", port=self.port, password=self.password, socket_timeout=1).ping()
        except redis.RedisError:
            return False

    def pause(self):
        """SIGSTOP: it keeps its connections and answers nothing, as a frozen broker does."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self, timeout=15):
        if self.proc is not None and self.proc.poll() is None:
            self.resume()
        return super().stop(timeout)


class Worker(Program):
    """The backend's queue worker as the Procfile starts it (Celery, one process, the backend's
    queue), on the broker `broker_url`, in its own folder. Server mode unless told otherwise."""

    name = "worker"
    start_timeout = 60

    def __init__(self, tmp, broker_url, **env):
        settings = dict(TAMSEL_DATA_DIR=tmp / "data", TAMSEL_SERVICE_TOKEN=TOKEN, TAMSEL_BROKER_URL=broker_url)
        settings.update(env)
        command = procfile_command("worker") + " --without-gossip --without-mingle --without-heartbeat " \
                                                "--hostname=test-{port}@127.0.0.1"
        super().__init__(tmp, command, cwd=tmp, **settings)

    def ready(self):
        return "ready." in self.output()


class Kernel(Program):
    """The kernel as the runner starts it (`python -m kestrova.local_kernel`, on 127.0.0.1), with
    the access token `TOKEN` and a backend at `backend_url` (say a fake one on loopback)."""

    name = "kernel"

    def __init__(self, tmp, backend_url="http://127.0.0.1:9/api", command=None, port=None, **env):
        # Waitress keeps large bodies in temporary files: in the test's folder.
        settings = dict(KS_TAMSEL_URL=backend_url, KS_ACCESS_TOKEN=TOKEN, KS_LOG_REPEAT_SECONDS=0, KS_SENTRY_DSN="",
                        TMPDIR=tmp)
        settings.update(env)
        super().__init__(tmp, command or [sys.executable, "-m", "kestrova.local_kernel"], port=port, **settings)

    def environment(self):
        return dict(super().environment(), KS_KERNEL_PORT=str(self.env.get("KS_KERNEL_PORT", self.port)))

    def ready(self):
        try:
            status, answer, _ = self.request("GET", "/health", timeout=5)
        except OSError:
            return False
        return status == 200 and answer == {"status": "ok"}

    def request(self, method, path, body=None, raw=None, headers=None, timeout=60, token=TOKEN):
        return http_request(self.port, method, path, body, raw, headers, timeout, token)

    def io(self):
        """The kernel's bytes read and written so far through files, as /proc counts them
        (`rchar`, `wchar`; socket reads are not counted)."""
        with open(f"/proc/{self.proc.pid}/io") as f:
            fields = dict(line.split(": ") for line in f.read().splitlines())
        return int(fields["rchar"]), int(fields["wchar"])

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


def projects_removed(program, ids):
    """Has the database of `program` (a worker, say) hold the projects `ids` as removed, making
    its tables first: in server mode the worker removes a project's folder only while its
    project is removed."""
    import sqlite3

    environment = program.environment()
    subprocess.run([sys.executable, "manage.py", "migrate", "--noinput", "--verbosity", "0"], cwd=ROOT,
                   env=environment, check=True, stdin=subprocess.DEVNULL)
    database = environment.get("TAMSEL_DATABASE") or os.path.join(environment["TAMSEL_DATA_DIR"], "tamsel.sqlite3")
    with sqlite3.connect(database) as db:
        db.executemany("INSERT OR REPLACE INTO api_project (project_id, name, default_directory, created, updated, "
                       "owner, is_removed) VALUES (?, 'removed', '', '2000-01-01', '2000-01-01', 'any', 1)",
                       [(i,) for i in ids])
    db.close()
