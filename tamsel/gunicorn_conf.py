"""How gunicorn serves the backend: `gunicorn -c python:tamsel.gunicorn_conf tamsel.wsgi:application`.

Pre-forked sync workers, each serving one request at a time on its own database connection. The
application is loaded once in the master (one start-up, quick replacement of a worker), and the
master holds no database connection when it forks, so no worker inherits one.

A request that runs past the time limit has its worker ended (SIGABRT, then SIGKILL) and a fresh
one forked in its place: work for a client that has long given up is not carried on for minutes.
The log then names the request (method and path) and the limit.

A sync worker serves one connection at a time, so a client that sends its request slowly holds a
whole worker: a connection that has not sent its whole request (headers and body) within
TAMSEL_REQUEST_READ_SECONDS is closed. Facing untrusted networks, a buffering reverse proxy in
front does this better (see the README).
"""
import json
import mmap
import os
import time

from gunicorn.glogging import Logger
from gunicorn.http.body import Body, ChunkedReader
from gunicorn.http.errors import NoMoreData
from gunicorn.workers.sync import SyncWorker

from kshared import env, logs

# Workers are sized by the cores this process may run on; more than this brings nothing to a
# single SQLite file.
MAX_DEFAULT_WORKERS = 8


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


@env.exit_on_error
def _read_settings():
    """(workers, request time limit, shutdown grace, port, request read deadline). Read under
    `exit_on_error`: gunicorn loads this file inside its own error handling, which prints a
    traceback for whatever escapes; a wrong setting ends it here instead, with its one line."""
    # The time limit is the backend's setting, which its sweep reads too; imported here, where a
    # wrong value anywhere in the backend's settings ends the start with its one line.
    from tamsel.settings import request_timeout

    # gunicorn takes its times in whole seconds.
    workers = env.whole("TAMSEL_WEB_WORKERS", max(1, min(cores(), MAX_DEFAULT_WORKERS)))
    timeout = request_timeout()
    return (workers, timeout,
            env.whole("TAMSEL_SHUTDOWN_GRACE", 3, what="a whole number of seconds"),
            env.port("KS_BACKEND_PORT", 8000),
            _read_seconds(timeout))


def _read_seconds(timeout):
    """Seconds a connection has to send its whole request: at most half the time limit, so that a
    slow client has its connection closed rather than its worker killed. 10 by default, or half the
    time limit when that is less; a longer time set is refused, not lowered."""
    most = timeout / 2
    seconds = env.seconds("TAMSEL_REQUEST_READ_SECONDS", min(10.0, most))
    if seconds > most:
        raise env.SettingError("TAMSEL_REQUEST_READ_SECONDS", env.text("TAMSEL_REQUEST_READ_SECONDS"),
                               f"a number of seconds greater than 0 and at most {most:g} "
                               "(half of TAMSEL_REQUEST_TIMEOUT)")
    return seconds


# REQUEST_TIMEOUT: seconds a request may take before its worker is ended. SHUTDOWN_GRACE: seconds
# the workers get to finish their requests at shutdown; below the five seconds after which
# `make run` kills what is left, so that they end on their own. REQUEST_READ_SECONDS: seconds a
# connection has to send its whole request.
WEB_WORKERS, REQUEST_TIMEOUT, SHUTDOWN_GRACE, PORT, REQUEST_READ_SECONDS = _read_settings()


class _Requests:
    """What each worker is serving (method and path), where the master can read it: a shared
    page of one slot per worker, handed out at fork. The master names the request when it ends a
    worker at the time limit, even one stuck where it cannot log."""

    SIZE = 512

    def __init__(self, slots):
        self.slots = slots
        self.page = mmap.mmap(-1, slots * self.SIZE)

    def free_slot(self, workers):
        taken = {getattr(w, "request_slot", None) for w in workers}
        return next((i for i in range(self.slots) if i not in taken), None)

    def write(self, slot, text):
        data = text.encode("utf-8", "replace")[:self.SIZE - 1]
        self.page[slot * self.SIZE:(slot + 1) * self.SIZE] = data + bytes(self.SIZE - len(data))

    def read(self, slot):
        return self.page[slot * self.SIZE:(slot + 1) * self.SIZE].split(b"\0", 1)[0].decode("utf-8", "replace")


REQUESTS = _Requests(2 * WEB_WORKERS + 2)
_arbiter = None  # the master, once it forks its first worker


class SystemLogger(Logger):
    """gunicorn's logger, writing the system's line format. The master's lines about a worker
    ended at the time limit say which request it served and the limit (gunicorn's own take a
    SIGKILL there for running out of memory)."""

    error_fmt = logs.FORMAT
    datefmt = None

    def __init__(self, cfg):
        super().__init__(cfg)
        self.timed_out = {}  # pid -> the request it served, of workers ended at the time limit

    def critical(self, msg, *args, **kwargs):
        if msg == "WORKER TIMEOUT (pid:%s)" and args:
            worker = _arbiter.WORKERS.get(args[0]) if _arbiter is not None else None
            slot = getattr(worker, "request_slot", None)
            serving = (REQUESTS.read(slot) if slot is not None else "") or "a request"
            self.timed_out[args[0]] = serving
            msg, args = "WORKER TIMEOUT (pid:%s): %s passed the time limit of %s s; ending it", \
                (args[0], serving, self.cfg.timeout)
        super().critical(msg, *args, **kwargs)

    # A worker's end at a stop, one line per worker: the master's own lines say the same once.
    PER_WORKER_ENDS = ("Worker exiting (pid: %s)", "Worker (pid:%s) was sent %s!")

    def info(self, msg, *args, **kwargs):
        if msg in self.PER_WORKER_ENDS:
            return super().debug(msg, *args, **kwargs)
        super().info(msg, *args, **kwargs)

    def error(self, msg, *args, **kwargs):
        if msg.startswith("Worker (pid:%s) was sent %s!") and len(args) == 2 and args[0] in self.timed_out:
            # The time limit's SIGKILL, for a worker that did not end on the first signal.
            msg, args = "Worker (pid:%s) killed: %s passed the time limit of %s s", \
                (args[0], self.timed_out.pop(args[0]), self.cfg.timeout)
        elif msg.startswith("Worker (pid:%s) exited") and args:
            self.timed_out.pop(args[0], None)
        super().error(msg, *args, **kwargs)


