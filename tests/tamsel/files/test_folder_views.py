import os
from urllib.parse import urlencode

import pytest
import served

from tamsel import settings
from tamsel.api.models import Project
from tamsel.files.views import folder_view, intake_view

pytestmark = pytest.mark.django_db

FOLDER = "/api/files/folder/"


def url(route, **params):
    return f"{route}?{urlencode(params)}" if params else route


@pytest.fixture
def project():
    # Projects from before owners were recorded are everybody's.
    return Project.all_objects.create(name="p", owner=Project.GRANDFATHERED_OWNER, default_directory="/d/p")


def test_module_shapes():
    assert [k for k in vars(folder_view) if not k.startswith("__")] == [
        "HTTPExceptions", "api_view", "Response", "APIView", "rmtree", "os", "open_directory_dialog", "tamsel",
        "get_optional_param", "make_path_response", "json_response", "IS_CONTAINERIZED", "request_path",
        "FolderView", "get_resolved_dir", "pick_directory"]
    assert folder_view.FolderView.__bases__ == (folder_view.APIView,)
    assert [k for k in vars(intake_view) if not k.startswith("__")] == [
        "api_view", "Dataset", "Project", "json_response", "get_project_from_request", "get_upload_dir"]


class TestServerMode:
    @pytest.fixture(autouse=True)
    def mode(self, server_mode):
        pass

    @pytest.fixture
    def upload(self, project):
        return settings.file_upload_dir(project.project_id)

    def test_get_answers_for_folders_only(self, api, project, upload):
        os.makedirs(os.path.join(upload, "sub"))
        open(os.path.join(upload, "f.txt"), "w").close()
        pid = project.project_id
        answer = api.get(url(FOLDER, path="sub", project_id=pid))
        assert answer.status_code == 200
        assert answer.json() == {"path": os.path.join(upload, "sub")}
        for path in ("f.txt", "missing"):
            answer = api.get(url(FOLDER, path=path, project_id=pid))
            assert (answer.status_code, answer.content) == (204, b"")

    def test_post_is_refused_before_the_path_is_read(self, api):
        assert api.post(FOLDER).status_code == 422

    def test_delete_removes_a_tree_and_the_upload_folder_comes_back(self, api, project, upload):
        os.makedirs(os.path.join(upload, "a", "b"))
        open(os.path.join(upload, "a", "b", "f"), "w").close()
        pid = project.project_id
        answer = api.delete(url(FOLDER, path="a", project_id=pid))
        assert answer.status_code == 200 and answer.json() == {"path": os.path.join(upload, "a")}
        assert not os.path.exists(os.path.join(upload, "a"))
        # The upload folder itself may go; the next request naming a path of the project makes it again.
        assert api.delete(url(FOLDER, path=upload, project_id=pid)).status_code == 200
        assert not os.path.exists(upload)
        assert api.get(url(FOLDER, path="", project_id=pid)).status_code == 200

    @pytest.mark.parametrize("method", ["get", "delete"])
    def test_paths_outside_the_project_are_refused(self, api, project, upload, tmp_path, method):
        victim = tmp_path / "victim"
        victim.mkdir()
        answer = getattr(api, method)(url(FOLDER, path=str(victim), project_id=project.project_id))
        assert answer.status_code == 403
        assert answer.json() == {"detail": f"Path {victim} isn't available for project {project.project_id}."}
        assert victim.is_dir()

    @pytest.mark.parametrize("owner, project_id, status", [
        ("bob", None, 403),      # someone else's project
        ("any", "12345", 404),   # no such project
        ("any", "", 400),
        ("any", "x", 400),
    ])
    def test_the_project_must_be_the_users(self, api, owner, project_id, status):
        other = Project.all_objects.create(name="q", owner=owner)
        os.makedirs(os.path.join(settings.file_upload_dir(other.project_id), "keep"))
        pid = other.project_id if project_id is None else project_id
        for method in ("get", "delete"):
            assert getattr(api, method)(url(FOLDER, path="keep", project_id=pid)).status_code == status
        assert api.get(url("/api/files/upload_dir/", project_id=pid)).status_code == status
        assert os.path.isdir(os.path.join(settings.file_upload_dir(other.project_id), "keep"))

    def test_local_only_views_refuse(self, api, monkeypatch):
        monkeypatch.setattr(folder_view, "open_directory_dialog", lambda **kw: pytest.fail("chooser opened"))
        answer = api.get(url("/api/files/resolved_dir/", path="x"))
        assert (answer.status_code, answer.content) == (400, b"get_resolved_dir isn't supported in docker installations")
        answer = api.get("/api/files/pick_directory/")
        assert (answer.status_code, answer.content) == (404, b"pick directory isn't available in server mode")

    def test_upload_dir_names_the_upload_folder(self, api, project, upload):
        answer = api.get(url("/api/files/upload_dir/", project_id=project.project_id))
        assert answer.status_code == 200 and answer.json() == {"path": upload}


