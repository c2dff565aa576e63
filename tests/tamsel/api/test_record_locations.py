"""Server mode: a dataset or model names only files in its project's upload folder."""
import os

import pytest

from tamsel.api.models import Dataset, Project

pytestmark = pytest.mark.django_db


@pytest.fixture
def projects(server_mode):
    first = Project.all_objects.create(name="a", owner="any")
    second = Project.all_objects.create(name="b", owner="any")
    return first, second


def upload(project):
    return os.path.realpath(project.base_directory)


@pytest.mark.parametrize("route", ["/api/datasets/", "/api/models/"])
@pytest.mark.parametrize("given, kept", [
    ("{upload}/d.csv", "{upload}/d.csv"),
    ("sub/d.csv", "{upload}/sub/d.csv"),                  # relative to the upload folder
    ("sub\\d.csv", "{upload}/sub/d.csv"),                 # as the kernel will read it
    ("{upload}/x/../d.csv", "{upload}/d.csv"),
    ("/etc/passwd", None),
    ("../../etc/passwd", None),
    ("..\\..\\..\\etc\\passwd", None),                    # the kernel turns these into "/"
    ("{other}/d.csv", None),                              # another project's folder
    ("{upload}/escape/d.csv", None),                      # a link leading out
])
def test_the_location_is_held_to_the_projects_upload_folder(api, projects, tmp_path, route, given, kept):
    first, second = projects
    os.symlink(tmp_path, os.path.join(upload(first), "escape"))
    fill = {"upload": upload(first), "other": upload(second)}
    answer = api.post(route, {"project": first.pk, "name": "r", "location": given.format(**fill)}, format="json")
    if kept is None:
        assert answer.status_code == 400 and "location" in answer.json()
    else:
        assert answer.status_code == 201, answer.json()
        assert answer.json()["location"] == kept.format(**fill)


def test_moving_a_record_to_another_project_tests_its_location_there(api, projects):
    first, second = projects
    dataset = Dataset.objects.create(project=first, name="d", location=os.path.join(upload(first), "d.csv"))
    answer = api.patch(f"/api/datasets/{dataset.pk}/", {"project": second.pk}, format="json")
    assert answer.status_code == 400
    dataset.refresh_from_db()
    assert dataset.project_id == first.pk


def test_local_mode_takes_any_location(api, local_mode):
    project = Project.all_objects.create(name="a", owner="any")
    answer = api.post("/api/datasets/", {"project": project.pk, "name": "d", "location": "/anywhere/d.csv"},
                      format="json")
    assert (answer.status_code, answer.json()["location"]) == (201, "/anywhere/d.csv")