class _ReadDeadline(NoMoreData, TimeoutError):
    """The request did not come in within its deadline. Before the request is handed on, the
    worker takes it for a client gone; while the application reads the body, for a time-out."""

    def __str__(self):
        return "the request did not arrive in time"


class _DeadlineSocket:
    """A client's socket whose reads all end by one deadline, until the answer begins."""

    def __init__(self, sock, addr, log):
        self._sock, self._addr, self._log = sock, addr, log
        self._deadline = time.monotonic() + REQUEST_READ_SECONDS
        self._answering = False

    def recv(self, *args):
        if self._answering:
            return self._sock.recv(*args)
        left = self._deadline - time.monotonic()
        try:
            if left <= 0:
                raise TimeoutError
            self._sock.settimeout(left)
            try:
                return self._sock.recv(*args)
            finally:
                self._sock.settimeout(None)
        except TimeoutError:
            self._log.warning("Closing the connection from %s: its request did not arrive within %s s",
                              self._addr[0] if self._addr else "?", REQUEST_READ_SECONDS)
            self._answering = True  # logged once; what follows is the close
            raise _ReadDeadline() from None

    def send(self, *args):
        self._answering = True
        return self._sock.send(*args)

    def sendall(self, *args):
        self._answering = True
        return self._sock.sendall(*args)

    def __getattr__(self, name):
        return getattr(self._sock, name)


class _LimitedChunks(ChunkedReader):
    """gunicorn's reader of a chunked body, which raises `too_large` at the chunk size that takes
    the body past `limit`: the chunk is refused at its size, not waited for until the deadline."""

    def __init__(self, req, unreader, limit, too_large):
        super().__init__(req, unreader)
        self._left = limit
        self._too_large = too_large

    def parse_chunk_size(self, unreader, data=None):
        size, rest = super().parse_chunk_size(unreader, data)
        self._left -= size
        if self._left < 0:
            raise self._too_large()
        return size, rest


class Worker(SyncWorker):
    """gunicorn's sync worker, with a deadline on reading each request and the body limit held at
    each chunk size. A request stopped by the time limit is answered 503 with the backend's JSON
    error, not with gunicorn's HTML page of a 500 (which would say the backend failed, when it
    was only too slow)."""

    timed_out = False

    def handle(self, listener, client, addr):
        super().handle(listener, _DeadlineSocket(client, addr, self.log), addr)

    def handle_request(self, listener, req, client, addr):
        if type(getattr(req.body, "reader", None)) is ChunkedReader:
            # The application's limit and its refusal; it is loaded by now (preload_app).
            from tamsel import guards, settings

            req.body = Body(_LimitedChunks(req, req.unreader, settings.MAX_REQUEST_BYTES, guards.BodyTooLarge))
        slot = getattr(self, "request_slot", None)
        if slot is not None:
            REQUESTS.write(slot, f"{req.method} {req.path}")
        try:
            return super().handle_request(listener, req, client, addr)
        finally:
            if slot is not None:
                REQUESTS.write(slot, "")

    def handle_abort(self, sig, frame):
        # The master's signal at the time limit; the exit it raises unwinds the request.
        self.timed_out = True
        super().handle_abort(sig, frame)

    def handle_error(self, req, client, addr, exc):
        if not (self.timed_out and isinstance(exc, SystemExit)):
            return super().handle_error(req, client, addr, exc)
        self.log.warning("Stopped %s %s at the time limit of %s s", getattr(req, "method", "?"),
                         getattr(req, "path", "?"), self.cfg.timeout)
        body = json.dumps({"detail": f"The request took longer than {self.cfg.timeout} seconds and was stopped."})
        head = ("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n")
        try:
            client.sendall((head + body).encode())
        except OSError:
            pass  # the client is gone already


worker_class = Worker
workers = WEB_WORKERS
timeout = REQUEST_TIMEOUT
graceful_timeout = SHUTDOWN_GRACE
preload_app = True
logger_class = SystemLogger
# No run-time control socket: it would sit in the user's home folder, one path shared by every
# backend on the machine, and nothing here needs it.
control_socket_disable = True
# Loopback only, unless the command line says otherwise.
bind = [f"127.0.0.1:{PORT}"]


def pre_fork(server, worker):
    # Whatever opened a connection in the master (an import, a check at start-up) must not hand
    # it to a worker: two processes on one SQLite handle corrupt each other's locks.
    from django.db import connections

    connections.close_all()
    global _arbiter
    _arbiter = server
    worker.request_slot = REQUESTS.free_slot(server.WORKERS.values())
