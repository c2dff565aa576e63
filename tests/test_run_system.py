"""The preparations of `make run`, each concern of the runner by itself: the data folder, the
token, the ports, the programs' environment, the lock, the broker's lines and the set-up errors."""
import json
import os
import re
import socket
import stat
import subprocess
import sys
import threading

import pytest

import served
from tools.runner import checks, cli, lines, lock, prepare

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class TestDataFolder:
    @pytest.mark.parametrize("before, told", [(None, False), (0o755, True), (0o750, True), (0o700, False)])
    def test_made_or_left_its_owners_alone_and_said_once(self, tmp_path, capsys, before, told):
        folder = tmp_path / "data"
        if before is not None:
            folder.mkdir()
            folder.chmod(before)
        made = prepare.make_folder(str(folder / "a" / "b"))
        assert made == ([] if before else [str(folder)]) + [str(folder / "a"), str(folder / "a" / "b")]
        for _ in range(2):
            prepare.private_data_folder(str(folder))
        assert mode(folder) == 0o700 and mode(folder / "a" / "b") == 0o700
        assert capsys.readouterr().out.count("now its owner's only") == (1 if told else 0)

    @pytest.mark.parametrize("where", ["data", "data/below"])
    def test_a_file_in_its_place_is_refused(self, tmp_path, where):
        (tmp_path / "data").write_text("")
        with pytest.raises(prepare.SetupError, match="is not a folder"):
            prepare.make_folder(str(tmp_path / where))