class TestLocalMode:
    @pytest.fixture(autouse=True)
    def mode(self, local_mode, home):
        pass

    def test_post_creates_the_whole_chain_and_is_idempotent(self, api, tmp_path):
        target = tmp_path / "a" / "b" / "c"
        for _ in range(2):
            answer = api.post(url(FOLDER, path=str(target)))
            assert answer.status_code == 200 and answer.json() == {"path": str(target)}
        assert target.is_dir()

    def test_post_where_a_file_stands_is_a_conflict(self, api, tmp_path):
        (tmp_path / "f").write_text("x")
        answer = api.post(url(FOLDER, path=str(tmp_path / "f")))
        assert answer.status_code == 409
        assert answer.json() == {"detail": f"{tmp_path / 'f'} cannot be created: something other than a folder "
                                           "stands in the way."}

    def test_relative_paths_are_the_home_folders(self, api, home):
        os.mkdir(os.path.join(home, "models"))
        assert api.get(url(FOLDER, path="models")).json() == {"path": os.path.join(home, "models")}
        answer = api.get(url("/api/files/resolved_dir/", path="~/not/there"))
        assert answer.json() == {"path": os.path.join(home, "not/there")}
        assert not os.path.exists(os.path.join(home, "not"))

    def test_delete_refusals(self, api, home, tmp_path):
        target = tmp_path / "target"
        (target / "sub").mkdir(parents=True)
        os.symlink(target, tmp_path / "link")
        cases = [
            ({}, 400, "No folder was named"),
            ({"path": ""}, 400, "No folder was named"),
            ({"path": "/"}, 403, "/ is the root of the file system"),
            ({"path": home}, 403, f"{home} is the home folder"),
            ({"path": "~"}, 403, f"{home} is the home folder"),
            ({"path": str(tmp_path / "link")}, 403, f"{tmp_path / 'link'} is a symbolic link"),
            ({"path": str(tmp_path / "link") + "/"}, 403, "is a symbolic link"),
        ]
        for params, status, text in cases:
            answer = api.delete(url(FOLDER, **params))
            assert answer.status_code == status, params
            assert text in answer.content.decode(), params
        assert (target / "sub").is_dir()
        assert os.path.isdir(home)

    def test_delete_of_a_file_or_nothing_answers_no_content(self, api, tmp_path):
        (tmp_path / "f").write_text("x")
        for path in (tmp_path / "f", tmp_path / "missing"):
            assert api.delete(url(FOLDER, path=str(path))).status_code == 204
        assert (tmp_path / "f").exists()

    def test_pick_directory(self, api, monkeypatch):
        calls = []

        def chooser(**kwargs):
            calls.append(kwargs)
            return "/chosen"

        monkeypatch.setattr(folder_view, "open_directory_dialog", chooser)
        answer = api.get("/api/files/pick_directory/")
        assert answer.status_code == 200 and answer.json() == {"path": "/chosen"}
        api.get(url("/api/files/pick_directory/", initial_dir="/start", title="Pick one"))
        assert calls == [{"initial_dir": "~", "title": None}, {"initial_dir": "/start", "title": "Pick one"}]

    def test_pick_directory_failure_is_a_server_error_with_the_reason(self, api, monkeypatch):
        def chooser(**kwargs):
            raise RuntimeError("no display")

        monkeypatch.setattr(folder_view, "open_directory_dialog", chooser)
        answer = api.get("/api/files/pick_directory/")
        assert (answer.status_code, answer.content) == (500, b"no display")

    def test_upload_dir_names_the_default_folder(self, api, project):
        answer = api.get(url("/api/files/upload_dir/", project_id=project.project_id))
        assert answer.json() == {"path": "/d/p"}

    @pytest.mark.parametrize("method, route", [
        ("post", "/api/files/resolved_dir/"),
        ("post", "/api/files/pick_directory/"),
        ("delete", "/api/files/upload_dir/"),
        ("put", FOLDER),
    ])
    def test_unlisted_methods(self, api, method, route):
        assert getattr(api, method)(route).status_code == 405


