import pytest
from django.db.models.signals import post_save

from tamsel.api import serializers
from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project

pytestmark = pytest.mark.django_db


@pytest.fixture
def project():
    return Project.all_objects.create(name="p", owner="any")


@pytest.fixture
def link_saves():
    """Every save of a file link, as (locator, created)."""
    saves = []

    def record(sender, instance, created, **kwargs):
        saves.append((instance.resource_locator, created))

    post_save.connect(record, sender=FileLink, weak=False)
    yield saves
    post_save.disconnect(record, sender=FileLink)


def test_module_shape():
    names = [k for k in vars(serializers) if not k.startswith("__")]
    assert names == ["serializers", "Project", "Model", "Notebook", "FileLink", "Dataset",
                     "NotebookSerializer", "ProjectSerializer", "DatasetSerializer", "ModelSerializer"]
    from rest_framework import serializers as rest
    for cls in (serializers.NotebookSerializer, serializers.ProjectSerializer, serializers.DatasetSerializer,
                serializers.ModelSerializer):
        assert cls.__bases__ == (rest.ModelSerializer,)
        assert cls.Meta.__bases__ == (object,)
        assert [k for k in vars(cls.Meta) if not k.startswith("__")] == ["model", "fields"]
    assert serializers.ModelSerializer.Meta.model is Model


def test_key_orders_of_the_four_representations(api, project):
    notebook = api.post("/api/notebooks/", {"project": project.pk, "name": "nb", "location": "/n.ipynb"},
                        format="json").json()
    dataset = api.post("/api/datasets/", {"project": project.pk, "name": "d", "location": "C:\\d.csv"},
                       format="json").json()
    model = api.post("/api/models/", {"project": project.pk, "name": "m", "datasets": [dataset["dataset_id"]]},
                     format="json").json()
    assert list(notebook) == ["notebook_id", "project", "name", "created", "updated", "location"]
    assert list(dataset) == ["dataset_id", "project", "name", "created", "modified", "is_removed", "location",
                             "status", "models", "source_url", "exists_on_disk", "is_kestrova_sourced", "type"]
    assert list(model) == ["model_id", "project", "name", "created", "updated", "is_removed", "saved_by",
                           "location", "saved_version_location", "datasets"]
    shown = api.get(f"/api/projects/{project.pk}/").json()
    assert list(shown) == ["project_id", "name", "default_directory", "created", "updated", "is_removed",
                           "models", "notebooks", "owner"]
    assert shown["models"] == [model["model_id"]]
    assert shown["notebooks"] == [api.get(f"/api/notebooks/{notebook['notebook_id']}/").json()]
    assert api.get(f"/api/datasets/{dataset['dataset_id']}/").json()["models"] == [model["model_id"]]


def test_a_project_without_notebooks_or_models_shows_empty_lists(api):
    created = api.post("/api/projects/", {"name": "p", "owner": "alice"}, format="json")
    assert created.status_code == 201
    body = created.json()
    assert (body["models"], body["notebooks"], body["is_removed"], body["default_directory"]) == ([], [], False, "")


