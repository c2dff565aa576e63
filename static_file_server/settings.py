"""Settings of the front-end server's Django project.

The front-end server answers the front-end page's questions about the rest of the system (where
the kernel and the backend are, which versions run, whether this is a server installation) and
serves the page itself to whoever holds the installation's access token. Everything comes from
the environment; nothing secret has a value of its own.

    KS_FILE_SERVING_TOKEN     the access token the page is served for (the launcher puts it into
                              the address it opens); unset: the page is served to anyone
    KS_IS_CONTAINERIZED       "1"/"true"/"yes"/"on": a server installation (default: off)
    KS_KERNEL_URL             the kernel's address, as the browser reaches it
    KS_RENDERING_KERNEL_URL   the rendering kernel's address (default: the kernel's)
    KS_TAMSEL_URL             the backend's REST address, as the browser reaches it
    KS_KEYCLOAK_URL           the identity server's address (default: none, the empty text)
    KS_FRONTEND_ALLOWED_HOSTS comma-separated host names the server answers to
    KS_FRONTEND_SECRET_KEY    Django's signing key (default: one drawn per process)
    KS_FRONTEND_LOG_LEVEL     the server's log level (default: INFO)
    KS_LOG_REPEAT_SECONDS     at most one "Task queue depth" warning per this many seconds (10)
"""
import os
import secrets

from kshared import env, logs

BASE_DIR = os.path.dirname(os.path.abspath(__file__))

_env = env.text


# Server mode (a containerised installation) versus the user's own machine.
IS_CONTAINERIZED = env.flag("KS_IS_CONTAINERIZED")

FILE_SERVING_TOKEN = _env("KS_FILE_SERVING_TOKEN")

KERNEL_URL = _env("KS_KERNEL_URL", "http://127.0.0.1:5001/")
RENDERING_KERNEL_URL = _env("KS_RENDERING_KERNEL_URL", KERNEL_URL)
TAMSEL_URL = _env("KS_TAMSEL_URL", "http://127.0.0.1:8000/api")
KEYCLOAK_URL = _env("KS_KEYCLOAK_URL", "")

# -- Django -------------------------------------------------------------------------------------

# Nothing the server keeps is signed (no sessions, no cookies): a key drawn per process will do.
SECRET_KEY = _env("KS_FRONTEND_SECRET_KEY") or secrets.token_urlsafe(50)
DEBUG = False
ALLOWED_HOSTS = env.names("KS_FRONTEND_ALLOWED_HOSTS", ["localhost", "127.0.0.1", "[::1]"])

INSTALLED_APPS = [
    "rest_framework",
    "static_file_server",
]

MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

ROOT_URLCONF = "static_file_server.urls"
WSGI_APPLICATION = "static_file_server.wsgi.application"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": True,
        "OPTIONS": {"context_processors": []},
    },
]

# No database: the server stores nothing.
DATABASES = {}

# The configuration routes answer JSON to anyone; none of them needs a user.
REST_FRAMEWORK = {
    "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
    "DEFAULT_PARSER_CLASSES": ["rest_framework.parsers.JSONParser"],
    "DEFAULT_AUTHENTICATION_CLASSES": [],
    "DEFAULT_PERMISSION_CLASSES": ["rest_framework.permissions.AllowAny"],
    "UNAUTHENTICATED_USER": None,
}

USE_TZ = True
LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"

# The system's one line format; queue-depth warnings one per KS_LOG_REPEAT_SECONDS at most.
LOGGING = logs.dict_config(env.log_level("KS_FRONTEND_LOG_LEVEL"), logs.repeat_seconds("KS_LOG_REPEAT_SECONDS"))
