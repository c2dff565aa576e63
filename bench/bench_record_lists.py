"""The list answers of `projects/` and `models/` against the same views with the serializers
declared in Python and plain prefetch_related.

Projects: 1,000, with 3 notebooks (each with its file link) and 2 models each;
the baseline prefetches them with their plain managers. Models: 1,000,
each linked to 2 of 200 datasets. A few records of each kind are removed, so the lists must leave
them out. Both sides go through the view set's list action and JSON rendering on the same
in-memory SQLite database; the benchmark checks that the bodies are byte-identical before it
times them. Each round times both one after the other, alternating which goes first; the best of
the rounds is compared. Target: each list at least 3 times as fast as its baseline.
"""
# First: it sets the backend up before Django is imported.
from rest_baseline import ModelSerializer, ProjectSerializer, lister, timed_rounds

from django.core.management import call_command  # noqa: E402
from django.db.models import Prefetch  # noqa: E402

from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project  # noqa: E402
from tamsel.api.views.records import ModelViewSet, ProjectViewSet  # noqa: E402

PROJECTS = 1000
NOTEBOOKS_PER_PROJECT = 3
MODELS_PER_PROJECT = 2
MODELS = 1000
DATASETS = 200
DATASETS_PER_MODEL = 2
ROUNDS = 9
TARGET = 3.0


class PlainProjectViewSet(ProjectViewSet):
    serializer_class = ProjectSerializer

    def get_queryset(self):
        # The file links come joined to the notebooks: prefetched by id, Django asks SQLite for
        # one comparison per link, which it refuses beyond a thousand.
        return Project.available_objects.prefetch_related(
            Prefetch("notebooks", queryset=Notebook.available_objects.select_related("filelink")), "models")


class PlainModelViewSet(ModelViewSet):
    serializer_class = ModelSerializer

    def get_queryset(self):
        return Model.available_objects.prefetch_related("datasets")


def populate_projects():
    projects = Project.all_objects.bulk_create(
        Project(name=f"project {i}", owner="any", default_directory=f"/home/u/p{i}") for i in range(PROJECTS))
    links = FileLink.objects.bulk_create(
        FileLink(resource_locator=f"/home/u/p{i}/nb{j}.ipynb") for i in range(PROJECTS)
        for j in range(NOTEBOOKS_PER_PROJECT))
    Notebook.all_objects.bulk_create(
        Notebook(project=projects[k // NOTEBOOKS_PER_PROJECT], filelink=link, name=f"nb {k}",
                 is_removed=k % 97 == 0)
        for k, link in enumerate(links))
    Model.all_objects.bulk_create(
        Model(project=p, name=f"m{j}", is_removed=(i * MODELS_PER_PROJECT + j) % 89 == 0)
        for i, p in enumerate(projects) for j in range(MODELS_PER_PROJECT))
    Project.all_objects.filter(pk__in=[p.pk for p in projects[::101]]).update(is_removed=True)


def populate_models():
    home = Project.all_objects.create(name="models", owner="any")
    datasets = Dataset.all_objects.bulk_create(
        Dataset(project=home, name=f"d{i}", location=f"/data/d{i}.csv", is_removed=i % 53 == 0)
        for i in range(DATASETS))
    models = Model.all_objects.bulk_create(
        Model(project=home, name=f"model {i}", saved_by="bench", location=None if i % 2 else f"/m/{i}")
        for i in range(MODELS))
    through = Model.datasets.through
    through.objects.bulk_create(
        through(model=model, dataset=datasets[(i * 7 + j * 13) % DATASETS])
        for i, model in enumerate(models) for j in range(DATASETS_PER_MODEL))


def clear():
    for record in (Notebook, FileLink, Model, Dataset, Project):
        getattr(record, "all_objects", record.objects).all().delete()



def measure(title, runs):
    bodies = {name: run() for name, run in runs.items()}
    statuses = {response.status_code for response in bodies.values()}
    contents = {response.content for response in bodies.values()}
    assert statuses == {200} and len(contents) == 1, f"{title}: the two lists differ"
    best = timed_rounds(runs, ROUNDS)
    baseline, rows = best["baseline"], best["view set"]
    ratio = baseline / rows
    print(f"{title} ({len(contents.pop()) / 1024:.0f} KB, byte-identical, best of {ROUNDS})")
    print(f"  Python serializers, plain prefetch_related  {baseline * 1000:8.1f} ms")
    print(f"  the view set                                {rows * 1000:8.1f} ms")
    print(f"  {ratio:.1f}x as fast (target >= {TARGET:g}x)")
    return ratio >= TARGET


def main():
    call_command("migrate", verbosity=0)
    populate_projects()
    met = measure(f"projects/: {PROJECTS} projects, {NOTEBOOKS_PER_PROJECT} notebooks and {MODELS_PER_PROJECT} "
                  f"models each", {
                      "baseline": lister(PlainProjectViewSet, "/api/projects/"),
                      "view set": lister(ProjectViewSet, "/api/projects/"),
                  })
    clear()
    populate_models()
    met &= measure(f"models/: {MODELS} models linked to {DATASETS_PER_MODEL} datasets each", {
                       "baseline": lister(PlainModelViewSet, "/api/models/"),
                       "view set": lister(ModelViewSet, "/api/models/"),
                   })
    print("targets met" if met else "targets MISSED")


if __name__ == "__main__":
    main()
