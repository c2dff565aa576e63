"""The kernel's HTTP server: waitress, with the callers it refuses refused before their bodies.

Waitress reads a request's whole body, to memory and then to a temporary file, before the
application sees the request. The kernel's checks of who may call it (`CallerPolicy` in
`kestrova.api.base`) and of the body's declared size therefore run here, on the parsed head,
as soon as it is complete: a refused request answers at once with the kernel's JSON error and
its connection is closed without reading the body. A chunked body is refused once it passes the
limit. The WSGI application runs the same checks again, for servers other than this one.

A head whose body could be framed two ways (Content-Length beside Transfer-Encoding, codings that
do not end in chunked, Transfer-Encoding in HTTP/1.0) answers 400 and closes the connection: a
proxy in front that framed it the other way would otherwise have the rest of the body run as a
request of its own. A head the parser cannot take answers 400 as well, with one warning line.

Settings, read at start:

    KS_SERVER_THREADS     threads that serve requests (default 8); must exceed
                          KS_MAX_DATATYPES_CALLS, so that calls waiting on the backend or on a
                          dataset always leave threads for /health, polls and starts
    KS_CONNECTION_LIMIT   connections open at once; past it new ones wait (default 1000)
    KS_CHANNEL_TIMEOUT    seconds a connection may stay silent, or take to send a request's
                          head, before it is closed (default 30)
"""
import functools
import io
import json
import logging
import resource
import time

import waitress
from waitress.channel import HTTPChannel
from waitress.parser import HTTPRequestParser, ParsingError, TransferEncodingNotImplemented, get_header_lines
from waitress.rfc7230 import HEADER_FIELD_RE
from waitress.task import ErrorTask, WSGITask
from waitress.utilities import Error, RequestEntityTooLarge

from kshared import env

logger = logging.getLogger(__name__)
# The kernel's start puts the repeat filter on this logger: a flood of bad heads is a line or two.
refusal_logger = logging.getLogger("kestrova.api.refusals")

DEFAULT_THREADS = 8
DEFAULT_CONNECTION_LIMIT = 1000
DEFAULT_CHANNEL_TIMEOUT = 30.0
# Descriptors beside the connections: the listening socket, the trigger, logs, dataset files.
SPARE_DESCRIPTORS = 64
# Bytes read from a connection at once. Waitress's 8 KiB made reading a large body cost more than
# parsing it (the Python around each read); this is a read's buffer, not a bound on anything.
RECV_BYTES = 256 * 1024


def server_settings(environ=None):
    """The server's settings from the environment (`kshared.env.SettingError` for a bad one)."""
    from kestrova import settings

    threads = env.whole("KS_SERVER_THREADS", DEFAULT_THREADS, environ=environ)
    if threads <= settings.MAX_DATATYPES_CALLS:
        raise env.SettingError("KS_SERVER_THREADS", str(threads),
                               f"a whole number greater than KS_MAX_DATATYPES_CALLS ({settings.MAX_DATATYPES_CALLS})")
    return {
        "threads": threads,
        "connection_limit": env.whole("KS_CONNECTION_LIMIT", DEFAULT_CONNECTION_LIMIT, environ=environ),
        "channel_timeout": env.seconds("KS_CHANNEL_TIMEOUT", DEFAULT_CHANNEL_TIMEOUT, environ=environ),
    }


class KernelError(Error):
    """An answer of the server itself, as the kernel answers: JSON `{"error": message}`."""

    def __init__(self, code, reason, message):
        super().__init__(message)
        self.code, self.reason = code, reason

    def to_response(self, ident=None):
        body = json.dumps({"error": self.body}).encode("utf-8")
        return f"{self.code} {self.reason}", [("Content-Type", "application/json")], body


def too_large(limit):
    return KernelError(413, "Request Entity Too Large", f"The request body is larger than {limit} bytes")


class JSONErrorTask(ErrorTask):
    """Waitress's own refusals (a malformed head, a body too large) in the kernel's JSON."""

    def execute(self):
        error = self.request.error
        if not isinstance(error, KernelError):
            if isinstance(error, RequestEntityTooLarge):
                error = too_large(self.channel.adj.max_request_body_size - 1)
            else:
                error = KernelError(error.code, error.reason, f"{error.reason}: {error.body}")
            self.request.error = error
        super().execute()


class _Head:
    """A parsed request head as the WSGI task reads it, without touching the body's buffer."""

    def __init__(self, request):
        self._request = request

    def __getattr__(self, name):
        return getattr(self._request, name)

    def get_body_stream(self):
        return io.BytesIO()


def _fields(header_plus, name):
    """The values of the header field `name` (lower-case bytes) in a head, as the parser reads
    its lines: folded lines joined, names with an underscore, which the parser drops, left out."""
    _, _, lines = header_plus.partition(b"\r\n")
    values = []
    for line in get_header_lines(lines):
        field = HEADER_FIELD_RE.match(line)
        if field is not None and field.group("name").lower() == name:
            values.append(field.group("value").strip(b" \t"))
    return values


def _codings(values):
    return [coding.strip(b" \t").lower() for value in values for coding in value.split(b",") if coding.strip(b" \t")]


