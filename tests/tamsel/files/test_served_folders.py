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
from swapping import link_chain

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
    return served.Backend(tmp, COMMAND, cwd=cwd, KS_REMOVAL_GUARD=os.path.realpath(guard), TAMSEL_WEB_WORKERS="2",
                          **env)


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


# -- creation answers what it made -------------------------------------------------------------

CREATIONS = [
    # (path below the test's folder, status, folders there afterwards, names not made)
    pytest.param(LONG, 400, [], ["d" * 200], id="path-too-long"),
    pytest.param("ok/" + "n" * 256, 400, [], ["ok"], id="name-too-long"),
    # As os.makedirs makes them: the folder a ".." climbs out of, then the path.
    ("missing/../x", 200, ["missing", "x"], []),
    ("a/b/../../c/./d", 200, ["a/b", "c/d"], []),
    ("f/../x", 409, [], ["x"]),   # f is a file: the path names nothing, and nothing is made
]


@pytest.mark.parametrize("path, status, made, not_made", CREATIONS)
def test_creation_answers_what_it_made(local, tmp_path, path, status, made, not_made):
    (tmp_path / "f").write_text("x")
    full = f"{tmp_path}/{path}"
    answer_status, answer, headers = ask(local, "POST", full)
    assert (answer_status, headers["Content-Type"]) == (status, "application/json"), answer
    if status == 200:
        assert answer == {"path": full}
        assert os.path.isdir(full)
    else:
        assert "detail" in answer
    assert [name for name in made if not (tmp_path / name).is_dir()] == []
    assert [name for name in not_made if os.path.lexists(tmp_path / name)] == []


# -- GET and DELETE of what is no folder ---------------------------------------------------------

@pytest.fixture
def layout(tmp_path):
    """A folder with a file in it, a file, and links: to each, to nowhere, to themselves, and a
    chain longer than the system follows."""
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "keep").write_text("x")
    (tmp_path / "file").write_text("x")
    os.symlink("loop", tmp_path / "loop")
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    os.symlink(tmp_path / "file", tmp_path / "to_file")
    os.symlink(tmp_path / "folder", tmp_path / "to_folder")
    link_chain(str(tmp_path), 50, str(tmp_path / "folder"))
    return tmp_path


@pytest.mark.parametrize("path, on_get, on_delete", [
    ("missing", 204, 204),
    ("file", 204, 204),
    ("loop", 204, 204),
    ("loop/x", 204, 204),
    ("l0", 204, 204),
    ("l0/keep", 204, 204),
    pytest.param("n" * 300, 204, 204, id="name-too-long"),
    pytest.param(LONG, 204, 204, id="path-too-long"),
    ("to_file", 204, 204),
    ("dangling", 204, 204),
    # Folders: a link to one is refused on DELETE, never followed.
    ("to_folder", 200, 403),
    ("folder", 200, 200),
])
@pytest.mark.parametrize("method", ["GET", "DELETE"])
def test_a_path_that_is_no_folder_answers_no_content(local, layout, method, path, on_get, on_delete):
    status, answer, _ = ask(local, method, f"{layout}/{path}")
    expected = on_get if method == "GET" else on_delete
    assert status == expected, answer
    if status == 204:
        assert answer == b""
    removed = method == "DELETE" and path == "folder"
    assert (layout / "folder" / "keep").is_file() is not removed
    assert (layout / "file").is_file() and (layout / "to_folder").is_symlink() and (layout / "l0").is_symlink()
    assert (layout / "dangling").is_symlink() and (layout / "to_file").is_symlink()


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
    served.wait_until(lambda: f"The upload folder of project {next_id} is not made: a symbolic link stands on the "
                              f"way to {server.upload_root}/{next_id}/upload" in server.output(), 10,
                      "the backend's warning", detail=server.output)
    status, projects, _ = server.request("GET", "/api/projects/")
    assert status == 200 and "through" not in [p["name"] for p in projects]

    # With the link gone the project is made, under the id the refused one would have had.
    os.unlink(planted)
    made = served.created(server, "/api/projects/", {"name": "after", "owner": "any"})["project_id"]
    upload = os.path.join(server.upload_root, str(made), "upload")
    assert made == next_id and os.path.isdir(upload) and not os.path.islink(upload)
