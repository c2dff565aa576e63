import os
import platform
import signal
import socket
import sys
import threading
import time

import pytest

import served
from static_file_server import site_starter

_RealSocket = socket.socket
# Characters a command interpreter would act on: none of them may be interpreted on the way.
HOSTILE_TOKEN = """a b;c&&d|e$(touch pwned)`touch pwned2`'"\\*?~#%>out<in"""

# Writes its argument count and arguments, NUL-separated, beside itself, after a short pause:
# `launch` must wait for it to finish. Nothing but the shell itself is used: tests run it with
# its own folder as the whole PATH.
RECORDING_OPENER = """#!/bin/sh
/bin/sleep 0.2
printf '%s\\0' "$#" "$@" > "${0%/*}/opened"
"""


def opener_dir(tmp_path, script=RECORDING_OPENER, name="xdg-open"):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    opener = bin_dir / name
    opener.write_text(script)
    opener.chmod(0o755)
    return bin_dir


def recorded_arguments(bin_dir):
    count, *arguments = (bin_dir / "opened").read_bytes().decode().split("\0")[:-1]
    assert int(count) == len(arguments)
    return arguments


@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Linux")


class TestModule:
    def test_attributes_in_load_order(self):
        names = [name for name in vars(site_starter) if not name.startswith("__")]
        assert names == ["os", "time", "sys", "_host", "_port", "launch", "get_url", "get_start_command",
                         "awaitHostPortOpen", "launchAndKeepAlive"]
        assert (site_starter.os, site_starter.time, site_starter.sys) == (os, time, sys)
        assert (site_starter._host, site_starter._port) == ("localhost", 8080)
        assert site_starter.launch.__module__ == "static_file_server.site_starter"

    @pytest.mark.parametrize("name", ["launch", "get_url", "get_start_command", "awaitHostPortOpen",
                                      "launchAndKeepAlive"])
    def test_arguments_are_refused(self, name):
        function = getattr(site_starter, name)
        with pytest.raises(TypeError):
            function(1)
        with pytest.raises(TypeError):
            function(port=8080)

    def test_import_opens_no_socket_and_starts_no_browser(self, tmp_path, fresh_python):
        bin_dir = opener_dir(tmp_path)
        fresh_python("""
            import socket
            def refuse(*args, **kwargs):
                raise AssertionError("a socket was opened")
            socket.socket = socket.create_connection = refuse
            from static_file_server import site_starter
            print(site_starter.__name__)
        """, env={"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"})
        assert not (bin_dir / "opened").exists()


class TestGetUrl:
    @pytest.mark.parametrize("token, url", [
        (None, "http://localhost:8080"),
        ("", "http://localhost:8080"),
        ("abc-123_XYZ", "http://localhost:8080/?token=abc-123_XYZ"),
        (HOSTILE_TOKEN, "http://localhost:8080/?token=" + HOSTILE_TOKEN),
        ("é ü/%20", "http://localhost:8080/?token=é ü/%20"),
    ])
    def test_token_is_appended_unchanged(self, monkeypatch, token, url):
        if token is None:
            monkeypatch.delenv("KS_FILE_SERVING_TOKEN", raising=False)
        else:
            monkeypatch.setenv("KS_FILE_SERVING_TOKEN", token)
        assert site_starter.get_url() == url

    def test_host_and_port_are_read_at_each_call(self, monkeypatch):
        monkeypatch.delenv("KS_FILE_SERVING_TOKEN", raising=False)
        monkeypatch.setattr(site_starter, "_host", "127.0.0.1")
        monkeypatch.setattr(site_starter, "_port", 18080)
        assert site_starter.get_url() == "http://127.0.0.1:18080"


class TestGetStartCommand:
    @pytest.mark.parametrize("system, command", [
        ("Windows", "start"),
        ("Darwin", "open"),
        ("Linux", "xdg-open"),
        ("CYGWIN_NT-10.0 on Windows", "start"),
        ("GNU/Linux", "xdg-open"),
        # The tests are made in order: the first word found wins.
        ("Darwin-Linux", "open"),
        ("Linux-Windows", "start"),
    ])
    def test_known_systems(self, monkeypatch, system, command):
        monkeypatch.setattr(platform, "system", lambda: system)
        assert site_starter.get_start_command() == command

    @pytest.mark.parametrize("system", ["FreeBSD", "linux", "WINDOWS", ""])
    def test_other_systems_are_refused(self, monkeypatch, system):
        monkeypatch.setattr(platform, "system", lambda: system)
        with pytest.raises(Exception) as caught:
            site_starter.get_start_command()
        assert type(caught.value) is Exception
        assert caught.value.args == ("Unknown platform: " + system,)


