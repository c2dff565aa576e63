"""The folder views' removal and creation against a hostile file system: folders swapped for
links while they are removed, links read before "..", trees deeper than Python's recursion,
chains of links, mount points, and creation where makedirs fails.

Every removal here runs under the removal guard: one aimed outside the test's own directory
ends the process before anything is touched.
"""
import errno
import json
import os
import subprocess
import sys
from urllib.parse import urlencode

import pytest
import served
from swapping import Swapper, link_chain, outside_copy

from tamsel import settings
from tamsel.api.models import Project

pytestmark = pytest.mark.django_db

FOLDER = "/api/files/folder/"
HERE = os.path.dirname(os.path.abspath(__file__))


def url(**params):
    return f"{FOLDER}?{urlencode(params)}"


@pytest.fixture(autouse=True)
def guard(tmp_path, monkeypatch):
    monkeypatch.setenv("KS_REMOVAL_GUARD", os.path.realpath(tmp_path))


@pytest.fixture
def project():
    return Project.all_objects.create(name="p", owner=Project.GRANDFATHERED_OWNER, default_directory="/d/p")


REQUESTS = 2000


@pytest.mark.usefixtures("server_mode")
@pytest.mark.parametrize("swapped", ["project folder", "upload folder"])
def test_a_folder_swapped_for_a_link_never_leads_the_removal_outside(api, project, tmp_path, swapped):
    upload = settings.file_upload_dir(project.project_id)
    os.makedirs(os.path.join(upload, "a", "b"))
    target = os.path.dirname(upload) if swapped == "project folder" else upload
    outside, precious = outside_copy(tmp_path, swapped == "project folder")
    api.raise_request_exception = False  # a fault is an answer here, counted like the others
    swapper = Swapper(tmp_path, target, outside, precious)
    statuses = {}
    try:
        for i in range(REQUESTS):
            try:
                os.makedirs(os.path.join(upload, "a", "b"), exist_ok=True)
            except OSError:  # through the link or not, as the swap went meanwhile
                pass
            answer = api.delete(url(path="a" if i % 2 else "a/b", project_id=project.project_id))
            statuses[answer.status_code] = statuses.get(answer.status_code, 0) + 1
    finally:
        removed = swapper.stop()
    print(f"{swapped}: {removed} outside removals in {REQUESTS} requests; answers {statuses}")
    assert removed == 0, f"the outside folder was removed {removed} times"
    assert all(200 <= status < 300 or status == 403 for status in statuses), statuses
    assert statuses.get(200, 0) > 0  # the folder inside was still removed whenever it stood still


# -- resolved on the file system -----------------------------------------------------------------

@pytest.mark.usefixtures("server_mode")
@pytest.mark.parametrize("method", ["get", "delete"])
def test_dot_dot_after_a_link_is_the_parent_of_the_links_target(api, project, tmp_path, method):
    upload = settings.file_upload_dir(project.project_id)
    os.makedirs(os.path.join(upload, "s", "t"))
    os.makedirs(os.path.join(upload, "keep"))
    outside = tmp_path / "outside"
    (outside / "x").mkdir(parents=True)
    os.symlink(outside / "x", os.path.join(upload, "away"))
    os.symlink(os.path.join(upload, "s", "t"), os.path.join(upload, "within"))
    pid = project.project_id

    answer = getattr(api, method)(url(path="away/..", project_id=pid))
    assert answer.status_code == 403
    assert answer.json() == {"detail": f"Path away/.. isn't available for project {pid}."}

    answer = getattr(api, method)(url(path="within/..", project_id=pid))
    assert answer.status_code == 200
    assert answer.json() == {"path": os.path.join(upload, "s")}
    assert os.path.isdir(os.path.join(upload, "s")) is (method == "get")
    assert os.path.isdir(os.path.join(upload, "keep")) and (outside / "x").is_dir()


@pytest.mark.usefixtures("server_mode")
@pytest.mark.parametrize("path", ["l0", "l0/inner", "loop", "loop/x", "n" * 300, "a/" + "n" * 300])
@pytest.mark.parametrize("method", ["get", "delete"])
def test_link_chains_loops_and_long_names_are_refused(api, project, method, path):
    upload = settings.file_upload_dir(project.project_id)
    os.makedirs(os.path.join(upload, "real", "inner"))
    os.makedirs(os.path.join(upload, "a"))
    link_chain(upload, 1200, "real")
    os.symlink("loop", os.path.join(upload, "loop"))
    answer = getattr(api, method)(url(path=path, project_id=project.project_id))
    assert answer.status_code in (400, 403)
    assert "detail" in answer.json()
    assert os.path.isdir(os.path.join(upload, "real", "inner"))


