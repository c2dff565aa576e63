"""What keeps the backend's records whole under load, faults and hostile requests.

- A body over MAX_REQUEST_BYTES is refused (413) before anything reads it, whether its length is
  declared or it arrives in chunks.
- Every write to the records is one transaction, begun with the write lock held (the
  database's transaction mode), and undone whenever the answer is an error: a request that
  fails stores nothing.
- A database still busy after its timeout, or a task queue that cannot be reached, answers 503:
  the request changed nothing and may be sent again.
- JSON bodies nest at most MAX_JSON_DEPTH deep, and their text is Unicode.
"""
import io
import logging
import sqlite3

from django.core.handlers.wsgi import LimitedStream
from django.db import DatabaseError, transaction
from django.http import JsonResponse
from rest_framework import parsers
from rest_framework.exceptions import ParseError
from rest_framework.response import Response

from kshared import jsondepth
from tamsel import settings

logger = logging.getLogger(__name__)

SAFE_METHODS = ("GET", "HEAD", "OPTIONS", "TRACE")

_BUSY = "The database is busy; nothing was changed. Try again."
_QUEUE_DOWN = "The task queue cannot be reached; nothing was changed. Try again later."


def _too_large():
    return JsonResponse({"detail": f"The request body is larger than {settings.MAX_REQUEST_BYTES} bytes."},
                        status=413)


class BodyLimitMiddleware:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        limit = settings.MAX_REQUEST_BYTES
        meta = request.META
        declared = meta.get("CONTENT_LENGTH")
        if declared:
            try:
                length = int(declared)
            except ValueError:
                return JsonResponse({"detail": "The Content-Length header is not a number."}, status=400)
            if length > limit:
                return _too_large()
        elif "chunked" in meta.get("HTTP_TRANSFER_ENCODING", "").lower() and "wsgi.input" in meta:
            # A server that streams a chunked body leaves its length to the application, which
            # would otherwise read it as empty: read it here, up to one byte past the limit.
            body = _read_at_most(meta["wsgi.input"], limit + 1)
            if len(body) > limit:
                return _too_large()
            meta["CONTENT_LENGTH"] = str(len(body))
            request._stream = LimitedStream(io.BytesIO(body), len(body))
        return self.get_response(request)


def _read_at_most(stream, size):
    parts = []
    left = size
    while left > 0:
        part = stream.read(min(left, 64 * 1024))
        if not part:
            break
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _unavailable(exc):
    """The 503 text for a fault that a retry may not meet, or None."""
    if isinstance(exc, DatabaseError):
        cause = exc.__cause__ if isinstance(exc.__cause__, sqlite3.Error) else exc
        name = getattr(cause, "sqlite_errorname", "") or ""
        if name.startswith(("SQLITE_BUSY", "SQLITE_LOCKED")) or "database is locked" in str(exc):
            return _BUSY
        return None
    try:
        from kombu.exceptions import OperationalError as BrokerError
    except ImportError:  # pragma: no cover - kombu comes with the task queue
        return None
    if isinstance(exc, BrokerError):
        return _QUEUE_DOWN
    return None


def run_write(request, respond):
    """`respond()` in one transaction, undone when its answer is an error.

    The transaction begins with the write lock (the database's transaction mode), so writers
    queue for it up to the busy timeout; one that still cannot have it is answered 503.
    """
    try:
        with transaction.atomic():
            response = respond()
            if response.status_code >= 400:
                transaction.set_rollback(True)
    except DatabaseError as exc:
        detail = _unavailable(exc)
        if detail is None:
            raise
        logger.warning("%s %s: %s", request.method, request.path, exc)
        return JsonResponse({"detail": detail}, status=503)
    return response


def exception_handler(exc, context):
    """The REST views' error answers: the file services' and framework's, and 503 for faults
    that a retry may get past."""
    from tamsel.files.views.util import exception_handler as file_exception_handler

    detail = _unavailable(exc)
    if detail is not None:
        request = context.get("request")
        logger.warning("%s %s: %s", getattr(request, "method", "?"), getattr(request, "path", "?"), exc)
        return Response({"detail": detail}, status=503)
    return file_exception_handler(exc, context)


class JSONParser(parsers.JSONParser):
    """JSON bodies held to MAX_JSON_DEPTH, and text that is Unicode (no lone surrogate, which the
    database could not store)."""

    def parse(self, stream, media_type=None, parser_context=None):
        try:
            return jsondepth.parse(lambda: super(JSONParser, self).parse(stream, media_type, parser_context),
                                   settings.MAX_JSON_DEPTH)
        except jsondepth.BodyError as error:
            raise ParseError(f"JSON parse error - {error}.") from None


# Django's own answers for requests that reach no view, in the REST routes' form.
def not_found(request, exception=None):
    return JsonResponse({"detail": "Not found."}, status=404)


def bad_request(request, exception=None):
    return JsonResponse({"detail": "Bad request."}, status=400)


def server_error(request):
    return JsonResponse({"detail": "Internal server error."}, status=500)
