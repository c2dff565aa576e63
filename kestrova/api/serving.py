"""The kernel's HTTP server: waitress, with the callers it refuses refused before their bodies.

Waitress reads a request's whole body, to memory and then to a temporary file, before the
application sees the request. The kernel's checks of who may call it (`CallerPolicy` in
`kestrova.api.base`) and of the body's declared size therefore run here, on the parsed head,
as soon as it is complete: a refused request answers at once with the kernel's JSON error and
its connection is closed without reading the body. A chunked body is refused once a chunk's
size says it passes the limit. The WSGI application runs the same checks again, for servers
other than this one.

The head itself is read here too, as its bytes arrive, so that what a caller sends, with or
without the token, costs the server work in proportion to what its bounds let through and no
more: a head past them (fields, bytes of a field, bytes in all) answers 431 as soon as a bound is
passed, and a line ended by a bare LF (or a bare CR anywhere) answers 400 at once, where waitress
would wait for a CR LF CR LF that never comes. A complete head is parsed in one pass over its
lines; repeated fields are joined once.

A head whose body could be framed two ways (Content-Length beside Transfer-Encoding, codings that
do not end in chunked, Transfer-Encoding in HTTP/1.0) answers 400 and closes the connection: a
proxy in front that framed it the other way would otherwise have the rest of the body run as a
request of its own. A head the parser cannot take answers 400 as well, with one warning line, and
so does a Content-Length that is no size a body can have. A request whose target is in absolute
form is judged by the target's authority, not by its Host field.

Settings, read at start:

    KS_SERVER_THREADS     threads that serve requests (default 8); must exceed
                          KS_MAX_DATATYPES_CALLS, so that calls waiting on the backend or on a
                          dataset always leave threads for /health, polls and starts
    KS_CONNECTION_LIMIT   connections open at once; past it new ones wait (default 1000)
    KS_CHANNEL_TIMEOUT    seconds a connection may stay silent, or take to send a request's
                          head, before it is closed (default 30)
    KS_MAX_HEAD_FIELDS    header fields a request's head may have (default 100)
    KS_MAX_HEAD_FIELD_BYTES  bytes of one header field, name, value and folded lines (default 8192)
    KS_MAX_HEAD_BYTES     bytes of a request's head in all, request line included (default 16384)
"""
import collections
import functools
import io
import json
import logging
import resource
import time

import waitress
from waitress.buffers import OverflowableBuffer
from waitress.channel import HTTPChannel
from waitress.parser import HTTPRequestParser, ParsingError, TransferEncodingNotImplemented, crack_first_line, split_uri
from waitress.receiver import ChunkedReceiver, FixedStreamReceiver
from waitress.rfc7230 import HEADER_FIELD_RE, ONLY_DIGIT_RE
from waitress.task import ErrorTask, WSGITask
from waitress.utilities import BadRequest, Error, RequestEntityTooLarge, ServerNotImplemented

from kshared import env

logger = logging.getLogger(__name__)
# The kernel's start puts the repeat filter on this logger: a flood of bad heads is a line or two.
refusal_logger = logging.getLogger("kestrova.api.refusals")

DEFAULT_THREADS = 8
DEFAULT_CONNECTION_LIMIT = 1000
DEFAULT_CHANNEL_TIMEOUT = 30.0
# As gunicorn bounds a head's fields and Node its bytes: far above what a browser, the backend's
# client or curl sends, far below what costs the server anything to look at.
DEFAULT_MAX_HEAD_FIELDS = 100
DEFAULT_MAX_HEAD_FIELD_BYTES = 8 * 1024
DEFAULT_MAX_HEAD_BYTES = 16 * 1024
# Descriptors beside the connections: the listening socket, the trigger, logs, dataset files.
SPARE_DESCRIPTORS = 64
# Bytes read from a connection at once. Waitress's 8 KiB made reading a large body cost more than
# parsing it (the Python around each read); this is a read's buffer, not a bound on anything.
RECV_BYTES = 256 * 1024
# The largest Content-Length taken as a number: a body of more bytes than a file can have is no body.
LARGEST_LENGTH = 2 ** 63 - 1

