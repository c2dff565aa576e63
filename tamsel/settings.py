"""Settings of the backend's Django project.

Everything comes from the environment, with defaults that are safe on a developer's machine:
the service listens on loopback only, the database is SQLite in the backend's own data folder,
and no secret, token or key has a value of its own. Names documented for the backend's modules
(`IS_CONTAINERIZED`, `file_upload_dir`, `DEFAULT_PROJECT_NAME`, ...) are plain module attributes,
so that they can be imported by name as well as read through `django.conf.settings`.
"""
import math
import os
import secrets

from kshared import env, logs

# Every setting below is read through `kshared.env`: an unset or blank variable takes the default,
# a value that is set and wrong stops the program with one line that names it.
_env = env.text


# -- the backend's own data ---------------------------------------------------------------------

DATA_DIR = os.path.abspath(os.path.expanduser(_env("TAMSEL_DATA_DIR", os.path.join("~", ".tamsel"))))

# Server mode: a containerised installation, where every user path is confined to the project's
# upload folder. Local mode: the backend runs on the user's own machine.
IS_CONTAINERIZED = env.flag("TAMSEL_IS_CONTAINERIZED")

# Every project gets a folder of its own under the root, and its upload folder inside that:
# <root>/<project id>/upload. So the folder that holds a project's upload folder is that
# project's alone, which is what bounds a removal in server mode.
FILE_UPLOAD_ROOT = os.path.realpath(_env("TAMSEL_FILE_UPLOAD_ROOT", os.path.join(DATA_DIR, "projects")))


def file_upload_dir(project_id):
    """The upload folder of the project `project_id`."""
    # int() keeps the id a single path component whatever the caller hands in.
    return os.path.join(FILE_UPLOAD_ROOT, str(int(project_id)), "upload")


DEFAULT_PROJECT_NAME = _env("TAMSEL_DEFAULT_PROJECT_NAME", "Default")
DEFAULT_PROJECT_DIR = os.path.abspath(os.path.expanduser(
    _env("TAMSEL_DEFAULT_PROJECT_DIR", os.path.join(DATA_DIR, "default_project"))))

# Where TensorFlow Hub keeps its downloads; the kernel asks for it.
TF_HUB_CACHE_DIR = os.path.abspath(os.path.expanduser(_env("TAMSEL_TF_HUB_CACHE_DIR", os.path.join(DATA_DIR, "tfhub"))))

# -- outside services ---------------------------------------------------------------------------

# The time limit of every request the backend sends to another service.
OUTGOING_REQUEST_TIMEOUT = env.seconds("TAMSEL_OUTGOING_REQUEST_TIMEOUT", 5.0)

# The package index whose JSON document lists the product's releases (the update check).
PACKAGE_INDEX_URL = _env("TAMSEL_PACKAGE_INDEX_URL", "https://pypi.org").rstrip("/")

# A repository clone (the model import): the longest it may take in all, and the speed below
# which, held for the given seconds, it is taken for stalled and given up.
# The speed is in bytes per second; git counts the time in whole seconds, so a fraction is
# rounded up rather than cut to nothing.
CLONE_TIMEOUT = env.seconds("TAMSEL_CLONE_TIMEOUT", 600.0)
CLONE_LOW_SPEED_LIMIT = env.rate("TAMSEL_CLONE_LOW_SPEED_LIMIT", 1000)
CLONE_LOW_SPEED_TIME = math.ceil(env.seconds("TAMSEL_CLONE_LOW_SPEED_TIME", 30))

# The code-hosting service: user feedback is filed as an issue of the product's repository.
GITHUB_PRODUCT_REPOSITORY = _env("TAMSEL_GITHUB_PRODUCT_REPOSITORY", "kestrova/kestrova")
GITHUB_API_ENDPOINT = _env("TAMSEL_GITHUB_API_ENDPOINT",
                           f"https://api.github.com/repos/{GITHUB_PRODUCT_REPOSITORY}/issues")
GITHUB_API_KEY = _env("TAMSEL_GITHUB_API_KEY")
# The code-hosting service's REST API (the PyGithub clients) and its web host (the repositories
# a model may be imported from: https://<host>/<owner>/<repository>).
GITHUB_API_BASE_URL = _env("TAMSEL_GITHUB_API_BASE_URL", "https://api.github.com").rstrip("/")
GITHUB_WEB_HOST = _env("TAMSEL_GITHUB_WEB_HOST", "github.com")
# The access token with which users' anonymous issues are filed; no built-in value.
GITHUB_ANONYMOUS_TOKEN = _env("TAMSEL_GITHUB_ANONYMOUS_TOKEN")

