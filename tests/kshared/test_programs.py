"""Each program of the system, started as its users start it, under the one settings policy: a
wrong value stops it at once with one line naming the variable (status 2, no traceback). And the
backend and the front-end server load without the kernel's package."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import served

PYTHON = sys.executable
BIN = served.BIN

# (program, command, a variable and its wrong value, the line). `{port}`: a free port, in case
# a wrong value were taken and the program started serving.
PROGRAMS = [
    ("manage.py", [PYTHON, "manage.py", "check"],
     "TAMSEL_MAX_JSON_DEPTH", "abc", "TAMSEL_MAX_JSON_DEPTH must be a whole number of at least 1, not 'abc'"),
    ("manage.py migrate", [PYTHON, "manage.py", "migrate", "--noinput"],
     "TAMSEL_CLONE_LOW_SPEED_LIMIT", "1.5",
     "TAMSEL_CLONE_LOW_SPEED_LIMIT must be a rate in bytes per second of at least 1, not '1.5'"),
    ("gunicorn", [f"{BIN}/gunicorn", "--config", "python:tamsel.gunicorn_conf", "--bind", "127.0.0.1:{port}",
                  "tamsel.wsgi:application"],
     "TAMSEL_DATABASE_BUSY_TIMEOUT", "soon",
     "TAMSEL_DATABASE_BUSY_TIMEOUT must be a number of seconds greater than 0, not 'soon'"),
    ("gunicorn's configuration", [f"{BIN}/gunicorn", "--config", "python:tamsel.gunicorn_conf",
                                  "--bind", "127.0.0.1:{port}", "tamsel.wsgi:application"],
     "TAMSEL_WEB_WORKERS", "0", "TAMSEL_WEB_WORKERS must be a whole number of at least 1, not '0'"),
    ("the backend under waitress", [f"{BIN}/waitress-serve", "--listen", "127.0.0.1:{port}", "tamsel.wsgi:application"],
     "TAMSEL_IS_CONTAINERIZED", "maybe",
     "TAMSEL_IS_CONTAINERIZED must be one of 1, true, yes, on, 0, false, no, off, not 'maybe'"),
    ("the worker", [f"{BIN}/celery", "-A", "tamsel", "worker", "--pool", "solo"],
     "TAMSEL_LOG_LEVEL", "LOUD", "TAMSEL_LOG_LEVEL must be one of CRITICAL, ERROR, WARNING, INFO, DEBUG, not 'LOUD'"),
    ("the front-end server", [f"{BIN}/waitress-serve", "--listen", "127.0.0.1:{port}",
                              "static_file_server.wsgi:application"],
     "KS_LOG_REPEAT_SECONDS", "-1", "KS_LOG_REPEAT_SECONDS must be a number of seconds of at least 0, not '-1'"),
    ("the launcher", [f"{BIN}/kestrova-launcher"],
     "KS_FRONTEND_PORT", "99999", "KS_FRONTEND_PORT must be a port number from 1 to 65535, not '99999'"),
    ("the kernel", [PYTHON, "-m", "kestrova.local_kernel"],
     "KS_TAMSEL_TIMEOUT", "never", "KS_TAMSEL_TIMEOUT must be a number of seconds greater than 0, not 'never'"),
    ("the kernel's own settings", [PYTHON, "-m", "kestrova.local_kernel"],
     "KS_MAX_REQUEST_BYTES", "16MiB", "KS_MAX_REQUEST_BYTES must be a number of bytes of at least 1, not '16MiB'"),
]


@pytest.mark.parametrize("command, name, value, line",
                         [pytest.param(*case[1:], id=case[0]) for case in PROGRAMS])
def test_a_wrong_value_stops_the_program_with_one_line(tmp_path, command, name, value, line):
    port = served.free_port()
    (tmp_path / "home").mkdir()
    environment = served.clean_environment(tmp_path / "home", TAMSEL_DATA_DIR=tmp_path / "data",
                                           KS_KERNEL_PORT=port, KS_BACKEND_PORT=port,
                                           TAMSEL_BROKER_URL=f"redis://127.0.0.1:{served.free_port()}/0",
                                           **{name: value})
    argv = [part.replace("{port}", str(port)) for part in command]
    proc = served.popen(argv, cwd=served.ROOT, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        stdin=subprocess.DEVNULL, text=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        served.stop_group(proc)
        out, err = proc.communicate()
        pytest.fail(f"still running after 120 s with {name}={value!r}\n{out}\n{err}")
    assert (proc.returncode, "Traceback" in out + err) == (2, False), f"{out}\n{err}"
    assert any(text == line or text.endswith(": " + line) for text in err.splitlines()), err


REPORT = """
import json, os, sys
print(json.dumps({"kernel": sorted(n for n in sys.modules if n.split(".")[0] == "kestrova"),
                  "legacy_keras": os.environ.get("TF_USE_LEGACY_KERAS")}))
"""

BACKEND = """
    import tamsel.wsgi                                  # what gunicorn and waitress serve
    import tamsel.gunicorn_conf
    from django.core.management import get_commands, load_command_class
    from django.urls import get_resolver
    get_resolver().url_patterns                         # every view
    for command, app in get_commands().items():
        if app.startswith("tamsel"):
            load_command_class(app, command)
    from tamsel.celery import app                       # what `celery -A tamsel worker` runs
    app.loader.import_default_modules()
"""

FRONT_END = """
    import static_file_server.wsgi
    from django.urls import get_resolver
    get_resolver().url_patterns
    import static_file_server.launcher
"""


@pytest.mark.parametrize("load", [BACKEND, FRONT_END], ids=["backend", "front-end"])
def test_the_backend_and_the_front_end_load_without_the_kernel(tmp_path, load):
    # Importing the kernel's package sets TF_USE_LEGACY_KERAS for the whole process.
    environment = served.clean_environment(tmp_path, TAMSEL_DATA_DIR=tmp_path / "data")
    environment.pop("TF_USE_LEGACY_KERAS", None)
    snippet = textwrap.dedent(load) + REPORT
    proc = subprocess.run([PYTHON, "-c", snippet], cwd=served.ROOT, env=environment, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.splitlines()[-1]) == {"kernel": [], "legacy_keras": None}


def test_no_module_of_the_backend_or_the_front_end_imports_the_kernel():
    found = []
    for package in ("tamsel", "static_file_server"):
        for folder, _, files in os.walk(os.path.join(served.ROOT, package)):
            for file in files:
                if file.endswith((".py", ".cpp")):
                    path = os.path.join(folder, file)
                    with open(path, encoding="utf-8") as f:
                        found += [f"{path}: {text.strip()}" for text in f
                                  if "import" in text and "kestrova" in text or '"kestrova.' in text]
    assert found == []
