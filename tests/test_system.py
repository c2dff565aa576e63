"""The whole system started as `make run` starts it, used over HTTP only, stopped with one signal."""
import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import psutil
import pytest

import served
from served import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_TIMEOUT = 180

RECORDING_OPENER = """#!/bin/sh
printf '%s\\n' "$@" > "${0%/*}/opened"
"""


def http(method, url, body=None, headers=None, timeout=30):
    """(status, parsed JSON or text) of one request."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            status, content, kind = response.status, response.read(), response.headers.get_content_type()
    except urllib.error.HTTPError as e:
        status, content, kind = e.code, e.read(), e.headers.get_content_type()
    text = content.decode()
    return status, (json.loads(text) if kind == "application/json" and text else text)


class System:
    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.data = tmp_path / "data"
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        opener = self.bin / "xdg-open"
        opener.write_text(RECORDING_OPENER)
        opener.chmod(0o755)
        self.ports = {name: free_port() for name in ("KS_REDIS_PORT", "KS_BACKEND_PORT", "KS_KERNEL_PORT",
                                                     "KS_FRONTEND_PORT")}
        self.log = tmp_path / "run.log"
        # The programs' temporary files go here: nothing may be left in it after a stop.
        self.tmpdir = tmp_path / "tmp"
        self.tmpdir.mkdir()
        # Whatever a program keeps in the home folder stays in the test's.
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.proc = None
        self.tree = []

    def url(self, variable, path=""):
        return f"http://127.0.0.1:{self.ports[variable]}{path}"

    def environment(self, **extra):
        # The harness's clean environment: none of the developer's own settings (their database,
        # data folder, tokens or services) reaches the system under test.
        env = served.clean_environment(self.home, TAMSEL_DATA_DIR=self.data, TMPDIR=self.tmpdir, **self.ports)
        env["PATH"] = f"{self.bin}{os.pathsep}{env['PATH']}"
        # It asks the runner for TensorFlow's native notes: a normal start has none.
        for name in ("TF_CPP_MIN_LOG_LEVEL", "KERAS_HOME"):
            env.pop(name, None)
        # Outside services are never reached from a test: those the system may call point at a
        # loopback port where nothing listens, the others are left unconfigured.
        nowhere = f"http://127.0.0.1:{free_port()}"
        env.update(TAMSEL_PACKAGE_INDEX_URL=nowhere, TAMSEL_GITHUB_API_ENDPOINT=nowhere + "/issues",
                   TAMSEL_GITHUB_API_BASE_URL=nowhere, TAMSEL_MIXPANEL_API_JS_ENDPOINT=nowhere)
        env.update(extra)
        return env

    def command(self, procfile=None):
        # What `make run` runs once the build is done.
        return [sys.executable, "-m", "tools.runner"] + ([str(procfile)] if procfile else [])

    def start(self, procfile=None, **extra):
        with open(self.log, "wb") as log:
            # A session of its own, as a terminal would give it, so that Ctrl-C can be sent to it.
            self.proc = served.popen(self.command(procfile), cwd=ROOT, env=self.environment(**extra), stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def run_briefly(self, procfile=None, **extra):
        """A runner that is expected to end by itself: (exit status, output)."""
        runner = served.popen(self.command(procfile), cwd=ROOT, env=self.environment(**extra), text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            output, _ = runner.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.tree += psutil.Process(runner.pid).children(recursive=True) + [psutil.Process(runner.pid)]
            pytest.fail("the runner did not end by itself")
        return runner.returncode, output

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_until(self, what, check, timeout=START_TIMEOUT):
        def done():
            if self.proc.poll() is not None:
                pytest.fail(f"the system stopped while waiting for {what}:\n{self.output()}")
            try:
                return check()
            except (OSError, ValueError):
                return False

        served.wait_until(done, timeout, what, interval=0.2, detail=self.output)

    def collect_tree(self):
        self.tree = psutil.Process(self.proc.pid).children(recursive=True)

    def stop(self, how):
        if how == "ctrl-c":
            # What the terminal does: SIGINT to the whole foreground process group.
            os.killpg(self.proc.pid, signal.SIGINT)
        elif how == "hangup-group":
            # What a closing terminal does: SIGHUP to the whole foreground process group.
            os.killpg(self.proc.pid, signal.SIGHUP)
        else:
            self.proc.send_signal({"sigterm": signal.SIGTERM, "hangup": signal.SIGHUP}[how])
        return self.proc.wait(timeout=60)

    def clean_up(self):
        """After a failure: nothing of the system may outlive the test."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        for process in self.tree:
            try:
                process.kill()
            except psutil.NoSuchProcess:
                pass


@pytest.fixture
def system(tmp_path):
    system = System(tmp_path)
    yield system
    system.clean_up()


