"""The backend's routes: the REST resources under /api/."""
from django.urls import include, path
from rest_framework.routers import SimpleRouter

from tamsel.api.views.issues import IssuesViewSet
from tamsel.api.views.records import DatasetViewSet, ModelViewSet, NotebookViewSet, ProjectViewSet, tf_hub_cache_dir

router = SimpleRouter()
router.register("projects", ProjectViewSet, basename="project")
router.register("notebooks", NotebookViewSet, basename="notebook")
router.register("datasets", DatasetViewSet, basename="dataset")
router.register("models", ModelViewSet, basename="model")
router.register("issues", IssuesViewSet, basename="issues")

urlpatterns = [
    path("api/get_tf_hub_cache_dir/", tf_hub_cache_dir, name="tf-hub-cache-dir"),
    path("api/", include(router.urls)),
]
