"""What the file views share: reading a request's path and project, and shaping the answers.

A request names its project with the parameter "project_id" and its path with "path", in the
query or in the body. In server mode every path belongs to a project, and a project is only
usable by its owner (or by everyone, for the projects from before owners were recorded).
"""
import os

from django.http import HttpResponse, JsonResponse
from django_http_exceptions import HTTPExceptions
from rest_framework.response import Response
from rest_framework.views import exception_handler as drf_exception_handler

from tamsel import settings
from tamsel.api.models import Project
from tamsel.files.exceptions import UserError
from tamsel.files.paths import PathNotAvailable, translate_path_from_user


def get_optional_param(request, name, default):
    """The request's parameter `name` (query first, then body), or `default`."""
    value = request.query_params.get(name)
    if value is not None:
        return value
    data = getattr(request, "data", None)
    if hasattr(data, "get"):
        value = data.get(name)
        if value is not None:
            return value
    return default


def refusal(status, content):
    """The HTTP status exception `status` (a name: "FORBIDDEN", ...) answering `content` as plain
    text. Refusals often quote the user's own path, which must never be read as a page."""
    response = HttpResponse(content, content_type="text/plain; charset=utf-8")
    return getattr(HTTPExceptions, status).with_response(response)


def json_refusal(status, detail, **more):
    """The HTTP status exception `status` answering the caller's mistake as {"detail": ..., **more}."""
    return getattr(HTTPExceptions, status).with_response(JsonResponse({"detail": detail, **more}))


def check_path_text(value, name="path"):
    """`value` unchanged if it can name a file; a UserError (400) if no file system could take it."""
    if "\x00" in value:
        raise UserError(f"The {name} holds a NUL character, which no file name can hold.")
    try:
        os.fsencode(value)
    except UnicodeEncodeError:
        raise UserError(f"The {name} holds characters that cannot be encoded for the file system.") from None
    return value


def get_project_from_request(request):
    """The project the request names, if the requesting user may use it; else a 4xx refusal."""
    raw_id = get_optional_param(request, "project_id", None)
    if raw_id is None or str(raw_id).strip() == "":
        raise json_refusal("BAD_REQUEST", "The request names no project (parameter project_id).")
    try:
        project_id = int(str(raw_id).strip())
    except ValueError:
        raise json_refusal("BAD_REQUEST", "The project id must be a whole number.") from None
    project = Project.available_objects.filter(pk=project_id).first()
    if project is None:
        raise json_refusal("NOT_FOUND", f"There is no project {project_id}.")
    if not project.is_user_authorized(request.user):
        raise json_refusal("FORBIDDEN", f"Project {project_id} is not available to you.")
    return project


def get_path_param(request):
    """The real path that the request's parameter "path" stands for, for the request's project."""
    raw_path = get_optional_param(request, "path", None)
    if raw_path is None:
        raise json_refusal("BAD_REQUEST", "The request names no path (parameter path).")
    raw_path = check_path_text(str(raw_path))
    project_id = None
    if settings.IS_CONTAINERIZED or get_optional_param(request, "project_id", None) is not None:
        project_id = get_project_from_request(request).project_id
    return translate_path_from_user(raw_path, project_id)


def make_path_response(path):
    return Response({"path": path})


def json_response(dictionary):
    return Response(dictionary)


def exception_handler(exc, context):
    """The REST views' error answers: the framework's own, plus the file services' refusals."""
    if isinstance(exc, PathNotAvailable):
        return Response({"detail": str(exc)}, status=403)
    if isinstance(exc, UserError):
        return Response({"detail": str(exc)}, status=400)
    return drf_exception_handler(exc, context)