class TestAccessToken:
    def test_made_once_readable_by_the_user_only(self, tmp_path, capsys):
        folder = tmp_path / "data"
        token = prepare.access_token(str(folder))
        path = folder / "access_token"
        assert prepare.TOKEN_PATTERN.fullmatch(token)
        assert mode(path) == 0o600 and mode(folder) == 0o700
        assert prepare.access_token(str(folder)) == token
        assert token not in capsys.readouterr().out
        assert sorted(p.name for p in folder.iterdir()) == ["access_token"]

    def test_concurrent_first_runs_agree(self, tmp_path):
        tokens = []
        threads = [threading.Thread(target=lambda: tokens.append(prepare.access_token(str(tmp_path))))
                   for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(tokens) == 8 and len(set(tokens)) == 1

    def test_a_file_others_can_read_is_tightened(self, tmp_path):
        token = prepare.access_token(str(tmp_path))
        os.chmod(tmp_path / "access_token", 0o644)
        assert prepare.access_token(str(tmp_path)) == token
        assert mode(tmp_path / "access_token") == 0o600

    @pytest.mark.parametrize("make", [
        lambda path: path.write_text(""),
        lambda path: path.write_text("not a token\n"),
        lambda path: path.write_text("a" * 42),
        lambda path: path.mkdir(),
        lambda path: path.symlink_to(path.parent / "elsewhere"),
    ])
    def test_anything_else_in_its_place_is_refused(self, tmp_path, make):
        make(tmp_path / "access_token")
        with pytest.raises(prepare.SetupError, match="access_token"):
            prepare.access_token(str(tmp_path))


@pytest.fixture
def busy_port():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


@pytest.fixture
def taken_defaults(monkeypatch):
    """The runner's default ports moved to free ports that listeners of the test hold, as another
    system beside this one holds the real defaults (which the tests never touch): {program:
    (variable, port)}, for a runner in this process and for one that a test starts."""
    listeners = [socket.create_server(("127.0.0.1", 0)) for _ in prepare.PORTS]
    try:
        for (program, (variable, _)), listener in zip(list(prepare.PORTS.items()), listeners):
            monkeypatch.setitem(prepare.PORTS, program, (variable, listener.getsockname()[1]))
        yield dict(prepare.PORTS)
    finally:
        for listener in listeners:
            listener.close()


class TestPorts:
    @pytest.mark.parametrize("noted", [False, True])
    def test_a_taken_default_is_replaced_by_a_free_port(self, monkeypatch, busy_port, capsys, noted):
        monkeypatch.setitem(prepare.PORTS, "frontend", ("KS_FRONTEND_PORT", busy_port))
        notes = [] if noted else None
        ports = prepare.choose_ports({}, ["frontend", "launcher"], notes)
        assert list(ports) == ["KS_FRONTEND_PORT"] and ports["KS_FRONTEND_PORT"] != busy_port
        assert prepare.port_is_free(ports["KS_FRONTEND_PORT"]) and not prepare.port_is_free(busy_port)
        line = f"port {busy_port} is in use: the frontend listens on port {ports['KS_FRONTEND_PORT']}"
        # Kept for the caller to say once the start is sure, or said at once.
        assert (notes, capsys.readouterr().out) == (([line], "") if noted else (None, f"run: {line}\n"))

    def test_a_set_port_in_use_is_refused_before_any_default_is_moved(self, taken_defaults, busy_port, capsys):
        with pytest.raises(prepare.SetupError, match=f"port {busy_port} \\(KS_FRONTEND_PORT\\) is in use"):
            prepare.choose_ports({"KS_FRONTEND_PORT": str(busy_port)}, list(prepare.PORTS), [])
        assert capsys.readouterr().out == ""

    def test_a_given_port_is_used_as_it_is(self):
        port = served.free_port()
        assert prepare.choose_ports({"KS_KERNEL_PORT": str(port)}, ["kernel"]) == {"KS_KERNEL_PORT": port}

    @pytest.mark.parametrize("value, error, message", [
        ("80a", "SettingError", "KS_BACKEND_PORT must be a port number from 1 to 65535, not '80a'"),
        ("0", "SettingError", "KS_BACKEND_PORT must be a port number"),
        ("65536", "SettingError", "KS_BACKEND_PORT must be a port number"),
        (None, "SetupError", "is in use: choose another port, or unset KS_BACKEND_PORT to have a free one chosen")])
    def test_a_given_port_that_cannot_serve_is_refused(self, busy_port, value, error, message):
        with pytest.raises(Exception, match=message) as raised:
            prepare.choose_ports({"KS_BACKEND_PORT": value or str(busy_port)}, ["backend"])
        assert type(raised.value).__name__ == error


class TestEnvironment:
    PORTS = {"KS_REDIS_PORT": 16379, "KS_BACKEND_PORT": 18000, "KS_KERNEL_PORT": 15001, "KS_FRONTEND_PORT": 18080}

    def test_what_the_programs_share(self, tmp_path):
        env = prepare.program_environment({"PATH": "/usr/bin", "DJANGO_SETTINGS_MODULE": "elsewhere.settings"},
                                          str(tmp_path), "T" * 43, self.PORTS, broker_password="B" * 43)
        assert env["TAMSEL_SERVICE_TOKEN"] == env["KS_TAMSEL_TOKEN"] == env["KS_FILE_SERVING_TOKEN"] == "T" * 43
        assert env["KS_TAMSEL_URL"] == "http://127.0.0.1:18000/api"
        assert env["KS_KERNEL_URL"] == "http://127.0.0.1:15001/"
        assert env["KS_ACCESS_TOKEN"] == "T" * 43
        assert env["KS_ALLOWED_HOSTS"] == "127.0.0.1:15001,localhost:15001"
        assert env["TAMSEL_BROKER_URL"] == f"redis://:{'B' * 43}@127.0.0.1:16379/0"
        assert env["KS_FRONTEND_PORT"] == "18080" and env["TAMSEL_DATA_DIR"] == str(tmp_path)
        assert "DJANGO_SETTINGS_MODULE" not in env
        assert env["PATH"].split(os.pathsep)[1:] == ["/usr/bin"]
        assert env["PYTHONPATH"] == ROOT
        # Keras keeps its files in the data folder, not in the home folder.
        assert env["KERAS_HOME"] == os.path.join(str(tmp_path), "keras")
        assert prepare.addresses(self.PORTS) == {"frontend": "http://localhost:18080/",
                                                 "backend": "http://127.0.0.1:18000/api/",
                                                 "kernel": "http://127.0.0.1:15001/"}

    def test_the_brokers_password_is_the_runs_own_in_a_private_file(self, tmp_path):
        passwords = set()
        for _ in range(2):
            env = prepare.program_environment({}, str(tmp_path), "T" * 43, self.PORTS)
            conf = env["KS_REDIS_CONF"]
            assert mode(conf) == 0o600
            settings = open(conf).read().splitlines()
            password = env["TAMSEL_BROKER_URL"].split("@")[0].removeprefix("redis://:")
            assert {"bind 127.0.0.1", "port 16379", f'requirepass "{password}"', 'save ""'} <= set(settings)
            passwords.add(password)
        # Not the installation's token, and another at each run: nothing of an earlier run joins.
        assert len(passwords) == 2 and "T" * 43 not in passwords
        assert all(prepare.TOKEN_PATTERN.fullmatch(password) for password in passwords)
        prepare.remove_redis_config(conf)
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("given, mode_", [
        ({}, "0"),
        ({"TAMSEL_IS_CONTAINERIZED": "1"}, "1"),
        ({"KS_IS_CONTAINERIZED": "true"}, "1"),
        ({"TAMSEL_IS_CONTAINERIZED": "no", "KS_IS_CONTAINERIZED": ""}, "0"),
    ])
    def test_server_mode_is_the_same_for_backend_and_front_end(self, tmp_path, given, mode_):
        env = prepare.program_environment(given, str(tmp_path), "T" * 43, {})
        assert env["TAMSEL_IS_CONTAINERIZED"] == env["KS_IS_CONTAINERIZED"] == mode_


@pytest.mark.parametrize("line, logged", [
    ("4242:M 17 Dec 2026 12:25:56.056 * Ready to accept connections",
     "2026-12-17 12:25:56,056 - INFO - redis:0 - Ready to accept connections"),
    # Its start-up notes come at its warning level, but ask nothing of the user.
    ("4242:C 7 Jan 2027 01:02:03.004 # Configuration loaded",
     "2027-01-07 01:02:03,004 - INFO - redis:0 - Configuration loaded"),
    ("4242:C 7 Jan 2027 01:02:03.004 # Redis version=7.0.15, bits=64, commit=00000000, modified=0, pid=4242, just started",
     "2027-01-07 01:02:03,004 - INFO - redis:0 - Redis version=7.0.15, bits=64, commit=00000000, modified=0, "
     "pid=4242, just started"),
    # What does ask something stays a warning.
    ("4242:M 17 Dec 2026 12:25:56.056 # WARNING Memory overcommit must be enabled!",
     "2026-12-17 12:25:56,056 - WARNING - redis:0 - WARNING Memory overcommit must be enabled!"),
    ("4242:M 17 Dec 2026 12:25:56.056 # Failed listening on port 6379 (tcp), aborting.",
     "2026-12-17 12:25:56,056 - WARNING - redis:0 - Failed listening on port 6379 (tcp), aborting."),
    ("4242:M 17 Dec 2026 12:25:56.056 - Accepted 127.0.0.1:5000",
     "2026-12-17 12:25:56,056 - DEBUG - redis:0 - Accepted 127.0.0.1:5000"),
    # Anything else the broker prints is passed on as it is.
    ("not a line of the broker's log", "not a line of the broker's log"),
    ("4242:M 17 Foo 2026 12:25:56.056 * a month that is none", "4242:M 17 Foo 2026 12:25:56.056 * a month that is none"),
])
def test_the_brokers_lines_in_the_systems_format(line, logged):
    assert lines.redis_line(line) == logged


def test_the_brokers_signal_handler_line():
    logged = lines.redis_line("4242:signal-handler (1797510588) Received SIGTERM scheduling shutdown...")
    assert logged.endswith(",000 - INFO - redis:0 - Received SIGTERM scheduling shutdown...")


class TestLock:
    ADDRESSES = {"backend": "http://127.0.0.1:18000/api/"}

    def test_held_lock_names_the_runner_says_where_it_is_and_ends_with_it(self, tmp_path):
        folder = str(tmp_path / "data")
        held = lock.Lock(folder, {"redis": 16379, "backend": 18000}, self.ADDRESSES)
        record = {"pid": os.getpid(), "ports": {"redis": 16379, "backend": 18000}, "addresses": self.ADDRESSES}
        assert lock.read(folder) == dict(record, ready=False)
        held.ready()
        assert lock.read(folder) == dict(record, ready=True)
        assert json.loads((tmp_path / "data" / "run.lock").read_text()) == dict(record, ready=True)
        with pytest.raises(lock.AlreadyRunning, match=rf"runner pid {os.getpid()}\): redis on 127.0.0.1:16379, backend"):
            lock.check_not_running(folder)
        with pytest.raises(lock.AlreadyRunning):
            lock.Lock(folder, {}, {})
        held.release()
        assert os.listdir(folder) == [] and lock.read(folder) == {}
        lock.check_not_running(folder)
        lock.Lock(folder, {}, {}).release()

    def test_already_running_gives_the_front_ends_address_and_how_to_start_a_second_system(self, tmp_path):
        folder = str(tmp_path / "data")
        token = prepare.access_token(folder)
        held = lock.Lock(folder, {"frontend": 18080}, {"frontend": "http://localhost:18080/"})
        try:
            with pytest.raises(lock.AlreadyRunning) as raised:
                lock.check_not_running(folder)
        finally:
            held.release()
        assert str(raised.value) == (f"already running (runner pid {os.getpid()}): frontend on 127.0.0.1:18080; "
                                     f"front-end http://localhost:18080/?token={token}; data folder {folder} "
                                     f"(another TAMSEL_DATA_DIR starts a second system)")

    @pytest.mark.parametrize("make", [
        lambda path: path.symlink_to(path.parent / "elsewhere"),
        lambda path: path.mkdir(),
    ], ids=["link", "folder"])
    def test_a_lock_file_that_is_no_file_is_refused(self, tmp_path, make):
        make(tmp_path / "run.lock")
        with pytest.raises(prepare.SetupError, match="run.lock cannot be locked"):
            lock.Lock(str(tmp_path), {}, {})


def tree(path):
    return sorted((str(p.relative_to(path)), p.is_dir()) for p in path.rglob("*"))


@pytest.mark.parametrize("arrange, environ, said", [
    (lambda tmp: (tmp / "data").write_text(""), {}, "data folder {tmp}/data: {tmp}/data is not a folder"),
    (lambda tmp: (tmp / "file").write_text(""), {"TAMSEL_DATA_DIR": "{tmp}/file/data/below"},
     "data folder {tmp}/file/data/below: {tmp}/file is not a folder"),
    (lambda tmp: (tmp / "data" / "run.lock").mkdir(parents=True), {}, "{tmp}/data/run.lock cannot be locked (a folder)"),
    (lambda tmp: (tmp / "data").mkdir() or (tmp / "data" / "run.lock").symlink_to(tmp / "elsewhere"), {},
     "{tmp}/data/run.lock cannot be read"),
    (lambda tmp: None, {"KS_STOP_SECONDS": "soon"}, "KS_STOP_SECONDS must be a number of seconds from 0 to 600"),
    (lambda tmp: None, {"KS_FRONTEND_PORT": "80a"}, "KS_FRONTEND_PORT must be a port number"),
    (lambda tmp: None, {"TAMSEL_IS_CONTAINERIZED": "maybe"}, "TAMSEL_IS_CONTAINERIZED must be one of 1, true"),
    (lambda tmp: None, {"procfile": "{tmp}/missing"}, "cannot read the Procfile {tmp}/missing"),
], ids=["folder-is-a-file", "under-a-file", "lock-is-a-folder", "lock-is-a-link", "stop-seconds", "port",
        "server-mode", "procfile"])
def test_a_set_up_error_is_one_line_status_2_and_nothing_written(tmp_path, capsys, taken_defaults, arrange, environ,
                                                                 said):
    tmp = tmp_path
    (tmp / "Procfile").write_text("frontend: exec sleep 600\n")
    arrange(tmp)
    before = tree(tmp)
    environ = {name: value.format(tmp=tmp) for name, value in environ.items()}
    environ.setdefault("TAMSEL_DATA_DIR", f"{tmp}/data")
    procfile = environ.pop("procfile", f"{tmp}/Procfile")
    assert cli.main([procfile], environ) == 2
    output = capsys.readouterr()
    assert output.err == "" and output.out.count("\n") == 1 and said.format(tmp=tmp) in output.out, output.out
    assert output.out.startswith("run: ")
    assert tree(tmp) == before


def test_the_ready_line_names_what_serves_http():
    assert cli.ready_line(prepare.addresses({"KS_REDIS_PORT": 1, "KS_BACKEND_PORT": 2, "KS_KERNEL_PORT": 3,
                                             "KS_FRONTEND_PORT": 4})) == \
        "ready: front-end http://localhost:4/, backend http://127.0.0.1:2/api/, kernel http://127.0.0.1:3/"
    assert cli.ready_line({}) == "ready"


# -- checked before anything starts ------------------------------------------------------------------

def procfile_line(name):
    return f"{name}: {served.procfile_command(name)}\n"


# The runner as `python -m tools.runner` starts it, its default ports those of the test's
# `taken_defaults` (argv[1], JSON).
RUNNER = ("import json, sys; from tools.runner import cli, prepare; "
          "prepare.PORTS.update((program, tuple(port)) for program, port in json.loads(sys.argv[1]).items()); "
          "sys.exit(cli.main(sys.argv[2:]))")


def run_runner(tmp, procfile_text, defaults, **env):
    """The runner as `make run` runs it, in a clean environment, with the default ports
    `defaults`: (status, output)."""
    (tmp / "Procfile").write_text(procfile_text)
    environment = served.clean_environment(tmp / "home", TAMSEL_DATA_DIR=tmp / "data", **env)
    (tmp / "home").mkdir(exist_ok=True)
    runner = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(defaults), str(tmp / "Procfile")], cwd=ROOT,
                            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120)
    return runner.returncode, runner.stdout


