import argparse
import http.client
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import time

import psutil
import pytest
import waitress

import kestrova.api.base
import kestrova.caching.utils
import kestrova.utils

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (?P<level>[A-Z]+) - (?P<name>[\w.]+):\d+ - (?P<message>.*)$")


@pytest.fixture
def core():
    # Loaded while pytest's handlers sit on the root logger, so the module's logging set-up
    # leaves this process's logging alone.
    assert logging.getLogger().handlers
    from kestrova import coreServer
    return coreServer


class FakeApp:
    def __init__(self, calls):
        self.calls = calls

    def run(self, *args, **kwargs):
        self.calls.append(("run", args, list(kwargs.items())))


@pytest.fixture
def wiring(core, monkeypatch):
    """Everything `main` calls, substituted by recorders that share one list of calls."""
    calls = []
    app = FakeApp(calls)
    cache = object()

    def setup_sentry(*args, **kwargs):
        calls.append(("setup_sentry", args, kwargs))

    def get_preview_cache(*args, **kwargs):
        calls.append(("get_preview_cache", args, kwargs))
        return cache

    def create_app(*args, **kwargs):
        calls.append(("create_app", args, kwargs))
        return app

    def serve(*args, **kwargs):
        calls.append(("serve", args, list(kwargs.items())))

    monkeypatch.setattr(kestrova.utils, "setup_sentry", setup_sentry)
    monkeypatch.setattr(core, "get_preview_cache", get_preview_cache)
    monkeypatch.setattr(kestrova.api.base, "create_app", create_app)
    monkeypatch.setattr(core, "serve", serve)

    def argv(*args):
        monkeypatch.setattr(sys, "argv", ["kestrova-kernel", *args])

    argv()
    return type("Wiring", (), {"calls": calls, "app": app, "cache": cache, "argv": staticmethod(argv)})


class TestModule:
    def test_attributes(self, core):
        assert (core.os, core.sys, core.logging, core.argparse) == (os, sys, logging, argparse)
        assert core.serve is waitress.serve
        assert core.utils is kestrova.utils
        assert core.get_preview_cache is kestrova.caching.utils.get_preview_cache
        assert core.logger is logging.getLogger("kestrova.coreServer")
        assert core.PORT_RENDERING_KERNEL == 5001 and type(core.PORT_RENDERING_KERNEL) is int
        assert core.COMMIT_ID == core.APP_VARIABLES["BuildVariables"]["CommitId"]
        assert (core.main.__name__, core.main.__qualname__, core.main.__module__) == (
            "main", "main", "kestrova.coreServer")
        # Imports, then the logging set-up's attributes, then main, in the order they are made.
        assert [name for name in vars(core) if not name.startswith("__")] == [
            "os", "sys", "logging", "argparse", "serve", "utils", "get_preview_cache", "logger",
            "PORT_RENDERING_KERNEL", "APP_VARIABLES", "COMMIT_ID", "main"]

    def test_preview_cache_is_a_bounded_lru_cache(self):
        from kestrova.caching.slim_cache import SlimCache

        first, second = kestrova.caching.utils.get_preview_cache(), kestrova.caching.utils.get_preview_cache()
        assert isinstance(first, SlimCache) and first is not second
        assert first._max_size == kestrova.caching.utils.PREVIEW_CACHE_MAX_SIZE
        first.put("layer", 1)
        assert first.get("layer") == 1 and "layer" not in second


class TestMain:
    def test_serves_with_waitress_by_default(self, core, wiring):
        assert core.main() is None
        assert wiring.calls == [
            ("setup_sentry", (), {}),
            ("get_preview_cache", (), {}),
            ("create_app", (), {"preview_cache": wiring.cache}),
            ("serve", (wiring.app,), [("host", "0.0.0.0"), ("port", 5001), ("expose_tracebacks", False)]),
        ]

    @pytest.mark.parametrize("flag", ["-d", "--debug"])
    def test_debug_runs_the_development_server_on_loopback(self, core, wiring, flag):
        wiring.argv(flag)
        assert core.main() is None
        assert [c[0] for c in wiring.calls] == ["setup_sentry", "get_preview_cache", "create_app", "run"]
        assert wiring.calls[-1] == ("run", (), [("host", "127.0.0.1"), ("port", 5001), ("debug", True)])

    def test_port_is_read_at_call_time(self, core, wiring, monkeypatch):
        monkeypatch.setattr(core, "PORT_RENDERING_KERNEL", 5999)
        core.main()
        assert ("port", 5999) in wiring.calls[-1][2]

    @pytest.mark.parametrize("args, status", [(["--port", "7"], 2), (["-x"], 2), (["-h"], 0)])
    def test_command_line_errors_and_help_end_the_process(self, core, wiring, capsys, args, status):
        wiring.argv(*args)
        with pytest.raises(SystemExit) as info:
            core.main()
        assert info.value.code == status
        # Error reporting comes first; nothing is built.
        assert [c[0] for c in wiring.calls] == ["setup_sentry"]
        out = capsys.readouterr()
        assert ("Run in debug mode" in out.out) if status == 0 else ("usage:" in out.err)

    @pytest.mark.parametrize("failing", ["setup_sentry", "get_preview_cache", "create_app", "serve"])
    def test_errors_propagate(self, core, wiring, monkeypatch, failing):
        def fail(*args, **kwargs):
            raise OSError(f"{failing} failed")

        owner = {"setup_sentry": kestrova.utils, "create_app": kestrova.api.base}.get(failing, core)
        monkeypatch.setattr(owner, failing, fail)
        with pytest.raises(OSError, match=f"{failing} failed"):
            core.main()


