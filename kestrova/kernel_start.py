"""How the kernel is started: both programs that serve it, `kestrova-kernel` and
`python -m kestrova.local_kernel`, set its port and its server here before
`kestrova.coreServer.main` runs, which reads them at call time.

    KS_KERNEL_PORT         the port to serve on (default 5001)
    KS_KERNEL_HOST         where `kestrova-kernel` listens (default 0.0.0.0, every interface);
                           `local_kernel` listens on 127.0.0.1 alone, whatever it says
    KS_LOG_REPEAT_SECONDS  at most one line of a kind of waitress queue warning or refused
                           request per this many seconds; the next says how many were held (10)

and the server's own settings (`kestrova.api.serving`). A bad value, or a port another program
holds, ends the start with one line on standard error and status 2.
"""
import errno
import logging
import os
import socket
import sys

from kshared import env, logs

LOOPBACK = "127.0.0.1"
EVERY_INTERFACE = "0.0.0.0"
DEFAULT_PORT = 5001
REPEAT_LIMITED_LOGGERS = (logs.QUEUE_LOGGER, "kestrova.api.refusals")


class PortInUse(Exception):
    pass


def _server(serve, host, options):
    def serve_kernel(app, **arguments):
        arguments.update(options, host=host)
        try:
            return serve(app, **arguments)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                raise PortInUse(f"port {arguments.get('port')} is in use; choose another with KS_KERNEL_PORT") from None
            raise

    return serve_kernel


def check_port(host, port):
    """PortInUse when another program holds `port` on `host` now: said at once, not after the
    kernel's imports (TensorFlow's alone takes seconds). Only a taken port is told here; any other
    failure to listen is the server's to report when it binds."""
    try:
        addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except OSError:
        return
    for family, kind, protocol, _, address in addresses:
        try:
            with socket.socket(family, kind, protocol) as probe:
                # As the server will bind: a port left in TIME_WAIT by an earlier run is free.
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(address)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                raise PortInUse(f"port {port} is in use; choose another with KS_KERNEL_PORT") from None


def read_settings(loopback=False):
    """Every setting the kernel reads, read now: (port, host, repeat seconds, server options).

    A bad one raises `kshared.env.SettingError`. The system's runner calls it too, before it
    starts anything, so that a wrong value is found before the other programs run."""
    port = env.port("KS_KERNEL_PORT", DEFAULT_PORT)
    host = LOOPBACK if loopback else env.text("KS_KERNEL_HOST", EVERY_INTERFACE)
    repeat_seconds = env.seconds("KS_LOG_REPEAT_SECONDS", 10.0, positive=False)
    # The kernel's own start-up takes its log level when it loads; checked here first, so that a
    # wrong one is the one line of a setting error rather than a traceback from the load.
    env.choice("KS_RENDER_LOG_LEVEL", "INFO", env.LOG_LEVELS)
    from kestrova import settings  # noqa: F401  (read at import)
    from kestrova.api import serving
    from kestrova.tamsel_client import TamselClient

    # The backend's client reads its settings when the first request needs it.
    TamselClient()
    return port, host, repeat_seconds, serving.server_settings()


def start(program, loopback=False):
    """Serves the kernel; `loopback` keeps it to this machine."""
    port, host, repeat_seconds, options = read_settings(loopback)
    # The debugging server's reloader starts the kernel again in a child, on the socket it holds.
    if os.environ.get("WERKZEUG_RUN_MAIN") != "true":
        try:
            check_port(host, port)
        except PortInUse as e:
            return _port_in_use(program, e)
    from kestrova.api import serving
    from kestrova import coreServer

    # Its load set the one line format up; a warning of several lines keeps it on each of them.
    for handler in logging.getLogger().handlers:
        handler.setFormatter(logs.LineFormatter())

    coreServer.PORT_RENDERING_KERNEL = port
    coreServer.serve = _server(serving.serve, host, options)
    repeat_limit = logs.RepeatLimit(repeat_seconds)
    for name in REPEAT_LIMITED_LOGGERS:
        logging.getLogger(name).addFilter(repeat_limit)
    try:
        return coreServer.main()
    except PortInUse as e:
        return _port_in_use(program, e)


def _port_in_use(program, error):
    sys.stderr.write(f"{program}: {error}\n")
    sys.stderr.flush()
    raise SystemExit(2) from None


@env.exit_on_error(program="kestrova-kernel")
def main():
    """`kestrova-kernel`: the kernel on every interface (KS_KERNEL_HOST), port KS_KERNEL_PORT."""
    return start("kestrova-kernel")