PROGRAMS = ("redis", "backend", "worker", "kernel", "frontend", "launcher")
# A program that ignores SIGTERM, as an orphaned worker once did when its broker was gone.
STUBBORN = "stubborn: trap '' TERM; exec sleep 600\n"
# For what needs no whole system: the broker, on the system's port, and a program that idles.
SMALL = 'redis: exec redis-server "$KS_REDIS_CONF"\nidle: exec sleep 600\n'
LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - [\w.]+:\d+ - .*")


def procfile(system, text):
    path = system.tmp / "Procfile"
    path.write_text(text)
    return path


def lines_of(output, program):
    return re.findall(rf"^\d\d:\d\d:\d\d {program} +\| (.*)$", output, re.M)


# Lines of the formats the programs printed before: logging's default, Celery's, Redis's.
FOREIGN_FORMATS = re.compile(r"(DEBUG|INFO|WARNING|ERROR|CRITICAL):[\w.]+:|\[\d{4}-\d\d-\d\d [\d:,]+: \w+/|\d+:([XCSM]|signal-handler) ")


def check_log_format(output, program):
    """The program's lines are records in the one format, each printed once. A record may go on
    over further lines (a traceback, a table, a line a library prints by itself), which never
    are records of another format."""
    lines = lines_of(output, program)
    assert lines and LOG_RECORD.fullmatch(lines[0]), f"{program}:\n" + "\n".join(lines)
    records = [line for line in lines if LOG_RECORD.fullmatch(line)]
    foreign = [line for line in lines if FOREIGN_FORMATS.match(line)]
    assert not foreign, f"{program} printed {foreign}"
    assert len(records) == len(set(records)), f"{program} printed lines twice"


def start_and_wait(system, procfile=None, **env):
    """Starts the system and waits until each program is up; answers the installation's token."""
    system.start(procfile, **env)
    system.wait_until("the kernel", lambda: http("GET", system.url("KS_KERNEL_PORT", "/health"), timeout=2)[0] == 200)
    system.wait_until("the front-end server",
                      lambda: http("GET", system.url("KS_FRONTEND_PORT", "/kernel_url"), timeout=2)[0] == 200)
    system.wait_until("the launcher", lambda: re.search(r"^\S+ launcher +\| .*(opened|no browser could be opened)",
                                                        system.output(), re.M))
    system.wait_until("the backend", lambda: http("GET", system.url("KS_BACKEND_PORT", "/api/"), timeout=2)[0] < 500)
    system.wait_until("the worker", lambda: re.search(r"^\S+ worker +\| .*celery@\S+ ready", system.output(), re.M))
    system.collect_tree()
    return (system.data / "access_token").read_text().strip()


def stop_and_check(system, how, token, programs=PROGRAMS):
    """One signal stops every program: no process is left, no port is open, no file of the run is
    left, the token was never printed, and the runner says all went well. Answers the seconds it took."""
    started = time.monotonic()
    assert system.stop(how) == 0, system.output()
    gone, alive = psutil.wait_procs(system.tree, timeout=30)
    took = time.monotonic() - started
    assert not alive, f"left running: {alive}"
    for port in system.ports.values():
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
    output = system.output()
    # The token is printed on the ready line alone, in the front-end's address that opens it.
    printed = [line for line in output.splitlines() if token in line]
    assert len(printed) <= 1 and all(re.fullmatch(rf"\S+ system +\| ready: front-end \S+\?token={token}, .*", line)
                                     for line in printed), printed
    for program in programs:
        assert len(re.findall(rf"^\d\d:\d\d:\d\d system +\| {program} stopped", output, re.M)) == 1, output
    # The data folder keeps the user's data only: not the lock, not the broker's configuration.
    assert {p.name for p in system.data.iterdir()} <= {"access_token", "tamsel.sqlite3", "projects", "keras"}
    # Keras keeps its files there too, not in the home folder.
    assert not (system.home / ".keras").exists()
    assert list(system.tmpdir.iterdir()) == []
    return took


def check_start_up_lines(system):
    output = system.output()
    assert f"run: runner pid {system.proc.pid}" in output
    for program, variable in (("redis", "KS_REDIS_PORT"), ("backend", "KS_BACKEND_PORT"), ("kernel", "KS_KERNEL_PORT"),
                              ("frontend", "KS_FRONTEND_PORT")):
        assert f"{program} on 127.0.0.1:{system.ports[variable]}" in output
    assert (f"http://localhost:{system.ports['KS_FRONTEND_PORT']}/?token=<token>, the token being the contents of "
            f"{system.data / 'access_token'}") in output


def flood(url, requests=300, clients=48):
    """Many requests at once, more than the server has threads: most of them wait in its queue."""
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        return set(pool.map(lambda _: http("GET", url, timeout=60)[0], range(requests)))


