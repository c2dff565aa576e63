import os
import pathlib
import signal
import stat
import subprocess
import sys
import time

import pytest
import served
from django.core.management import call_command, get_commands, load_command_class
from django.core.management.base import BaseCommand

from tamsel.api.management.commands import dev_queue_worker

ROOT = str(pathlib.Path(__file__).resolve().parents[5])

KILL = ["pkill", "-f", "celery -A tamsel worker"]
START = ["celery", "-A", "tamsel", "worker", "--hostname", "tamselworker", "--loglevel=DEBUG", "--queues=tamsel"]

RECORDER = """#!/bin/sh
# Records its name and arguments, one a line, then a separator; exits with status $2.
{{ basename "$0"; for a in "$@"; do printf '%s\\n' "$a"; done; echo ---; }} >> "{record}"
exit {status}
"""


@pytest.fixture
def programs(tmp_path, monkeypatch):
    """Recording `pkill` and `celery` first on PATH; answers what they were run with."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "record"
    # pkill finds nothing on a first run, and says so with status 1.
    for name, status in (("pkill", 1), ("celery", 0)):
        script = bindir / name
        script.write_text(RECORDER.format(record=record, status=status))
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")

    def runs():
        if not record.exists():
            return []
        return [block.strip("\n").split("\n") for block in record.read_text().split("---\n") if block.strip()]

    runs.bindir = bindir
    return runs


def test_module_shape():
    assert [k for k in vars(dev_queue_worker) if not k.startswith("__")] == \
        ["shlex", "subprocess", "BaseCommand", "autoreload", "restart_celery", "Command"]
    assert dev_queue_worker.Command.__bases__ == (BaseCommand,)
    assert dev_queue_worker.Command.help == ""


def test_restart_ends_old_workers_then_runs_one(programs):
    assert dev_queue_worker.restart_celery() is None
    assert programs() == [KILL, START]


def test_a_missing_program_raises(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        dev_queue_worker.restart_celery()


def test_handle_prints_and_hands_the_restart_to_the_reloader(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(dev_queue_worker, "autoreload",
                        type("Reloader", (), {"run_with_reloader": staticmethod(calls.append)}))
    call_command("dev_queue_worker")
    assert capsys.readouterr().out == "Starting celery worker with autoreload...\n"
    assert calls == [dev_queue_worker.restart_celery]


def test_django_finds_the_command():
    assert get_commands()["dev_queue_worker"] == "tamsel.api"
    assert isinstance(load_command_class("tamsel.api", "dev_queue_worker"), dev_queue_worker.Command)


def test_the_real_command_runs_the_worker_under_the_reloader(programs, tmp_path):
    (tmp_path / "home").mkdir()
    env = served.clean_environment(tmp_path / "home", TAMSEL_DATA_DIR=tmp_path / "data", TAMSEL_SERVICE_TOKEN="t")
    env["PATH"] = f"{programs.bindir}{os.pathsep}{env['PATH']}"  # the recording celery before the real one
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "manage.py"), "dev_queue_worker"], cwd=tmp_path,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while len(programs()) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        assert programs() == [KILL, START]
    finally:
        os.killpg(proc.pid, signal.SIGTERM)  # the command and its reloaded child, both ours
        output = proc.communicate(timeout=30)[0].decode()
    assert "Starting celery worker with autoreload..." in output
