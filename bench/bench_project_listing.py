"""Listing 1,000 projects with their notebooks through the REST API: the native serializers
against the same serializers declared in Python.

Both lists go through the same view set (queryset with its prefetches, the framework's list
action, JSON rendering) on the same in-memory SQLite database; only the serializer classes
differ. Each round times both one after the other, alternating which goes first; the best of the
rounds is compared. Target: native / Python <= 1.05.
"""
import gc
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

_data = tempfile.mkdtemp(prefix="bench-tamsel-")
os.environ.update(TAMSEL_DATA_DIR=_data, TAMSEL_DATABASE=":memory:", TAMSEL_SERVICE_TOKEN="bench",
                  DJANGO_SETTINGS_MODULE="tamsel.settings", TAMSEL_LOG_LEVEL="ERROR")

import django  # noqa: E402

django.setup()

from django.core.management import call_command  # noqa: E402
from rest_framework import serializers  # noqa: E402
from rest_framework.test import APIRequestFactory  # noqa: E402

from tamsel.api import serializers as native  # noqa: E402
from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project  # noqa: E402
from tamsel.api.views.records import ProjectViewSet  # noqa: E402

PROJECTS = 1000
NOTEBOOKS_PER_PROJECT = 3
MODELS_PER_PROJECT = 2
ROUNDS = 15


# -- the same representations, declared in Python ------------------------------------------------

class NotebookSerializer(serializers.ModelSerializer):
    project = serializers.PrimaryKeyRelatedField(queryset=Project.available_objects.all())
    location = serializers.SerializerMethodField()

    class Meta:
        model = Notebook
        fields = ["notebook_id", "project", "name", "created", "updated", "location"]

    def create(self, validated_data):
        request = self.context.get("request", {})
        location = request.data.get("location", "")
        link = FileLink.objects.create(resource_locator=location)
        link.save()
        notebook = Notebook.available_objects.create(**validated_data)
        notebook.filelink = link
        notebook.save()
        return notebook

    def update(self, instance, validated_data):
        request = self.context.get("request", {})
        location = request.data.get("location", "")
        link = instance.filelink
        if link.resource_locator != location:
            link.resource_locator = location
            link.save()
        instance.name = validated_data.get("name", instance.name)
        instance.save()
        return instance

    def get_location(self, obj):
        return obj.filelink.resource_locator


class ProjectSerializer(serializers.ModelSerializer):
    models = serializers.PrimaryKeyRelatedField(read_only=True, many=True)
    notebooks = NotebookSerializer(read_only=True, many=True)

    class Meta:
        model = Project
        fields = ["project_id", "name", "default_directory", "created", "updated", "is_removed", "models",
                  "notebooks", "owner"]


class PythonProjectViewSet(ProjectViewSet):
    serializer_class = ProjectSerializer


class NativeProjectViewSet(ProjectViewSet):
    serializer_class = native.ProjectSerializer
    # Through the serializer, as the Python side goes: the view set's own list reads rows
    # (bench_record_lists.py measures that).
    rows_serializer = None


def populate():
    call_command("migrate", verbosity=0)
    projects = Project.all_objects.bulk_create(
        Project(name=f"project {i}", owner="any", default_directory=f"/home/u/p{i}") for i in range(PROJECTS))
    links = FileLink.objects.bulk_create(
        FileLink(resource_locator=f"/home/u/p{i}/nb{j}.ipynb") for i in range(PROJECTS)
        for j in range(NOTEBOOKS_PER_PROJECT))
    Notebook.all_objects.bulk_create(
        Notebook(project=projects[k // NOTEBOOKS_PER_PROJECT], filelink=link, name=f"nb {k}")
        for k, link in enumerate(links))
    Model.all_objects.bulk_create(
        Model(project=p, name=f"m{j}") for p in projects for j in range(MODELS_PER_PROJECT))
    Dataset.all_objects.bulk_create(Dataset(project=p, name="d") for p in projects[:10])


def lister(viewset):
    view = viewset.as_view({"get": "list"})
    factory = APIRequestFactory()

    def run():
        response = view(factory.get("/api/projects/"))
        response.render()
        return response

    return run


def main():
    populate()
    runs = {"python": lister(PythonProjectViewSet), "native": lister(NativeProjectViewSet)}
    # Same output, key for key.
    a, b = runs["python"](), runs["native"]()
    assert a.status_code == b.status_code == 200 and a.content == b.content, "the two lists differ"
    assert len(a.data) == PROJECTS and len(a.data[0]["notebooks"]) == NOTEBOOKS_PER_PROJECT
    times = {name: [] for name in runs}
    for r in range(ROUNDS):
        order = ["python", "native"] if r % 2 == 0 else ["native", "python"]
        for name in order:
            # As timeit does: the collector's pauses fall wherever allocation counts lead them,
            # which would favour whichever list happens to run between two collections.
            gc.collect()
            gc.disable()
            started = time.perf_counter()
            runs[name]()
            times[name].append(time.perf_counter() - started)
            gc.enable()
    python, native_time = min(times["python"]), min(times["native"])
    print(f"listing {PROJECTS} projects with {NOTEBOOKS_PER_PROJECT} notebooks and {MODELS_PER_PROJECT} models each "
          f"(best of {ROUNDS})")
    print(f"  Python serializers  {python * 1000:8.1f} ms")
    print(f"  native serializers  {native_time * 1000:8.1f} ms")
    ratio = native_time / python
    print(f"  ratio native / Python: {ratio:.3f} (target <= 1.05)")


if __name__ == "__main__":
    main()