# The analytics relay: the analytics service's endpoint for its browser library, and the service
# that tells the backend its public address (looked up once at start-up; unset: no lookup).
MIXPANEL_API_JS_ENDPOINT = _env("TAMSEL_MIXPANEL_API_JS_ENDPOINT", "https://api-js.mixpanel.com").rstrip("/")
EXTERNAL_IP_RESOLVER_ENDPOINT = _env("TAMSEL_EXTERNAL_IP_RESOLVER_ENDPOINT")

# -- the access token every request must carry ----------------------------------------------------

# Sent by the backend's clients in the header X-Tamsel-Token. There is no built-in value: when
# it is not configured, every request is refused (the backend says so once at start-up).
SERVICE_TOKEN = _env("TAMSEL_SERVICE_TOKEN")
SERVICE_TOKEN_HEADER = "X-Tamsel-Token"

# -- the task queue -----------------------------------------------------------------------------

CELERY_BROKER_URL = _env("TAMSEL_BROKER_URL", "redis://127.0.0.1:6379/0")
CELERY_TASK_DEFAULT_QUEUE = "tamsel"
CELERY_TASK_IGNORE_RESULT = True
CELERY_BROKER_CONNECTION_RETRY_ON_STARTUP = True
# A request that schedules work waits for the broker only briefly (these retries, 0.2 s apart):
# when it cannot be reached, the request is undone and answered 503 rather than held.
BROKER_PUBLISH_RETRIES = env.whole("TAMSEL_BROKER_PUBLISH_RETRIES", 2, minimum=0)
# The broker's deadline: a request's publishing (connecting, every read and write, any retry)
# ends within it in all, so a broker that accepts connections and then answers nothing (a frozen
# server) fails the publish instead of holding it (see tamsel.broker).
BROKER_TIMEOUT = env.seconds("TAMSEL_BROKER_TIMEOUT", 5.0)
# Redis through kombu's transport, with that one deadline for each request.
if CELERY_BROKER_URL.split("://", 1)[0].lower() in ("redis", "rediss"):
    CELERY_BROKER_TRANSPORT = "tamsel.broker:Transport"
CELERY_BROKER_TRANSPORT_OPTIONS = {"max_retries": BROKER_PUBLISH_RETRIES, "interval_start": 0,
                                   "interval_step": 0.2, "interval_max": 0.2,
                                   "socket_timeout": BROKER_TIMEOUT, "socket_connect_timeout": BROKER_TIMEOUT}
CELERY_BROKER_CONNECTION_TIMEOUT = BROKER_TIMEOUT
# The same quick retries for publishing; a broker that let its deadline pass is not asked again
# (see tamsel.celery).
CELERY_TASK_PUBLISH_RETRY_POLICY = {"max_retries": BROKER_PUBLISH_RETRIES, "interval_start": 0,
                                    "interval_step": 0.2, "interval_max": 0.2}
# How often the worker schedules again the removal of removed projects' folders that remain (a
# task the broker lost, a worker that died), and once when it starts.
SWEEP_SECONDS = env.seconds("TAMSEL_SWEEP_SECONDS", 300.0)


def request_timeout():
    """The longest a request may take, in whole seconds: gunicorn's time limit (its configuration
    reads it here), and the sweep's."""
    return env.whole("TAMSEL_REQUEST_TIMEOUT", 30, what="a whole number of seconds")


# A project removed more recently than the request time limit may still be taken back by its own
# request, so the sweep leaves it to that request.
REQUEST_TIMEOUT = request_timeout()
# A write that publishes waits for the broker up to BROKER_TIMEOUT and, should the broker fail,
# puts itself back (one short write): both within the request's time limit, or the time limit
# would end the request between the two, its write done and answered as not.
PUT_BACK_SECONDS = 0.5
if BROKER_TIMEOUT > REQUEST_TIMEOUT - PUT_BACK_SECONDS:
    raise env.SettingError("TAMSEL_BROKER_TIMEOUT", (os.environ.get("TAMSEL_BROKER_TIMEOUT") or "").strip()
                           or f"{BROKER_TIMEOUT:g}",
                           f"a number of seconds greater than 0 and at most {REQUEST_TIMEOUT - PUT_BACK_SECONDS:g} "
                           f"(TAMSEL_REQUEST_TIMEOUT less {PUT_BACK_SECONDS:g} s for the put-back)")
# Without a broker (tests, a quick local run) tasks can run in the calling process instead.
CELERY_TASK_ALWAYS_EAGER = env.flag("TAMSEL_TASKS_EAGER")
CELERY_TASK_EAGER_PROPAGATES = True

# -- Django -------------------------------------------------------------------------------------

# No built-in key: without one configured, each process draws its own. Nothing the backend
# keeps depends on it (no sessions, no signed cookies).
SECRET_KEY = _env("TAMSEL_SECRET_KEY") or secrets.token_urlsafe(50)
DEBUG = env.flag("TAMSEL_DEBUG")
ALLOWED_HOSTS = env.names("TAMSEL_ALLOWED_HOSTS", ["127.0.0.1", "localhost"])

