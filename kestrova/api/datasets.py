"""The kernel's dataset endpoints: start and poll preprocessing sessions, infer data types.

    POST /datasets/preprocessing                 {"datasetSettings": {...}, "logrocket_url": "..."}
                                                 -> {"preprocessing_session_id": "..."}
    GET  /datasets/preprocessing/<session id>    -> {"status_message", "is_present", "is_complete", "error"}
    GET  /datasets/<dataset id>/datatypes        -> {column: {"valid": [...], "default": ...}}

Preprocessing runs apart from the request: the start answers the session id at once and the
caller polls. A start for a session that already waits or runs starts nothing more and answers
its id; a start while too many tasks, or too many bytes of settings, wait answers 503 with
Retry-After. A malformed request answers 400 with {"error": message} and starts nothing; a
dataset the backend does not have or refuses answers 404 or 403, one whose record holds no
location 502, one whose file is missing 404, one whose file the kernel may not read 403, and
400 for one whose location is no file the kernel reads (an address, a folder, a link loop, a
FIFO, a socket, a device) or whose file is no CSV it can read (empty, ragged rows, not UTF-8, a
compression its content lacks or the kernel has no library for: the `KernelError` of the data
types, or the reader's own error), each with the kernel's error dictionary, whose "details" give
the error's type and text. At most KS_MAX_DATATYPES_CALLS datatypes calls run at once (each may
wait on the backend for its whole time-out); one more answers 503 with Retry-After, so that the
server keeps threads for everything else.
"""
import errno
import gzip
import logging
import lzma
import tarfile
import threading
import zipfile
import zlib
from collections.abc import Mapping

from flask import Blueprint, current_app, jsonify, request

from kestrova.request_scope import RequestScope
from kestrova.resources.datasets import DatasetLocationError
from kestrova.tamsel_client import TamselError
from kestrova.tasks import QueueFullError, UnknownTaskError
from kestrova.utils import KernelError

# How long a caller refused for a full queue should wait before it tries again, in seconds.
RETRY_AFTER_SECONDS = 5

blueprint = Blueprint("datasets", __name__)
refusal_logger = logging.getLogger("kestrova.api.refusals")


class BadRequestBody(ValueError):
    pass


class Busy(RuntimeError):
    """As much of this kind of work as allowed is in progress; nothing was started."""


class CallLimit:
    """A count of calls in progress that refuses, rather than waits, past its bound."""

    def __init__(self, limit):
        self.limit = limit
        self._slots = threading.BoundedSemaphore(limit)

    def __enter__(self):
        if not self._slots.acquire(blocking=False):
            raise Busy(f"{self.limit} datatypes calls are in progress; try again later")
        return self

    def __exit__(self, *exc):
        self._slots.release()


def init_app(app):
    from kestrova import settings

    app.extensions["datatypes_calls"] = CallLimit(settings.MAX_DATATYPES_CALLS)
    app.register_blueprint(blueprint)


def _services():
    return current_app.extensions["kernel_services"]


def _scope():
    return RequestScope.from_flask_request(request)


@blueprint.errorhandler(BadRequestBody)
def _bad_request(error):
    return jsonify(error=str(error)), 400


@blueprint.errorhandler(KernelError)
def _kernel_error(error):
    # The data types' error is the dataset's: a file that does not read as a table, or data that
    # cannot be typed.
    return jsonify(error.to_dict()), 400


@blueprint.errorhandler(QueueFullError)
@blueprint.errorhandler(Busy)
def _busy(error):
    refusal_logger.warning("Refused %s %s: %s", request.method, request.path, error)
    response = jsonify(error=f"The kernel is busy: {error}")
    response.headers["Retry-After"] = str(RETRY_AFTER_SECONDS)
    return response, 503


def _dataset_error(status, message, error):
    return jsonify(KernelError.from_exception(error, message=message).to_dict()), status


@blueprint.errorhandler(DatasetLocationError)
def _unreadable_location(error):
    return _dataset_error(400, "The dataset has no file the kernel can read", error)


@blueprint.errorhandler(FileNotFoundError)
def _missing_file(error):
    return _dataset_error(404, "The dataset's file does not exist", error)


@blueprint.errorhandler(PermissionError)
def _forbidden_file(error):
    return _dataset_error(403, "The kernel may not read the dataset's file", error)


