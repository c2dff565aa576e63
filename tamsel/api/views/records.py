"""REST resources of the backend's records, and the routes the kernel's backend client calls."""
import json
import logging
import re

from django.db.models import Prefetch, TextField, Value
from django.utils import timezone
from rest_framework import status, viewsets
from rest_framework.decorators import action, api_view
from rest_framework.exceptions import NotFound, ValidationError
from rest_framework.response import Response

from tamsel import settings
from tamsel.api import listing, removals
from tamsel.api.models import Dataset, Model, Notebook, Project
from tamsel.api.serializers import DatasetSerializer, ModelSerializer, NotebookSerializer, ProjectSerializer
from tamsel.guards import SAFE_METHODS, JSONParser, on_unpublished, publishing, run_write

# SQLite's integers are signed 64-bit: a larger id names no record, and would not even reach the
# database (the driver cannot bind it).
MAX_ID = 2**63 - 1
_ID_TEXT = re.compile(r"[0-9]{1,19}")

logger = logging.getLogger(__name__)


def _is_id(value):
    # bool is an int to Python, and 1.5 or "1" would be quietly turned into one by the framework.
    return type(value) is int and -MAX_ID - 1 <= value <= MAX_ID


class RecordWrites:
    """What the four record resources hold their writers to.

    A write request is one transaction, stored whole or not at all. Bodies are JSON. Ids in the
    URL and in the body are whole numbers within the database's range. In server mode a record's
    `location` must lie in its project's upload folder, tested on real paths as the file views
    test theirs: the kernel reads whatever file a record names.

    The transaction holds the database's one write lock, which every writer waits for: the body
    is read, parsed and checked, and its lists of ids looked up, before it begins.
    """

    parser_classes = [JSONParser]
    # {body key: whether it holds a list of ids}
    id_fields = {}
    # {body key of a list of ids: the record class the ids name}
    id_lists = {}
    confined_location = False
    # {body key: its ids, once each}, of the write being served
    listed_ids = {}

    def initial(self, request, *args, **kwargs):
        super().initial(request, *args, **kwargs)
        if request.method in SAFE_METHODS:
            return
        self.prepare_write(request)
        # The framework looks the handler up once `initial` is done: the one it finds then is the
        # handler alone inside the write transaction. (A method it does not serve is answered 405
        # without a handler.)
        method = request.method.lower()
        if method not in self.http_method_names:
            return
        handler = getattr(self, method, self.http_method_not_allowed)

        def write(request, *args, **kwargs):
            return run_write(request, lambda: handler(request, *args, **kwargs))

        setattr(self, method, write)

    def prepare_write(self, request):
        """What a write needs that takes no lock: the body whole and parsed, its ids checked,
        the lists of ids looked up."""
        self.listed_ids = {}
        if request.method == "DELETE":
            return
        request.data  # noqa: B018 - read and parsed here, not under the lock
        if self.action not in ("create", "update", "partial_update"):
            return
        self.check_body(request)
        for key, record in self.id_lists.items():
            ids = request.data.get(key)
            if isinstance(ids, list):
                self.listed_ids[key] = _look_up(key, record, ids)

    def get_serializer(self, *args, **kwargs):
        # Lists of ids looked up before the transaction reach the record through save(), not
        # through the serializer's own validation (one query per id).
        if self.listed_ids and isinstance(kwargs.get("data"), dict):
            kwargs["data"] = {k: v for k, v in kwargs["data"].items() if k not in self.listed_ids}
        return super().get_serializer(*args, **kwargs)

    def save_with_lists(self, serializer):
        for key, ids in self.listed_ids.items():
            # Looked up before the lock; one of them may have been removed since.
            if _count_available(self.id_lists[key], ids) != len(ids):
                raise ValidationError({key: ["A record of the list was removed meanwhile."]})
        serializer.save(**self.listed_ids)

    def get_object(self):
        raw = self.kwargs.get(self.lookup_url_kwarg or self.lookup_field)
        if raw is not None and (not _ID_TEXT.fullmatch(str(raw)) or int(raw) > MAX_ID):
            raise NotFound()
        return super().get_object()

    def check_body(self, request):
        data = request.data
        if not isinstance(data, dict):
            raise ValidationError({"detail": "The body must be a JSON object."})
        errors = {}
        for key, many in self.id_fields.items():
            if key not in data or data[key] is None:
                continue
            values = data[key]
            if many and not isinstance(values, list):
                errors[key] = ["Expected a list of ids."]
            elif not all(_is_id(v) for v in (values if many else [values])):
                errors[key] = [f"Ids are whole numbers between {-MAX_ID - 1} and {MAX_ID}."]
        if errors:
            raise ValidationError(errors)

    def perform_create(self, serializer):
        self.confine_location(serializer, None)
        self.save_with_lists(serializer)

    def perform_update(self, serializer):
        self.confine_location(serializer, serializer.instance)
        self.save_with_lists(serializer)

    def confine_location(self, serializer, instance):
        if not (self.confined_location and settings.IS_CONTAINERIZED):
            return
        from tamsel.files.paths import PathNotAvailable, translate_path_from_user_enterprise

        data = serializer.validated_data
        project = data.get("project", getattr(instance, "project", None))
        location = data.get("location", getattr(instance, "location", None))
        if not location or project is None:
            return
        # The kernel reads the location with every backslash turned into "/": test what it reads.
        try:
            real = translate_path_from_user_enterprise(location.replace("\\", "/"), project.project_id)
        except PathNotAvailable as exc:
            raise ValidationError({"location": [str(exc)]}) from None
        data["location"] = real