# A bad value of each program's own settings, as the README's table names them; each program
# alone in its Procfile, so that it is that program's settings that are read.
@pytest.mark.parametrize("program, variable, value, said", [
    ("backend", "TAMSEL_MAX_JSON_DEPTH", "abc", "TAMSEL_MAX_JSON_DEPTH must be a whole number of at least 1, not 'abc'"),
    ("backend", "TAMSEL_WEB_WORKERS", "0", "TAMSEL_WEB_WORKERS must be a whole number of at least 1, not '0'"),
    ("backend", "TAMSEL_REQUEST_READ_SECONDS", "soon", "TAMSEL_REQUEST_READ_SECONDS must be a number of seconds"),
    ("backend", "TAMSEL_REQUEST_READ_SECONDS", "20", "TAMSEL_REQUEST_READ_SECONDS must be a number of seconds "
     "greater than 0 and at most 15 (half of TAMSEL_REQUEST_TIMEOUT), not '20'"),
    ("worker", "TAMSEL_SWEEP_SECONDS", "-5", "TAMSEL_SWEEP_SECONDS must be a number of seconds greater than 0"),
    ("worker", "TAMSEL_TASKS_EAGER", "perhaps", "TAMSEL_TASKS_EAGER must be one of 1, true"),
    ("kernel", "KS_SERVER_THREADS", "two", "KS_SERVER_THREADS must be a whole number of at least 1, not 'two'"),
    ("kernel", "KS_RENDER_LOG_LEVEL", "verbose", "KS_RENDER_LOG_LEVEL must be one of CRITICAL, ERROR"),
    ("kernel", "KS_MAX_WAITING_TASKS", "0", "KS_MAX_WAITING_TASKS must be a whole number of at least 1, not '0'"),
    ("kernel", "KS_TAMSEL_TIMEOUT", "never", "KS_TAMSEL_TIMEOUT must be a number of seconds"),
    ("frontend", "KS_FRONTEND_LOG_LEVEL", "loud", "KS_FRONTEND_LOG_LEVEL must be one of CRITICAL"),
    ("frontend", "KS_LOG_REPEAT_SECONDS", "often", "KS_LOG_REPEAT_SECONDS must be a number of seconds"),
])
def test_a_programs_bad_setting_is_one_line_before_anything_starts(tmp_path, taken_defaults, program, variable, value,
                                                                  said):
    # Its default port held by another: no line about moving it comes first.
    status, output = run_runner(tmp_path, procfile_line(program), taken_defaults, **{variable: value})
    assert status == 2 and output == f"run: {output.removeprefix('run: ')}" and output.count("\n") == 1, output
    assert said in output
    # Nothing written, no program started.
    assert not (tmp_path / "data").exists()
    assert "started" not in output