HeadLimits = collections.namedtuple("HeadLimits", "fields field_bytes head_bytes")
DEFAULT_HEAD_LIMITS = HeadLimits(DEFAULT_MAX_HEAD_FIELDS, DEFAULT_MAX_HEAD_FIELD_BYTES, DEFAULT_MAX_HEAD_BYTES)

CR, SP, HT = 13, 32, 9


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
        "head_limits": HeadLimits(
            env.whole("KS_MAX_HEAD_FIELDS", DEFAULT_MAX_HEAD_FIELDS, environ=environ),
            env.size("KS_MAX_HEAD_FIELD_BYTES", DEFAULT_MAX_HEAD_FIELD_BYTES, environ=environ),
            env.size("KS_MAX_HEAD_BYTES", DEFAULT_MAX_HEAD_BYTES, environ=environ)),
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


def _codings(values):
    return [coding.strip(b" \t").lower() for value in values for coding in value.split(b",") if coding.strip(b" \t")]


def _content_length(value):
    """The body's length a Content-Length field gives, or ParsingError. Digits alone, and a number a
    body can have: Python would refuse to read one of thousands of digits (a ValueError nothing
    here expects), and one of hundreds is no size but a caller's test of the server."""
    raw = value.encode("latin-1")
    if not ONLY_DIGIT_RE.match(raw):
        raise ParsingError("Content-Length is invalid")
    digits = raw.lstrip(b"0") or b"0"
    length = int(digits) if len(digits) <= len(str(LARGEST_LENGTH)) else None
    if length is None or length > LARGEST_LENGTH:
        raise ParsingError("Content-Length is invalid: larger than any body")
    return length


class HeadTooLarge(Exception):
    """A head past one of the server's bounds; its text says which."""