@pytest.mark.xdist_group("system")
def test_the_typical_road_end_to_end(system):
    token = start_and_wait(system, TAMSEL_IS_CONTAINERIZED="1")
    assert os.stat(system.data / "access_token").st_mode & 0o777 == 0o600
    check_start_up_lines(system)
    backend = {"X-Tamsel-Token": token}

    def api(method, path, body=None, headers=backend):
        return http(method, system.url("KS_BACKEND_PORT", "/api/" + path), body, headers)

    # Each program's output is there, prefixed with its name.
    for program in PROGRAMS[:-1]:
        assert re.search(rf"^\d\d:\d\d:\d\d {program} +\| ", system.output(), re.M), program

    # The front-end server knows where the kernel and the backend are, and that this is a server
    # installation; it serves its page for the token only.
    assert http("GET", system.url("KS_FRONTEND_PORT", "/kernel_url")) == (200, system.url("KS_KERNEL_PORT", "/"))
    assert http("GET", system.url("KS_FRONTEND_PORT", "/tamsel_url")) == (200, system.url("KS_BACKEND_PORT", "/api"))
    assert http("GET", system.url("KS_FRONTEND_PORT", "/is_enterprise")) == (200, True)
    assert http("GET", system.url("KS_FRONTEND_PORT", f"/?token={token}"))[0] == 200
    assert http("GET", system.url("KS_FRONTEND_PORT", "/"))[0] == 403
    # The launcher opened the front-end with the token.
    assert (system.bin / "opened").read_text() == f"http://localhost:{system.ports['KS_FRONTEND_PORT']}/?token={token}\n"

    # Everything listens on loopback only.
    listening = {(c.laddr.ip, c.laddr.port) for p in system.tree for c in p.net_connections(kind="inet")
                 if c.status == psutil.CONN_LISTEN}
    assert {port for _, port in listening} == set(system.ports.values())
    assert {ip for ip, _ in listening} == {"127.0.0.1"}

    # The backend wants the installation's token.
    assert api("GET", "projects/", headers={}) == (400, "Missing or invalid access token")

    # A project: in server mode its upload folder is made with it.
    status, project = api("POST", "projects/", {"name": "road", "owner": "any", "default_directory": ""})
    assert status == 201, project
    folder = os.path.join(os.path.realpath(system.data), "projects", str(project["project_id"]), "upload")
    assert os.path.isdir(folder)

    # A dataset: a CSV in the project's folder.
    csv = os.path.join(folder, "reviews.csv")
    with open(csv, "w") as f:
        f.write("review,spam\n" + "".join(f"word{i} and more words {i % 3},{['yes', 'no'][i % 2]}\n"
                                           for i in range(40)))
    status, dataset = api("POST", "datasets/", {"project": project["project_id"], "name": "reviews", "location": csv})
    assert status == 201, dataset
    assert api("GET", f"datasets/{dataset['dataset_id']}/")[1]["location"] == csv

    # Preprocessing that dataset on the kernel, whose client reads the record from the backend.
    settings = {"datasetId": dataset["dataset_id"],
                "featureSpecs": {"review": {"iotype": "input", "datatype": "text"},
                                 "spam": {"iotype": "target", "datatype": "binary"}}}
    # The kernel, too, serves only callers with the installation's token.
    start = system.url("KS_KERNEL_PORT", "/datasets/preprocessing")
    assert http("POST", start, {"datasetSettings": settings})[0] == 401
    status, started = http("POST", start, {"datasetSettings": settings}, headers=backend)
    assert status == 202, started
    poll = system.url("KS_KERNEL_PORT", f"/datasets/preprocessing/{started['preprocessing_session_id']}")
    system.wait_until("the preprocessing to end",
                      lambda: http("GET", poll, headers=backend)[1]["status_message"] in ("complete", "failed"),
                      timeout=120)
    assert http("GET", poll, headers=backend) == (200, {"status_message": "complete", "is_present": True,
                                                        "is_complete": True, "error": None})

    # Removing the project hands the removal of its folder to the worker, through the broker.
    status, _ = api("DELETE", f"projects/{project['project_id']}/")
    assert status == 204
    assert api("GET", f"projects/{project['project_id']}/")[0] == 404
    removed = re.compile(r"^\S+ worker +\| .*Removed dataset at " + re.escape(folder) + "$", re.M)
    system.wait_until("the worker to remove the project's folder",
                      lambda: removed.search(system.output()) and not os.path.exists(folder), timeout=60)

    assert len(removed.findall(system.output())) == 1

    # A host name the front-end server does not answer to: one warning line, no traceback.
    assert http("GET", system.url("KS_FRONTEND_PORT", "/kernel_url"), headers={"Host": "elsewhere.example"})[0] == 400
    system.wait_until("the bad host's warning", lambda: "elsewhere.example" in system.output())
    said = [line for line in lines_of(system.output(), "frontend") if "elsewhere.example" in line]
    assert len(said) == 1 and " - WARNING - " in said[0], said
    # Requests queueing for the servers' threads: not a warning line for each of them.
    for variable, path in (("KS_FRONTEND_PORT", "/kernel_url"), ("KS_KERNEL_PORT", "/health")):
        assert flood(system.url(variable, path)) == {200}
    for program in ("frontend", "kernel"):
        depth = [line for line in lines_of(system.output(), program) if "Task queue depth" in line]
        assert len(depth) <= 2, f"{program}: {len(depth)} queue-depth warnings"

    stop_and_check(system, "sigterm", token)
    # Every program logs in one format, the broker included.
    for program in PROGRAMS:
        check_log_format(system.output(), program)