def test_the_programs_good_settings_pass_and_their_readers_write_nothing(tmp_path):
    env = prepare.program_environment(served.clean_environment(tmp_path, TAMSEL_DATA_DIR=tmp_path / "data"),
                                      str(tmp_path / "data"), cli.CHECK_TOKEN, {"KS_REDIS_PORT": 1}, write=False)
    checks.check_settings(dict.fromkeys(checks.SETTINGS, "true"), env)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command, programs", [
    ('exec redis-server "$KS_REDIS_CONF"', ["redis-server"]),
    ("python manage.py migrate --noinput && exec gunicorn --bind 127.0.0.1:$KS_BACKEND_PORT app", ["python", "gunicorn"]),
    ("DJANGO_SETTINGS_MODULE=x.settings exec waitress-serve --listen=127.0.0.1:$KS_FRONTEND_PORT app", ["waitress-serve"]),
    ("trap '' TERM; exec sleep 600", ["sleep"]),
    ("sleep 0.5; kill -9 $$", ["sleep"]),
    ("(cd sub && ./serve.sh) | tee log", ["./serve.sh", "tee"]),
    ('exec "$SERVER" --port 1', []),
])
def test_the_programs_a_command_runs(command, programs):
    assert checks.command_programs(command) == programs


def path_without(tmp, name):
    """A PATH with every program of this one but `name`: links to them in one folder."""
    folder = tmp / "bin"
    folder.mkdir()
    for directory in os.environ["PATH"].split(os.pathsep):
        try:
            entries = os.listdir(directory)
        except OSError:
            continue
        for entry in entries:
            if entry != name and not (folder / entry).exists():
                (folder / entry).symlink_to(os.path.join(directory, entry))
    return str(folder)


