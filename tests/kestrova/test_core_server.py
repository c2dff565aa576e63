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
import served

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
        # Blank is unset, as for every setting: the default.
        ("", "INFO", "DEBUG"),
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

    @pytest.mark.parametrize("level", ["debug", "VERBOSE", "NOTSET"])
    def test_unknown_level_fails_the_load(self, fresh_python, level):
        proc = fresh_python("from kestrova import coreServer", env={"KS_RENDER_LOG_LEVEL": level}, check=False)
        assert proc.returncode == 1
        assert proc.stderr.splitlines()[-1] == ("kshared.env.SettingError: KS_RENDER_LOG_LEVEL must be one of "
                                                f"CRITICAL, ERROR, WARNING, INFO, DEBUG, not {level!r}"), proc.stderr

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


# The kernel as a process: each of its two programs, on a free port of 127.0.0.1.

SCRIPT = os.path.join(os.path.dirname(sys.executable), "kestrova-kernel")
PROGRAMS = {
    "kestrova-kernel": [SCRIPT],
    "local_kernel": [sys.executable, "-m", "kestrova.local_kernel"],
}


class KernelProgram(served.Kernel):
    """The kernel program of `PROGRAMS`; the whole script listens where KS_KERNEL_HOST says."""

    def __init__(self, tmp, program, *args, **env):
        super().__init__(tmp, command=PROGRAMS[program] + list(args), KS_KERNEL_HOST="127.0.0.1",
                         KS_ACCESS_TOKEN="", **env)
        self.stdout = tmp / "stdout.log"
        self.stderr = tmp / "stderr.log"

    def run(self, timeout=60):
        """Runs it to its end: (status, standard output, standard error)."""
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            proc = served.popen(self.argv(), cwd=self.cwd, env=self.environment(), stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
            try:
                proc.wait(timeout)
            finally:
                served.stop_group(proc)
        return proc.returncode, self.stdout.read_text(), self.stderr.read_text()


def listening_hosts(proc, port):
    processes = [psutil.Process(proc.pid)] + psutil.Process(proc.pid).children(recursive=True)
    return {c.laddr.ip for p in processes for c in p.net_connections(kind="inet")
            if c.status == psutil.CONN_LISTEN and c.laddr.port == port}


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)])
def test_the_kernel_serves_health_until_stopped(tmp_path, program, stop, status):
    kernel = KernelProgram(tmp_path, program).start()
    try:
        assert kernel.request("GET", "/health")[:2] == (200, {"status": "ok"})
        assert listening_hosts(kernel.proc, kernel.port) == {"127.0.0.1"}
    finally:
        kernel.proc.send_signal(stop)
        kernel.proc.wait(30)
        kernel.stop()
    assert kernel.proc.returncode == status, kernel.output()
    lines = kernel.output().splitlines()
    assert lines and all(LINE.match(line) for line in lines), lines
    assert any(LINE.match(line)["message"] == f"Serving on http://127.0.0.1:{kernel.port}" for line in lines)


def test_the_debug_kernel_listens_on_loopback_only(tmp_path):
    # The development server restarts itself in a child process: the whole group is stopped.
    kernel = KernelProgram(tmp_path, "kestrova-kernel", "--debug").start()
    try:
        assert listening_hosts(kernel.proc, kernel.port) == {"127.0.0.1"}
        tree = [psutil.Process(kernel.proc.pid)] + psutil.Process(kernel.proc.pid).children(recursive=True)
    finally:
        kernel.stop()
    gone, alive = psutil.wait_procs(tree, timeout=30)
    assert not alive


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_busy_port_ends_the_start_with_one_line(tmp_path, program):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        status, out, err = KernelProgram(tmp_path, program, port=port).run()
    assert status == 2, (out, err)
    assert err == f"{program}: port {port} is in use; choose another with KS_KERNEL_PORT\n"


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_busy_port_is_told_before_the_kernel_is_loaded(tmp_path, program):
    # A TensorFlow of its own first on the path says whether the start got as far as importing it.
    fake = tmp_path / "fake" / "tensorflow"
    fake.mkdir(parents=True)
    marker = tmp_path / "imported"
    (fake / "__init__.py").write_text(f"open({str(marker)!r}, 'w').close()\nraise ImportError('not here')\n")
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        status, out, err = KernelProgram(tmp_path, program, port=port,
                                         PYTHONPATH=f"{fake.parent}{os.pathsep}{ROOT}").run()
    assert (status, err) == (2, f"{program}: port {port} is in use; choose another with KS_KERNEL_PORT\n"), out
    assert not marker.exists() and out == ""


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("name, value, expected", [
    ("KS_KERNEL_PORT", "http", "KS_KERNEL_PORT must be a port number from 1 to 65535, not 'http'"),
    ("KS_KERNEL_PORT", "70000", "KS_KERNEL_PORT must be a port number from 1 to 65535, not '70000'"),
    ("KS_CONNECTION_LIMIT", "0", "KS_CONNECTION_LIMIT must be a whole number of at least 1, not '0'"),
    ("KS_CHANNEL_TIMEOUT", "soon", "KS_CHANNEL_TIMEOUT must be a number of seconds greater than 0, not 'soon'"),
    ("KS_SERVER_THREADS", "4", "KS_SERVER_THREADS must be a whole number greater than KS_MAX_DATATYPES_CALLS (4), "
                               "not '4'"),
    ("KS_MAX_WAITING_BYTES", "lots", "KS_MAX_WAITING_BYTES must be a number of bytes of at least 1, not 'lots'"),
    ("KS_MAX_HEAD_FIELDS", "0", "KS_MAX_HEAD_FIELDS must be a whole number of at least 1, not '0'"),
    ("KS_MAX_HEAD_FIELD_BYTES", "8k", "KS_MAX_HEAD_FIELD_BYTES must be a number of bytes of at least 1, not '8k'"),
    ("KS_MAX_HEAD_BYTES", "-1", "KS_MAX_HEAD_BYTES must be a number of bytes of at least 1, not '-1'"),
])
def test_a_bad_setting_ends_the_start_with_one_line(tmp_path, program, name, value, expected):
    status, out, err = KernelProgram(tmp_path, program, **{name: value}).run()
    assert (status, err) == (2, f"{program}: {expected}\n"), out
