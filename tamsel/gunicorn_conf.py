"""How gunicorn serves the backend: `gunicorn -c python:tamsel.gunicorn_conf tamsel.wsgi:application`.

Pre-forked sync workers, each serving one request at a time on its own database connection. The
application is loaded once in the master (one start-up, quick replacement of a worker), and the
master holds no database connection when it forks, so no worker inherits one.

A request that runs past the time limit has its worker ended (SIGABRT, then SIGKILL) and a fresh
one forked in its place: work for a client that has long given up is not carried on for minutes.
"""
import json
import os

from gunicorn.glogging import Logger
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
    """(workers, request time limit, shutdown grace, port). Read under `exit_on_error`: gunicorn
    loads this file inside its own error handling, which prints a traceback for whatever escapes;
    a wrong setting ends it here instead, with its one line."""
    # gunicorn takes its times in whole seconds.
    return (env.whole("TAMSEL_WEB_WORKERS", max(1, min(cores(), MAX_DEFAULT_WORKERS))),
            env.whole("TAMSEL_REQUEST_TIMEOUT", 30, what="a whole number of seconds"),
            env.whole("TAMSEL_SHUTDOWN_GRACE", 3, what="a whole number of seconds"),
            env.port("KS_BACKEND_PORT", 8000))


# REQUEST_TIMEOUT: seconds a request may take before its worker is ended. SHUTDOWN_GRACE: seconds
# the workers get to finish their requests at shutdown; below the five seconds after which
# `make run` kills what is left, so that they end on their own.
WEB_WORKERS, REQUEST_TIMEOUT, SHUTDOWN_GRACE, PORT = _read_settings()


class SystemLogger(Logger):
    """gunicorn's logger, writing the system's line format."""

    error_fmt = logs.FORMAT
    datefmt = None


class Worker(SyncWorker):
    """gunicorn's sync worker. A request stopped by the time limit is answered 503 with the
    backend's JSON error, not with gunicorn's HTML page of a 500 (which would say the backend
    failed, when it was only too slow)."""

    timed_out = False

    def handle_abort(self, sig, frame):
        # The master's signal at the time limit; the exit it raises unwinds the request.
        self.timed_out = True
        super().handle_abort(sig, frame)

    def handle_error(self, req, client, addr, exc):
        if not (self.timed_out and isinstance(exc, SystemExit)):
            return super().handle_error(req, client, addr, exc)
        self.log.warning("Stopped %s %s at the time limit of %s s", getattr(req, "method", "?"),
                         getattr(req, "uri", "?"), self.cfg.timeout)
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