def test_a_missing_broker_is_one_line_saying_how_to_install_it(tmp_path, taken_defaults):
    with open(os.path.join(ROOT, "Procfile")) as f:
        procfile = f.read()
    status, output = run_runner(tmp_path, procfile, taken_defaults, PATH=path_without(tmp_path, "redis-server"))
    assert status == 2, output
    assert output == ("run: redis-server is not installed, and the redis needs it: install it with "
                      "`sudo apt-get install redis-server` (Debian, Ubuntu; `brew install redis` on macOS), "
                      "or put it on PATH\n")
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("environ, said", [
    (lambda tmp, ports: {"PATH": path_without(tmp, "redis-server")}, "redis-server is not installed, and the redis"),
    (lambda tmp, ports: {"TAMSEL_MAX_JSON_DEPTH": "abc"},
     "TAMSEL_MAX_JSON_DEPTH must be a whole number of at least 1, not 'abc'"),
    (lambda tmp, ports: {"KS_KERNEL_PORT": "80a"}, "KS_KERNEL_PORT must be a port number from 1 to 65535, not '80a'"),
    (lambda tmp, ports: {"KS_KERNEL_PORT": str(ports["redis"][1])},
     "port {redis} (KS_KERNEL_PORT) is in use: choose another port"),
], ids=["executable", "setting", "port-value", "port-set-in-use"])
def test_a_set_up_error_is_one_line_whatever_holds_the_default_ports(tmp_path, capsys, taken_defaults, environ, said):
    (tmp_path / "home").mkdir()
    given = served.clean_environment(tmp_path / "home", TAMSEL_DATA_DIR=tmp_path / "data",
                                     **environ(tmp_path, taken_defaults))
    assert cli.main([os.path.join(ROOT, "Procfile")], given) == 2
    output = capsys.readouterr().out
    said = said.format(redis=taken_defaults["redis"][1])
    assert output.startswith(f"run: {said}") and output.count("\n") == 1, output
    assert not (tmp_path / "data").exists()