@pytest.mark.usefixtures("local_mode", "home")
@pytest.mark.parametrize("method", ["get", "delete"])
def test_local_mode_finds_no_folder_where_nothing_can_be_resolved(api, tmp_path, method):
    (tmp_path / "real" / "inner").mkdir(parents=True)
    first = link_chain(str(tmp_path), 1200, str(tmp_path / "real"))
    for path in (first, first + "/inner", str(tmp_path / ("n" * 300))):
        answer = getattr(api, method)(url(path=path))
        assert (answer.status_code, answer.content) == (204, b""), path
    assert (tmp_path / "real" / "inner").is_dir()


# -- deeper than recursion goes -----------------------------------------------------------------

@pytest.mark.parametrize("mode", ["server_mode", "local_mode"])
def test_a_tree_1500_levels_deep_is_removed(request, api, project, tmp_path, deep_trees, mode):
    request.getfixturevalue(mode)
    if mode == "server_mode":
        top = os.path.join(settings.file_upload_dir(project.project_id), "deep")
        params = {"path": "deep", "project_id": project.project_id}
    else:
        top = str(tmp_path / "deep")
        params = {"path": top}
    deep_trees(top, 1500)
    answer = api.delete(url(**params))
    assert answer.status_code == 200, answer.content
    assert not os.path.exists(top)


# -- what the removal leaves, and says it left ---------------------------------------------------

@pytest.mark.usefixtures("local_mode", "home")
def test_what_cannot_be_removed_is_named_in_the_answer(api, tmp_path):
    target = tmp_path / "t"
    (target / "kept").mkdir(parents=True)
    (target / "kept" / "f").write_text("x")
    (target / "gone").mkdir()
    (target / "kept").chmod(0o500)  # its entries cannot be removed (unless by root)
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(target / "kept")], capture_output=True).returncode != 0:
            pytest.skip("running as root on a file system without immutable folders: nothing resists removal")
    try:
        answer = api.delete(url(path=str(target)))
    finally:
        if os.geteuid() == 0:
            subprocess.run(["chattr", "-i", str(target / "kept")])
        (target / "kept").chmod(0o700)
    assert answer.status_code == 409
    body = answer.json()
    assert body["detail"] == f"{target} could not be removed completely; part of it remains."
    # As root the folder is immutable itself, and is named as well.
    assert {item["path"] for item in body["left"]} in ({"kept/f"}, {"kept/f", "kept"})
    assert body["more_left"] == 0
    assert not (target / "gone").exists() and (target / "kept" / "f").exists()


# A private mount namespace of its own: <tmp>/home is bind-mounted inside the tree that is then
# removed through the view and through the worker.
MOUNTED = """
import json, os, subprocess, sys
tmp = sys.argv[1]
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
home = os.path.join(tmp, "home")
os.makedirs(os.path.join(home, "models"))
open(os.path.join(home, "models", "precious"), "w").close()
results = {}
for road in ("view", "worker", "mount itself"):
    tree = os.path.join(tmp, road.replace(" ", "-"))
    os.makedirs(os.path.join(tree, "m"))
    os.makedirs(os.path.join(tree, "other"))
    subprocess.run(["mount", "--bind", home, os.path.join(tree, "m")], check=True)
    if road == "worker":
        from tamsel.api import tasks
        try:
            tasks.delete_path(None, None, tree)
            results[road] = None
        except OSError as err:
            results[road] = [err.errno, str(err)]
    else:
        from django.test import Client
        path = tree if road == "view" else os.path.join(tree, "m")
        answer = Client(HTTP_X_TAMSEL_TOKEN="t", HTTP_HOST="127.0.0.1").delete("/api/files/folder/?" + __import__("urllib.parse").parse.urlencode({"path": path}))
        results[road] = [answer.status_code, answer.content.decode()]
    results[road + " left"] = sorted(os.listdir(tree))
    results[road + " home"] = os.path.exists(os.path.join(home, "models", "precious"))
print(json.dumps(results))
"""


def test_a_mount_point_inside_is_left_in_place_and_reported(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a bind mount needs root (unshare -m) on this machine")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")
    tmp = os.path.realpath(tmp_path)
    os.makedirs(os.path.join(tmp, "user"))
    env = served.clean_environment(os.path.join(tmp, "user"), TAMSEL_DATA_DIR=os.path.join(tmp, "data"),
                                   TAMSEL_SERVICE_TOKEN="t", TAMSEL_IS_CONTAINERIZED="0", KS_REMOVAL_GUARD=tmp,
                                   DJANGO_SETTINGS_MODULE="tamsel.settings")
    script = "import django; django.setup()\n" + MOUNTED
    done = subprocess.run(["unshare", "-m", sys.executable, "-c", script, tmp], env=env, capture_output=True,
                          timeout=120, cwd=os.path.dirname(os.path.dirname(HERE)))
    assert done.returncode == 0, done.stderr.decode()
    results = json.loads(done.stdout.decode().splitlines()[-1])
    status, content = results["view"]
    assert status == 409, content
    body = json.loads(content)
    assert body["left"] == [{"path": "m", "reason": "a mount point; it is left in place"}]
    code, text = results["worker"]
    assert code == errno.EBUSY and "left in place: m (a mount point; it is left in place)" in text, text
    for road in ("view", "worker"):
        assert results[f"{road} left"] == ["m"], road
        assert results[f"{road} home"], road
    status, content = results["mount itself"]
    assert status == 403 and "is a mount point" in content
    assert results["mount itself left"] == ["m", "other"] and results["mount itself home"]