@pytest.mark.xdist_group("system")
def test_one_ctrl_c_stops_everything(system):
    token = start_and_wait(system)
    stop_and_check(system, "ctrl-c", token)


# The settings that name a file or a folder, as a developer's shell may hold them for their own
# installation.
LOCATIONS = {"TAMSEL_DATA_DIR": "folder", "TAMSEL_DATABASE": "file", "TAMSEL_FILE_UPLOAD_ROOT": "folder",
             "TAMSEL_DEFAULT_PROJECT_DIR": "folder", "TAMSEL_TF_HUB_CACHE_DIR": "folder",
             "KS_FILE_SERVING_TOKEN_FILE": "file", "KS_REDIS_CONF": "file"}


def tree_state(top):
    """Every entry under `top`: its kind, size, modification time and, for a file, its bytes."""
    state = {}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = open(path, "rb").read() if name in files else None
            state[os.path.relpath(path, top)] = (info.st_mode, info.st_size, info.st_mtime_ns, content)
    return state


@pytest.mark.xdist_group("system")
def test_the_developers_own_locations_are_never_touched(system, monkeypatch):
    # A developer's shell pointing at their own database, data folder and the rest: the system a
    # test starts keeps to the test's folders, through a start, a write and a stop.
    own = system.tmp / "developer"
    for name, kind in LOCATIONS.items():
        path = own / name.lower()
        if kind == "folder":
            path.mkdir(parents=True)
            (path / "kept").write_text("the developer's own\n")
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"")  # what SQLite would take for a new database
        monkeypatch.setenv(name, str(path))
    before = tree_state(own)

    token = start_and_wait(system, TAMSEL_IS_CONTAINERIZED="1")
    status, project = http("POST", system.url("KS_BACKEND_PORT", "/api/projects/"),
                           {"name": "sealed", "owner": "any", "default_directory": ""}, {"X-Tamsel-Token": token})
    assert status == 201, project
    stop_and_check(system, "sigterm", token)
    assert tree_state(own) == before


@pytest.mark.xdist_group("system")
@pytest.mark.parametrize("how", ["hangup", "hangup-group"])
def test_a_hangup_stops_everything_even_a_program_that_ignores_sigterm(system, how):
    with open(os.path.join(ROOT, "Procfile")) as f:
        path = procfile(system, f.read() + STUBBORN)
    # No browser comes up: the launcher says how to open the front-end by hand.
    (system.bin / "xdg-open").write_text("#!/bin/sh\nexit 3\n")
    token = start_and_wait(system, path)
    said = [line for line in lines_of(system.output(), "launcher") if "no browser could be opened" in line]
    assert len(said) == 1 and " - WARNING - " in said[0]
    assert (f"(xdg-open exited with status 3); open http://localhost:{system.ports['KS_FRONTEND_PORT']}/?token=<token> "
            f"by hand, <token> being the contents of {system.data / 'access_token'}") in said[0]

    took = stop_and_check(system, how, token, PROGRAMS + ("stubborn",))
    assert re.search(r"^\S+ system +\| stopping$", system.output(), re.M)
    assert re.search(r"^\S+ system +\| sending SIGKILL to stubborn", system.output(), re.M)
    assert took < 15


def test_one_system_per_data_folder_and_a_killed_runner_does_not_block(system):
    small = procfile(system, SMALL)
    broker = f"redis on 127.0.0.1:{system.ports['KS_REDIS_PORT']}"

    def start():
        system.start(small)
        system.wait_until("the broker", lambda: "Ready to accept connections" in system.output())
        system.collect_tree()

    start()
    status, output = system.run_briefly(small)
    assert status == 1 and f"already running (runner pid {system.proc.pid}): {broker}" in output, output
    assert "started" not in output and system.proc.poll() is None

    # A runner killed outright: its programs end with it, and its lock blocks nothing.
    system.proc.kill()
    system.proc.wait()
    gone, alive = psutil.wait_procs(system.tree, timeout=15)
    assert not alive, f"left running: {alive}"
    start()
    assert system.stop("sigterm") == 0
    psutil.wait_procs(system.tree, timeout=15)
    assert not (system.data / "run.lock").exists()