# The ids of one query: well below SQLite's limit on bound values.
_IDS_PER_QUERY = 10_000


def _look_up(key, record, ids):
    """`ids` once each, in their order, after checking in as few queries as the list needs that
    each names an available record; a list longer than MAX_IDS is refused."""
    unique = list(dict.fromkeys(ids))
    if len(unique) > settings.MAX_IDS:
        raise ValidationError({key: [f"At most {settings.MAX_IDS} different ids."]})
    found = set()
    for start in range(0, len(unique), _IDS_PER_QUERY):
        found.update(record.available_objects.filter(pk__in=unique[start:start + _IDS_PER_QUERY])
                     .values_list("pk", flat=True))
    missing = next((i for i in unique if i not in found), None)
    if missing is not None:
        raise ValidationError({key: [f'Invalid pk "{missing}" - object does not exist.']})
    return unique


def _count_available(record, ids):
    return sum(record.available_objects.filter(pk__in=ids[start:start + _IDS_PER_QUERY]).count()
               for start in range(0, len(ids), _IDS_PER_QUERY))


class RowListMixin:
    """The list action answered from rows and relation ids rather than from model instances.

    `list_rows(queryset)` gives exactly what the declared serializer's `data` would for the
    same records. Everything else of the list (filtering, status, headers, rendering) is the
    framework's; a view with pagination or another serializer gets the framework's own list.
    """

    list_rows = None
    rows_serializer = None

    def list(self, request, *args, **kwargs):
        if self.paginator is not None or self.get_serializer_class() is not self.rows_serializer:
            return super().list(request, *args, **kwargs)
        return Response(self.list_rows(self.filter_queryset(self.get_queryset())))


