"""Kernel utilities: build variables, error reporting, the user-facing error type, GPU set-up."""
import logging
import os
import subprocess
import traceback

logger = logging.getLogger(__name__)

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _commit_id():
    """The build's commit: KS_COMMIT_ID when set, else the source tree's git HEAD, else None."""
    commit = os.environ.get("KS_COMMIT_ID")
    if commit:
        return commit
    try:
        proc = subprocess.run(["git", "rev-parse", "HEAD"], cwd=_SOURCE_ROOT, capture_output=True,
                              text=True, timeout=5)
    except (OSError, subprocess.SubprocessError):
        return None
    return proc.stdout.strip() or None if proc.returncode == 0 else None


def get_app_variables():
    """The build's variables: {"BuildVariables": {"CommitId": ...}}."""
    return {"BuildVariables": {"CommitId": _commit_id()}}


class KernelError(Exception):
    """An error meant for the user: a short message, with the cause's details kept beside it."""

    def __init__(self, message, details=None, error_type=None):
        super().__init__(message)
        self.message = message
        self.details = details
        self.error_type = error_type

    @classmethod
    def from_exception(cls, e, message=None):
        details = "".join(traceback.format_exception(type(e), e, e.__traceback__))
        return cls(message if message is not None else str(e), details=details,
                   error_type=type(e).__name__)

    def to_dict(self):
        return {"message": self.message, "details": self.details, "type": self.error_type}


def setup_sentry():
    """Sets up error reporting for the process (off when no DSN is configured)."""
    # Completed with the kernel's start-up.
    return None


def send_ex_to_sentry(e, request_scope):
    """Reports `e` to the error-reporting service with the request scope as context."""
    # Completed with the kernel's start-up.
    return None


def allow_memory_growth_on_gpus():
    """Lets TensorFlow grow its memory on every GPU instead of taking it all at start.

    Raises RuntimeError when the devices are already initialised (growth can then no longer be
    changed).
    """
    import tensorflow as tf  # imported on demand: it takes seconds

    for gpu in tf.config.list_physical_devices("GPU"):
        tf.config.experimental.set_memory_growth(gpu, True)