@pytest.mark.parametrize("program, status", [
    ("sleep 0.5; exit 3", 3),
    ("sleep 0.5; kill -9 $$", 128 + 9),
    ("sleep 0.5", 1),  # it was not asked to end: still a failure
])
def test_a_program_that_ends_by_itself_stops_the_system_with_a_failure(system, program, status):
    code, output = system.run_briefly(procfile(system, f"idle: exec sleep 600\nshort: {program}\n"))
    assert code == status, output
    assert re.search(r"^\S+ system +\| idle stopped", output, re.M)


def test_a_port_in_use_refuses_the_start_before_anything_is_written(system):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        port = busy.getsockname()[1]
        status, output = system.run_briefly(procfile(system, "backend: exec sleep 600\n"), KS_BACKEND_PORT=str(port))
    assert status == 2 and f"port {port} (KS_BACKEND_PORT) is in use" in output
    assert not system.data.exists()


# -- stopping for sure -----------------------------------------------------------------------------

# Tiny programs with the shapes that outlived a runner: one that listens (as the servers do), a
# shell whose command runs as its child (as the backend's migrate-then-serve line), and one that
# ignores SIGTERM (as a worker once did when its output was gone).
TINY = ("frontend: exec python -c 'import os, socket, time; s = socket.create_server((\"127.0.0.1\", "
        "int(os.environ[\"KS_FRONTEND_PORT\"]))); time.sleep(600)'\n"
        "shell: sleep 600; true\n"
        "stubborn: trap '' TERM; exec sleep 600\n")


def run_processes(data):
    """Every process of the run whose data folder is `data`, the runner's own included: each has it
    in its environment, wherever it was reparented to."""
    found = []
    for process in psutil.process_iter():
        try:
            if process.environ().get("TAMSEL_DATA_DIR") == str(data) and process.status() != psutil.STATUS_ZOMBIE:
                found.append(process)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass
    return found


def answering(ports):
    found = []
    for port in ports:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            found.append(port)
        except OSError:
            pass
    return found


