"""The preparations of `make run`: the installation's token, the ports, the programs' environment."""
import importlib.util
import os
import socket
import stat
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def runner():
    spec = importlib.util.spec_from_file_location("run_system", os.path.join(ROOT, "tools", "run_system.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class TestDataFolder:
    @pytest.mark.parametrize("before, told", [(None, False), (0o755, True), (0o750, True), (0o700, False)])
    def test_made_or_left_its_owners_alone_and_said_once(self, runner, tmp_path, capsys, before, told):
        folder = tmp_path / "data"
        if before is not None:
            folder.mkdir()
            folder.chmod(before)
        runner.private_data_folder(str(folder))
        runner.private_data_folder(str(folder))
        assert mode(folder) == 0o700
        assert capsys.readouterr().out.count("now its owner's only") == (1 if told else 0)

    def test_a_file_in_its_place_is_refused(self, runner, tmp_path):
        (tmp_path / "data").write_text("")
        with pytest.raises(runner.SetupError):
            runner.private_data_folder(str(tmp_path / "data"))


class TestAccessToken:
    def test_made_once_readable_by_the_user_only(self, runner, tmp_path, capsys):
        folder = tmp_path / "data"
        token = runner.access_token(str(folder))
        path = folder / "access_token"
        assert runner.TOKEN_PATTERN.fullmatch(token)
        assert mode(path) == 0o600 and mode(folder) == 0o700
        assert runner.access_token(str(folder)) == token
        assert token not in capsys.readouterr().out
        assert sorted(p.name for p in folder.iterdir()) == ["access_token"]

    def test_concurrent_first_runs_agree(self, runner, tmp_path):
        tokens = []
        threads = [threading.Thread(target=lambda: tokens.append(runner.access_token(str(tmp_path))))
                   for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(tokens) == 8 and len(set(tokens)) == 1

    def test_a_file_others_can_read_is_tightened(self, runner, tmp_path):
        token = runner.access_token(str(tmp_path))
        os.chmod(tmp_path / "access_token", 0o644)
        assert runner.access_token(str(tmp_path)) == token
        assert mode(tmp_path / "access_token") == 0o600

    @pytest.mark.parametrize("make", [
        lambda path: path.write_text(""),
        lambda path: path.write_text("not a token\n"),
        lambda path: path.write_text("a" * 42),
        lambda path: path.mkdir(),
        lambda path: path.symlink_to(path.parent / "elsewhere"),
    ])
    def test_anything_else_in_its_place_is_refused(self, runner, tmp_path, make):
        make(tmp_path / "access_token")
        with pytest.raises(runner.SetupError, match="access_token"):
            runner.access_token(str(tmp_path))


@pytest.fixture
def busy_port():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


class TestPorts:
    def test_a_taken_default_is_replaced_by_a_free_port(self, runner, monkeypatch, busy_port, capsys):
        monkeypatch.setitem(runner.PORTS, "frontend", ("KS_FRONTEND_PORT", busy_port))
        ports = runner.choose_ports({}, ["frontend", "launcher"])
        assert list(ports) == ["KS_FRONTEND_PORT"] and ports["KS_FRONTEND_PORT"] != busy_port
        assert runner.port_is_free(ports["KS_FRONTEND_PORT"]) and not runner.port_is_free(busy_port)
        assert f"port {busy_port} is in use" in capsys.readouterr().out

    def test_a_given_port_is_used_as_it_is(self, runner):
        port = runner.free_port()
        assert runner.choose_ports({"KS_KERNEL_PORT": str(port)}, ["kernel"]) == {"KS_KERNEL_PORT": port}

    @pytest.mark.parametrize("value, message", [("80a", "not a port"), ("0", "not a port"),
                                                ("65536", "not a port"), (None, "is in use")])
    def test_a_given_port_that_cannot_serve_is_refused(self, runner, busy_port, value, message):
        with pytest.raises(runner.SetupError, match=message):
            runner.choose_ports({"KS_BACKEND_PORT": value or str(busy_port)}, ["backend"])


class TestEnvironment:
    PORTS = {"KS_REDIS_PORT": 16379, "KS_BACKEND_PORT": 18000, "KS_KERNEL_PORT": 15001, "KS_FRONTEND_PORT": 18080}

    def test_what_the_programs_share(self, runner, tmp_path):
        env = runner.program_environment({"PATH": "/usr/bin", "DJANGO_SETTINGS_MODULE": "elsewhere.settings"},
                                         str(tmp_path), "T" * 43, self.PORTS)
        assert env["TAMSEL_SERVICE_TOKEN"] == env["KS_TAMSEL_TOKEN"] == env["KS_FILE_SERVING_TOKEN"] == "T" * 43
        assert env["KS_TAMSEL_URL"] == "http://127.0.0.1:18000/api"
        assert env["KS_KERNEL_URL"] == "http://127.0.0.1:15001/"
        assert env["KS_ACCESS_TOKEN"] == "T" * 43
        assert env["KS_ALLOWED_HOSTS"] == "127.0.0.1:15001,localhost:15001"
        assert env["TAMSEL_BROKER_URL"] == f"redis://:{'T' * 43}@127.0.0.1:16379/0"
        assert env["KS_FRONTEND_PORT"] == "18080" and env["TAMSEL_DATA_DIR"] == str(tmp_path)
        assert "DJANGO_SETTINGS_MODULE" not in env
        assert env["PATH"].split(os.pathsep)[1:] == ["/usr/bin"]
        assert env["PYTHONPATH"] == ROOT

    def test_the_brokers_password_is_in_a_private_file(self, runner, tmp_path):
        env = runner.program_environment({}, str(tmp_path), "T" * 43, self.PORTS)
        conf = env["KS_REDIS_CONF"]
        assert mode(conf) == 0o600
        lines = open(conf).read().splitlines()
        assert {"bind 127.0.0.1", "port 16379", f'requirepass "{"T" * 43}"', 'save ""'} <= set(lines)

    @pytest.mark.parametrize("given, mode_", [
        ({}, "0"),
        ({"TAMSEL_IS_CONTAINERIZED": "1"}, "1"),
        ({"KS_IS_CONTAINERIZED": "true"}, "1"),
        ({"TAMSEL_IS_CONTAINERIZED": "no", "KS_IS_CONTAINERIZED": ""}, "0"),
    ])
    def test_server_mode_is_the_same_for_backend_and_front_end(self, runner, tmp_path, given, mode_):
        env = runner.program_environment(given, str(tmp_path), "T" * 43, {})
        assert env["TAMSEL_IS_CONTAINERIZED"] == env["KS_IS_CONTAINERIZED"] == mode_


@pytest.mark.parametrize("line, logged", [
    ("4242:M 17 Dec 2026 12:25:56.056 * Ready to accept connections",
     "2026-12-17 12:25:56,056 - INFO - redis:0 - Ready to accept connections"),
    ("4242:C 7 Jan 2027 01:02:03.004 # Configuration loaded",
     "2027-01-07 01:02:03,004 - WARNING - redis:0 - Configuration loaded"),
    ("4242:M 17 Dec 2026 12:25:56.056 - Accepted 127.0.0.1:5000",
     "2026-12-17 12:25:56,056 - DEBUG - redis:0 - Accepted 127.0.0.1:5000"),
    # Anything else the broker prints is passed on as it is.
    ("not a line of the broker's log", "not a line of the broker's log"),
    ("4242:M 17 Foo 2026 12:25:56.056 * a month that is none", "4242:M 17 Foo 2026 12:25:56.056 * a month that is none"),
])
def test_the_brokers_lines_in_the_systems_format(runner, line, logged):
    assert runner.redis_line(line) == logged


def test_the_brokers_signal_handler_line(runner):
    logged = runner.redis_line("4242:signal-handler (1797510588) Received SIGTERM scheduling shutdown...")
    assert logged.endswith(",000 - WARNING - redis:0 - Received SIGTERM scheduling shutdown...")


class TestLock:
    def test_held_lock_names_the_runner_and_ends_with_it(self, runner, tmp_path):
        fd = runner.lock_data_folder(str(tmp_path), {"redis": 16379})
        with pytest.raises(runner.AlreadyRunning, match=rf"runner pid {os.getpid()}\): redis on 127.0.0.1:16379"):
            runner.check_not_running(str(tmp_path))
        with pytest.raises(runner.AlreadyRunning):
            runner.lock_data_folder(str(tmp_path), {})
        runner.unlock_data_folder(str(tmp_path), fd)
        assert not (tmp_path / "run.lock").exists()
        runner.check_not_running(str(tmp_path))
        runner.unlock_data_folder(str(tmp_path), runner.lock_data_folder(str(tmp_path), {}))

    def test_a_lock_file_that_is_no_file_is_refused(self, runner, tmp_path):
        (tmp_path / "run.lock").symlink_to(tmp_path / "elsewhere")
        with pytest.raises(runner.SetupError, match="run.lock"):
            runner.check_not_running(str(tmp_path))
        with pytest.raises(runner.SetupError, match="run.lock"):
            runner.lock_data_folder(str(tmp_path), {})
