"""The backend's routes: the REST resources under /api/."""
from django.urls import include, path
from rest_framework.routers import SimpleRouter

router = SimpleRouter()

urlpatterns = [
    path("api/", include(router.urls)),
]
