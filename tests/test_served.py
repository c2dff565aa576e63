"""The harness's own promises: what it starts ends with the test process that started it."""
import json
import os
import signal
import subprocess
import sys

import psutil
import pytest

import served

TESTS = os.path.dirname(os.path.abspath(__file__))

# A test process that starts a real Redis and a shell that leaves a child of its own in its group,
# from its main thread or from a thread that has ended by the time it reports, then waits to be
# killed.
TEST_PROCESS = """
import json, os, pathlib, sys, threading, time
sys.path.insert(0, sys.argv[1])
import served

tmp, starter, report = pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4]


class Shell(served.Program):
    name = "shell"

    def ready(self):
        return True


programs = []


def start():
    programs.append(served.Redis(tmp).start())
    programs.append(Shell(tmp, ["sh", "-c", "sleep 600 & exec sleep 600"], cwd=tmp).start())


if starter == "main thread":
    start()
else:
    thread = threading.Thread(target=start)
    thread.start()
    thread.join()
    served.wait_until(lambda: not os.path.exists(f"/proc/self/task/{thread.native_id}"), 60, "the thread's end")
with open(report + ".part", "w") as f:
    json.dump([p.proc.pid for p in programs], f)
os.rename(report + ".part", report)
time.sleep(600)
"""


def living_members(pgid):
    found = []
    for process in psutil.process_iter(["status"]):
        try:
            if os.getpgid(process.pid) == pgid and process.info["status"] != psutil.STATUS_ZOMBIE:
                found.append(process.pid)
        except (ProcessLookupError, psutil.Error):
            pass
    return found


@pytest.mark.parametrize("starter", ["main thread", "ended thread"])
def test_programs_end_with_a_killed_test_process(tmp_path, starter):
    report = tmp_path / "groups.json"
    (tmp_path / "home").mkdir()
    test_process = served.popen([sys.executable, "-c", TEST_PROCESS, TESTS, str(tmp_path), starter, str(report)],
                                env=served.clean_environment(tmp_path / "home"), stdin=subprocess.DEVNULL)
    groups = []
    try:
        served.wait_until(lambda: report.exists() or test_process.poll() is not None, 120, "the programs' start")
        assert test_process.poll() is None, "the test process ended by itself"
        groups = json.loads(report.read_text())
        # Redis alone; the shell's command and the child it left.
        served.wait_until(lambda: [len(living_members(g)) for g in groups] == [1, 2], 60,
                          "every program running", detail=lambda: [living_members(g) for g in groups])

        test_process.send_signal(signal.SIGKILL)
        test_process.wait(60)
        served.wait_until(lambda: not any(living_members(g) for g in groups), 60, "the programs' end",
                          detail=lambda: [living_members(g) for g in groups])
    finally:
        for pgid in groups:
            try:
                os.killpg(pgid, signal.SIGKILL)
            except OSError:
                pass
        served.stop_group(test_process)


# What a sanitized run (`make test SANITIZE=1`) sets for every process; harmless values otherwise.
SANITIZER_SETTINGS = {"ASAN_OPTIONS": "detect_leaks=0", "UBSAN_OPTIONS": "print_stacktrace=1", "PYTHONMALLOC": "malloc"}


def test_a_fresh_interpreter_sees_none_of_the_developers_settings_but_the_sanitizers(fresh_python, monkeypatch):
    for name in ("TAMSEL_DATABASE", "TAMSEL_DATA_DIR", "KS_REDIS_CONF", "KS_SENTRY_DSN"):
        monkeypatch.setenv(name, "/developer/own")
    for name, value in SANITIZER_SETTINGS.items():
        monkeypatch.setenv(name, os.environ.get(name, value))
    proc = fresh_python("""
        import json, os
        print(json.dumps({k: v for k, v in os.environ.items() if k.startswith(("TAMSEL_", "KS_"))
                          or k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "LD_PRELOAD", "PYTHONPATH")}))
    """)
    seen = json.loads(proc.stdout)
    kept = {name: os.environ[name] for name in [*SANITIZER_SETTINGS, "LD_PRELOAD"] if name in os.environ}
    assert seen == dict(kept, PYTHONPATH=served.ROOT)


STOP_SIGNALS_MASK = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))


def ignored_signals(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))


def test_programs_start_with_the_stop_signals_at_their_defaults(tmp_path):
    # As in a test process started with them ignored (a background job of a script, `nohup`).
    before = {signum: signal.signal(signum, signal.SIG_IGN) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        program = served.popen(["sleep", "60"], env=served.clean_environment(tmp_path), stdin=subprocess.DEVNULL)
    finally:
        for signum, handler in before.items():
            signal.signal(signum, handler)
    try:
        assert ignored_signals(program.pid) & STOP_SIGNALS_MASK == 0
    finally:
        served.stop_group(program)


# A test run by the test process as the project's configuration starts it.
SEALED_TEST = """
import os, signal, subprocess, time


def test_the_session_sees_none_of_the_developers_settings_and_passes_on_no_ignored_signal():
    from django.conf import settings

    assert [name for name in os.environ if name.startswith(("TAMSEL_", "KS_"))] == []
    assert os.environ["DJANGO_SETTINGS_MODULE"] == "tamsel.settings"
    assert not settings.DATABASES["default"]["NAME"].startswith("/developer/")
    child = subprocess.run(["grep", "^SigIgn:", "/proc/self/status"], capture_output=True, text=True, check=True)
    assert int(child.stdout.split()[1], 16) & {mask} == 0
    # The test process itself still takes no notice of them, as it was started.
    os.kill(os.getpid(), signal.SIGINT)
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(0.2)
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "workers"])
def test_the_test_process_starts_apart_from_the_developers_shell(tmp_path, workers):
    (tmp_path / "test_sealed.py").write_text(SEALED_TEST.format(mask=STOP_SIGNALS_MASK))
    (tmp_path / "home").mkdir()
    # The shell's own settings, as a developer who runs the kernel alone has them.
    shell = dict(served.clean_environment(tmp_path / "home"), KS_ACCESS_TOKEN="zzz", KS_IS_CONTAINERIZED="1",
                 TAMSEL_IS_CONTAINERIZED="1", TAMSEL_DATABASE="/developer/own.sqlite3",
                 DJANGO_SETTINGS_MODULE="developer.settings")

    def ignore_stop_signals():
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, signal.SIG_IGN)

    run = subprocess.run([sys.executable, "-m", "pytest", "-c", os.path.join(served.ROOT, "pyproject.toml"),
                          "--rootdir", str(tmp_path), "-q", *workers, str(tmp_path)],
                         cwd=tmp_path, env=shell, preexec_fn=ignore_stop_signals, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
