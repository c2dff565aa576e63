"""Shared fixtures: a recording HTTP server on loopback and a fresh interpreter; a home folder of
the tests' own."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Helper modules of the tests (hostile.py) import by their plain names from any test file.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import served  # noqa: E402 (found through the line above)

# Folders the libraries take from the environment in place of ones under HOME.
_HOME_OVERRIDES = ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "MPLCONFIGDIR",
                   "KERAS_HOME", "TFHUB_CACHE_DIR")


def _own_home():
    """Points HOME at a temporary folder for this session and every process it starts, so that
    nothing the libraries and programs keep in a home folder (caches, configuration, gunicorn's
    control socket folder...) lands in the real one. xdist's workers inherit the controller's."""
    if os.environ.get("TESTS_HOME") and os.environ.get("TESTS_HOME") == os.environ.get("HOME"):
        return
    real = os.path.expanduser("~")
    home = tempfile.mkdtemp(prefix="tests-home-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    os.environ.update(HOME=home, TESTS_HOME=home)
    for name in _HOME_OVERRIDES:
        os.environ.pop(name, None)
    # The backend's settings were read before this file (pytest-django loads them first): move
    # what they placed under the real home folder.
    settings = sys.modules.get("tamsel.settings")
    if settings is not None and real not in ("", "/"):
        for name, value in list(vars(settings).items()):
            if name.isupper() and isinstance(value, str) and value.startswith(real + os.sep):
                setattr(settings, name, home + value[len(real):])


_own_home()


class RecordedRequest:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.method} {self.path}>"


class RecordingServer:
    """An HTTP server on 127.0.0.1 that records every request and answers as told.

    `server.respond("GET", "/x", status=200, json={...})` sets the answer for a route; a route
    with no answer gets 404. `server.requests` lists what arrived, in order.
    """

    def __init__(self):
        self.requests = []
        self._routes = {}
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                recorded = RecordedRequest(self.command, parts.path, parse_qs(parts.query),
                                           dict(self.headers), body)
                with server._lock:
                    server.requests.append(recorded)
                    answer = server._routes.get((self.command, parts.path))
                if callable(answer):
                    answer = answer(recorded)
                status, headers, payload = answer or (404, {}, b"not found")
                try:
                    self.send_response(status)
                    for key, value in headers.items():
                        self.send_header(key, value)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up first (time-out tests do that on purpose)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle

            def log_message(self, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        # A short poll lets close() return at once instead of after half a second.
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def respond(self, method, path, status=200, json=None, body=b"", headers=None, handler=None):
        """Answer `method path`; `handler(request)` may compute (status, headers, bytes)."""
        if handler is None:
            headers = dict(headers or {})
            if json is not None:
                body = _json_bytes(json)
                headers.setdefault("Content-Type", "application/json")
            elif isinstance(body, str):
                body = body.encode()
            answer = (status, headers, body)
        else:
            answer = handler
        with self._lock:
            self._routes[(method, path)] = answer

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


def _json_bytes(value):
    return json.dumps(value).encode()


@pytest.fixture
def http_server():
    server = RecordingServer()
    yield server
    server.close()


class WaitressThread:
    """A real waitress server for `app` on 127.0.0.1 (a free port), run by a thread; made by
    `create_server` (waitress's own by default) with `options`.

    `close()` stops it from inside its own loop: closing its sockets from another thread while
    the loop waits on them would fail that wait with a bad file descriptor.
    """

    def __init__(self, app, create_server=None, **options):
        if create_server is None:
            from waitress import create_server
        self._server = create_server(app, host="127.0.0.1", port=0, **options)
        self.port = self._server.effective_port
        self._thread = threading.Thread(target=self._server.run, daemon=True)
        self._thread.start()

    def close(self):
        from waitress import wasyncore
        if self._thread.is_alive():
            try:
                self._server.trigger.pull_trigger(lambda: wasyncore.close_all(self._server._map))
            except OSError:
                pass  # its trigger is closed already: the loop is ending by itself
            self._thread.join(10)
        self._server.task_dispatcher.shutdown()


@pytest.fixture
def serve_wsgi():
    """`serve_wsgi(app, **waitress_options)` starts a WaitressThread, stopped after the test."""
    servers = []

    def start(app, **options):
        servers.append(WaitressThread(app, **options))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def run_python(snippet, env=None, timeout=120, check=True):
    """Runs `snippet` in a fresh interpreter (this venv, the source tree importable).

    `env` entries are added to the harness's clean environment (served.clean_environment: none
    of the developer's own settings, the session's home folder); a value of None removes the
    variable. Returns the CompletedProcess; with `check`, a non-zero exit fails the test with the
    child's output.
    """
    child_env = served.clean_environment(os.environ["HOME"])
    for key, value in (env or {}).items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value
    if ROOT not in child_env.get("PYTHONPATH", "").split(os.pathsep):
        child_env["PYTHONPATH"] = ROOT + os.pathsep + child_env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(snippet)], cwd=ROOT, env=child_env,
                          capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        pytest.fail(f"child exited {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    return run_python


# The packages whose modules may bind the installation mode (IS_CONTAINERIZED) when they load.
MODE_PACKAGES = ("tamsel", "static_file_server", "kestrova")


def _mode_holders():
    return {name: module for name, module in list(sys.modules.items())
            if module is not None and name.split(".")[0] in MODE_PACKAGES
            and "IS_CONTAINERIZED" in getattr(module, "__dict__", {})}


def _switch_mode(containerized):
    """Sets the mode in every loaded module holding it, the settings modules included; after the
    test, puts the old values back, and gives a module first loaded during the test (which took
    the test's mode from its settings) the mode its settings have again."""
    before = {name: module.IS_CONTAINERIZED for name, module in _mode_holders().items()}
    for module in _mode_holders().values():
        module.IS_CONTAINERIZED = containerized
    yield
    holders = _mode_holders()
    for name, value in before.items():
        holders[name].IS_CONTAINERIZED = value
    for name in holders.keys() - before.keys():
        settings = sys.modules.get(name.split(".")[0] + ".settings")
        holders[name].IS_CONTAINERIZED = getattr(settings, "IS_CONTAINERIZED", False)


@pytest.fixture
def server_mode():
    yield from _switch_mode(True)


@pytest.fixture
def local_mode():
    yield from _switch_mode(False)


@pytest.fixture
def deep_trees():
    """Makes trees deeper than Python's recursion (`deep_trees(top, depth)`, see
    swapping.deep_tree) and removes what is left of them after the test with `rm -rf`, since
    pytest's own clean-up of old temporary folders cannot remove them."""
    from swapping import deep_tree

    made = []

    def make(top, depth):
        made.append(top)
        deep_tree(top, depth)

    yield make
    for top in made:
        subprocess.run(["rm", "-rf", "--one-file-system", str(top)], check=False)
