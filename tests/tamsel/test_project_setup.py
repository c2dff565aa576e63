"""The backend's Django project: settings from the environment, migrations, start-up."""
import json
import os
import pathlib
import stat
import sys

import pytest
from django.core.management import call_command

import served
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


@pytest.mark.parametrize("given, expected", [
    # Against the folder the backend starts in (the child's is the source tree), once and for all.
    ("rel.sqlite3", os.path.join(ROOT, "rel.sqlite3")),
    ("db/../rel.sqlite3", os.path.join(ROOT, "rel.sqlite3")),
    # SQLite's own names stay as written.
    (":memory:", ":memory:"),
    ("file:rel.sqlite3?mode=ro", "file:rel.sqlite3?mode=ro"),
])
def test_the_database_is_named_by_an_absolute_path(fresh_python, tmp_path, given, expected):
    assert read_settings(fresh_python, TAMSEL_DATA_DIR=str(tmp_path), TAMSEL_DATABASE=given)["DB"] == expected


@pytest.mark.parametrize("project_id", ["../x", "1/2", None])
def test_an_upload_folder_is_named_by_an_integer_id_only(project_id):
    with pytest.raises((ValueError, TypeError)):
        settings.file_upload_dir(project_id)


def test_the_committed_migrations_match_the_records(db):
    call_command("makemigrations", "api", "--check", "--dry-run", verbosity=0)


def test_the_backend_starts_with_migrate_and_a_server_command(tmp_path):
    manage = f"{sys.executable} {os.path.join(ROOT, 'manage.py')}"
    command = f"{manage} migrate -v 0 && exec {manage} runserver 127.0.0.1:{{port}} --noreload"
    with served.Backend(tmp_path, command, cwd=tmp_path) as backend:
        assert (tmp_path / "data" / "tamsel.sqlite3").is_file()
        assert backend.request("GET", "/api/projects/")[:2] == (200, [])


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
