"""The worker's removal confined as the folder views' is: folders swapped for links while a real
worker on a real Redis removes them, refusals in local mode, and trees deeper than Python's
recursion.

Every removal here runs under the removal guard (the worker child's too): one aimed outside the
test's own directory ends the process before anything is touched.
"""
import errno
import json
import logging
import os
import re
import subprocess

import pytest
import served
from swapping import Swapper, link_chain, outside_copy, run_sealed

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
                               KS_REMOVAL_GUARD=os.path.realpath(tmp), TAMSEL_SWEEP_SECONDS="86400")
        # The folders' projects are removed before the worker starts: its sweep, which removes
        # removed projects' whole folders, then runs once at its start, before any folder is
        # made, and not again while the tests run. (Made after its start, the tables would have
        # the sweep try again within seconds, and take a swapped folder away mid-race.)
        served.projects_removed(worker, [1, 2, 9])
        with worker:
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
    # The swapper makes a/b again while removals run: a removal that finds new entries in what it
    # emptied fails the task, and says so (in full, or in one line when the same removal failed
    # just before). No task fails for any other reason.
    errors = [line for line in log.splitlines() if " ERROR " in line]
    raced = re.compile(r"Task delete_path\[[-0-9a-f]+\] (raised unexpected: |failed again for '[^']*': )OSError\(39, "
                       r"'Removed only in part; left in place: [^']*new entries appeared while it was being "
                       r"removed\)'\)( \(its traceback was logged when it first failed\))?$")
    assert all(raced.search(line) for line in errors), [line for line in errors if not raced.search(line)][:5]
    assert log.count("Traceback") == len([line for line in errors if "raised unexpected" in line]), log[-3000:]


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
    # A link to a folder, named as the path: the removal fails, and leaves the link in place.
    with pytest.raises(OSError) as info:
        tasks.delete_path(None, None, str(machine / "to-home"))
    assert info.value.errno == errno.ELOOP and "the link is left in place" in str(info.value)
    assert (machine / "to-home").is_symlink() and (machine / "users" / "me" / "models").is_dir()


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


# -- what the worker raises, and what it removes ----------------------------------------------------

# One row of the table, run in a sealed child (every mount but the test's folder read-only): each
# road (the removal function, the worker function, the eager task) gets a scene of its own under
# the project's upload folder, and the child prints what each road returned or raised, the
# module's log lines and what is left.
OUTCOMES = r"""
import json, logging, os, subprocess, sys
import django
django.setup()
from tamsel.api import tasks
from tamsel.celery import app

tmp, row = sys.argv[1], sys.argv[2]
if os.environ["TAMSEL_IS_CONTAINERIZED"] == "1":
    # In server mode the worker removes a project's folder only while its project is removed.
    from django.core.management import call_command
    from django.db import connection
    os.makedirs(os.environ["TAMSEL_DATA_DIR"], exist_ok=True)
    call_command("migrate", verbosity=0)
    with connection.cursor() as cursor:
        cursor.execute("INSERT INTO api_project (project_id, name, default_directory, created, updated, owner, "
                       "is_removed) VALUES (1, 'removed', '', '2000-01-01', '2000-01-01', 'any', 1)")
lines = []
made_immutable = []
class Lines(logging.Handler):
    def emit(self, record):
        lines.append([record.levelname, record.getMessage()])
logger = logging.getLogger("tamsel.api.tasks")
logger.addHandler(Lines())
logger.setLevel(logging.INFO)

def immutable(path):
    done = subprocess.run(["chattr", "+i", path], capture_output=True)
    made_immutable.append(path)
    if done.returncode != 0:
        print(json.dumps({"skip": "no immutable files here (chattr +i): " + os.fsdecode(done.stderr).strip()}))
        sys.exit(0)

def scene(top):
    os.makedirs(top)
    if row in ("immutable file", "non-UTF-8 name"):
        os.makedirs(os.path.join(top, "t", "gone"))
        name = os.path.join(top, "t", "f" if row == "immutable file" else os.fsdecode(b"caf\xe9"))
        open(name, "w").close()
        immutable(name)
        return os.path.join(top, "t"), lambda: {"kept": os.path.exists(name),
                                                "rest": os.path.exists(os.path.join(top, "t", "gone"))}
    if row == "link to a folder":
        os.makedirs(os.path.join(top, "real"))
        open(os.path.join(top, "real", "f"), "w").close()
        os.symlink(os.path.join(top, "real"), os.path.join(top, "link"))
        return os.path.join(top, "link"), lambda: {"link": os.path.islink(os.path.join(top, "link")),
                                                   "target": os.path.exists(os.path.join(top, "real", "f"))}
    if row == "link to a file":
        open(os.path.join(top, "real"), "w").close()
        os.symlink(os.path.join(top, "real"), os.path.join(top, "link"))
        return os.path.join(top, "link"), lambda: {"link": os.path.lexists(os.path.join(top, "link")),
                                                   "target": os.path.exists(os.path.join(top, "real"))}
    if row == "mount point":
        held = top + "-held"
        os.makedirs(os.path.join(held, "models"))
        open(os.path.join(held, "models", "precious"), "w").close()
        os.makedirs(os.path.join(top, "m"))
        subprocess.run(["mount", "--bind", held, os.path.join(top, "m")], check=True)
        return os.path.join(top, "m"), lambda: {"mount": os.path.exists(os.path.join(top, "m", "models", "precious")),
                                                "precious": os.path.exists(os.path.join(held, "models", "precious"))}
    if row == "empty path":
        os.makedirs(os.path.join(top, "sentinel", "inside"))
        os.chdir(os.path.join(top, "sentinel"))
        return "", lambda: {"sentinel": os.path.exists(os.path.join(top, "sentinel", "inside"))}
    raise ValueError(row)

def run(road, path):
    if road == "_rm_rf":
        return tasks._rm_rf(path)
    if road == "delete_path":
        return tasks.delete_path(None, None, path)
    return app.tasks["delete_path"].apply(args=[path], throw=False).state

results = {}
upload = os.path.join(os.environ["TAMSEL_FILE_UPLOAD_ROOT"], "1", "upload")
try:
    for road in ("_rm_rf", "delete_path", "task"):
        path, left = scene(os.path.join(upload, road))
        del lines[:]
        try:
            outcome = {"returned": run(road, path), "raised": None}
        except Exception as err:
            outcome = {"returned": None, "raised": [type(err).__name__, getattr(err, "errno", None), str(err)]}
        finally:
            os.chdir(tmp)
        outcome.update(path=path, lines=list(lines), left=left())
        results[road] = outcome
finally:
    for path in made_immutable:
        subprocess.run(["chattr", "-i", path], capture_output=True)
print(json.dumps(results))
"""

