"""What keeps the backend's records whole under load, faults and hostile requests.

- A body over MAX_REQUEST_BYTES is refused (413) before anything reads it, whether its length is
  declared or it arrives in chunks (at the chunk size that passes the limit).
- A body that ends before its declared length is refused (400), one that misses the server's read
  deadline answered 408, on every route: neither is taken for a body.
- Every write to the records is one transaction, begun with the write lock held (the
  database's transaction mode), and undone whenever the answer is an error: a request that
  fails stores nothing.
- A database still busy after its timeout, or a task queue that cannot be reached, answers 503:
  the request changed nothing and may be sent again.
- JSON bodies nest at most MAX_JSON_DEPTH deep, and hold no text that cannot be stored as UTF-8
  and no number beyond a float's range (which would parse as infinity).
- Nothing a client controls holds the write lock: bodies are read and parsed before it is taken,
  writers of one process take it in the order they came, and work for the task queue is
  published once the write is committed (the write is taken back when the broker fails).
"""
import io
import logging
import sqlite3
import threading
import time

from django.core.handlers.wsgi import LimitedStream
from django.db import DatabaseError, transaction
from django.http import HttpResponse, JsonResponse
from rest_framework import exceptions, parsers
from rest_framework.exceptions import ParseError
from rest_framework.response import Response

from kshared import jsonbody
from tamsel import settings

logger = logging.getLogger(__name__)

SAFE_METHODS = ("GET", "HEAD", "OPTIONS", "TRACE")

_BUSY = "The database is busy; nothing was changed. Try again."
_BROKEN_BODY = "The request body ended early or its chunked framing is broken."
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
            if length > 0 and "wsgi.input" in meta:
                # Read only when a view asks for it, so that refusals still come before it.
                request._stream = _WholeBody(meta["wsgi.input"], length, request)
        elif "chunked" in meta.get("HTTP_TRANSFER_ENCODING", "").lower() and "wsgi.input" in meta:
            # A server that streams a chunked body leaves its length to the application, which
            # would otherwise read it as empty: read it here, up to one byte past the limit.
            try:
                body = _read_at_most(meta["wsgi.input"], limit + 1)
            except Exception as exc:  # the server's own framing errors, a deadline, a client gone
                return _unreadable(request, exc)
            if len(body) > limit:
                return _too_large()
            meta["CONTENT_LENGTH"] = str(len(body))
            request._stream = LimitedStream(io.BytesIO(body), len(body))
        return self.get_response(request)


class BodyTooLarge(Exception):
    """What the server's reader of a chunked body raises at a chunk size that takes the body past
    MAX_REQUEST_BYTES: refused then, before the chunk is waited for."""


class _WholeBody(LimitedStream):
    """A body of declared length, as the server hands it in, taken only whole. The server gives
    what it has when the client closes early, and the time-out of its read deadline, which the
    framework would take for a body or a fault of ours: here they are the client's (400, 408)."""

    def __init__(self, stream, length, request):
        super().__init__(stream, length)
        self._request = request

    def read(self, size=-1, /):
        want = self.limit - self._pos if size is None or size < 0 else min(size, self.limit - self._pos)
        parts = []
        while want > 0:
            part = self._checked(super().read, want)
            parts.append(part)
            want -= len(part)
        return b"".join(parts)

    def readline(self, size=-1, /):
        return self._checked(super().readline, size)

    def _checked(self, read, size):
        try:
            data = read(size)
        except TimeoutError:  # the server's read deadline; it has said so in its log
            raise RequestTimeout() from None
        except Exception as exc:  # the server's framing errors, a client gone mid-body
            _log_unreadable(self._request, exc)
            raise ParseError(_BROKEN_BODY) from None
        if not data and size != 0 and self._pos < self.limit:
            _log_unreadable(self._request, None)
            raise ParseError(_BROKEN_BODY)
        return data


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


class RequestTimeout(exceptions.APIException):
    status_code = 408
    default_detail = "The request body did not arrive in time."


def _unreadable(request, exc):
    """The answer to a body that could not be read: 408 when the server's read deadline ran out,
    413 at a chunk size past the limit, else 400 (broken framing, a client that went away). The
    connection is closed after it."""
    if isinstance(exc, TimeoutError):
        return _timed_out(JsonResponse({"detail": RequestTimeout.default_detail}, status=408))
    if isinstance(exc, BodyTooLarge):
        return _too_large()
    _log_unreadable(request, exc)
    return JsonResponse({"detail": _BROKEN_BODY}, status=400)


def _log_unreadable(request, exc):
    why = type(exc).__name__ if exc is not None else "it ended before its Content-Length"
    logger.info("%s %s: unreadable body (%s)", request.method, request.path, why)


def _timed_out(response):
    # The server has logged the deadline, with the client's address: one line says it.
    response._has_been_logged = True
    return response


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


class FairLock:
    """A lock that the threads of this process get in the order they asked for it.

    SQLite's busy handler lets waiters poll in no order, so under load one writer could wait out
    the whole busy timeout while later ones went first. Taken before the write transaction, this
    queues the writers of one process; the busy timeout is left for those of other processes.
    """

    def __init__(self):
        self._turns = threading.Condition(threading.Lock())
        self._next = 0  # the ticket the next caller draws
        self._serving = 0  # the ticket whose holder may go
        self._given_up = set()

    def acquire(self, timeout):
        with self._turns:
            ticket = self._next
            self._next += 1
            deadline = time.monotonic() + timeout
            while self._serving != ticket:
                left = deadline - time.monotonic()
                if left <= 0:
                    self._given_up.add(ticket)  # its turn is skipped when it comes
                    return False
                self._turns.wait(left)
            return True

    def release(self):
        with self._turns:
            self._serving += 1
            while self._serving in self._given_up:
                self._given_up.discard(self._serving)
                self._serving += 1
            self._turns.notify_all()


