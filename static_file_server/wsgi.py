"""The front-end server's WSGI application (`waitress-serve static_file_server.wsgi:application`)."""
import os

from django.core.wsgi import get_wsgi_application

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "static_file_server.settings")

application = get_wsgi_application()
