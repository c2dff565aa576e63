"""Listing 1,000 projects with their notebooks through the REST API: the native serializers
against the same serializers declared in Python.

Both lists go through the same view set (queryset with its prefetches, the framework's list
action, JSON rendering) on the same in-memory SQLite database; only the serializer classes
differ. Each round times both one after the other, alternating which goes first; the best of the
rounds is compared. Target: native / Python <= 1.05.
"""
# First: it sets the backend up before Django is imported.
from rest_baseline import ProjectSerializer, lister, timed_rounds

from django.core.management import call_command  # noqa: E402

from tamsel.api import serializers as native  # noqa: E402
from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project  # noqa: E402
from tamsel.api.views.records import ProjectViewSet  # noqa: E402

PROJECTS = 1000
NOTEBOOKS_PER_PROJECT = 3
MODELS_PER_PROJECT = 2
ROUNDS = 15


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



def main():
    populate()
    runs = {"python": lister(PythonProjectViewSet, "/api/projects/"), "native": lister(NativeProjectViewSet, "/api/projects/")}
    # Same output, key for key.
    a, b = runs["python"](), runs["native"]()
    assert a.status_code == b.status_code == 200 and a.content == b.content, "the two lists differ"
    assert len(a.data) == PROJECTS and len(a.data[0]["notebooks"]) == NOTEBOOKS_PER_PROJECT
    best = timed_rounds(runs, ROUNDS)
    python, native_time = best["python"], best["native"]
    print(f"listing {PROJECTS} projects with {NOTEBOOKS_PER_PROJECT} notebooks and {MODELS_PER_PROJECT} models each "
          f"(best of {ROUNDS})")
    print(f"  Python serializers  {python * 1000:8.1f} ms")
    print(f"  native serializers  {native_time * 1000:8.1f} ms")
    ratio = native_time / python
    print(f"  ratio native / Python: {ratio:.3f} (target <= 1.05)")


if __name__ == "__main__":
    main()