# -- creation in local mode ----------------------------------------------------------------------

def fifo(path):
    os.mkfifo(path)


CREATION = [
    # (what stands there, path to create, status)
    ("file", "f", 409),
    ("fifo", "p", 409),
    ("file", "f/child", 409),
    (None, "n" * 256, 400),
    (None, "ok/" + "n" * 256, 400),
    ("loop", "loop/x", 400),
    ("read-only", "ro/child", 403),
    (None, "{data}/tamsel.sqlite3-wal", 403),
    (None, "{data}", 403),
    (None, "{db}/new", 403),
    (None, "made/in/chain", 200),
    # A ".." climbs out of a folder that must then stand: the data folder is only passed through,
    # a folder inside it would have to be made there.
    (None, "{data}/../beside", 200),
    (None, "{data}/new/../../beside", 403),
]


@pytest.mark.usefixtures("local_mode", "home")
@pytest.mark.parametrize("kind, path, status", CREATION)
def test_creation_answers_every_makedirs_failure(api, tmp_path, monkeypatch, kind, path, status):
    data = tmp_path / "data"
    (data).mkdir()
    (tmp_path / "db").mkdir()
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    monkeypatch.setattr(settings, "DATABASES", {"default": {"NAME": str(tmp_path / "db" / "t.sqlite3")}})
    work = tmp_path / "work"
    work.mkdir()
    if kind == "file":
        (work / "f").write_text("x")
    elif kind == "fifo":
        fifo(work / "p")
    elif kind == "loop":
        os.symlink("loop", work / "loop")
    elif kind == "read-only":
        (work / "ro").mkdir()
        (work / "ro").chmod(0o500)
        if os.geteuid() == 0 and subprocess.run(["chattr", "+i", str(work / "ro")],
                                                capture_output=True).returncode != 0:
            pytest.skip("running as root on a file system without immutable folders: every folder is writable")
    full = path.format(data=data, db=tmp_path / "db")
    full = full if os.path.isabs(full) else str(work / full)
    try:
        answer = api.post(url(path=full))
    finally:
        if kind == "read-only":
            if os.geteuid() == 0:
                subprocess.run(["chattr", "-i", str(work / "ro")])
            (work / "ro").chmod(0o700)
    assert answer.status_code == status, answer.content
    assert answer["Content-Type"] == "application/json"
    if status == 200:
        assert os.path.isdir(full)
    else:
        assert "detail" in answer.json()
        assert not os.path.isdir(full) or path == "{data}"
    assert os.listdir(data) == []


CREATIONS = 1000


@pytest.mark.usefixtures("local_mode", "home")
def test_a_link_swapped_in_on_the_way_never_leads_creation_into_the_backends_data(api, tmp_path, monkeypatch):
    data = tmp_path / "data"
    data.mkdir()
    (data / "keep").write_text("x")
    (tmp_path / "db").mkdir()
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    monkeypatch.setattr(settings, "DATABASES", {"default": {"NAME": str(tmp_path / "db" / "t.sqlite3")}})
    way = tmp_path / "work" / "way"
    way.mkdir(parents=True)
    api.raise_request_exception = False  # a fault is an answer here, counted like the others
    # The folder on the way is exchanged with a link to the data folder, and back, all along.
    swapper = Swapper(tmp_path, way, data, data / "keep")
    statuses = {}
    try:
        for i in range(CREATIONS):
            answer = api.post(url(path=str(way / f"made{i}")))
            statuses[answer.status_code] = statuses.get(answer.status_code, 0) + 1
    finally:
        swapper.stop()
    inside = [name for name in os.listdir(data) if name.startswith("made")]
    print(f"{len(inside)} folders made inside the data folder in {CREATIONS} requests; answers {statuses}")
    assert inside == [], f"{len(inside)} folders were made inside the data folder"
    # 409: made where the path led when it was checked, but it led through the link when the
    # answer looked again.
    assert set(statuses) <= {200, 403, 409}, statuses
    assert statuses.get(200, 0) > 0  # made wherever the way stood still
