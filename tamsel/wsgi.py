"""The backend as a WSGI application, for any WSGI server."""
import os

from django.core.wsgi import get_wsgi_application

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")

from tamsel.settings import prepare_data_dir  # noqa: E402

prepare_data_dir()

application = get_wsgi_application()
