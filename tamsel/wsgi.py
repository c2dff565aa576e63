"""The backend as a WSGI application, for any WSGI server."""
import os

from django.core.wsgi import get_wsgi_application

from kshared import env

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")


# A server imports this module inside its own error handling, which prints a traceback for
# whatever escapes (gunicorn's and waitress's loaders both do): a wrong setting ends the server
# here instead, with its one line.
@env.exit_on_error
def _load():
    from tamsel.settings import prepare_data_dir

    prepare_data_dir()
    application = get_wsgi_application()
    from tamsel.api.apps import warn_without_token

    warn_without_token()
    return application


application = _load()