def left_after(data, ports, timeout=30):
    """What of the run is left once it had `timeout` seconds to end: processes, and the ports that
    still answer (a process being torn down holds its sockets a while after its environment is
    gone: a port is left only when it still answers at the end)."""
    deadline = time.monotonic() + timeout
    while ((left := run_processes(data)) or answering(ports)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left, answering(ports)


def describe(left):
    processes, ports = left
    return [f"{p.pid} {' '.join(p.cmdline())}" for p in processes if p.is_running()] + [f"port {p}" for p in ports]


class TinyRun:
    """A runner on the tiny Procfile, with a data folder and a port of its own."""

    def __init__(self, tmp, command=None):
        tmp.mkdir(exist_ok=True)
        self.data = tmp / "data"
        self.port = free_port()
        self.log = tmp / "run.log"
        self.procfile = tmp / "Procfile"
        self.procfile.write_text(TINY)
        self.command = command or [sys.executable, "-m", "tools.runner", str(self.procfile)]
        self.env = served.clean_environment(tmp, TAMSEL_DATA_DIR=self.data, KS_FRONTEND_PORT=self.port,
                                            KS_STOP_SECONDS=1)

    def output(self):
        try:
            return self.log.read_text(errors="replace")
        except FileNotFoundError:
            return ""


# Moments of a start, by what the runner has printed: its set-up done, the first program forked,
# the last one forked, everything answering.
MOMENTS = {"set-up": "run: runner pid", "first program": "frontend started", "last program": "stubborn started",
           "ready": "ready: front-end"}
RUNS = 20


def kill_runner_at(tmp, moment, delay):
    run = TinyRun(tmp)
    with open(run.log, "wb") as log:
        runner = served.popen(run.command, cwd=ROOT, env=run.env, stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)
    try:
        if moment is None:
            time.sleep(delay)
        else:
            served.wait_until(lambda: MOMENTS[moment] in run.output() or runner.poll() is not None, 60,
                              f"the runner's {moment!r}", interval=0.01, detail=run.output)
            time.sleep(delay)
    finally:
        runner.kill()
        runner.wait()
    return describe(left_after(run.data, [run.port]))


@pytest.mark.parametrize("moment", [None] + list(MOMENTS))
def test_a_runner_killed_during_its_start_leaves_nothing(tmp_path, moment):
    """SIGKILL to the runner at a moment of its start (or at any instant in its first half
    second), 20 times: no process of the run and no port is left."""
    delays = [random_delay(i, 0.5 if moment is None else 0.02) for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        left = list(pool.map(lambda i: kill_runner_at(tmp_path / str(i), moment, delays[i]), range(RUNS)))
    assert [entry for entry in left if entry] == []


def random_delay(i, most):
    # Spread over the interval, the same at every run of the test.
    return most * ((i * 7919) % RUNS) / RUNS


@pytest.mark.parametrize("output", ["terminal", "pipe"])
def test_a_lost_terminal_or_reader_stops_the_system_whoever_leads_the_session(tmp_path, output):
    """`make` leads the terminal's session: the hangup reaches make, which waits for its runner.
    The runner notices the terminal itself (or, on a pipe, that its reader is gone), and stops
    everything; make then ends. Half the time the terminal closes during the set-up, half once
    the system is ready."""

    def once(i):
        run = TinyRun(tmp_path / str(i), [sys.executable, os.path.join(ROOT, "tools", "run_system.py")])
        makefile = tmp_path / str(i) / "Makefile"
        makefile.write_text(f"run:\n\t{' '.join(run.command)} {run.procfile}\n")
        moment = (MOMENTS["set-up"] if i % 2 else MOMENTS["ready"]).encode()
        if output == "terminal":
            reader, writer = os.openpty()
        else:
            reader, writer = os.pipe()
        # setsid -c: make becomes the leader of a session whose terminal is the pseudo-terminal.
        make = subprocess.Popen(["setsid", "-c", "make", "-s", "-f", str(makefile)] if output == "terminal"
                                else ["make", "-s", "-f", str(makefile)], cwd=ROOT, env=run.env,
                                stdin=writer if output == "terminal" else subprocess.DEVNULL, stdout=writer,
                                stderr=writer, start_new_session=output != "terminal")
        os.close(writer)
        seen = b""
        try:
            deadline = time.monotonic() + 60
            while moment not in seen and time.monotonic() < deadline:
                try:
                    chunk = os.read(reader, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(reader)
        try:
            make.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        left = describe(left_after(run.data, [run.port], timeout=5))
        if make.poll() is None:
            left.append("make")
            os.killpg(make.pid, signal.SIGKILL)
            make.wait()
        if left or moment not in seen:
            return seen.decode(errors="replace"), left
        assert not run.data.joinpath("run.lock").exists()
        return None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(once, range(RUNS)))
    assert [result for result in results if result] == []


def test_a_port_taken_before_its_program_listens_stops_everything_and_says_which(tmp_path):
    run = TinyRun(tmp_path)
    # Something else takes the front-end's port after the runner chose it: here another program
    # of the list, as a second system starting at the same moment would.
    run.procfile.write_text(
        "thief: exec python -c 'import os, socket, time; s = socket.create_server((\"127.0.0.1\", "
        "int(os.environ[\"KS_FRONTEND_PORT\"]))); time.sleep(600)'\n"
        "frontend: sleep 1; exec python -c 'import os, socket; socket.create_server((\"127.0.0.1\", "
        "int(os.environ[\"KS_FRONTEND_PORT\"])))'\n"
        "shell: sleep 600; true\n")
    runner = subprocess.run(run.command, cwd=ROOT, env=run.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True, timeout=60)
    assert runner.returncode == 1, runner.stdout
    assert (f"port {run.port} was taken by another program before the frontend could listen on it: "
            f"stopping everything; start again") in runner.stdout
    assert "ready:" not in runner.stdout
    assert describe(left_after(run.data, [run.port], timeout=5)) == []
    # Nothing that names the port is left.
    assert sorted(p.name for p in run.data.iterdir()) == ["access_token"]


def stop_lines(tmp, how):
    """The system's lines of a stop of a small run (a listener and a shell) asked for `how`."""
    run = TinyRun(tmp)
    run.procfile.write_text(TINY.split("\n")[0] + "\nidle: exec sleep 600\n")
    run.env["KS_STOP_SECONDS"] = "30"
    with open(run.log, "wb") as log:
        runner = served.popen(run.command, cwd=ROOT, env=run.env, stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)
    try:
        served.wait_until(lambda: "ready: front-end" in run.output() or runner.poll() is not None, 60,
                          "the ready line", detail=run.output)
        if how == "ctrl-c":
            os.killpg(runner.pid, signal.SIGINT)  # as the terminal sends it
        else:
            runner.send_signal(signal.SIGTERM)
        assert runner.wait(timeout=60) == 0, run.output()
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    said = lines_of(run.output(), "system")
    return said[said.index(next(line for line in said if line.startswith("ready:"))) + 1:]


def test_a_stop_says_once_which_programs_stopped_the_same_for_ctrl_c_and_kill(tmp_path):
    lines = {how: stop_lines(tmp_path / how, how) for how in ("ctrl-c", "sigterm")}
    for said in lines.values():
        assert said[0] == "stopping" and said[-1] == "all stopped", said
        assert sorted(said[1:-1]) == ["frontend stopped", "idle stopped"], said
    assert sorted(lines["ctrl-c"]) == sorted(lines["sigterm"])


@pytest.mark.xdist_group("system")
def test_a_runner_killed_while_the_system_starts_leaves_nothing(system):
    """The whole system, its runner killed outright while the worker starts (where it once stayed
    behind, its SIGTERM handler failing on its dead output)."""
    system.start()
    system.wait_until("the worker's first line", lambda: re.search(r"^\S+ worker +\| ", system.output(), re.M))
    time.sleep(0.5)
    system.proc.kill()
    system.proc.wait()
    assert describe(left_after(system.data, system.ports.values())) == [], system.output()


# -- the README, word for word ---------------------------------------------------------------------

DEFAULT_PORTS = (6379, 8000, 5001, 8080)
# The README's examples against a running system are its code blocks that use these variables.
EXAMPLE = re.compile(r"\$\{?(TOKEN|DATA|BACKEND|KERNEL|FRONTEND)\b")


def documents():
    """The README, then the documents under docs/ in the order the README first links them: the
    order in which a reader meets their examples. Every document is linked from the README."""
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    linked = list(dict.fromkeys(re.findall(r"\]\((docs/[\w.-]+\.md)(?:#[\w-]*)?\)", readme)))
    present = sorted(f"docs/{name}" for name in os.listdir(os.path.join(ROOT, "docs")) if name.endswith(".md"))
    assert sorted(linked) == present, (linked, present)
    texts = [readme]
    for name in linked:
        with open(os.path.join(ROOT, name)) as f:
            texts.append(f.read())
    return texts


def readme_examples():
    """[(command, answer or None)] of the examples of the README and its documents, in the order of
    `documents()`: the indented blocks that use the variables of "Where it runs". A command goes on
    over lines ending with a backslash; a comment line right after it, `# ...`, is its answer, "..."
    standing for anything."""
    texts = documents()
    blocks = [block for document in texts for block in re.findall(r"(?:^|\n\n)((?: {4}.*\n)+)", document)]
    steps = []
    for block in blocks:
        if not EXAMPLE.search(block):
            continue
        for line in re.sub(r"\\\n {4}", "\\\n", block).split("\n"):
            line = line[4:]
            if line.startswith("# "):
                # Comment lines after a command are its answer, line by line.
                command, answer = steps[-1]
                steps[-1] = (command, line[2:] if answer is None else f"{answer}\n{line[2:]}")
            elif line.strip():
                steps.append((line, None))
    return texts, steps


def run_examples(steps, env, timeout=120):
    """Runs the commands in one shell, in order: [(output, exit status)] of each."""
    script = "".join(f"{command}\nprintf '\\n@@%d %d@@\\n' {i} \"$?\"\n" for i, (command, _) in enumerate(steps))
    done = subprocess.run(["bash", "--noprofile", "--norc"], input=script, text=True, capture_output=True,
                          env=env, cwd=env["HOME"], timeout=timeout)
    parts = re.split(r"\n?@@(\d+) (\d+)@@\n", done.stdout)
    results = [(parts[i].strip(), int(parts[i + 2])) for i in range(0, len(parts) - 1, 3)]
    assert len(results) == len(steps), (done.stdout, done.stderr)
    return results, done.stderr


def answer_pattern(answer):
    return re.compile(".*".join(re.escape(part) for part in answer.split("...")), re.S)


# What a start may warn about: each asks something of the user (a system setting, another user).
WARNINGS_THAT_ASK = re.compile(r".*(Memory overcommit must be enabled|running the worker with superuser privileges)")
# The runner's own lines of a start, and the system's lines of a start and a stop.
RUNNER_LINE = re.compile(r"run: (made the installation's access token in \S+|runner pid \d+: Ctrl-C or `kill \d+` stops the "
                         r"system|data folder \S+; where it runs: \S+|\w+ on 127\.0\.0\.1:\d+(, \w+ on 127\.0\.0\.1:\d+)*"
                         r"|front-end: \S+\?token=<token>, the token being the contents of \S+"
                         r"|port \d+ is in use: the \w+ listens on port \d+)")
SYSTEM_LINE = re.compile(r"\w+ started \(pid=\d+\)|ready: front-end \S+\?token=\S+, backend \S+, kernel \S+|stopping"
                         r"|\w+ stopped|all stopped")
RECORD_START = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (\w+) - ([\w.]+:\d+) - ")
# Lines that libraries print by themselves, outside logging.
LIBRARY_LINES = re.compile(r"worker: Warm shutdown \(MainProcess\)")
# TensorFlow's native log lines: none of them belongs to a normal start.
NATIVE_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: [IWEF] |[IWEF]\d{4} [\d:.]+ +\d+ \S+\.cc:\d+\]"
                         r"|WARNING: All log messages before absl")