class KernelRequestParser(HTTPRequestParser):
    def __init__(self, adj, channel):
        super().__init__(adj)
        self._channel = channel
        # Made when the request's first bytes arrive.
        self.begun = time.time()

    def parse_header(self, header_plus):
        try:
            try:
                super().parse_header(header_plus)
            except TransferEncodingNotImplemented:
                # A coding other than chunked: 501 when chunked still ends the list (the body's
                # end is known), 400 by the check below when it does not.
                self._check_framing(header_plus)
                raise
            except ValueError as e:
                # The standard URL split rejects some targets the request line's pattern lets
                # through (an unclosed "[" of an IPv6 host): a malformed head like any other,
                # not an error of the server's loop, which would log a traceback and answer nothing.
                raise ParsingError("Bad URI") from e
            self._check_framing(header_plus)
        except ParsingError as e:
            # The parser's reason quotes the caller's text: shortened and quoted, as every
            # refusal line does.
            reason = str(e.args[0]) if e.args else ""
            address = self._channel.addr
            refusal_logger.warning("Refused a request whose head cannot be read (%s) from %s", repr(reason[:200]),
                                   address[0] if isinstance(address, tuple) and address else "?")
            raise
        refusal = self._channel.screen(self)
        if refusal is not None:
            status, message = refusal
            code, _, reason = status.partition(" ")
            self.error = KernelError(int(code), reason, message)
            # No body is read: the parse ends with the head, and the connection closes after
            # the answer, so nothing that follows is taken for a next request.
            self.body_rcv = None
            self.content_length = 0
            self.chunked = False
            self.expect_continue = False
            self.connection_close = True

    def _check_framing(self, header_plus):
        """ParsingError when the body's end could be read two ways. Waitress alone lets chunked
        win over Content-Length and keeps the connection, and in HTTP/1.0 frames by
        Content-Length whatever Transfer-Encoding says."""
        transfer_encoding = _fields(header_plus, b"transfer-encoding")
        if not transfer_encoding:
            return
        if _fields(header_plus, b"content-length"):
            raise ParsingError("Content-Length and Transfer-Encoding in one request")
        if self.version != "1.1":
            raise ParsingError("Transfer-Encoding in a request that is not HTTP/1.1")
        codings = _codings(transfer_encoding)
        if not codings or codings[-1] != b"chunked":
            raise ParsingError("Transfer-Encoding that does not end in chunked")

    def received(self, data):
        if self.completed:
            return 0
        consumed = super().received(data)
        if self.completed:
            # The channel sends 100 Continue to a request that asked for it once its head is
            # read, and then marks it not completed, to read its body; a request completed here
            # has none to read (refused, or without a body), so it is answered as it stands.
            self.expect_continue = False
            if self.error is not None:
                # The rest of this read belongs to a body that is refused, not to a next request.
                return len(data)
        return consumed


class KernelChannel(HTTPChannel):
    error_task_class = JSONErrorTask

    def parser_class(self, adj):
        return KernelRequestParser(adj, self)

    def screen(self, request):
        """(status, message) of the refusal of a request by its head, or None."""
        policy = getattr(self.server, "caller_policy", None)
        if policy is None:
            return None
        # The environ the application would get, so that both checks decide alike.
        return policy.refusal(WSGITask(self, _Head(request)).get_environment())


def _maintenance(server, now):
    """Waitress closes connections silent for the channel time-out; this closes as well those
    whose request head has not been completed within it, a byte now and then (a slow client
    holding a connection for good)."""
    type(server).maintenance(server, now)
    cutoff = now - server.adj.channel_timeout
    for channel in list(server.active_channels.values()):
        request = channel.request
        if request is not None and not request.headers_finished and getattr(request, "begun", now) < cutoff:
            channel.will_close = True


def _raise_descriptor_limit(connection_limit):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = connection_limit + SPARE_DESCRIPTORS
    if soft != resource.RLIM_INFINITY and soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        if new < wanted:
            logger.warning("Only %d descriptors may be open: fewer than KS_CONNECTION_LIMIT (%d) connections "
                           "can be served", new, connection_limit)


def create_server(app, caller_policy=None, **options):
    """A waitress server of `app` whose channels refuse by the head (see the module's text).

    `caller_policy` defaults to the one the kernel's application keeps; `options` are waitress's
    (threads, connection_limit, channel_timeout, host, port, ...)."""
    from kestrova import settings

    if caller_policy is None:
        caller_policy = getattr(app, "extensions", {}).get("caller_policy")
    options.setdefault("max_request_body_size", settings.MAX_REQUEST_BYTES + 1)
    # poll(), not select(): select() cannot watch descriptors numbered past 1023.
    options.setdefault("asyncore_use_poll", True)
    options.setdefault("recv_bytes", RECV_BYTES)
    if "channel_timeout" in options:
        # Connections are looked at this often for the time-out.
        options.setdefault("cleanup_interval", max(1, min(30, int(options["channel_timeout"] / 2))))
    if "connection_limit" in options:
        _raise_descriptor_limit(options["connection_limit"])
    server = waitress.create_server(app, **options)
    for listener in [server, *getattr(server, "map", {}).values()]:
        if hasattr(listener, "channel_class"):
            listener.channel_class = KernelChannel
            listener.caller_policy = caller_policy
            listener.maintenance = functools.partial(_maintenance, listener)
    return server


def serve(app, **options):
    """Serves `app` until the process is stopped, as `waitress.serve` does."""
    waitress.serve(app, _server=create_server, **options)
