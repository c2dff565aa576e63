"""The backend's REST application."""
import logging

from django.apps import AppConfig

logger = logging.getLogger("tamsel")


class ApiConfig(AppConfig):
    name = "tamsel.api"
    label = "api"
    default_auto_field = "django.db.models.AutoField"

    def ready(self):
        from tamsel import settings

        if not settings.SERVICE_TOKEN:
            logger.warning("No access token is configured (TAMSEL_SERVICE_TOKEN): every request will be refused")