class TestNotebooks:
    @pytest.mark.parametrize("body, locator", [({"location": "/a.ipynb"}, "/a.ipynb"), ({}, "")])
    def test_create_makes_the_link(self, api, project, link_saves, body, locator):
        answer = api.post("/api/notebooks/", {"project": project.pk, "name": "nb", **body}, format="json")
        assert answer.status_code == 201 and answer.json()["location"] == locator
        notebook = Notebook.available_objects.get()
        assert notebook.filelink.resource_locator == locator and notebook.project == project
        assert link_saves == [(locator, True), (locator, False)]

    @pytest.mark.parametrize("stored, body, saved", [
        ("/a.ipynb", {"location": "/b.ipynb"}, ["/b.ipynb"]),
        ("/a.ipynb", {"location": "/a.ipynb"}, []),
        ("/a.ipynb", {}, [""]),
        ("", {}, []),
    ])
    def test_update_saves_the_link_only_when_the_location_changes(self, api, project, link_saves, stored, body,
                                                                  saved):
        link = FileLink.objects.create(resource_locator=stored)
        notebook = Notebook.available_objects.create(project=project, name="old", filelink=link)
        link_saves.clear()
        answer = api.put(f"/api/notebooks/{notebook.pk}/", {"project": project.pk, "name": "new", **body},
                         format="json")
        assert answer.status_code == 200
        assert [locator for locator, _ in link_saves] == saved
        notebook.refresh_from_db()
        assert notebook.name == "new" and notebook.filelink.resource_locator == (body.get("location", ""))

    def test_a_partial_update_keeps_the_name_and_never_moves_the_notebook(self, api, project):
        other = Project.all_objects.create(name="other", owner="any")
        notebook = Notebook.available_objects.create(project=project, name="keep",
                                                     filelink=FileLink.objects.create(resource_locator="/x"))
        answer = api.patch(f"/api/notebooks/{notebook.pk}/", {"project": other.pk, "location": "/y"}, format="json")
        assert answer.status_code == 200
        notebook.refresh_from_db()
        assert (notebook.name, notebook.project, notebook.filelink.resource_locator) == ("keep", project, "/y")

    def test_a_notebook_whose_link_was_deleted(self, api, project):
        link = FileLink.objects.create(resource_locator="/x")
        notebook = Notebook.available_objects.create(project=project, name="nb", filelink=link)
        link.delete()
        assert api.get(f"/api/notebooks/{notebook.pk}/").json()["location"] is None
        api.patch(f"/api/notebooks/{notebook.pk}/", {"location": "/z"}, format="json")
        notebook.refresh_from_db()
        assert notebook.filelink.resource_locator == "/z"

    def test_missing_fields_store_nothing(self, api, project):
        answer = api.post("/api/notebooks/", {"name": "nb"}, format="json")
        assert answer.status_code == 400 and "project" in answer.json()
        assert not FileLink.objects.exists() and not Notebook.all_objects.exists()


class TestLinks:
    def test_link_sets_are_stored_and_may_be_left_out(self, api, project):
        d1 = api.post("/api/datasets/", {"project": project.pk, "name": "d1"}, format="json").json()
        d2 = api.post("/api/datasets/", {"project": project.pk, "name": "d2"}, format="json").json()
        m = api.post("/api/models/", {"project": project.pk, "name": "m"}, format="json")
        assert m.status_code == 201 and m.json()["datasets"] == []
        model_id = m.json()["model_id"]
        api.patch(f"/api/models/{model_id}/", {"datasets": [d1["dataset_id"], d2["dataset_id"]]}, format="json")
        assert sorted(Model.all_objects.get(pk=model_id).datasets.values_list("pk", flat=True)) == \
            [d1["dataset_id"], d2["dataset_id"]]
        api.patch(f"/api/datasets/{d1['dataset_id']}/", {"models": []}, format="json")
        assert list(Dataset.all_objects.get(pk=d1["dataset_id"]).models.all()) == []

    @pytest.mark.parametrize("route, field, removed_kind", [
        ("/api/notebooks/", "project", "project"),
        ("/api/datasets/", "project", "project"),
        ("/api/models/", "project", "project"),
        ("/api/datasets/", "models", "model"),
        ("/api/models/", "datasets", "dataset"),
    ])
    def test_removed_records_are_refused(self, api, project, route, field, removed_kind):
        removed_project = Project.all_objects.create(name="gone", owner="any", is_removed=True)
        removed = {
            "project": removed_project,
            "model": Model.all_objects.create(project=project, name="m", is_removed=True),
            "dataset": Dataset.all_objects.create(project=project, name="d", is_removed=True),
        }[removed_kind]
        body = {"project": project.pk, "name": "x"}
        body[field] = removed.pk if field == "project" else [removed.pk]
        answer = api.post(route, body, format="json")
        assert answer.status_code == 400 and list(answer.json()) == [field]