# What opening a name that is no file to read says: a link loop, a socket or a device with nothing
# behind it (a terminal that is not the kernel's), a path through a file, a name too long.
_NOT_A_FILE = {errno.ELOOP, errno.ENXIO, errno.ENODEV, errno.ENOTDIR, errno.ENAMETOOLONG, errno.EISDIR}


def _raised_by(error):
    """The name of the module whose code raised `error` (its innermost frame), or None."""
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_globals.get("__name__") if tb is not None else None


# The modules of the decompressors whose verdict on content that is not theirs is an OSError
# with no errno (bz2's "Invalid data stream"): no system call failed.
_DECOMPRESSORS = frozenset({"_compression", "bz2", "gzip"})


@blueprint.errorhandler(OSError)
def _unopenable_file(error):
    if error.errno is None and _raised_by(error) in _DECOMPRESSORS:
        return _unreadable_content(error)
    if error.errno not in _NOT_A_FILE:
        raise error  # the kernel's own trouble (no descriptors left, a failing disk): a 500
    return _dataset_error(400, "The dataset's location is no file the kernel can read", error)


# What the readers of a compression its name promises say of content that is not in it.
@blueprint.errorhandler(gzip.BadGzipFile)
@blueprint.errorhandler(zipfile.BadZipFile)
@blueprint.errorhandler(tarfile.TarError)
@blueprint.errorhandler(lzma.LZMAError)
@blueprint.errorhandler(zlib.error)
@blueprint.errorhandler(EOFError)
def _unreadable_content(error):
    return _dataset_error(400, "The dataset's file is not a CSV file the kernel can read", error)


@blueprint.errorhandler(ImportError)
def _missing_reader(error):
    # pandas reads some compressions with libraries of their own, which may not be installed.
    if _raised_by(error) != "pandas.compat._optional":
        raise error
    return _dataset_error(400, "The dataset's file is compressed in a way the kernel cannot read", error)


@blueprint.errorhandler(KeyError)
@blueprint.errorhandler(AttributeError)
def _record_without_location(error):
    # The backend's record holds no location (no such key, or a value that is no text): the
    # backend's fault, as its failures are.
    if isinstance(error, KeyError):
        without = error.args == ("location",)
    else:
        without = getattr(error, "name", None) == "replace"
    if not without:
        raise error
    return _dataset_error(502, "The backend's record of the dataset holds no location", error)


@blueprint.errorhandler(TamselError)
def _backend_error(error):
    # The backend's answer about the dataset is the caller's answer; anything else it does
    # (time-outs, failures of its own) is a bad gateway, not this kernel's fault.
    if error.status_code == 404:
        status, message = 404, "The backend has no such dataset"
    elif error.status_code in (401, 403):
        status, message = 403, "The backend refused access to the dataset"
    else:
        status, message = 502, "The backend could not give the dataset"
    return _dataset_error(status, message, error)


def _start_arguments(body):
    if not isinstance(body, Mapping):
        raise BadRequestBody("The request body must be a JSON object")
    settings_dict = body.get("datasetSettings")
    if not isinstance(settings_dict, Mapping):
        raise BadRequestBody('The request body must hold the dataset settings as an object under "datasetSettings"')
    logrocket_url = body.get("logrocket_url", "")
    if logrocket_url is None:
        logrocket_url = ""
    if not isinstance(logrocket_url, str):
        raise BadRequestBody('"logrocket_url" must be a text')
    return settings_dict, logrocket_url


@blueprint.post("/datasets/preprocessing")
def start_preprocessing():
    request_scope = _scope()
    settings_dict, logrocket_url = _start_arguments(request.get_json())
    # The gateway parses the settings once, for their hash; a start's cost is that parse.
    try:
        session_id = _services().dataset_gateway.start_preprocessing(request_scope, settings_dict, logrocket_url)
    except UnknownTaskError:
        raise
    except ValueError as e:
        raise BadRequestBody(f"Invalid dataset settings: {e}") from None
    return jsonify(preprocessing_session_id=session_id), 202


@blueprint.get("/datasets/preprocessing/<session_id>")
def get_preprocessing_status(session_id):
    _scope()
    status_message, is_present, is_complete, error = _services().dataset_gateway.get_preprocessing_status(session_id)
    return jsonify(status_message=status_message, is_present=is_present, is_complete=is_complete, error=error)


@blueprint.get("/datasets/<int:dataset_id>/datatypes")
def infer_datatypes(dataset_id):
    request_scope = _scope()
    with current_app.extensions["datatypes_calls"]:
        return jsonify(_services().dataset_gateway.infer_datatypes(request_scope, dataset_id))