INSTALLED_APPS = [
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "rest_framework",
    "tamsel.api",
    "tamsel.mixpanel_proxy",
]

# The largest request body any route takes, in bytes; a larger one is refused (413) unread.
MAX_REQUEST_BYTES = env.size("TAMSEL_MAX_REQUEST_BYTES", 16 * 1024 * 1024)
# The REST framework reads JSON and form bodies through Django's `request.body`, which has a cap of
# its own; the body limit above is the one that holds.
DATA_UPLOAD_MAX_MEMORY_SIZE = MAX_REQUEST_BYTES
# How deeply a JSON body may nest; model documents need a few levels, not hundreds.
MAX_JSON_DEPTH = env.whole("TAMSEL_MAX_JSON_DEPTH", 100)
# The longest list of ids a record takes (a dataset's models, a model's datasets); repeated ids
# count once.
MAX_IDS = env.whole("TAMSEL_MAX_IDS", 10_000)

MIDDLEWARE = [
    # First, so that nothing before it reads a body that is too large.
    "tamsel.guards.BodyLimitMiddleware",
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
    "tamsel.middleware.token_middleware",
    # Turns the HTTP status exceptions that views raise into their responses.
    "django_http_exceptions.middleware.ExceptionHandlerMiddleware",
]

ROOT_URLCONF = "tamsel.urls"
WSGI_APPLICATION = "tamsel.wsgi.application"

# How long a write waits for another one to finish before it gives up (answered 503).
DATABASE_BUSY_TIMEOUT = env.seconds("TAMSEL_DATABASE_BUSY_TIMEOUT", 10.0)


def _database_name(name):
    """A database file's name made absolute against the folder the backend starts in: read again
    later (by the folder views, which keep its folder), a relative name would name another file
    once anything changes the current folder. SQLite's own names (a database in memory, a URI)
    stay as written."""
    if name == ":memory:" or name.startswith("file:"):
        return name
    return os.path.abspath(name)


DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": _database_name(_env("TAMSEL_DATABASE", os.path.join(DATA_DIR, "tamsel.sqlite3"))),
        "OPTIONS": {
            # A write transaction takes the write lock when it begins, so two of them queue on the
            # busy timeout instead of one failing at once when it tries to upgrade a read lock.
            "transaction_mode": "IMMEDIATE",
            "timeout": DATABASE_BUSY_TIMEOUT,
            # Readers never wait for the writer, nor the writer for readers.
            "init_command": "PRAGMA journal_mode=WAL",
        },
    }
}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"


def prepare_data_dir():
    """Creates the folder and the file of the database, for their owner's eyes only.

    The programs' entry points call it, importing does not. SQLite gives its journal files the
    mode of the database file, so making that one 0600 before the first connection covers them.
    """
    name = DATABASES["default"]["NAME"]
    folder = os.path.dirname(name)
    if folder:
        os.makedirs(folder, mode=0o700, exist_ok=True)
    if name == ":memory:" or name.startswith("file:"):
        return
    fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    try:
        if os.fstat(fd).st_mode & 0o077:
            os.fchmod(fd, 0o600)
    finally:
        os.close(fd)
    for suffix in ("-wal", "-shm", "-journal"):
        try:
            if os.stat(name + suffix, follow_symlinks=False).st_mode & 0o077:
                os.chmod(name + suffix, 0o600, follow_symlinks=False)
        except FileNotFoundError:
            pass

# Access is decided by the service token; the views see an anonymous user.
REST_FRAMEWORK = {
    "DEFAULT_AUTHENTICATION_CLASSES": [],
    "DEFAULT_PERMISSION_CLASSES": ["rest_framework.permissions.AllowAny"],
    "DEFAULT_RENDERER_CLASSES": ["rest_framework.renderers.JSONRenderer"],
    # JSON bodies are held to MAX_JSON_DEPTH; forms stay for the analytics relay.
    "DEFAULT_PARSER_CLASSES": [
        "tamsel.guards.JSONParser",
        "rest_framework.parsers.FormParser",
        "rest_framework.parsers.MultiPartParser",
    ],
    # The file views' refusals (a path outside the project, a user's mistake) become 4xx answers,
    # a busy database or an unreachable broker 503.
    "EXCEPTION_HANDLER": "tamsel.guards.exception_handler",
}

# The backend serves no static files; Django's servers still want an address for them.
STATIC_URL = "static/"

LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"
USE_I18N = False
USE_TZ = True

# One format for every line of the backend and its worker, the kernel's; the server's own set-up
# (waitress-serve's basicConfig) is replaced. Queue-depth warnings: one per
# TAMSEL_LOG_REPEAT_SECONDS at most.
LOGGING = logs.dict_config(env.log_level("TAMSEL_LOG_LEVEL"), logs.repeat_seconds("TAMSEL_LOG_REPEAT_SECONDS"))
