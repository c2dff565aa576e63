import os
import shutil
from urllib.parse import urlencode

import pytest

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

    def test_post_where_a_file_stands_fails(self, api, tmp_path):
        (tmp_path / "f").write_text("x")
        with pytest.raises(OSError):
            api.post(url(FOLDER, path=str(tmp_path / "f")))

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

    def test_a_partial_removal_is_reported(self, api, tmp_path, monkeypatch):
        target = tmp_path / "t"
        (target / "a").mkdir(parents=True)
        (target / "b").mkdir()
        # Removes only part of the tree, as a folder without write permission would make it do.
        monkeypatch.setattr(folder_view, "rmtree",
                            lambda path, ignore_errors, dir_fd=None: shutil.rmtree(os.path.join(path, "a"), dir_fd=dir_fd))
        answer = api.delete(url(FOLDER, path=str(target)))
        assert answer.status_code == 500
        assert answer.content.decode() == f"{target} could not be removed completely; part of it remains."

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
