"""The worker's removal confined as the folder views' is: folders swapped for links while a real
worker on a real Redis removes them, refusals in local mode, and trees deeper than Python's
recursion.

Every removal here runs under the removal guard (the worker child's too): one aimed outside the
test's own directory ends the process before anything is touched.
"""
import logging
import os

import pytest
import served
from swapping import Swapper, link_chain, outside_copy

from tamsel.api import tasks

TASKS = 2000


@pytest.fixture(autouse=True)
def guard(tmp_path, monkeypatch):
    monkeypatch.setenv("KS_REMOVAL_GUARD", os.path.realpath(tmp_path))


# -- a real worker on a real broker, while a folder is swapped for a link --------------------------

@pytest.fixture(scope="module")
def queue(tmp_path_factory):
    """Redis and a worker in server mode, whose removals are guarded to the module's directory."""
    tmp = tmp_path_factory.mktemp("queue")
    root = tmp / "uploads"
    root.mkdir()
    with served.Redis(tmp) as redis:
        worker = served.Worker(tmp, redis.url, TAMSEL_IS_CONTAINERIZED="1",
                               TAMSEL_FILE_UPLOAD_ROOT=os.path.realpath(root),
                               KS_REMOVAL_GUARD=os.path.realpath(tmp))
        with worker:
            served.projects_removed(worker, [1, 2, 9])  # the folders' projects
            from celery import Celery

            sender = Celery(broker=redis.url)
            yield tmp, os.path.realpath(root), sender, worker
            sender.close()


@pytest.mark.parametrize("swapped", ["project folder", "upload folder"])
def test_a_folder_swapped_for_a_link_never_leads_the_workers_removal_outside(queue, swapped):
    tmp, root, sender, worker = queue
    name = swapped.split()[0]
    # A project of its own per case, so that the two cases never share a folder.
    project = "1" if name == "project" else "2"
    upload = os.path.join(root, project, "upload")
    os.makedirs(os.path.join(upload, "a", "b"))
    outside, precious = outside_copy(tmp / name, name == "project")
    target = os.path.dirname(upload) if name == "project" else upload
    marker = os.path.join(root, "9", "upload", f"marker-{name}")
    os.makedirs(marker)
    lines_before = worker.output().count("Removed dataset at ")
    swapper = Swapper(tmp / name, target, outside, precious, refill=True)
    try:
        for i in range(TASKS):
            path = os.path.join(upload, "a") if i % 2 else os.path.join(upload, "a", "b")
            sender.send_task("delete_path", args=[path], queue="tamsel")
        # One worker takes the tasks in order: once the marker, queued last, is gone, it has had them all.
        sender.send_task("delete_path", args=[marker], queue="tamsel")
        served.wait_until(lambda: not os.path.exists(marker), 240, "the worker to take every task",
                          detail=lambda: worker.output()[-3000:])
    finally:
        removed = swapper.stop()
    log = worker.output()
    removals = log.count("Removed dataset at ") - lines_before
    print(f"{swapped}: {removed} outside removals in {TASKS} tasks; {removals} removals inside")
    assert removed == 0, f"the outside folder was removed {removed} times"
    assert removals > 1  # the folder inside was still removed whenever it stood still
    assert "Traceback" not in log and "ERROR" not in log, log[-3000:]


# -- what the worker keeps in local mode -----------------------------------------------------------

@pytest.fixture
def machine(tmp_path, monkeypatch, backend_folders):
    """A home folder, the backend's data and database folders, all in the test's directory."""
    from tamsel import settings

    home = tmp_path / "users" / "me"
    (home / "models").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    data = tmp_path / "srv" / "data"
    (data / "inside").mkdir(parents=True)
    (tmp_path / "srv" / "db").mkdir()
    monkeypatch.setattr(settings, "DATA_DIR", str(data))
    monkeypatch.setattr(settings, "DATABASES", {"default": {"NAME": str(tmp_path / "srv" / "db" / "t.sqlite3")}})
    (backend_folders / "1" / "upload").mkdir(parents=True)
    os.symlink(home, tmp_path / "to-home")
    return tmp_path


@pytest.mark.usefixtures("local_mode")
@pytest.mark.parametrize("path, rule", [
    ("/", "is the root of the file system"),
    ("{tmp}/users/me", "is the home folder"),
    ("{tmp}/users", "holds the home folder"),
    ("{tmp}/users/me/models/../..", "holds the home folder"),
    ("{tmp}/to-home/..", "holds the home folder"),
    ("{tmp}/srv/data", "is the backend's data folder"),
    ("{tmp}/srv", "holds the backend's data folder"),
    ("{tmp}/srv/db", "is the folder of the backend's database"),
    ("{tmp}/uploads", "is the root of the projects' upload folders"),
])
def test_local_mode_keeps_what_the_views_keep(machine, caplog, path, rule):
    full = path.format(tmp=machine)
    with caplog.at_level(logging.WARNING, logger="tamsel.api.tasks"):
        assert tasks.delete_path(None, None, full) is None
    assert [r.levelname for r in caplog.records] == ["WARNING"]
    assert caplog.records[0].getMessage() == f"Refused to remove {full}: {rule}"
    for kept in ("users/me/models", "srv/data/inside", "srv/db", "uploads/1/upload"):
        assert (machine / kept).is_dir(), kept


@pytest.mark.usefixtures("local_mode")
def test_local_mode_removes_inside_them_but_never_through_a_link(machine, caplog):
    tasks.delete_path(None, None, str(machine / "srv" / "data" / "inside"))
    assert not (machine / "srv" / "data" / "inside").exists()
    with caplog.at_level(logging.WARNING, logger="tamsel.api.tasks"):
        tasks.delete_path(None, None, str(machine / "to-home"))
    assert "Refused to remove" in caplog.text and (machine / "users" / "me" / "models").is_dir()


@pytest.mark.parametrize("mode", ["local_mode", "server_mode"])
def test_what_cannot_be_resolved_is_refused_and_logged(request, backend_folders, caplog, mode):
    request.getfixturevalue(mode)
    upload = backend_folders / "1" / "upload"
    (upload / "real" / "inner").mkdir(parents=True)
    first = link_chain(str(upload), 1200, str(upload / "real"))
    for path in (first + "/inner", str(upload / ("n" * 300))):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="tamsel.api.tasks"):
            assert tasks.delete_path(None, None, path) is None
        assert "Refused to remove" in caplog.text, path
    assert (upload / "real" / "inner").is_dir()


@pytest.mark.parametrize("mode", ["local_mode", "server_mode"])
def test_a_tree_1500_levels_deep_is_removed(request, backend_folders, caplog, deep_trees, mode):
    request.getfixturevalue(mode)
    top = os.path.join(backend_folders, "1", "upload", "deep")
    deep_trees(top, 1500)
    with caplog.at_level(logging.INFO, logger="tamsel.api.tasks"):
        tasks.delete_path(None, None, top)
    assert not os.path.exists(top)
    assert caplog.records[-1].getMessage() == f"Removed dataset at {top}"
