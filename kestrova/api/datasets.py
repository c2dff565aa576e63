"""The kernel's dataset endpoints: start and poll preprocessing sessions, infer data types.

    POST /datasets/preprocessing                 {"datasetSettings": {...}, "logrocket_url": "..."}
                                                 -> {"preprocessing_session_id": "..."}
    GET  /datasets/preprocessing/<session id>    -> {"status_message", "is_present", "is_complete", "error"}
    GET  /datasets/<dataset id>/datatypes        -> {column: {"valid": [...], "default": ...}}

Preprocessing runs apart from the request: the start answers the session id at once and the
caller polls. A start for a session that already waits or runs starts nothing more and answers
its id; a start while too many tasks wait answers 503 with Retry-After. A malformed request
answers 400 with {"error": message} and starts nothing; a dataset the backend does not have or
refuses answers 404 or 403, and a `KernelError` 500, each with the kernel's error dictionary.
"""
from collections.abc import Mapping

from flask import Blueprint, current_app, jsonify, request

from kestrova.data.settings import DatasetSettings
from kestrova.request_scope import RequestScope
from kestrova.tamsel_client import TamselError
from kestrova.tasks import QueueFullError
from kestrova.utils import KernelError

# How long a caller refused for a full queue should wait before it tries again, in seconds.
RETRY_AFTER_SECONDS = 5

blueprint = Blueprint("datasets", __name__)


class BadRequestBody(ValueError):
    pass


def _services():
    return current_app.extensions["kernel_services"]


def _scope():
    return RequestScope.from_flask_request(request)


@blueprint.errorhandler(BadRequestBody)
def _bad_request(error):
    return jsonify(error=str(error)), 400


@blueprint.errorhandler(KernelError)
def _kernel_error(error):
    return jsonify(error.to_dict()), 500


@blueprint.errorhandler(QueueFullError)
def _queue_full(error):
    response = jsonify(error=f"The kernel is busy: {error}")
    response.headers["Retry-After"] = str(RETRY_AFTER_SECONDS)
    return response, 503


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
    return jsonify(KernelError(message, details=str(error), error_type=type(error).__name__).to_dict()), status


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
    try:
        DatasetSettings.from_dict(settings_dict)
    except ValueError as e:
        raise BadRequestBody(f"Invalid dataset settings: {e}") from None
    return settings_dict, logrocket_url


@blueprint.post("/datasets/preprocessing")
def start_preprocessing():
    request_scope = _scope()
    settings_dict, logrocket_url = _start_arguments(request.get_json())
    session_id = _services().dataset_gateway.start_preprocessing(request_scope, settings_dict, logrocket_url)
    return jsonify(preprocessing_session_id=session_id), 202


@blueprint.get("/datasets/preprocessing/<session_id>")
def get_preprocessing_status(session_id):
    _scope()
    status_message, is_present, is_complete, error = _services().dataset_gateway.get_preprocessing_status(session_id)
    return jsonify(status_message=status_message, is_present=is_present, is_complete=is_complete, error=error)


@blueprint.get("/datasets/<int:dataset_id>/datatypes")
def infer_datatypes(dataset_id):
    request_scope = _scope()
    return jsonify(_services().dataset_gateway.infer_datatypes(request_scope, dataset_id))
