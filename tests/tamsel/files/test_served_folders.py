"""The folder view and the project folders of a served backend: what a path names, what creation
makes, and the folders a removal keeps.

Each backend is a child process as `make run` starts one (the Procfile's line: migrate, then
gunicorn) with a HOME and a data folder of its own, in a temporary folder. Every removal runs
under the removal guard: one aimed outside the tests' own folders ends the backend before
anything is touched.
"""
import os
import sys

import pytest
import served

# One xdist worker runs these: they start servers.
pytestmark = pytest.mark.xdist_group("served_backend")

FOLDER = "/api/files/folder/"
# The Procfile's line, its manage.py named wherever the backend is started.
COMMAND = served.procfile_command("backend").replace(
    "python manage.py", f"{sys.executable} {os.path.join(served.ROOT, 'manage.py')}").replace(
    "$KS_BACKEND_PORT", "{port}")
# 25 names of 200 bytes: each one a name the system takes, the whole path longer than it takes.
LONG = "/".join(["d" * 200] * 25)


def ask(backend, method, path):
    """The folder view's answer for `path`, sent in a JSON body: a query this long would pass the
    request line's limit."""
    return backend.request(method, FOLDER, {"path": path})


def backend(tmp, guard, cwd=served.ROOT, **env):
    return served.Backend(tmp, COMMAND, cwd=cwd, KS_REMOVAL_GUARD=os.path.realpath(guard), **env)


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    """A backend in local mode, free to remove anything in the tests' folders and nothing else."""
    with backend(tmp_path_factory.mktemp("local"), tmp_path_factory.getbasetemp(),
                 TAMSEL_IS_CONTAINERIZED="0") as served_backend:
        yield served_backend


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("server")
    with backend(tmp, tmp) as served_backend:
        yield served_backend


# -- the backend's database, named as the setting names it ----------------------------------------

@pytest.mark.parametrize("database, folder", [
    ("rel.sqlite3", "."),
    ("db/rel.sqlite3", "db"),
    ("db/../rel.sqlite3", "."),
    ("file:rel.sqlite3", "."),   # SQLite's own form, which Django lets it read
])
def test_the_live_database_is_kept_whatever_form_its_setting_takes(tmp_path, database, folder):
    work = tmp_path / "work"
    (work / "db").mkdir(parents=True)
    live = work / database.removeprefix("file:")
    with backend(tmp_path, tmp_path, cwd=work, TAMSEL_IS_CONTAINERIZED="0", TAMSEL_DATABASE=database) as local:
        project = served.created(local, "/api/projects/", {"name": "kept", "owner": "any"})
        assert live.is_file()
        # The database's folder, and the backend's working folder that holds it.
        answers = {}
        for path in dict.fromkeys([work / folder, work]):
            status, answer, _ = ask(local, "DELETE", str(path))
            answers[os.path.relpath(path, tmp_path)] = (status, answer)
        assert live.is_file(), f"the live database was deleted: {answers}"
        assert all(status == 403 and b"the backend's database; it is not deleted." in answer
                   for status, answer in answers.values()), answers
        status, projects, _ = local.request("GET", "/api/projects/")
        assert status == 200 and [p["project_id"] for p in projects] == [project["project_id"]]


# -- project folders in server mode --------------------------------------------------------------

@pytest.mark.parametrize("link", ["{id}", "{id}/upload"])
def test_a_project_folder_is_never_made_through_a_link(server, tmp_path, link):
    previous = served.created(server, "/api/projects/", {"name": "before", "owner": "any"})["project_id"]
    next_id = previous + 1
    outside = tmp_path / "outside"
    outside.mkdir()
    planted = os.path.join(server.upload_root, link.format(id=next_id))
    os.makedirs(os.path.dirname(planted), exist_ok=True)
    os.symlink(outside, planted)

    status, answer, _ = server.request("POST", "/api/projects/", {"name": "through", "owner": "any"})
    assert 400 <= status < 500 and "detail" in answer, (status, answer)
    assert list(outside.iterdir()) == []
    status, projects, _ = server.request("GET", "/api/projects/")
    assert status == 200 and "through" not in [p["name"] for p in projects]

    # With the link gone the project is made, under the id the refused one would have had.
    os.unlink(planted)
    made = served.created(server, "/api/projects/", {"name": "after", "owner": "any"})["project_id"]
    upload = os.path.join(server.upload_root, str(made), "upload")
    assert made == next_id and os.path.isdir(upload) and not os.path.islink(upload)