# -- removals that cannot be turned against the machine ------------------------------------------

@pytest.fixture
def removals_only_in(tmp_path, monkeypatch):
    """Lets the views remove nothing outside this test's directory, whichever code is running:
    a removal aimed elsewhere ends the process before anything is touched."""
    monkeypatch.setenv("KS_REMOVAL_GUARD", os.path.realpath(tmp_path))


# Flips upload/a between a folder holding b and a link to the outside folder (which holds its own b).
FLIPPER = """
import os, sys
upload, outside = sys.argv[1:]
a, parked_folder, parked_link = (os.path.join(upload, n) for n in ("a", ".folder", ".link"))
os.symlink(outside, parked_link)
while True:
    try:
        os.mkdir(os.path.join(a, "b"))
    except FileExistsError:
        pass
    os.rename(a, parked_folder)
    os.rename(parked_link, a)
    os.rename(a, parked_link)
    os.rename(parked_folder, a)
"""


@pytest.mark.usefixtures("server_mode", "removals_only_in")
def test_a_link_swapped_in_mid_path_never_leads_outside(api, project, tmp_path):
    import subprocess
    import sys
    import time

    upload = settings.file_upload_dir(project.project_id)
    os.makedirs(os.path.join(upload, "a", "b"))
    outside = tmp_path / "outside"
    (outside / "b").mkdir(parents=True)
    (outside / "b" / "precious").write_text("x")
    api.raise_request_exception = False  # a fault is an answer here, counted like the others
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, upload, str(outside)],
                               env=served.clean_environment(os.environ["HOME"]))
    removed, requests, statuses = 0, 0, set()
    try:
        deadline = time.monotonic() + 8
        while requests < 1500 and time.monotonic() < deadline:
            requests += 1
            answer = api.delete(url(FOLDER, path="a/b", project_id=project.project_id))
            statuses.add(answer.status_code)
            if not (outside / "b" / "precious").exists():
                removed += 1
                (outside / "b").mkdir(exist_ok=True)
                (outside / "b" / "precious").write_text("x")
    finally:
        flipper.kill()
        flipper.wait()
    assert flipper.returncode is not None
    print(f"outside removals: {removed} in {requests} requests; answers {sorted(statuses)}")
    assert removed == 0, f"the outside folder was removed {removed} times"
    assert statuses <= {200, 204, 403}
    assert 200 in statuses  # the folder inside was still removed whenever it stood still


@pytest.fixture
def machine(tmp_path, monkeypatch, backend_folders):
    """A fake machine in the test's directory: users/me is the home folder beside users/other,
    the backend keeps its data in srv/data/tamsel and its database in srv/db, and links/ holds a
    link to each folder's parent."""
    users = tmp_path / "users"
    (users / "me" / "models").mkdir(parents=True)
    (users / "other" / "keep").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(users / "me"))
    data = tmp_path / "srv" / "data" / "tamsel"
    (data / "default_project").mkdir(parents=True)
    (tmp_path / "srv" / "db").mkdir()
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    monkeypatch.setattr(settings, "DATABASES", {"default": {"NAME": str(tmp_path / "srv" / "db" / "t.sqlite3")}})
    (tmp_path / "links").mkdir()
    for name, target in [("root", "/"), ("tmp", tmp_path), ("users", users), ("srv", tmp_path / "srv")]:
        os.symlink(target, tmp_path / "links" / name)
    return tmp_path


LOCAL_REFUSALS = [
    ("..", "holds the home folder"),
    ("~/..", "holds the home folder"),
    ("~/../me", "is the home folder"),
    ("/", "is the root of the file system"),
    ("{tmp}/srv/data/tamsel", "is the backend's data folder"),
    ("{tmp}/srv/data", "holds the backend's data folder"),
    ("{tmp}/srv/db", "is the folder of the backend's database"),
    ("{tmp}/uploads", "is the root of the projects' upload folders"),
    ("{tmp}", "holds the home folder"),
    # The same folders reached through links: the rules hold on real paths.
    ("{tmp}/links/users", "is a symbolic link"),
    ("{tmp}/links/root", "is a symbolic link"),
    ("{tmp}/links/tmp/users", "holds the home folder"),
    ("{tmp}/links/srv/data", "holds the backend's data folder"),
    ("{tmp}/links/srv/db", "is the folder of the backend's database"),
    ("{tmp}/links/tmp/uploads", "is the root of the projects' upload folders"),
]