WRITE_LOCK = FairLock()


class _Write(threading.local):
    # The write this thread is running: what it publishes once committed, and how it is taken
    # back when that fails. None outside a write.
    publishes = None
    undo = None


_write = _Write()


def on_unpublished(undo):
    """Lets the running write publish its tasks after its commit: should the broker then fail,
    `undo()`, run in a transaction of its own, takes the write back, and the answer is 503. It
    answers False when there was nothing left to take back (the work went ahead after all): the
    write then stands and is answered as such. A write without one publishes inside its
    transaction."""
    if _write.publishes is not None:
        _write.undo = undo


def defer_publish(publish):
    """Keeps `publish()` for after the running write's commit; False (and nothing kept) when no
    write that allows it is running."""
    if _write.publishes is None or _write.undo is None:
        return False
    _write.publishes.append(publish)
    return True


def publishing():
    """Whether the running write keeps tasks to publish after its commit."""
    return bool(_write.publishes)


def _busy(request, exc):
    detail = _unavailable(exc)
    if detail is None:
        raise exc
    logger.warning("%s %s: %s", request.method, request.path, exc)
    return JsonResponse({"detail": detail}, status=503)


def _locked_transaction(request, work):
    """`work()` in one transaction holding this process's write lock; a busy database: 503."""
    if not WRITE_LOCK.acquire(settings.DATABASE_BUSY_TIMEOUT):
        logger.warning("%s %s: waited %s s for the other writers of this process", request.method, request.path,
                       settings.DATABASE_BUSY_TIMEOUT)
        return JsonResponse({"detail": _BUSY}, status=503)
    try:
        with transaction.atomic():
            return work()
    except DatabaseError as exc:
        return _busy(request, exc)
    finally:
        WRITE_LOCK.release()


def run_write(request, respond):
    """`respond()` in one transaction, undone when its answer is an error.

    Whatever `respond` does happens with the write lock held: read and check the body before.
    The transaction begins with the write lock (the database's transaction mode), so writers
    queue for it up to the busy timeout; one that still cannot have it is answered 503.
    """
    _write.publishes, _write.undo = [], None

    def work():
        response = respond()
        if response.status_code >= 400:
            transaction.set_rollback(True)
        return response

    try:
        response = _locked_transaction(request, work)
        publishes, undo = _write.publishes, _write.undo
    finally:
        _write.publishes, _write.undo = None, None
    if response.status_code >= 400 or not publishes:
        return response
    from tamsel.broker import deadline

    try:
        with deadline(settings.BROKER_TIMEOUT):  # one for the whole request, retries and all
            for publish in publishes:
                publish()
    except Exception as exc:
        logger.warning("%s %s: the task queue failed (%s: %s); taking the write back", request.method, request.path,
                       type(exc).__name__, exc)
        undone = []

        def take_back():
            undone.append(undo() is not False)
            return HttpResponse(status=204)

        taken_back = _locked_transaction(request, take_back)
        if taken_back.status_code >= 400:
            # The write stands; what it left undone is found and scheduled again by the worker.
            logger.error("%s %s: the write could not be taken back; the worker will schedule its work again",
                         request.method, request.path)
            return response
        if not undone[0]:
            return response  # its work is under way: the write stands
        return JsonResponse({"detail": _QUEUE_DOWN}, status=503)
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
    response = file_exception_handler(exc, context)
    if isinstance(exc, RequestTimeout) and response is not None:
        _timed_out(response)
    return response


def _read_whole(stream):
    """The body's bytes; a body that cannot be read whole is the client's fault (408, 400)."""
    if stream is None:
        return b""
    try:
        return stream.read()
    except TimeoutError:  # the server's read deadline; it has said so in its log
        raise RequestTimeout() from None
    except Exception:  # the server's framing errors, a client gone mid-body
        raise ParseError(_BROKEN_BODY) from None


class JSONParser(parsers.JSONParser):
    """JSON bodies held to MAX_JSON_DEPTH, text that is Unicode (no lone surrogate) and numbers
    within a float's range (1e400 parses as infinity): the database could store neither."""

    unicode_only = True

    def parse(self, stream, media_type=None, parser_context=None):
        raw = _read_whole(stream)
        try:
            return jsonbody.parse(lambda: super(JSONParser, self).parse(io.BytesIO(raw), media_type, parser_context),
                                  settings.MAX_JSON_DEPTH, self.unicode_only, finite=True)
        except jsonbody.BodyError as error:
            raise ParseError(f"JSON parse error - {error}.") from None


class ForwardedJSONParser(JSONParser):
    """For a body that is stored nowhere and only sent on as JSON, whose escapes carry any text:
    held to MAX_JSON_DEPTH, lone surrogates and all."""

    unicode_only = False


# Django's own answers for requests that reach no view, in the REST routes' form.
def not_found(request, exception=None):
    return JsonResponse({"detail": "Not found."}, status=404)


def bad_request(request, exception=None):
    return JsonResponse({"detail": "Bad request."}, status=400)


def server_error(request):
    return JsonResponse({"detail": "Internal server error."}, status=500)