class TestLaunch:
    def test_the_address_is_the_openers_one_argument(self, tmp_path, monkeypatch, linux):
        bin_dir = opener_dir(tmp_path)
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("KS_FILE_SERVING_TOKEN", HOSTILE_TOKEN)
        monkeypatch.chdir(tmp_path)
        assert site_starter.launch() is None
        # Recorded after the opener's pause: launch waited for it.
        assert recorded_arguments(bin_dir) == ["http://localhost:8080/?token=" + HOSTILE_TOKEN]
        assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"]

    @pytest.mark.parametrize("script, why", [
        (None, "xdg-open: [Errno 2] No such file or directory: 'xdg-open'"),
        ("#!/bin/sh\nexit 3\n", "xdg-open exited with status 3"),
        ("#!/bin/sh\nkill -9 $$\n", "xdg-open exited with status -9"),
    ])
    @pytest.mark.parametrize("token_file", [None, "/data/access_token"])
    def test_a_missing_or_failing_opener_says_how_to_open_by_hand(self, tmp_path, monkeypatch, linux, caplog, script,
                                                                  why, token_file):
        bin_dir = opener_dir(tmp_path, script) if script else tmp_path
        monkeypatch.setenv("PATH", str(bin_dir))
        monkeypatch.setenv("KS_FILE_SERVING_TOKEN", "secret-token")
        if token_file:
            monkeypatch.setenv("KS_FILE_SERVING_TOKEN_FILE", token_file)
        else:
            monkeypatch.delenv("KS_FILE_SERVING_TOKEN_FILE", raising=False)
        with caplog.at_level("INFO", logger="static_file_server.site_starter"):
            assert site_starter.launch() is None
        [record] = caplog.records
        assert record.levelname == "WARNING"
        assert record.getMessage() == (
            f"no browser could be opened ({why}); open http://localhost:8080/?token=<token> by hand, <token> being "
            + (f"the contents of {token_file}" if token_file else "the installation's access token"))

    def test_an_opened_browser_is_reported_without_the_token(self, tmp_path, monkeypatch, linux, caplog):
        bin_dir = opener_dir(tmp_path)
        monkeypatch.setenv("PATH", str(bin_dir))
        monkeypatch.setenv("KS_FILE_SERVING_TOKEN", "secret-token")
        with caplog.at_level("INFO", logger="static_file_server.site_starter"):
            site_starter.launch()
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("INFO", "opened http://localhost:8080/ in the browser")]
        # The opener got the address with its token, and wrote it in its own folder.
        assert recorded_arguments(bin_dir) == ["http://localhost:8080/?token=secret-token"]
        monkeypatch.delenv("KS_FILE_SERVING_TOKEN")
        monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
        caplog.clear()
        site_starter.launch()
        assert caplog.records[0].getMessage().endswith("; open http://localhost:8080/ by hand")

    def test_windows_opens_the_address_without_an_interpreter(self, monkeypatch):
        opened = []
        monkeypatch.setattr(platform, "system", lambda: "Windows")
        monkeypatch.setattr(os, "startfile", opened.append, raising=False)
        monkeypatch.setattr(site_starter, "get_url", lambda: "http://localhost:8080/?token=a&b")
        assert site_starter.launch() is None
        assert opened == ["http://localhost:8080/?token=a&b"]

    def test_an_unknown_system_fails_before_the_address_is_built(self, monkeypatch):
        built = []
        monkeypatch.setattr(platform, "system", lambda: "Plan 9")
        monkeypatch.setattr(site_starter, "get_url", lambda: built.append(1))
        with pytest.raises(Exception, match="^Unknown platform: Plan 9$"):
            site_starter.launch()
        assert built == []


class RecordingSocket(socket.socket):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.timeouts = []
        self.families = (args[0], args[1]) if len(args) >= 2 else None
        RecordingSocket.made.append(self)

    def settimeout(self, value):
        self.timeouts.append(value)
        super().settimeout(value)


