"""REST resources of the backend's records, and the routes the kernel's backend client calls."""
from django.db.models import Prefetch
from rest_framework import status, viewsets
from rest_framework.decorators import action, api_view
from rest_framework.response import Response

from tamsel import settings
from tamsel.api.models import Dataset, Model, Notebook, Project
from tamsel.api.serializers import DatasetSerializer, ModelSerializer, NotebookSerializer, ProjectSerializer


class ProjectViewSet(viewsets.ModelViewSet):
    serializer_class = ProjectSerializer

    def get_queryset(self):
        # One query per relation for a whole page of projects, not one per project.
        return Project.available_objects.prefetch_related(
            Prefetch("notebooks", queryset=Notebook.available_objects.select_related("filelink")),
            Prefetch("models", queryset=Model.available_objects.only("model_id", "project_id")),
        )


class NotebookViewSet(viewsets.ModelViewSet):
    serializer_class = NotebookSerializer

    def get_queryset(self):
        return Notebook.available_objects.select_related("filelink")


class DatasetViewSet(viewsets.ModelViewSet):
    serializer_class = DatasetSerializer

    def get_queryset(self):
        return Dataset.available_objects.prefetch_related(
            Prefetch("models", queryset=Model.available_objects.only("model_id")))


class ModelViewSet(viewsets.ModelViewSet):
    serializer_class = ModelSerializer

    def get_queryset(self):
        return Model.available_objects.prefetch_related(
            Prefetch("datasets", queryset=Dataset.available_objects.only("dataset_id")))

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
