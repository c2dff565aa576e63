"""Server mode: a project's removal, whatever the verb, against a broker that fails, and a project
whose folder no longer stands where the project's folder does (a link put in its place by someone
with write access to the upload root)."""
import logging
import os
from types import SimpleNamespace

import pytest

from tamsel.api.models import Project

pytestmark = pytest.mark.django_db

# The project's folder made a link: a link on the way to the upload folder, which no longer stands
# where the project's folder does. (An upload folder made a link is the link itself, see below.)
SWAPS = ["project folder to outside", "project folder to another project's"]


@pytest.fixture
def swapped(request, server_mode, tmp_path):
    """(project, what must survive): the project's folder or upload folder made a link."""
    project = Project.all_objects.create(name="p", owner="any")
    other = Project.all_objects.create(name="other", owner="any")
    upload, folder = project.base_directory, os.path.dirname(project.base_directory)
    outside = tmp_path / "outside"
    (outside / "upload").mkdir(parents=True)
    os.rmdir(upload)
    if request.param == "upload folder to outside":
        os.symlink(outside / "upload", upload)
        kept = outside / "upload" / "keep"
    else:
        os.rmdir(folder)
        target = outside if request.param.endswith("outside") else os.path.dirname(other.base_directory)
        os.symlink(target, folder)
        kept = os.path.join(target, "upload", "keep")
    with open(kept, "w") as f:
        f.write("x")
    return project, kept


def warnings_about(caplog, project):
    return [r.getMessage() for r in caplog.records
            if r.levelno >= logging.WARNING and f"removed project {project.pk}:" in r.getMessage()]


@pytest.mark.parametrize("verb, body", [("delete", None), ("patch", {"is_removed": True}),
                                        ("put", {"name": "p", "owner": "any", "is_removed": True})])
@pytest.mark.parametrize("swapped", SWAPS, indirect=True)
def test_the_project_is_removed_and_the_folder_left_with_one_warning(api, swapped, scheduled, caplog, verb, body):
    project, kept = swapped
    caplog.set_level(logging.WARNING)

    answer = getattr(api, verb)(f"/api/projects/{project.pk}/", body, format="json")

    assert answer.status_code == (204 if verb == "delete" else 200)
    assert Project.all_objects.get(pk=project.pk).is_removed
    assert api.get(f"/api/projects/{project.pk}/").status_code == 404
    assert scheduled == [] and os.path.isfile(kept)
    (line,) = warnings_about(caplog, project)
    assert "isn't available for deletion" in line


@pytest.mark.parametrize("swapped", SWAPS, indirect=True)
def test_the_workers_sweep_leaves_it_too_and_says_so_once(swapped, scheduled, caplog, monkeypatch):
    from tamsel import settings
    from tamsel.tasks.sweep import Sweep

    project, kept = swapped
    Project.all_objects.filter(pk=project.pk).update(is_removed=True)
    monkeypatch.setattr(settings, "REQUEST_TIMEOUT", -1)  # removals count as settled at once
    caplog.set_level(logging.WARNING)
    sweep = Sweep()
    assert [sweep.once(), sweep.once()] == [0, 0]
    assert scheduled == [] and os.path.isfile(kept)
    assert len(warnings_about(caplog, project)) == 1


@pytest.mark.parametrize("swapped", ["upload folder to outside"], indirect=True)
def test_an_upload_folder_made_a_link_is_scheduled_as_the_link_itself(api, swapped, scheduled, caplog, monkeypatch):
    """Its removal takes the link, never what it leads to (the worker leaves a link to a folder,
    and its removal fails); the sweep schedules it again, as any removal that failed."""
    from tamsel import settings
    from tamsel.api.tasks import delete_path
    from tamsel.tasks.sweep import Sweep

    project, kept = swapped
    caplog.set_level(logging.WARNING)
    assert api.delete(f"/api/projects/{project.pk}/").status_code == 204
    monkeypatch.setattr(settings, "REQUEST_TIMEOUT", -1)  # removals count as settled at once
    assert Sweep().once() == 1
    assert scheduled == [("delete_path", delete_path, project.base_directory)] * 2
    assert os.path.islink(project.base_directory) and os.path.isfile(kept)
    assert warnings_about(caplog, project) == []


def test_a_removal_that_cannot_be_scheduled_changes_nothing(api, server_mode, monkeypatch):
    from tamsel.api import tasks

    project = Project.all_objects.create(name="p", owner="any")

    def broken(*args):
        raise OSError("the queue is gone")

    monkeypatch.setattr(tasks, "run_async", broken)
    with pytest.raises(OSError):
        api.delete(f"/api/projects/{project.pk}/")
    assert not Project.all_objects.get(pk=project.pk).is_removed


# -- every verb that removes: published after the commit, put back when the broker fails ----------

REMOVALS = [
    ("delete", None),
    ("patch", {"is_removed": True}),
    ("put", {"name": "renamed", "owner": "any", "is_removed": True}),
]


@pytest.fixture
def broker(monkeypatch):
    """The Celery application's publishing, recorded: whether a write transaction was open, and
    what `fail` (when set) makes of it."""
    from django.db import connection

    from tamsel import settings
    from tamsel.celery import app

    monkeypatch.setattr(settings, "CELERY_TASK_ALWAYS_EAGER", False)
    calls = SimpleNamespace(inside=[], fail=None)

    def send_task(name, args=(), **kwargs):
        calls.inside.append(connection.in_atomic_block)
        if calls.fail is not None:
            calls.fail(*args)

    monkeypatch.setattr(app, "send_task", send_task)
    return calls


