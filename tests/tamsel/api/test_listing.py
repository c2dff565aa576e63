"""The four list answers, read as rows, against the declared serializers' own representation."""
import datetime
import json
import gc

import hostile
import pytest
from django.db.models.signals import post_init
from rest_framework.fields import DateTimeField
from rest_framework.renderers import JSONRenderer

from tamsel.api import listing, serializers
from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project
from tamsel.api.views import records

pytestmark = pytest.mark.django_db

UTC = datetime.timezone.utc

LISTS = [
    ("/api/projects/", records.ProjectViewSet, serializers.ProjectSerializer),
    ("/api/notebooks/", records.NotebookViewSet, serializers.NotebookSerializer),
    ("/api/datasets/", records.DatasetViewSet, serializers.DatasetSerializer),
    ("/api/models/", records.ModelViewSet, serializers.ModelSerializer),
]


def notebook(project, name, locator="/nb.ipynb", **options):
    return Notebook.all_objects.create(project=project, name=name,
                                       filelink=FileLink.objects.create(resource_locator=locator), **options)


@pytest.fixture
def world():
    """Records with what a list must get right: removed ones, empty relations, nulls, text beyond
    ASCII, links made out of id order, and time stamps of every form."""
    main = Project.all_objects.create(name="Überprüfung — 模型 \"q\" \\ 🚀", owner="any", default_directory="")
    empty = Project.all_objects.create(name="empty", owner="alice", default_directory="/home/alice/é")
    gone = Project.all_objects.create(name="gone", owner="any", is_removed=True)

    notebook(main, "first", "/ü/a.ipynb")
    notebook(main, "removed", is_removed=True)
    unlinked = notebook(main, "its link was deleted")
    unlinked.filelink.delete()  # the notebook's link becomes null
    notebook(main, "\u2028line separator\x01", "C:\\Users\\ü\\b.ipynb")
    notebook(gone, "of a removed project")

    m1 = Model.all_objects.create(project=main, name="m1", saved_by="ünï", location="/m1",
                                  saved_version_location="/m1/v1")
    Model.all_objects.create(project=main, name="removed", is_removed=True)
    m3 = Model.all_objects.create(project=main, name="m3 🧠", location=None)
    Model.all_objects.create(project=gone, name="of a removed project")

    d1 = Dataset.all_objects.create(project=main, name="d1", location="/data/ü.csv", status="ok", type="csv",
                                    is_kestrova_sourced=True)
    d2 = Dataset.all_objects.create(project=main, name="removed", is_removed=True)
    Dataset.all_objects.create(project=empty, name="without models", exists_on_disk=False)
    d4 = Dataset.all_objects.create(project=main, name="d4", source_url="https://example.invalid/ü")
    # Links made out of id order, one of them to a removed dataset.
    m1.datasets.add(d4)
    m1.datasets.add(d2)
    m1.datasets.add(d1)
    d4.models.add(m3)
    d4.models.add(m1)

    # Stored time stamps of every form: whole seconds, a year before 1000, microseconds.
    Project.all_objects.filter(pk=main.pk).update(created=datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=UTC))
    Project.all_objects.filter(pk=empty.pk).update(
        updated=datetime.datetime(999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC))
    Notebook.all_objects.filter(name="first").update(created=datetime.datetime(2020, 7, 1, tzinfo=UTC))
    Model.all_objects.filter(pk=m3.pk).update(updated=datetime.datetime(2022, 1, 1, 0, 0, 0, 1, tzinfo=UTC))
    Dataset.all_objects.filter(pk=d1.pk).update(modified=datetime.datetime(2023, 6, 30, 22, 30, tzinfo=UTC))


def declared(viewset, serializer):
    """The declared serializer's `data` for the view set's records, rendered as the view renders it."""
    return JSONRenderer().render(serializer(viewset().get_queryset(), many=True).data)


TIME_SETTINGS = {
    "UTC": {},
    "ahead of UTC": {"TIME_ZONE": "Asia/Kolkata"},
    "behind UTC, with summer time": {"TIME_ZONE": "America/New_York"},
    "naive": {"USE_TZ": False},
    "another format": {"DATETIME_FORMAT": "%d.%m.%Y %H:%M:%S.%f"},
}