@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, ".venv", ".system")),
                    reason="`make run` needs the source tree's own set-up (.venv, build)")
def test_make_run_without_the_broker_says_so_before_anything_starts(tmp_path):
    (tmp_path / "home").mkdir()
    make = subprocess.run(["make", "run"], cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300,
                          env=served.clean_environment(tmp_path / "home", TAMSEL_DATA_DIR=tmp_path / "data",
                                                       PATH=path_without(tmp_path, "redis-server")))
    assert make.returncode == 2, (make.stdout, make.stderr)
    assert make.stdout.startswith("run: redis-server is not installed") and make.stdout.count("\n") == 1, make.stdout
    # Make's own word on a failed command is all it adds.
    assert re.fullmatch(r"make: \*\*\* \[Makefile:\d+: run\] Error 2\n", make.stderr), make.stderr
    assert not (tmp_path / "data").exists()


def test_what_a_killed_runner_left_is_removed_and_said_once(tmp_path):
    folder = tmp_path / "data"
    held = lock.Lock(str(folder), {"redis": 16379}, {})
    prepare.redis_config(str(folder), 16379, "P" * 43)
    os.close(held.fd)  # as a killed runner's: the file stays, nobody holds it
    assert lock.left_behind(str(folder))
    # A program that ends at once: the run is over as soon as it started.
    status, output = run_runner(tmp_path, "short: true\n", prepare.PORTS)
    assert status == 1, output
    assert output.count("run: the last run was killed; its lock and broker configuration were removed\n") == 1
    assert sorted(p.name for p in folder.iterdir()) == ["access_token"]
    # The next start has nothing to say about it.
    status, output = run_runner(tmp_path, "short: true\n", prepare.PORTS)
    assert "the last run was killed" not in output


