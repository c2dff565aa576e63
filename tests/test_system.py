"""The whole system started as `make run` starts it, used over HTTP only, stopped with one signal."""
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_TIMEOUT = 180

RECORDING_OPENER = """#!/bin/sh
printf '%s\\n' "$@" > "$(dirname "$0")/opened"
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        self.proc = None
        self.tree = []

    def url(self, variable, path=""):
        return f"http://127.0.0.1:{self.ports[variable]}{path}"

    def start(self, **extra):
        env = dict(os.environ, TAMSEL_DATA_DIR=str(self.data), PATH=f"{self.bin}{os.pathsep}{os.environ['PATH']}",
                   **{k: str(v) for k, v in self.ports.items()})
        for name in ("KS_FILE_SERVING_TOKEN", "KS_TAMSEL_TOKEN", "TAMSEL_SERVICE_TOKEN", "DJANGO_SETTINGS_MODULE",
                     "TAMSEL_IS_CONTAINERIZED", "KS_IS_CONTAINERIZED", "TAMSEL_FILE_UPLOAD_ROOT"):
            env.pop(name, None)
        # Outside services are never reached from a test: those the system may call point at a
        # loopback port where nothing listens, the others are left unconfigured.
        nowhere = f"http://127.0.0.1:{free_port()}"
        for name in ("KS_SENTRY_DSN", "KS_ANALYTICS_ENDPOINT", "KS_ANALYTICS_TOKEN", "TAMSEL_GITHUB_API_KEY",
                     "TAMSEL_GITHUB_ANONYMOUS_TOKEN", "TAMSEL_EXTERNAL_IP_RESOLVER_ENDPOINT"):
            env.pop(name, None)
        env.update(TAMSEL_PACKAGE_INDEX_URL=nowhere, TAMSEL_GITHUB_API_ENDPOINT=nowhere + "/issues",
                   TAMSEL_GITHUB_API_BASE_URL=nowhere, TAMSEL_MIXPANEL_API_JS_ENDPOINT=nowhere)
        env.update(extra)
        with open(self.log, "wb") as log:
            # What `make run` runs once the build is done.
            # A session of its own, as a terminal would give it, so that Ctrl-C can be sent to it.
            self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "run_system.py")], cwd=ROOT,
                                         env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_until(self, what, check, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if check():
                    return
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None:
                pytest.fail(f"the system stopped while waiting for {what}:\n{self.output()}")
            if time.monotonic() > deadline:
                pytest.fail(f"timed out waiting for {what}:\n{self.output()}")
            time.sleep(0.2)

    def collect_tree(self):
        self.tree = psutil.Process(self.proc.pid).children(recursive=True)

    def stop(self, how):
        if how == "ctrl-c":
            # What the terminal does: SIGINT to the whole foreground process group.
            os.killpg(self.proc.pid, signal.SIGINT)
        else:
            self.proc.send_signal(signal.SIGTERM)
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


def start_and_wait(system, **env):
    """Starts the system and waits until each program is up; answers the installation's token."""
    system.start(**env)
    system.wait_until("the kernel", lambda: http("GET", system.url("KS_KERNEL_PORT", "/health"), timeout=2)[0] == 200)
    system.wait_until("the front-end server",
                      lambda: http("GET", system.url("KS_FRONTEND_PORT", "/kernel_url"), timeout=2)[0] == 200)
    system.wait_until("the launcher", lambda: (system.bin / "opened").exists())
    system.wait_until("the backend", lambda: http("GET", system.url("KS_BACKEND_PORT", "/api/"), timeout=2)[0] < 500)
    system.wait_until("the worker", lambda: re.search(r"^\S+ worker +\| .*celery@\S+ ready", system.output(), re.M))
    system.collect_tree()
    return (system.data / "access_token").read_text().strip()


def stop_and_check(system, how, token):
    """One signal stops every program: no process is left, no port is open, the token was never printed."""
    system.stop(how)
    gone, alive = psutil.wait_procs(system.tree, timeout=30)
    assert not alive, f"left running: {alive}"
    for port in system.ports.values():
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
    output = system.output()
    assert token not in output
    for program in PROGRAMS:
        assert re.search(rf"^\d\d:\d\d:\d\d system +\| {program} stopped", output, re.M), output


def test_the_typical_road_end_to_end(system):
    token = start_and_wait(system, TAMSEL_IS_CONTAINERIZED="1")
    assert os.stat(system.data / "access_token").st_mode & 0o777 == 0o600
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

    stop_and_check(system, "sigterm", token)


def test_one_ctrl_c_stops_everything(system):
    token = start_and_wait(system)
    stop_and_check(system, "ctrl-c", token)
