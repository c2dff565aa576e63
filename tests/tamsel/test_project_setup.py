"""The backend's Django project: settings from the environment, migrations, start-up."""
import json
import os
import pathlib
import socket
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from django.core.management import call_command

from tamsel import settings

ROOT = str(pathlib.Path(__file__).resolve().parents[2])

READ_SETTINGS = """
    import json
    from tamsel import settings as s
    print(json.dumps({k: getattr(s, k) for k in (
        "IS_CONTAINERIZED", "SERVICE_TOKEN", "GITHUB_API_KEY", "SECRET_KEY", "DEBUG", "ALLOWED_HOSTS",
        "DATA_DIR", "FILE_UPLOAD_ROOT", "DEFAULT_PROJECT_NAME", "DEFAULT_PROJECT_DIR", "CELERY_BROKER_URL",
        "OUTGOING_REQUEST_TIMEOUT", "GITHUB_API_ENDPOINT")} | {"DB": s.DATABASES["default"]["NAME"],
        "upload": s.file_upload_dir("3")}))
"""

PROJECT_VARIABLES = [k for k in os.environ if k.startswith("TAMSEL_")]


def read_settings(fresh_python, **env):
    cleared = {k: None for k in PROJECT_VARIABLES}
    return json.loads(fresh_python(READ_SETTINGS, env={**cleared, **env}).stdout)


def test_safe_defaults(fresh_python, tmp_path):
    tmp_path = tmp_path / "data"
    tmp_path.mkdir()
    first = read_settings(fresh_python, TAMSEL_DATA_DIR=str(tmp_path))
    second = read_settings(fresh_python, TAMSEL_DATA_DIR=str(tmp_path))
    assert first["SERVICE_TOKEN"] is None and first["GITHUB_API_KEY"] is None
    assert first["SECRET_KEY"] and first["SECRET_KEY"] != second["SECRET_KEY"]  # none built in
    assert first["IS_CONTAINERIZED"] is False and first["DEBUG"] is False
    assert first["ALLOWED_HOSTS"] == ["127.0.0.1", "localhost"]
    assert first["DB"] == str(tmp_path / "tamsel.sqlite3")
    assert first["upload"] == os.path.join(os.path.realpath(tmp_path), "projects", "3", "upload")
    assert first["CELERY_BROKER_URL"].startswith("redis://127.0.0.1:")
    assert 0 < first["OUTGOING_REQUEST_TIMEOUT"] <= 10
    assert not list(tmp_path.iterdir())  # reading the settings creates nothing


def test_settings_come_from_the_environment(fresh_python, tmp_path):
    read = read_settings(fresh_python, TAMSEL_DATA_DIR=str(tmp_path), TAMSEL_IS_CONTAINERIZED="1",
                         TAMSEL_SERVICE_TOKEN="tok", TAMSEL_GITHUB_API_KEY="key",
                         TAMSEL_GITHUB_PRODUCT_REPOSITORY="o/r", TAMSEL_FILE_UPLOAD_ROOT=str(tmp_path / "up"),
                         TAMSEL_OUTGOING_REQUEST_TIMEOUT="2.5", TAMSEL_ALLOWED_HOSTS="a, b")
    assert (read["IS_CONTAINERIZED"], read["SERVICE_TOKEN"], read["GITHUB_API_KEY"]) == (True, "tok", "key")
    assert read["GITHUB_API_ENDPOINT"] == "https://api.github.com/repos/o/r/issues"
    assert read["upload"] == os.path.join(os.path.realpath(tmp_path / "up"), "3", "upload")
    assert read["OUTGOING_REQUEST_TIMEOUT"] == 2.5 and read["ALLOWED_HOSTS"] == ["a", "b"]


@pytest.mark.parametrize("project_id", ["../x", "1/2", None])
def test_an_upload_folder_is_named_by_an_integer_id_only(project_id):
    with pytest.raises((ValueError, TypeError)):
        settings.file_upload_dir(project_id)


def test_the_committed_migrations_match_the_records(db):
    call_command("makemigrations", "api", "--check", "--dry-run", verbosity=0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_backend_starts_with_migrate_and_a_server_command(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAMSEL_") and k != "DJANGO_SETTINGS_MODULE"}
    env.update(PYTHONPATH=ROOT, TAMSEL_DATA_DIR=str(tmp_path / "data"), TAMSEL_SERVICE_TOKEN="tok")
    manage = [sys.executable, os.path.join(ROOT, "manage.py")]
    subprocess.run(manage + ["migrate", "-v", "0"], env=env, cwd=tmp_path, check=True, timeout=120)
    assert (tmp_path / "data" / "tamsel.sqlite3").is_file()
    port = free_port()
    server = subprocess.Popen(manage + ["runserver", f"127.0.0.1:{port}", "--noreload"], env=env, cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/projects/", headers={"X-Tamsel-Token": "tok"})
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(request, timeout=5) as response:
                    assert (response.status, json.load(response)) == (200, [])
                break
            except urllib.error.URLError:
                assert server.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        server.terminate()
        server.wait(timeout=30)


def test_database_files_others_could_read_are_closed_to_them(fresh_python, tmp_path):
    # Left by an older release in a folder everyone may list.
    folder = tmp_path / "data"
    folder.mkdir(mode=0o755)
    for name in ("tamsel.sqlite3", "tamsel.sqlite3-wal"):
        (folder / name).write_bytes(b"")
        (folder / name).chmod(0o644)
    fresh_python("from tamsel.settings import prepare_data_dir; prepare_data_dir()",
                 env={k: None for k in PROJECT_VARIABLES} | {"TAMSEL_DATA_DIR": str(folder)})
    assert {p.name: stat.S_IMODE(p.stat().st_mode) for p in folder.iterdir()} == \
        {"tamsel.sqlite3": 0o600, "tamsel.sqlite3-wal": 0o600}
