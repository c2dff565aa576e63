"""REST resources of the backend's records, and the routes the kernel's backend client calls."""
from django.db.models import Prefetch
from rest_framework import status, viewsets
from rest_framework.decorators import action, api_view
from rest_framework.response import Response

from tamsel import settings
from tamsel.api import listing
from tamsel.api.models import Dataset, Model, Notebook, Project
from tamsel.api.serializers import DatasetSerializer, ModelSerializer, NotebookSerializer, ProjectSerializer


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


class ProjectViewSet(RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = ProjectSerializer
    list_rows = staticmethod(listing.project_list)

    def get_queryset(self):
        # One query per relation for a whole page of projects, not one per project. Related
        # records come in the order of their ids, as the list shows them.
        return Project.available_objects.prefetch_related(
            Prefetch("notebooks", queryset=Notebook.available_objects.select_related("filelink").order_by("pk")),
            Prefetch("models", queryset=Model.available_objects.only("model_id", "project_id").order_by("pk")),
        )


class NotebookViewSet(RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = NotebookSerializer
    list_rows = staticmethod(listing.notebook_list)

    def get_queryset(self):
        return Notebook.available_objects.select_related("filelink")


class DatasetViewSet(RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = DatasetSerializer
    list_rows = staticmethod(listing.dataset_list)

    def get_queryset(self):
        return Dataset.available_objects.prefetch_related(
            Prefetch("models", queryset=Model.available_objects.only("model_id").order_by("pk")))


class ModelViewSet(RowListMixin, viewsets.ModelViewSet):
    serializer_class = rows_serializer = ModelSerializer
    list_rows = staticmethod(listing.model_list)

    def get_queryset(self):
        return Model.available_objects.prefetch_related(
            Prefetch("datasets", queryset=Dataset.available_objects.only("dataset_id").order_by("pk")))

    def create(self, request, *args, **kwargs):
        # The kernel creates a model for a dataset and may not know the project: it is the
        # dataset's. Any other body goes to the serializer as it came.
        data = request.data
        if isinstance(data, dict) and data.get("project") is None and data.get("datasets"):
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