@pytest.mark.parametrize("route, viewset, serializer", LISTS, ids=[route for route, _, _ in LISTS])
@pytest.mark.parametrize("times", TIME_SETTINGS.values(), ids=TIME_SETTINGS)
def test_each_list_is_the_declared_serializers_answer_byte_for_byte(api, world, settings, route, viewset, serializer,
                                                                      times):
    for name, value in times.items():
        if name == "DATETIME_FORMAT":
            settings.REST_FRAMEWORK = {**settings.REST_FRAMEWORK, name: value}
        else:
            setattr(settings, name, value)
    answer = api.get(route)
    assert answer.status_code == 200
    assert answer["Content-Type"] == "application/json"
    assert answer.content == declared(viewset, serializer)


def test_what_the_lists_show(api, world):
    """The fixture's cases as the client sees them, so that both sides being wrong alike is caught."""
    projects = api.get("/api/projects/").json()
    assert [p["name"] for p in projects] == ["Überprüfung — 模型 \"q\" \\ 🚀", "empty"]
    main, empty = projects
    assert main["created"] == "2021-03-04T05:06:07Z" and empty["updated"] == "0999-12-31T23:59:59.999999Z"
    assert [n["name"] for n in main["notebooks"]] == ["first", "its link was deleted", "\u2028line separator\x01"]
    assert [n["location"] for n in main["notebooks"]] == ["/ü/a.ipynb", None, "C:\\Users\\ü\\b.ipynb"]
    assert [Model.all_objects.get(pk=pk).name for pk in main["models"]] == ["m1", "m3 🧠"]
    assert (empty["models"], empty["notebooks"]) == ([], [])

    models = {m["name"]: m for m in api.get("/api/models/").json()}
    assert set(models) == {"m1", "m3 🧠", "of a removed project"}
    ids = {d.name: d.pk for d in Dataset.all_objects.all()}
    assert models["m1"]["datasets"] == [ids["d1"], ids["d4"]]
    assert (models["m3 🧠"]["location"], models["m3 🧠"]["updated"]) == (None, "2022-01-01T00:00:00.000001Z")
    datasets = {d["name"]: d for d in api.get("/api/datasets/").json()}
    assert set(datasets) == {"d1", "without models", "d4"}
    assert datasets["d4"]["models"] == sorted([models["m1"]["model_id"], models["m3 🧠"]["model_id"]])
    assert datasets["without models"]["models"] == []


def test_an_empty_list(api):
    for route, _, _ in LISTS:
        answer = api.get(route)
        assert (answer.status_code, answer.content) == (200, b"[]")


@pytest.mark.parametrize("route, queries", [("/api/projects/", 3), ("/api/notebooks/", 1), ("/api/datasets/", 2),
                                            ("/api/models/", 2)])
def test_lists_make_no_model_instances_and_a_fixed_number_of_queries(api, world, django_assert_num_queries,
                                                                     route, queries):
    # Ten times the records, the same queries.
    for i in range(10):
        project = Project.all_objects.create(name=f"p{i}", owner="any")
        notebook(project, f"nb{i}")
        Model.all_objects.create(project=project, name=f"m{i}").datasets.add(
            Dataset.all_objects.create(project=project, name=f"d{i}"))
    built = []

    def count(sender, **kwargs):
        built.append(sender)

    post_init.connect(count, weak=False)
    try:
        with django_assert_num_queries(queries):
            assert api.get(route).status_code == 200
    finally:
        post_init.disconnect(count)
    assert built == []


def test_a_view_with_another_serializer_lists_through_it(api, world):
    """The rows answer only for the declared serializer; a subclass that changes it gets the framework's list."""

    class Named(serializers.ProjectSerializer):
        class Meta:
            model = Project
            fields = ["name"]

    class NamedProjects(records.ProjectViewSet):
        serializer_class = Named

    from rest_framework.test import APIRequestFactory

    request = APIRequestFactory().get("/api/projects/")
    answer = NamedProjects.as_view({"get": "list"})(request)
    assert answer.data == [{"name": "Überprüfung — 模型 \"q\" \\ 🚀"}, {"name": "empty"}]


# -- hostile code run while the rows are assembled (tests/hostile.py) ------------------------------