def check_a_quiet_start_and_stop(output, programs):
    """Every line of a normal start and stop is of a kind that helps: the runner's set-up lines,
    the system's start, ready and stop lines (each program's stop once, the closing line last),
    and the programs' records, none of them a warning that asks nothing of the user and every
    line of a warning in the format."""
    strange, asking, last_level = [], set(), {}
    for line in output.splitlines():
        match = re.fullmatch(r"\d\d:\d\d:\d\d (\S+) +\| (.*)", line)
        if match is None:
            if not RUNNER_LINE.fullmatch(line):
                strange.append(line)
            continue
        program, text = match.groups()
        if program == "system":
            if not SYSTEM_LINE.fullmatch(text):
                strange.append(line)
            continue
        record = RECORD_START.match(text)
        if record is None:
            # A record below WARNING may go on over further lines (a table).
            if NATIVE_LINE.match(text) or (not LIBRARY_LINES.fullmatch(text)
                                           and last_level.get(program) not in ("DEBUG", "INFO")):
                strange.append(line)
            continue
        moment, level, where = record.groups()
        last_level[program] = level
        if level in ("WARNING", "ERROR", "CRITICAL"):
            # The further lines of a warning that asks are its own lines, in the format.
            if WARNINGS_THAT_ASK.match(text):
                asking.add((program, moment, where))
            elif (program, moment, where) not in asking:
                strange.append(line)
    assert strange == [], output
    stops = lines_of(output, "system")
    assert stops.count("stopping") == 1 and stops[-1] == "all stopped", stops
    assert sorted(line.split()[0] for line in stops if line.endswith(" stopped") and line != "all stopped") == \
        sorted(programs)
    assert not re.search(r"rc=|-\d+\)", output)


