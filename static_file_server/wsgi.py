"""The front-end server's WSGI application (`waitress-serve static_file_server.wsgi:application`)."""
import os

from django.core.wsgi import get_wsgi_application

from kshared import env

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "static_file_server.settings")

# waitress-serve imports this module inside its own error handling, which prints a traceback for
# whatever escapes: a wrong setting ends the server here instead, with its one line.
application = env.exit_on_error(get_wsgi_application)()