class KernelRequestParser(HTTPRequestParser):
    def __init__(self, adj, channel, limits=DEFAULT_HEAD_LIMITS):
        super().__init__(adj)
        self._channel = channel
        self._limits = limits
        # Made when the request's first bytes arrive.
        self.begun = time.time()
        # The head as it arrives: a line is looked at once, when it ends; the line not yet ended is
        # held to the bounds as it grows.
        self._head = bytearray()
        self._line_start = 0  # where the line not yet ended starts
        self._request_line = None  # where the request line starts, once one has begun
        self._fields = 0
        self._field_bytes = 0  # of the field being read, its folded lines included

    # -- the head, as it arrives

    def received(self, data):
        if self.completed:
            return 0
        if self.headers_finished:
            consumed = super().received(data)
            self._refuse_a_chunk_too_large()
        else:
            consumed = self._receive_head(data)
        if self.completed:
            # The channel sends 100 Continue to a request that asked for it once its head is
            # read, and then marks it not completed, to read its body; a request completed here
            # has none to read (refused, or without a body), so it is answered as it stands.
            self.expect_continue = False
            if self.error is not None:
                # The rest of this read belongs to a body that is refused, not to a next request.
                return len(data)
        return consumed

    def _receive_head(self, data):
        head = self._head
        head += data
        try:
            end = self._look_at(head)
        except ParsingError as e:
            self._refuse_head(BadRequest(e.args[0]), "Refused a request whose head cannot be read (%s) from %s",
                              repr(e.args[0]))
            return len(data)
        except HeadTooLarge as e:
            self._refuse_head(KernelError(431, "Request Header Fields Too Large", f"The request head has {e}"),
                              "Refused a request whose head is past the server's bounds (%s) from %s", str(e))
            return len(data)
        if end is None:
            return len(data)
        consumed = len(data) - (len(head) - end)
        self.header_bytes_received = end
        header_plus = bytes(head[self._request_line:end - 4])
        self._head = None
        self._take_head(header_plus)
        return consumed

    def _look_at(self, head):
        """Where the head ends in `head` (past its blank line), or None while it goes on; looks
        at the lines ended since the last call. ParsingError for a line end that is not CR LF,
        HeadTooLarge past a bound."""
        limits = self._limits
        start = self._line_start
        while True:
            lf = head.find(b"\n", start)
            if lf < 0:
                break
            if lf >= limits.head_bytes:
                raise HeadTooLarge(f"more than {limits.head_bytes} bytes")
            if lf == 0 or head[lf - 1] != CR:
                raise ParsingError("a line of the head ends in LF alone, not CR LF")
            if head.find(b"\r", start, lf - 1) >= 0:
                raise ParsingError("a line of the head holds a CR that does not end it")
            length = lf - 1 - start
            if self._request_line is None:
                if length:
                    self._request_line = start
                # else a blank line before the request line, which a client may send after a body
            elif not length:
                self._line_start = lf + 1
                return lf + 1
            elif head[start] in (SP, HT):
                self._field_bytes += length  # a folded line, part of the field before it
            else:
                self._fields += 1
                self._field_bytes = length
                if self._fields > limits.fields:
                    raise HeadTooLarge(f"more than {limits.fields} fields")
            if self._request_line is not None and self._fields and self._field_bytes > limits.field_bytes:
                raise HeadTooLarge(f"a field of more than {limits.field_bytes} bytes")
            start = self._line_start = lf + 1
        # The line not yet ended: refused by what it has already, not once it ends.
        if head.find(b"\r", start, len(head) - 1) >= 0:
            raise ParsingError("a line of the head holds a CR that does not end it")
        if len(head) > limits.head_bytes:
            raise HeadTooLarge(f"more than {limits.head_bytes} bytes")
        if self._request_line is not None and start > self._request_line:
            pending = len(head) - start
            if head[start:start + 1] in (b" ", b"\t"):
                pending += self._field_bytes
            if pending > limits.field_bytes:
                raise HeadTooLarge(f"a field of more than {limits.field_bytes} bytes")
        return None

    def _refuse_head(self, error, template, reason):
        address = self._channel.addr
        refusal_logger.warning(template, reason[:200],
                               address[0] if isinstance(address, tuple) and address else "?")
        self._head = None
        self.error = error
        self.headers_finished = self.completed = True
        self.connection_close = True

    def _take_head(self, header_plus):
        """As waitress takes a complete head: parsed, then the body's receiver made or the
        request completed."""
        try:
            self.parse_header(header_plus)
        except ParsingError as e:
            self.error = BadRequest(e.args[0])
            self.completed = True
        except TransferEncodingNotImplemented as e:
            self.error = ServerNotImplemented(e.args[0])
            self.completed = True
        else:
            if self.body_rcv is None:
                self.completed = True
            if self.content_length > 0 and self.content_length >= self.adj.max_request_body_size:
                self.error = RequestEntityTooLarge(f"exceeds max_body of {self.adj.max_request_body_size}")
                self.completed = True
        self.headers_finished = True

    def _refuse_a_chunk_too_large(self):
        """A chunk whose size alone takes the body past the limit is refused once its size is
        read, not once the bytes that would pass the limit have been sent."""
        body = self.body_rcv
        if self.completed or not self.chunked or body is None or not body.chunk_remainder:
            return
        if self.body_bytes_received + body.chunk_remainder >= self.adj.max_request_body_size:
            self.error = RequestEntityTooLarge(f"exceeds max_body of {self.adj.max_request_body_size}")
            self.completed = True
            self.connection_close = True

    # -- the complete head, parsed once

    def parse_header(self, header_plus):
        try:
            self._parse(header_plus)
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

    def _parse(self, header_plus):
        """Waitress's parse of a head, in one pass over its lines (CR LF ends each: checked as
        they arrived), with the framing checked on the fields as they were sent."""
        lines = header_plus.split(b"\r\n")
        first_line = lines[0].rstrip()
        self.first_line = first_line
        fields = []
        for line in lines[1:]:
            if line[:1] in (b" ", b"\t"):
                if not fields:
                    raise ParsingError('Malformed header line "%s"' % str(line, "latin-1"))
                fields[-1].append(line)
            elif line:
                fields.append([line])
        values = {}  # WSGI key -> its values in order
        framing = {b"transfer-encoding": [], b"content-length": []}
        for parts in fields:
            field = HEADER_FIELD_RE.match(parts[0] if len(parts) == 1 else b"".join(parts))
            if not field:
                raise ParsingError("Invalid header")
            name, value = field.group("name", "value")
            value = value.strip(b" \t")
            framing_values = framing.get(name.lower())
            if framing_values is not None:
                framing_values.append(value)
            if b"_" in name:
                # As waitress: a name with "_" would read as one with "-" in the environ.
                continue
            values.setdefault(name.upper().replace(b"-", b"_").decode("latin-1"), []).append(value)
        headers = self.headers
        for key, parts in values.items():
            # Repeated fields joined once, as waitress joins them one by one.
            headers[key] = b", ".join(parts).decode("latin-1")

        command, uri, version = crack_first_line(first_line)
        if command == uri == version == b"":
            raise ParsingError("Start line is invalid")
        self.request_uri = uri.decode("latin-1")
        self.command = command.decode("latin-1")
        self.version = version = version.decode("latin-1")
        try:
            self.proxy_scheme, self.proxy_netloc, self.path, self.query, self.fragment = split_uri(uri)
        except ValueError as e:
            # The standard URL split rejects some targets the request line's pattern lets
            # through (an unclosed "[" of an IPv6 host): a malformed head like any other,
            # not an error of the server's loop, which would log a traceback and answer nothing.
            raise ParsingError("Bad URI") from e
        if uri[:7].lower() == b"http://" or uri[:8].lower() == b"https://":
            # A target in absolute form names the host: the Host field is not what is asked for.
            headers["HOST"] = self.proxy_netloc
        self.url_scheme = self.adj.url_scheme
        self._check_framing(framing[b"transfer-encoding"], framing[b"content-length"])

        connection = headers.get("CONNECTION", "").lower()
        if version == "1.0" and connection != "keep-alive":
            self.connection_close = True
        if version == "1.1":
            # The server hands the application the body unchunked.
            headers.pop("TRANSFER_ENCODING", None)
            codings = _codings(framing[b"transfer-encoding"])
            if any(coding != b"chunked" for coding in codings):
                raise TransferEncodingNotImplemented("Transfer-Encoding requested is not supported.")
            if codings:
                self.chunked = True
                self.body_rcv = ChunkedReceiver(OverflowableBuffer(self.adj.inbuf_overflow))
            self.expect_continue = headers.get("EXPECT", "").lower() == "100-continue"
            if connection == "close":
                self.connection_close = True
        if not self.chunked:
            self.content_length = _content_length(headers.get("CONTENT_LENGTH", "0"))
            if self.content_length > 0:
                self.body_rcv = FixedStreamReceiver(self.content_length, OverflowableBuffer(self.adj.inbuf_overflow))

    def _check_framing(self, transfer_encoding, content_length):
        """ParsingError when the body's end could be read two ways. Waitress alone lets chunked
        win over Content-Length and keeps the connection, and in HTTP/1.0 frames by
        Content-Length whatever Transfer-Encoding says."""
        if not transfer_encoding:
            return
        if content_length:
            raise ParsingError("Content-Length and Transfer-Encoding in one request")
        if self.version != "1.1":
            raise ParsingError("Transfer-Encoding in a request that is not HTTP/1.1")
        codings = _codings(transfer_encoding)
        if not codings or codings[-1] != b"chunked":
            raise ParsingError("Transfer-Encoding that does not end in chunked")


class KernelChannel(HTTPChannel):
    error_task_class = JSONErrorTask

    def parser_class(self, adj):
        return KernelRequestParser(adj, self, getattr(self.server, "head_limits", DEFAULT_HEAD_LIMITS))

    def screen(self, request):
        """(status, message) of the refusal of a request by its head, or None."""
        policy = getattr(self.server, "caller_policy", None)
        if policy is None:
            return None
        # The environ the application would get, so that both checks decide alike; whether a
        # body follows is the parser's to say (a chunked one has no Content-Length yet).
        return policy.refusal(WSGITask(self, _Head(request)).get_environment(),
                              has_body=request.chunked or request.content_length > 0)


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
    head_limits = options.pop("head_limits", None) or DEFAULT_HEAD_LIMITS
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
            listener.head_limits = head_limits
            listener.maintenance = functools.partial(_maintenance, listener)
    return server


def serve(app, **options):
    """Serves `app` until the process is stopped, as `waitress.serve` does."""
    waitress.serve(app, _server=create_server, **options)
