"""The backend's REST application."""
import logging

from django.apps import AppConfig

logger = logging.getLogger("tamsel")


class ApiConfig(AppConfig):
    name = "tamsel.api"
    label = "api"
    default_auto_field = "django.db.models.AutoField"



def warn_without_token():
    """Says, once, when the backend starts serving without an access token: every request will be
    refused. The servers' start-ups call it (not the application's loading, which every Django
    process does, a test session's included, where it would ask nothing of anyone)."""
    from tamsel import settings

    if not settings.SERVICE_TOKEN:
        logger.warning("No access token is configured (TAMSEL_SERVICE_TOKEN): every request will be refused")