class RowClearingField(DateTimeField):
    """A date-time field whose first representation empties every list holding the row it reads
    from, as code found through the garbage collector can: the rows read so far must stay whole,
    and the list stops where a Python loop over the emptied rows would."""

    cleared = False

    def to_representation(self, value):
        if not RowClearingField.cleared:
            RowClearingField.cleared = True
            for found in gc.get_objects():
                if type(found) is list and any(type(row) is tuple and any(v is value for v in row) for row in found):
                    found.clear()
            hostile.churn()
        return super().to_representation(value)


@pytest.mark.parametrize("name", ["notebook_list", "project_list"])
def test_code_run_by_a_field_cannot_free_the_rows(world, settings, monkeypatch, name):
    # Another format, so that every time stamp goes through the framework's field.
    settings.REST_FRAMEWORK = {**settings.REST_FRAMEWORK, "DATETIME_FORMAT": "%d.%m.%Y %H:%M:%S.%f"}
    build = getattr(listing, name)
    queryset = {"notebook_list": records.NotebookViewSet, "project_list": records.ProjectViewSet}[name]
    whole = build(queryset().get_queryset())
    monkeypatch.setattr(listing, "DateTimeField", RowClearingField)
    monkeypatch.setattr(RowClearingField, "cleared", False)
    answer = build(queryset().get_queryset())
    if name == "notebook_list":
        # The notebook being assembled keeps its row; there the emptied rows end.
        assert answer == whole[:1]
    else:
        # The first notebook's representation empties the notebooks' rows, not the projects'.
        first = min(n["notebook_id"] for p in whole for n in p["notebooks"])
        for project in whole:
            project["notebooks"] = [n for n in project["notebooks"] if n["notebook_id"] == first]
        assert answer == whole


# -- the layout is the declared serializers' (built at load: a fresh interpreter per case) -----------

IN_A_FRESH_BACKEND = """
    import django
    django.setup()
    from django.core.management import call_command
    from rest_framework import fields as rest
    from tamsel.api import serializers

    def add(name, **declared):
        # A field declared on the serializer and named in its Meta.fields, as its developer adds one.
        base = getattr(serializers, name)
        meta = type("Meta", (), {"model": base.Meta.model, "fields": [*base.Meta.fields, *declared]})
        fields = {key: value for key, value in declared.items() if value is not None}
        setattr(serializers, name, type(name, (base,), {**fields, "Meta": meta}))
"""


def backend_child(fresh_python, tmp_path, body, check=True):
    env = {"DJANGO_SETTINGS_MODULE": "tamsel.settings", "TAMSEL_DATABASE": ":memory:",
           "TAMSEL_DATA_DIR": str(tmp_path), "HOME": str(tmp_path)}
    return fresh_python(IN_A_FRESH_BACKEND + body, env=env, check=check)


def test_fields_added_to_the_serializers_are_in_the_lists(fresh_python, tmp_path):
    answer = backend_child(fresh_python, tmp_path, """
    from rest_framework.fields import empty
    add("NotebookSerializer", is_removed=None)  # a record field, by the framework's own mapping
    add("ProjectSerializer", title=rest.CharField(source="name", read_only=True))
    add("DatasetSerializer", made=rest.DateTimeField(source="created", read_only=True))
    from rest_framework.relations import PrimaryKeyRelatedField
    add("ModelSerializer", of=PrimaryKeyRelatedField(source="project", read_only=True),
        size=rest.IntegerField(source="model_id", read_only=True))

    import json
    from rest_framework.renderers import JSONRenderer
    from tamsel.api import listing
    from tamsel.api.models import Dataset, FileLink, Model, Notebook, Project
    from tamsel.api.views import records
    call_command("migrate", verbosity=0)
    project = Project.all_objects.create(name="p", owner="any")
    Notebook.all_objects.create(project=project, name="n", filelink=FileLink.objects.create(resource_locator="/l"))
    Model.all_objects.create(project=project, name="m").datasets.add(Dataset.all_objects.create(project=project, name="d"))
    for name, viewset in [("project", records.ProjectViewSet), ("notebook", records.NotebookViewSet),
                          ("dataset", records.DatasetViewSet), ("model", records.ModelViewSet)]:
        rows = getattr(listing, name + "_list")(viewset().get_queryset())
        declared = viewset.serializer_class(viewset().get_queryset(), many=True).data
        assert JSONRenderer().render(rows) == JSONRenderer().render(declared), (name, rows, declared)
        print(json.dumps({name: list(rows[0])}))
    """).stdout
    shown = {}
    for line in answer.splitlines():
        shown.update(json.loads(line))
    assert shown["notebook"][-1] == "is_removed" and shown["project"][-1] == "title"
    assert shown["dataset"][-1] == "made" and shown["model"][-2:] == ["of", "size"]