@pytest.mark.usefixtures("local_mode", "removals_only_in")
@pytest.mark.parametrize("path, rule", LOCAL_REFUSALS)
def test_local_mode_keeps_the_users_and_the_backends_data(api, machine, path, rule):
    answer = api.delete(url(FOLDER, path=path.format(tmp=machine)))
    assert answer.status_code == 403
    assert answer["Content-Type"] == "text/plain; charset=utf-8"
    assert rule in answer.content.decode()
    for kept in ("users/other/keep", "users/me/models", "srv/data/tamsel/default_project", "srv/db", "uploads"):
        assert (machine / kept).is_dir(), kept


@pytest.mark.usefixtures("local_mode", "removals_only_in")
def test_local_mode_still_removes_folders_inside_them(api, machine):
    for path in ("~/models", str(machine / "srv/data/tamsel/default_project"), str(machine / "links/users/other/keep")):
        answer = api.delete(url(FOLDER, path=path))
        assert answer.status_code == 200, path
    assert not (machine / "users/me/models").exists()
    assert not (machine / "srv/data/tamsel/default_project").exists()
    assert not (machine / "users/other/keep").exists()
    assert (machine / "links/users").is_symlink()


# -- what no file system can take --------------------------------------------------------------

BAD_PATHS = [
    ("query", "a\x00b"),
    ("json", "a\x00b"),
    ("json", "a\ud800b"),   # a lone surrogate: not even the file system's escape can encode it
]


def send(api, method, route, where, params):
    if where == "query":
        return getattr(api, method)(url(route, **params))
    import json
    return api.generic(method.upper(), route, json.dumps(params), content_type="application/json")


@pytest.mark.parametrize("mode", ["server_mode", "local_mode"])
@pytest.mark.parametrize("method, route, name", [
    ("get", FOLDER, "path"),
    ("post", FOLDER, "path"),
    ("delete", FOLDER, "path"),
    ("get", "/api/files/resolved_dir/", "path"),
    ("get", "/api/files/pick_directory/", "initial_dir"),
    ("get", "/api/files/upload_dir/", "project_id"),
])
@pytest.mark.parametrize("where, bad", BAD_PATHS)
def test_bad_characters_are_the_callers_mistake(request, api, project, monkeypatch, mode, method, route, name,
                                                where, bad):
    request.getfixturevalue(mode)
    monkeypatch.setattr(folder_view, "open_directory_dialog", lambda **kw: pytest.fail("chooser opened"))
    params = {"project_id": project.project_id, name: bad}
    answer = send(api, method, route, where, params)
    server = mode == "server_mode"
    # Refusals that come before any parameter is read keep their answer.
    if server and (method == "post" or "resolved_dir" in route or "pick_directory" in route):
        assert answer.status_code in (400, 404, 422)
        return
    assert answer.status_code == 400
    assert answer["Content-Type"] == "application/json"
    assert "detail" in answer.json()


# -- refusals are never pages -------------------------------------------------------------------

HTML = "<img src=x onerror=alert(1)>"


@pytest.mark.parametrize("mode, send_request, status, kind", [
    ("server_mode", lambda api, tmp, pid: api.get(url("/api/files/resolved_dir/", path=HTML)), 400, "text/plain"),
    ("server_mode", lambda api, tmp, pid: api.get(url("/api/files/pick_directory/", title=HTML)), 404, "text/plain"),
    ("server_mode", lambda api, tmp, pid: api.get(url(FOLDER, path="/" + HTML, project_id=pid)), 403,
     "application/json"),
    ("server_mode", lambda api, tmp, pid: api.get(url(FOLDER, path=HTML, project_id=HTML)), 400, "application/json"),
    ("local_mode", lambda api, tmp, pid: api.delete(url(FOLDER, path=str(tmp / HTML))), 403, "text/plain"),
    ("local_mode", lambda api, tmp, pid: api.get(url("/api/files/pick_directory/", title=HTML)), 500, "text/plain"),
])
def test_refusals_are_plain_text_or_json(request, api, project, tmp_path, monkeypatch, mode, send_request, status,
                                         kind):
    request.getfixturevalue(mode)
    os.makedirs(tmp_path / "target")
    os.symlink(tmp_path / "target", tmp_path / HTML)

    def chooser(initial_dir, title):
        raise RuntimeError(title)

    monkeypatch.setattr(folder_view, "open_directory_dialog", chooser)
    answer = send_request(api, tmp_path, project.project_id)
    assert answer.status_code == status
    assert answer["Content-Type"].split(";")[0] == kind