@pytest.mark.xdist_group("system")
def test_the_readmes_examples_work_as_written_with_every_default_port_taken(system):
    texts, steps = readme_examples()
    # Nothing in them reads the data folder or a program's port in a way that could miss them.
    assert not [block for text in texts for block in re.findall(r"(?:^|\n\n)((?: {4}.*\n)+)", text)
                if "~/.tamsel" in block]
    commands = "\n".join(command for command, _ in steps)
    assert "${TAMSEL_DATA_DIR:-$HOME/.tamsel}" in commands
    assert not re.search(r":(6379|8000|5001|8080)\b", commands), commands
    assert sum(answer is not None for _, answer in steps) >= 6

    taken = []
    for port in DEFAULT_PORTS:
        try:
            taken.append(socket.create_server(("127.0.0.1", port)))
        except OSError:
            pass  # something else has it: taken all the same
    try:
        system.ports = {}
        # A loaded machine may take longer than the default stop time to end gunicorn's workers;
        # a SIGKILL then would be news this test does not look for.
        system.start(KS_STOP_SECONDS="60")
        system.wait_until("the ready line", lambda: "ready: front-end" in system.output())
        record = json.loads((system.data / "run.lock").read_text())
        ports = record["ports"]
        system.ports = {variable: ports[name] for name, (variable, _) in
                        (("redis", ("KS_REDIS_PORT", 0)), ("backend", ("KS_BACKEND_PORT", 0)),
                         ("kernel", ("KS_KERNEL_PORT", 0)), ("frontend", ("KS_FRONTEND_PORT", 0)))}
        assert not set(ports.values()) & set(DEFAULT_PORTS)
        addresses = {"frontend": f"http://localhost:{ports['frontend']}/",
                     "backend": f"http://127.0.0.1:{ports['backend']}/api/",
                     "kernel": f"http://127.0.0.1:{ports['kernel']}/"}
        assert record == {"pid": system.proc.pid, "ports": ports, "addresses": addresses, "ready": True}
        token = (system.data / "access_token").read_text().strip()
        # The front-end's address opens it as it stands: the token is in it.
        ready = [line for line in lines_of(system.output(), "system") if line.startswith("ready:")]
        assert ready == [f"ready: front-end {addresses['frontend']}?token={token}, backend {addresses['backend']}, "
                         f"kernel {addresses['kernel']}"]
        assert http("GET", ready[0].split()[2].rstrip(","))[0] == 200
        system.wait_until("the worker", lambda: re.search(r"^\S+ worker +\| .*celery@\S+ ready", system.output(), re.M))
        system.collect_tree()

        # The examples' temporary files land in the test's own folder.
        (system.tmp / "examples").mkdir()
        results, errors = run_examples(steps, served.clean_environment(system.tmp / "home", TAMSEL_DATA_DIR=system.data,
                                                                        TMPDIR=system.tmp / "examples"))
        for (command, answer), (output, status) in zip(steps, results):
            assert status == 0, (command, output, errors)
            if answer is not None:
                assert answer_pattern(answer).fullmatch(output), (command, answer, output)
        # The first session's data, in a temporary folder (nothing lands in the home folder): one
        # header, then rows whose binary column holds words that mean 1 or 0 (true/spam,
        # false/ham), both of them.
        written = list((system.tmp / "examples").glob("*/reviews.csv"))
        assert len(written) == 1 and not (system.tmp / "home" / "reviews.csv").exists(), written
        rows = written[0].read_text().splitlines()
        assert rows[0] == "review,spam" and "review,spam" not in rows[1:] and len(rows) > 2
        assert {row.rsplit(",", 1)[1] for row in rows[1:]} in ({"true", "false"}, {"spam", "ham"})
    finally:
        for listener in taken:
            listener.close()
    stop_and_check(system, "sigterm", token)
    check_a_quiet_start_and_stop(system.output(), PROGRAMS)
