"""Kernel utilities: build variables, error reporting, the user-facing error type, GPU set-up."""
import functools
import logging
import os
import subprocess
from collections.abc import Mapping

import sentry_sdk
import sentry_sdk.scope
from sentry_sdk.integrations.logging import ignore_logger

from kshared import env

logger = logging.getLogger(__name__)

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _same_path(a, b):
    return os.path.normcase(os.path.realpath(a)) == os.path.normcase(os.path.realpath(b))


def _commit_id():
    """The build's commit: KS_COMMIT_ID when set, else the HEAD of the git checkout that the
    source tree is, else None."""
    commit = env.text("KS_COMMIT_ID")
    if commit:
        return commit
    return _checkout_commit(_SOURCE_ROOT)


# The source tree does not change under a running kernel: git runs once per process, not at
# every call.
@functools.lru_cache(maxsize=None)
def _checkout_commit(source_root):
    try:
        proc = subprocess.run(["git", "rev-parse", "--show-toplevel", "HEAD"], cwd=source_root,
                              capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.SubprocessError):
        return None
    if proc.returncode != 0:
        return None
    top, _, commit = proc.stdout.strip().partition("\n")
    # An installed kernel may sit inside another project's repository (a virtual environment in
    # a project folder): that repository's commit is not the kernel's.
    if not _same_path(top, source_root):
        return None
    return commit.strip() or None


def get_app_variables():
    """The build's variables: {"BuildVariables": {"CommitId": ...}}."""
    return {"BuildVariables": {"CommitId": _commit_id()}}


def _in_words(e):
    """The type and text of `e` ("ValueError: Invalid dataframe!"), as its traceback ends."""
    text = str(e)
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


class KernelError(Exception):
    """An error meant for the user: a short message, with what went wrong beside it in words (the
    cause's type and text). Its traceback is the log's, never the user's."""

    def __init__(self, message, details=None, error_type=None):
        super().__init__(message)
        self.message = message
        self.details = details
        self.error_type = error_type

    @classmethod
    def from_exception(cls, e, message=None):
        return cls(message if message is not None else str(e), details=_in_words(e),
                   error_type=type(e).__name__)

    def to_dict(self):
        return {"message": self.message, "details": self.details, "type": self.error_type}


# The error-reporting service's address (DSN). There is no built-in one: reporting is off when the
# variable is unset or empty. kestrova.boot_setup reads the same variable.
SENTRY_DSN_VARIABLE = "KS_SENTRY_DSN"

# Entries that carry the caller's token, under the names the request scope, the WSGI environ
# and HTTP headers give them. No report leaves the process with their values.
_TOKEN_KEYS = frozenset({"auth_token", "auth_token_raw", "authorization", "http_authorization"})
_FILTERED = "[Filtered]"
# Far deeper than the reporting library keeps; the bound only stops self-containing values.
_MAX_DEPTH = 32

_token_filter_installed = False

# Loggers of code that reports each exception it logs itself, with its own context (the session
# worker's extended request scope). An event made from such a log record would come first and
# make the reporting library drop the explicit report as a duplicate of the same exception.
_EXPLICITLY_REPORTING_LOGGERS = ("kestrova.prep_gateway",)


def _without_tokens(value, depth=0):
    """`value` with every token entry replaced, at any depth.

    Containers that hold a token are rebuilt, never changed in place: an error report holds the
    live objects of the failing frames (a request scope, a WSGI environ), which must not change.
    Everything else is returned as it is.
    """
    if depth > _MAX_DEPTH:
        return value
    if isinstance(value, Mapping):
        changed = False
        result = {}
        for key, item in value.items():
            if isinstance(key, str) and key.lower() in _TOKEN_KEYS:
                result[key] = _FILTERED
                changed = True
            else:
                result[key] = _without_tokens(item, depth + 1)
                changed = changed or result[key] is not item
        return result if changed else value
    if isinstance(value, (list, tuple)):
        items = [_without_tokens(item, depth + 1) for item in value]
        if any(new is not old for new, old in zip(items, value)):
            return items
        return value
    return value


def _strip_tokens(event, hint):
    try:
        return _without_tokens(event)
    except Exception:
        # A report that cannot be cleaned is not sent at all.
        logger.debug("dropped an error report that could not be cleaned of tokens", exc_info=True)
        return None


def setup_sentry():
    """Sets up error reporting for the process; off when no DSN is configured."""
    global _token_filter_installed
    if not env.text(SENTRY_DSN_VARIABLE):
        logger.info("error reporting is off: %s is empty or not set", SENTRY_DSN_VARIABLE)
        return None
    if not _token_filter_installed:
        sentry_sdk.scope.add_global_event_processor(_strip_tokens)
        _token_filter_installed = True
    for name in _EXPLICITLY_REPORTING_LOGGERS:
        ignore_logger(name)
    # Imported here: it imports this module at load.
    from kestrova import boot_setup

    boot_setup.setup_sentry(get_app_variables()["BuildVariables"]["CommitId"])
    return None


def send_ex_to_sentry(e, request_scope):
    """Reports `e` to the error-reporting service, with the request scope (less its tokens) as
    context. Does nothing while reporting is off."""
    with sentry_sdk.new_scope() as scope:
        if request_scope is not None:
            context = {key: value for key, value in dict(request_scope).items()
                       if key not in ("auth_token", "auth_token_raw")}
            scope.set_context("request_scope", _without_tokens(context))
        sentry_sdk.capture_exception(e)
    return None


def allow_memory_growth_on_gpus():
    """Lets TensorFlow grow its memory on every GPU instead of taking it all at start.

    Raises RuntimeError when the devices are already initialised (growth can then no longer be
    changed).
    """
    import tensorflow as tf  # imported on demand: it takes seconds

    for gpu in tf.config.list_physical_devices("GPU"):
        tf.config.experimental.set_memory_growth(gpu, True)