@pytest.mark.parametrize("line, kept", [
    ("2026-12-17 21:08:38.817200: E external/local_xla/xla/stream_executor/cuda/cuda_fft.cc:477] Unable to register "
     "cuFFT factory: Attempting to register factory for plugin cuFFT when one has already been registered", False),
    ("WARNING: All log messages before absl::InitializeLog() is called are written to STDERR", False),
    ("E0000 00:00:1797541719.274881   15834 cuda_dnn.cc:8310] Unable to register cuDNN factory: Attempting to "
     "register factory for plugin cuDNN when one has already been registered", False),
    ("2026-12-17 21:09:32.583690: E external/local_xla/xla/stream_executor/cuda/cuda_driver.cc:152] failed call to "
     "cuInit: INTERNAL: CUDA error: Failed call to cuInit: UNKNOWN ERROR (303)", False),
    ("2026-12-17 21:06:41.530783: I external/local_xla/xla/tsl/cuda/cudart_stub.cc:32] Could not find cuda drivers "
     "on your machine, GPU will not be used.", False),
    ("2026-12-17 21:06:42.385352: I tensorflow/core/platform/cpu_feature_guard.cc:210] This TensorFlow binary is "
     "optimized to use available CPU instructions in performance-critical operations.", False),
    ("To enable the following instructions: AVX2 AVX512F FMA, in other operations, rebuild TensorFlow with the "
     "appropriate compiler flags.", False),
    ("2026-12-17 21:25:28.527524: I tensorflow/core/framework/local_rendezvous.cc:405] Local rendezvous is aborting "
     "with status: OUT_OF_RANGE: End of sequence", False),
    # TensorFlow's other native lines, and the kernel's own, stay.
    ("2026-12-17 21:06:42.385352: W tensorflow/core/framework/op_kernel.cc:1841] OP_REQUIRES failed", True),
    ("2026-12-17 21:06:42,385 - WARNING - kestrova.api:12 - cuda_fft.cc:1] is only a message here", True),
])
def test_tensorflows_native_notes_are_left_out_of_the_kernels_lines_unless_asked_for(line, kept):
    assert (lines.adapter("kernel", {})(line) == line) is kept
    assert lines.adapter("kernel", {"TF_CPP_MIN_LOG_LEVEL": "0"})(line) == line
    assert lines.adapter("backend", {})(line) == line