@pytest.fixture
def recording_sockets(monkeypatch):
    RecordingSocket.made = []
    monkeypatch.setattr(socket, "socket", RecordingSocket)
    return RecordingSocket.made


class TestAwaitHostPortOpen:
    def test_returns_about_a_second_after_the_first_connection(self, monkeypatch, recording_sockets):
        port = served.free_port()
        monkeypatch.setattr(site_starter, "_port", port)
        accepted = []
        listener = _RealSocket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))

        def accept_late():
            time.sleep(1.3)
            listener.listen()
            conn, _ = listener.accept()
            accepted.append(time.monotonic())
            recording_sockets.remove(conn)  # the server's end is not the launcher's
            # No data is sent on the probe: the launcher closes its end without a word.
            conn.settimeout(5)
            accepted.append(conn.recv(16))
            conn.close()

        # Bound but not yet listening: connections are refused until the listener starts.
        thread = threading.Thread(target=accept_late, daemon=True)
        thread.start()
        try:
            assert site_starter.awaitHostPortOpen() is None
            returned = time.monotonic()
            thread.join(5)
        finally:
            listener.close()
        assert 0.8 <= returned - accepted[0] <= 1.5
        assert accepted[1] == b""
        assert len(recording_sockets) >= 2
        assert all(s.fileno() == -1 for s in recording_sockets), "a probe socket was left open"
        assert [s.timeouts for s in recording_sockets] == [[0.5]] * len(recording_sockets)
        assert all(s.families == (socket.AF_INET, socket.SOCK_STREAM) for s in recording_sockets)

    def test_a_raised_socket_error_ends_the_wait_with_the_socket_closed(self, monkeypatch, recording_sockets):
        def unreachable(self, location):
            raise OSError(99, "cannot assign requested address")

        monkeypatch.setattr(RecordingSocket, "connect_ex", unreachable)
        with pytest.raises(OSError, match="cannot assign"):
            site_starter.awaitHostPortOpen()
        assert len(recording_sockets) == 1 and recording_sockets[0].fileno() == -1


class TestLaunchAndKeepAlive:
    def test_waits_opens_then_sleeps_for_ever(self, monkeypatch):
        calls = []

        class Stop(BaseException):
            pass

        class FakeTime:
            @staticmethod
            def sleep(seconds):
                calls.append(("sleep", seconds))
                if len(calls) == 5:
                    raise Stop

        monkeypatch.setattr(site_starter, "awaitHostPortOpen", lambda: calls.append("await"))
        monkeypatch.setattr(site_starter, "launch", lambda: calls.append("launch"))
        monkeypatch.setattr(site_starter, "time", FakeTime)
        with pytest.raises(Stop):
            site_starter.launchAndKeepAlive()
        assert calls == ["await", "launch"] + [("sleep", 3600)] * 3

    def test_an_unknown_system_ends_it_without_a_browser(self, monkeypatch):
        monkeypatch.setattr(site_starter, "awaitHostPortOpen", lambda: None)
        monkeypatch.setattr(platform, "system", lambda: "Haiku")
        with pytest.raises(Exception, match="^Unknown platform: Haiku$"):
            site_starter.launchAndKeepAlive()


class Launcher(served.Program):
    """`kestrova-launcher` as its own process; up once it has opened the browser."""

    name = "launcher"

    def ready(self):
        return (self.bin_dir / "opened").exists()


def test_the_console_script_waits_opens_and_stays_up(tmp_path):
    """`kestrova-launcher` as its own process, against a listener on a free port."""
    bin_dir = opener_dir(tmp_path)
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    launcher = Launcher(tmp_path, [os.path.join(served.BIN, "kestrova-launcher")], port=port,
                        PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", KS_FRONTEND_PORT=port,
                        KS_FILE_SERVING_TOKEN="tok-en_1")
    launcher.bin_dir = bin_dir
    try:
        launcher.start()
        time.sleep(0.2)
        assert recorded_arguments(bin_dir) == [f"http://localhost:{port}/?token=tok-en_1"]
        assert launcher.proc.poll() is None, "the launcher should idle once the browser is open"
    finally:
        listener.close()
        launcher.stop()
    assert launcher.proc.returncode == -signal.SIGTERM
