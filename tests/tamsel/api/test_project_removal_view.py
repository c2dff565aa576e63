"""Server mode: a project whose folder no longer stands where the project's folder does (a link
put in its place by someone with write access to the upload root)."""
import logging
import os

import pytest

from tamsel.api.models import Project

pytestmark = pytest.mark.django_db

SWAPS = ["project folder to outside", "upload folder to outside", "project folder to another project's"]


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


@pytest.mark.parametrize("swapped", SWAPS, indirect=True)
def test_the_project_is_removed_and_the_folder_left_with_one_warning(api, swapped, scheduled, caplog):
    project, kept = swapped
    caplog.set_level(logging.WARNING)

    answer = api.delete(f"/api/projects/{project.pk}/")

    assert answer.status_code == 204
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


def test_a_removal_that_cannot_be_scheduled_changes_nothing(api, server_mode, monkeypatch):
    from tamsel.api import tasks

    project = Project.all_objects.create(name="p", owner="any")

    def broken(*args):
        raise OSError("the queue is gone")

    monkeypatch.setattr(tasks, "run_async", broken)
    with pytest.raises(OSError):
        api.delete(f"/api/projects/{project.pk}/")
    assert not Project.all_objects.get(pk=project.pk).is_removed