class ProjectViewSet(RecordWrites, RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = ProjectSerializer
    list_rows = staticmethod(listing.project_list)

    def perform_destroy(self, instance):
        self.remove(instance, instance.delete)

    def perform_update(self, serializer):
        instance = serializer.instance
        if serializer.validated_data.get("is_removed") is True and not instance.is_removed:
            self.remove(instance, lambda: super(ProjectViewSet, self).perform_update(serializer))
        else:
            super().perform_update(serializer)

    def remove(self, instance, save):
        """`save()`, which removes the project, whatever the verb. The removal of its folder is
        published after the commit; should the broker fail, the project is put back as it was
        and the answer is 503, unless the worker has taken up the removal meanwhile."""
        project_id, before = instance.pk, removals.fields_of(instance)
        on_unpublished(lambda: removals.put_back(project_id, before))
        try:
            save()
        except Exception as exc:
            # The folder no longer stands where the project's folder does (a link was put in its
            # place) and is not the project's to remove. Nothing is scheduled, so nothing can fail
            # later; the record's removal stands and the folder stays, as the worker's sweep
            # leaves such a folder too.
            if not removals.is_refusal(exc, instance.base_directory):
                raise
            logger.warning("Leaving the folder of removed project %s: %s", project_id, exc)
            return
        if publishing():
            removals.hold(project_id)

    def get_queryset(self):
        # One query per relation for a whole page of projects, not one per project. Related
        # records come in the order of their ids, as the list shows them.
        return Project.available_objects.prefetch_related(
            Prefetch("notebooks", queryset=Notebook.available_objects.select_related("filelink").order_by("pk")),
            Prefetch("models", queryset=Model.available_objects.only("model_id", "project_id").order_by("pk")),
        )


class NotebookViewSet(RecordWrites, RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = NotebookSerializer
    list_rows = staticmethod(listing.notebook_list)
    id_fields = {"project": False}

    def check_body(self, request):
        super().check_body(request)
        # The location goes to the record as sent, past the serializer's validation.
        location = request.data.get("location")
        if location is not None and not isinstance(location, str):
            raise ValidationError({"location": ["Expected a string."]})
        if location is not None and "\x00" in location:
            raise ValidationError({"location": ["Null characters are not allowed."]})

    def get_queryset(self):
        return Notebook.available_objects.select_related("filelink")


class DatasetViewSet(RecordWrites, RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = DatasetSerializer
    list_rows = staticmethod(listing.dataset_list)
    id_fields = {"project": False, "models": True}
    id_lists = {"models": Model}
    confined_location = True

    def get_queryset(self):
        return Dataset.available_objects.prefetch_related(
            Prefetch("models", queryset=Model.available_objects.only("model_id").order_by("pk")))


class ModelViewSet(RecordWrites, RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = ModelSerializer
    list_rows = staticmethod(listing.model_list)
    id_fields = {"project": False, "datasets": True}
    id_lists = {"datasets": Dataset}
    confined_location = True

    def get_queryset(self):
        # The document is read only where it is asked for (get_json); a change of another field
        # then neither reads it nor writes it back.
        return Model.available_objects.defer("document").prefetch_related(
            Prefetch("datasets", queryset=Dataset.available_objects.only("dataset_id").order_by("pk")))

    def create(self, request, *args, **kwargs):
        # The kernel creates a model for a dataset and may not know the project: it is the
        # dataset's. Any other body goes to the serializer as it came.
        data = request.data
        if data.get("project") is None and data.get("datasets"):
            try:
                dataset = Dataset.available_objects.filter(pk=_first(data["datasets"])).first()
            except (TypeError, ValueError):
                dataset = None  # not an id: the serializer says so
            if dataset is not None:
                data = {**data, "project": dataset.project_id}
        serializer = self.get_serializer(data=data)
        serializer.is_valid(raise_exception=True)
        self.perform_create(serializer)
        return Response(serializer.data, status=status.HTTP_201_CREATED)

    @action(detail=True, methods=["get"])
    def get_json(self, request, pk=None):
        """The model's whole document."""
        return Response(self.get_object().document)

    def prepare_write(self, request):
        super().prepare_write(request)
        if self.action == "save_json":
            if not isinstance(request.data, dict):
                raise ValidationError({"detail": "The model document must be a JSON object."})
            # A document of many megabytes takes a while to write out: not under the lock.
            self.document_text = json.dumps(request.data)

    @action(detail=True, methods=["post"])
    def save_json(self, request, pk=None):
        """Replaces the model's whole document."""
        model = self.get_object()
        Model.all_objects.filter(pk=model.pk).update(document=Value(self.document_text, output_field=TextField()),
                                                     updated=timezone.now())
        return Response(status=status.HTTP_204_NO_CONTENT)


def _first(ids):
    if isinstance(ids, (list, tuple)):
        return ids[0] if ids else None
    return ids


@api_view(["GET"])
def tf_hub_cache_dir(request):
    return Response({"tf_hub_cache_dir": settings.TF_HUB_CACHE_DIR})