class TestLoad:
    @pytest.mark.parametrize("level, shown, hidden", [
        (None, "INFO", "DEBUG"),
        ("DEBUG", "DEBUG", None),
        ("WARNING", "WARNING", "INFO"),
    ])
    def test_log_level_and_format(self, fresh_python, level, shown, hidden):
        proc = fresh_python("""
            import logging, sys
            from kestrova import coreServer
            root = logging.getLogger()
            assert root.handlers[0].stream is sys.stdout
            for name in ("DEBUG", "INFO", "WARNING"):
                logging.getLogger("kestrova.graph").log(getattr(logging, name), "record at %s", name)
        """, env={"KS_RENDER_LOG_LEVEL": level, "KS_SENTRY_DSN": None})
        lines = [LINE.match(line) for line in proc.stdout.splitlines()]
        assert all(lines), proc.stdout
        seen = {m["level"] for m in lines if m["name"] == "kestrova.graph"}
        assert shown in seen and hidden not in seen
        assert any(m["message"] == f"record at {shown}" for m in lines)

    @pytest.mark.parametrize("level", ["debug", "VERBOSE", ""])
    def test_unknown_level_fails_the_load(self, fresh_python, level):
        proc = fresh_python("from kestrova import coreServer", env={"KS_RENDER_LOG_LEVEL": level}, check=False)
        assert proc.returncode == 1
        assert "ValueError: Unknown level" in proc.stderr

    @pytest.mark.parametrize("variables", [{}, {"BuildVariables": {}}])
    def test_missing_build_variables_fail_the_load(self, fresh_python, variables):
        proc = fresh_python(f"""
            import kestrova.utils
            kestrova.utils.get_app_variables = lambda: {variables!r}
            from kestrova import coreServer
        """, check=False)
        assert proc.returncode == 1
        assert "KeyError" in proc.stderr

    def test_load_reads_build_variables_and_starts_nothing(self, fresh_python):
        fresh_python("""
            import sys
            import kestrova.utils, kestrova.caching.utils

            calls = []
            def record(name, result=None):
                def fn(*args, **kwargs):
                    calls.append(name)
                    return result
                return fn

            kestrova.utils.get_app_variables = record("get_app_variables", {"BuildVariables": {"CommitId": "c0ffee"}})
            kestrova.utils.setup_sentry = record("setup_sentry")
            kestrova.caching.utils.get_preview_cache = record("get_preview_cache")
            from kestrova import coreServer
            assert calls == ["get_app_variables"], calls
            assert coreServer.COMMIT_ID == "c0ffee"
            assert "kestrova.api.base" not in sys.modules
        """)

    def test_loads_without_the_application_whose_import_then_fails_main(self, fresh_python):
        fresh_python("""
            import sys
            sys.modules["kestrova.api.base"] = None  # the application cannot be imported
            from kestrova import coreServer
            sys.argv = ["kestrova-kernel"]
            try:
                coreServer.main()
            except ImportError as e:
                print("main failed:", type(e).__name__)
            else:
                raise AssertionError("main did not fail")
        """, env={"KS_SENTRY_DSN": None})


# The kernel as a process.

PORT = 5001
SCRIPT = os.path.join(os.path.dirname(sys.executable), "kestrova-kernel")


def port_open(host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, PORT)) == 0


def get(path):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def start_kernel(*args, **popen):
    if port_open():
        pytest.skip("another process listens on port 5001")
    env = dict(os.environ, PYTHONPATH=ROOT)
    for name in ("KS_SENTRY_DSN", "KS_RENDER_LOG_LEVEL", "KS_AUTH_TOKEN_KEY"):
        env.pop(name, None)
    proc = subprocess.Popen([SCRIPT, *args], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)
    deadline = time.monotonic() + 60
    while True:
        if proc.poll() is not None:
            out, err = proc.communicate()
            pytest.fail(f"the kernel exited with {proc.returncode}\n{out}\n{err}")
        if port_open():
            try:
                return proc, get("/health")
            except (OSError, http.client.HTTPException):
                pass
        if time.monotonic() > deadline:
            proc.kill()
            pytest.fail("the kernel did not answer on port 5001 in time")
        time.sleep(0.1)


def listening_hosts(proc):
    processes = [psutil.Process(proc.pid)] + psutil.Process(proc.pid).children(recursive=True)
    return {c.laddr.ip for p in processes for c in p.net_connections(kind="inet")
            if c.status == psutil.CONN_LISTEN and c.laddr.port == PORT}


@pytest.mark.xdist_group("port5001")
@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)])
def test_the_kernel_serves_health_until_stopped(stop, status):
    proc, health = start_kernel()
    try:
        assert health == (200, '{"status":"ok"}\n')
        assert listening_hosts(proc) == {"0.0.0.0"}
    finally:
        proc.send_signal(stop)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == status, err
    lines = out.splitlines()
    assert lines and all(LINE.match(line) for line in lines), out
    assert any(LINE.match(line)["message"] == "Serving on http://0.0.0.0:5001" for line in lines)
    assert not port_open()


@pytest.mark.xdist_group("port5001")
def test_the_debug_kernel_listens_on_loopback_only():
    # The development server restarts itself in a child process: the whole session is stopped.
    proc, health = start_kernel("--debug", start_new_session=True)
    try:
        assert health[0] == 200
        assert listening_hosts(proc) == {"127.0.0.1"}
        tree = [psutil.Process(proc.pid)] + psutil.Process(proc.pid).children(recursive=True)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.communicate(timeout=30)
    gone, alive = psutil.wait_procs(tree, timeout=30)
    assert not alive
    assert not port_open()
