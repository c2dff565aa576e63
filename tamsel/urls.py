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

# The user's files (folders, the folder chooser, a project's upload folder) and the relay of the
# front-end's analytics calls.
from tamsel.files.views import folder_view, intake_view  # noqa: E402
from tamsel.mixpanel_proxy import views as mixpanel_views  # noqa: E402

urlpatterns += [
    path("api/files/folder/", folder_view.FolderView.as_view(), name="files-folder"),
    path("api/files/resolved_dir/", folder_view.get_resolved_dir, name="files-resolved-dir"),
    path("api/files/pick_directory/", folder_view.pick_directory, name="files-pick-directory"),
    path("api/files/upload_dir/", intake_view.get_upload_dir, name="files-upload-dir"),
    path("api/mixpanel/track/", mixpanel_views.track, name="mixpanel-track"),
    path("api/mixpanel/decide/", mixpanel_views.decide, name="mixpanel-decide"),
    path("api/mixpanel/engage/", mixpanel_views.engage, name="mixpanel-engage"),
]

handler400 = "tamsel.guards.bad_request"
handler404 = "tamsel.guards.not_found"
handler500 = "tamsel.guards.server_error"