def broker_down(*_):
    from kombu.exceptions import OperationalError

    raise OperationalError("Timeout reading from socket")


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("verb, body", REMOVALS, ids=[v for v, _ in REMOVALS])
def test_a_removal_publishes_after_its_commit_whatever_the_verb(api, server_mode, broker, verb, body):
    project = Project.all_objects.create(name="p", owner="any")
    answer = getattr(api, verb)(f"/api/projects/{project.pk}/", body, format="json")
    assert answer.status_code in (200, 204)
    assert broker.inside == [False]
    assert Project.all_objects.get(pk=project.pk).is_removed


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("verb, body", REMOVALS, ids=[v for v, _ in REMOVALS])
def test_a_broker_that_fails_leaves_the_project_as_it_was(api, server_mode, broker, verb, body):
    from tamsel.api.models import PendingRemoval

    project = Project.all_objects.create(name="p", owner="any")
    before = Project.all_objects.filter(pk=project.pk).values().get()
    broker.fail = broker_down
    answer = getattr(api, verb)(f"/api/projects/{project.pk}/", body, format="json")
    assert (answer.status_code, sorted(answer.json())) == (503, ["detail"])
    assert Project.all_objects.filter(pk=project.pk).values().get() == before
    assert not PendingRemoval.objects.exists()
    assert os.path.isdir(project.base_directory)


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("verb, body", REMOVALS, ids=[v for v, _ in REMOVALS])
def test_a_removal_the_worker_took_up_before_the_put_back_stands(api, server_mode, broker, verb, body):
    from tamsel.api import removals

    project = Project.all_objects.create(name="p", owner="any")
    claims = []

    def delivered_then_timed_out(path):
        # The publish reached the queue and the worker claimed the removal; the broker's answer
        # never came back.
        claims.append(removals.claim(project.pk))
        broker_down()

    broker.fail = delivered_then_timed_out
    answer = getattr(api, verb)(f"/api/projects/{project.pk}/", body, format="json")
    assert (claims, answer.status_code in (200, 204)) == ([None], True)
    assert Project.all_objects.get(pk=project.pk).is_removed
    assert removals.claim(project.pk) is None  # still removed: the worker goes on


@pytest.mark.django_db(transaction=True)
def test_the_worker_may_not_claim_a_removal_that_was_put_back(api, server_mode, broker):
    from tamsel.api import removals

    project = Project.all_objects.create(name="p", owner="any")
    broker.fail = broker_down
    assert api.delete(f"/api/projects/{project.pk}/").status_code == 503
    assert removals.claim(project.pk) == f"project {project.pk} is not removed (its removal was taken back)"
    assert removals.claim(10**6) == f"project {10**6} does not exist"


# -- the refusal, and nothing else, is taken for one -----------------------------------------------

def test_another_bare_exception_is_not_taken_for_the_refusal(api, server_mode, monkeypatch):
    from tamsel.api.models import project as project_module

    project = Project.all_objects.create(name="p", owner="any")

    def fails(project_id, path):
        raise Exception("something else went wrong")

    monkeypatch.setattr(project_module, "delete_path_async", fails)
    with pytest.raises(Exception, match="something else went wrong"):
        api.delete(f"/api/projects/{project.pk}/")
    assert not Project.all_objects.get(pk=project.pk).is_removed


def test_the_sweep_takes_another_bare_exception_for_a_fault_not_a_refusal(server_mode, monkeypatch, caplog):
    from tamsel import settings
    from tamsel.api import tasks
    from tamsel.tasks.sweep import Sweep

    project = Project.all_objects.create(name="p", owner="any")
    Project.all_objects.filter(pk=project.pk).update(is_removed=True)
    monkeypatch.setattr(settings, "REQUEST_TIMEOUT", -1)

    def fails(project_id, path):
        raise Exception("something else went wrong")

    monkeypatch.setattr(tasks, "delete_path_async", fails)
    caplog.set_level(logging.WARNING)
    sweep = Sweep()
    assert (sweep.once(), sweep.refused) == (0, {})
    assert "Sweep stopped, to be tried again" in caplog.text and not warnings_about(caplog, project)


# -- eager tasks: run where the publish would be, as the worker runs them ------------------------

@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("removal", ["removes", "fails"])
@pytest.mark.parametrize("verb, body", REMOVALS, ids=[v for v, _ in REMOVALS])
def test_an_eager_removal_runs_after_the_commit_and_its_failure_is_the_tasks(api, server_mode, monkeypatch, caplog,
                                                                            verb, body, removal):
    from django.db import connection

    from tamsel import settings
    from tamsel.api import tasks
    from tamsel.api.models import PendingRemoval

    monkeypatch.setattr(settings, "CELERY_TASK_ALWAYS_EAGER", True)
    project = Project.all_objects.create(name="p", owner="any")
    folder = project.base_directory
    seen = []
    remove = tasks.delete_path

    def recorded(cancel_token, status_callback, path):
        # Committed, and claimed as the worker claims it: nothing left for a put-back to take.
        seen.append((connection.in_atomic_block, Project.all_objects.get(pk=project.pk).is_removed,
                     PendingRemoval.objects.filter(project_id=project.pk).exists(), path))
        if removal == "fails":
            raise PermissionError(1, "Operation not permitted", path)
        return remove(cancel_token, status_callback, path)

    monkeypatch.setattr(tasks, "delete_path", recorded)
    caplog.set_level(logging.ERROR)
    answer = getattr(api, verb)(f"/api/projects/{project.pk}/", body, format="json")
    assert answer.status_code == (204 if verb == "delete" else 200)
    assert seen == [(False, True, False, folder)]
    assert Project.all_objects.get(pk=project.pk).is_removed
    assert os.path.isdir(folder) == (removal == "fails")
    failed = [r for r in caplog.records if r.name == "celery.app.trace"]
    assert [(r.levelname, r.exc_info is not None) for r in failed] == ([("ERROR", True)] if removal == "fails" else [])
