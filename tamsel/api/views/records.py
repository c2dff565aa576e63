"""REST resources of the backend's records, and the routes the kernel's backend client calls."""
import re

from django.db.models import Prefetch
from rest_framework import status, viewsets
from rest_framework.decorators import action, api_view
from rest_framework.exceptions import NotFound, ValidationError
from rest_framework.response import Response

from tamsel import settings
from tamsel.api import listing
from tamsel.api.models import Dataset, Model, Notebook, Project
from tamsel.api.serializers import DatasetSerializer, ModelSerializer, NotebookSerializer, ProjectSerializer
from tamsel.guards import SAFE_METHODS, JSONParser, run_write

# SQLite's integers are signed 64-bit: a larger id names no record, and would not even reach the
# database (the driver cannot bind it).
MAX_ID = 2**63 - 1
_ID_TEXT = re.compile(r"[0-9]{1,19}")


def _is_id(value):
    # bool is an int to Python, and 1.5 or "1" would be quietly turned into one by the framework.
    return type(value) is int and -MAX_ID - 1 <= value <= MAX_ID


class RecordWrites:
    """What the four record resources hold their writers to.

    A write request is one transaction, stored whole or not at all. Bodies are JSON. Ids in the
    URL and in the body are whole numbers within the database's range. In server mode a record's
    `location` must lie in its project's upload folder, tested on real paths as the file views
    test theirs: the kernel reads whatever file a record names.
    """

    parser_classes = [JSONParser]
    # {body key: whether it holds a list of ids}
    id_fields = {}
    confined_location = False

    def dispatch(self, request, *args, **kwargs):
        if request.method in SAFE_METHODS:
            return super().dispatch(request, *args, **kwargs)
        return run_write(request, lambda: super(RecordWrites, self).dispatch(request, *args, **kwargs))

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

    def create(self, request, *args, **kwargs):
        self.check_body(request)
        return super().create(request, *args, **kwargs)

    def update(self, request, *args, **kwargs):
        self.check_body(request)
        return super().update(request, *args, **kwargs)

    def perform_create(self, serializer):
        self.confine_location(serializer, None)
        serializer.save()

    def perform_update(self, serializer):
        self.confine_location(serializer, serializer.instance)
        serializer.save()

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
    confined_location = True

    def get_queryset(self):
        return Dataset.available_objects.prefetch_related(
            Prefetch("models", queryset=Model.available_objects.only("model_id").order_by("pk")))


class ModelViewSet(RecordWrites, RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = ModelSerializer
    list_rows = staticmethod(listing.model_list)
    id_fields = {"project": False, "datasets": True}
    confined_location = True

    def get_queryset(self):
        return Model.available_objects.prefetch_related(
            Prefetch("datasets", queryset=Dataset.available_objects.only("dataset_id").order_by("pk")))

    def create(self, request, *args, **kwargs):
        # The kernel creates a model for a dataset and may not know the project: it is the
        # dataset's. Any other body goes to the serializer as it came.
        self.check_body(request)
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

    @action(detail=True, methods=["post"])
    def save_json(self, request, pk=None):
        """Replaces the model's whole document."""
        model = self.get_object()
        if not isinstance(request.data, dict):
            return Response({"detail": "The model document must be a JSON object."}, status=status.HTTP_400_BAD_REQUEST)
        model.document = request.data
        model.save(update_fields=["document", "updated"])
        return Response(status=status.HTTP_204_NO_CONTENT)


def _first(ids):
    if isinstance(ids, (list, tuple)):
        return ids[0] if ids else None
    return ids


@api_view(["GET"])
def tf_hub_cache_dir(request):
    return Response({"tf_hub_cache_dir": settings.TF_HUB_CACHE_DIR})