RAISES = "raises"
WORKER_OUTCOMES = [
    # row, (errno, what the text says was left) where it raises, else what _rm_rf answers; what is left
    ("immutable file", (errno.EPERM, "left in place: f (Operation not permitted)"), {"kept": True, "rest": False}),
    ("non-UTF-8 name", (errno.EPERM, "left in place: caf\udce9 (Operation not permitted)"),
     {"kept": True, "rest": False}),
    ("link to a folder", (errno.ELOOP, "the link is left in place"), {"link": True, "target": True}),
    ("mount point", (errno.EBUSY, "A mount point; it is left in place"), {"mount": True, "precious": True}),
    ("link to a file", True, {"link": False, "target": True}),
    ("empty path", False, {"sentinel": True}),
]


@pytest.mark.parametrize("mode", ["local", "server"])
@pytest.mark.parametrize("row, expected, left", WORKER_OUTCOMES, ids=[row[0] for row in WORKER_OUTCOMES])
def test_worker_outcomes(tmp_path, backend_folders, row, expected, left, mode):
    tmp, root = os.path.realpath(tmp_path), os.path.realpath(backend_folders)
    try:
        done = run_sealed(tmp, OUTCOMES, row, env=dict(
            DJANGO_SETTINGS_MODULE="tamsel.settings", TAMSEL_DATA_DIR=os.path.join(tmp, "data"),
            TAMSEL_FILE_UPLOAD_ROOT=root, TAMSEL_IS_CONTAINERIZED="1" if mode == "server" else "0",
            KS_REMOVAL_GUARD=tmp))
    finally:
        subprocess.run(["chattr", "-R", "-i", tmp], capture_output=True)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
    results = json.loads(done.stdout.decode().splitlines()[-1])
    if "skip" in results:
        pytest.skip(results["skip"])
    for road, outcome in results.items():
        assert outcome["left"] == left, (road, outcome)
        target = outcome["path"]
        if isinstance(expected, tuple):
            code, says = expected
            if road == "task":
                assert outcome["returned"] == "FAILURE", outcome
                continue
            name, raised_errno, text = outcome["raised"]
            assert (name, raised_errno) == ("PermissionError" if code == errno.EPERM else "OSError", code), outcome
            assert says in text and repr(target) in text, text
            assert outcome["lines"] == [], outcome
        else:
            assert outcome["raised"] is None, outcome
            assert outcome["returned"] == {"_rm_rf": expected, "delete_path": None, "task": "SUCCESS"}[road], outcome
            if road != "_rm_rf":
                assert outcome["lines"] == ([["INFO", f"Removed dataset at {target}"]] if expected else []), outcome