@pytest.mark.parametrize("serializer, declaration, named", [
    ("DatasetSerializer", 'extra=rest.SerializerMethodField()', "DatasetSerializer.extra (SerializerMethodField)"),
    ("ModelSerializer", "document=None", "ModelSerializer.document (JSONField)"),
    ("NotebookSerializer", 'day=rest.DateTimeField(source="created", format="%d")',
     "NotebookSerializer.day (DateTimeField)"),
    ("ProjectSerializer", 'named=rest.CharField(source="owner.name", read_only=True)',
     "ProjectSerializer.named (CharField)"),
    ("ProjectSerializer", "base_directory=None", "ProjectSerializer.base_directory (ReadOnlyField)"),
], ids=["method field", "record field without a plain column", "own date format", "dotted source", "property"])
def test_a_field_the_rows_cannot_show_fails_the_load_by_name(fresh_python, tmp_path, serializer, declaration, named):
    answer = backend_child(fresh_python, tmp_path, f"""
    add({serializer!r}, {declaration})
    try:
        from tamsel.api import listing
    except Exception as error:
        print(type(error).__name__, error)
    """)
    assert answer.stdout.startswith("ImproperlyConfigured ") and named in answer.stdout


def test_the_collector_emptying_the_relation_rows_frees_nothing(fresh_python, tmp_path):
    """The ids of a relation are read from rows while a list is made per record, and making one
    can start the collector, whose callbacks run Python code (tests/hostile.py). In a child: the
    fault is a crash. The rows are emptied at each collection in turn after they are read."""
    answer = backend_child(fresh_python, tmp_path, """
    import gc, json, sys
    sys.path.insert(0, "tests")
    import hostile
    from django.db.backends.sqlite3.base import SQLiteCursorWrapper
    from tamsel.api import listing
    from tamsel.api.models import Dataset, Model, Project
    from tamsel.api.views import records
    call_command("migrate", verbosity=0)
    project = Project.all_objects.create(name="p", owner="any")
    datasets = [Dataset.all_objects.create(project=project, name=f"d{i}") for i in range(2)]
    for i in range(20):
        Model.all_objects.create(project=project, name=f"m{i}").datasets.add(*datasets)
    print(json.dumps([m["datasets"] for m in listing.model_list(records.ModelViewSet().get_queryset())]))

    state = {}
    fetchmany = SQLiteCursorWrapper.fetchmany

    def noting_fetchmany(self, *args):
        # The links' rows are pairs; the fetch that ends them arms the callback.
        chunk = fetchmany(self, *args)
        if chunk and len(chunk[0]) == 2:
            state["row"] = chunk[0]
        elif not chunk and "row" in state:
            state["armed"] = True
        return chunk

    def emptying(phase, info):
        if phase != "start" or not state.get("armed"):
            return
        # Lists come from a free list, unseen by the collector's count: with it emptied, each
        # list the loop makes counts, and collections come inside the loop.
        state.setdefault("held", []).append(hostile.hold_free_lists())
        if state["skip"]:
            state["skip"] -= 1
            return
        state["armed"] = False
        for holder in gc.get_referrers(state.pop("row")):
            if type(holder) is list:
                holder.clear()
        hostile.churn()
        state["refilled"] = hostile.refill_freed()

    SQLiteCursorWrapper.fetchmany = noting_fetchmany
    gc.callbacks.append(emptying)
    for skip in range(20):
        state.clear()
        state["skip"] = skip
        gc.set_threshold(1, 10**6, 10**6)
        answer = listing.model_list(records.ModelViewSet().get_queryset())
        gc.set_threshold(700, 10, 10)
        print(json.dumps([m["datasets"] for m in answer]))
    """).stdout.splitlines()
    whole, *emptied = [json.loads(line) for line in answer]
    assert len(emptied) == 20 and all(len(ids) == 2 for ids in whole)
    for answer in emptied:
        # The rows read before they were emptied, and none after: the start of each model's list.
        assert all(ids == full[:len(ids)] for ids, full in zip(answer, whole))
    assert any(answer != whole for answer in emptied)
