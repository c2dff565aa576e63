"""How the kernel, a child process on 127.0.0.1, frames what arrives on a connection: a body it
refuses is never asked for, a body whose end could be read two ways is refused with the
connection, and a head the parser cannot take is answered and logged in one line."""
import json
import socket
import time

import pytest

import served

pytestmark = pytest.mark.xdist_group("served_framing")

BODY_LIMIT = 256 * 1024
OVER_LIMIT = 1000 * 1024 * 1024


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("kernel")
    # A connection is never closed for silence during a test (see `converse`): a close it sees is the kernel's
    # answer to what was sent.
    with served.Kernel(tmp, KS_ALLOWED_HOSTS="127.0.0.1", KS_MAX_REQUEST_BYTES=BODY_LIMIT, KS_CHANNEL_TIMEOUT=120) as k:
        yield k


def head(kernel, start="POST /datasets/preprocessing HTTP/1.1", token=served.TOKEN, **fields):
    """A request head; `fields` by name with "_" for "-", a list value for a field sent twice."""
    lines = [start, f"Host: 127.0.0.1:{kernel.port}"]
    if token is not None:
        lines.append(f"X-Tamsel-Token: {token}")
    for name, value in fields.items():
        for one in value if isinstance(value, list) else [value]:
            lines.append(f"{name.replace('_', '-')}: {one}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def parse(data):
    """The complete answers in `data`, as (status, body), in order; an interim 100 is one."""
    answers = []
    while b"\r\n\r\n" in data:
        top, _, rest = data.partition(b"\r\n\r\n")
        lines = top.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if len(rest) < length:
            break
        answers.append((status, rest[:length]))
        data = rest[length:]
    return answers


def converse(port, data, answers=None, timeout=20):
    """Sends `data` on a new connection and reads until the kernel closes it, or until `answers`
    answers are complete when given. (answers, whether the kernel closed the connection, socket
    still open or None)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.sendall(data)
    received, closed = b"", False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and (answers is None or len(parse(received)) < answers):
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            closed = True
            break
        received += chunk
    if closed or answers is None:
        sock.close()
        sock = None
    else:
        sock.settimeout(timeout)
    return parse(received), closed, sock


def health_on(sock, kernel):
    """The status of /health asked on an open connection."""
    sock.sendall(head(kernel, "GET /health HTTP/1.1"))
    received = b""
    while not parse(received):
        chunk = sock.recv(65536)
        assert chunk, "the kernel closed a connection it should have kept"
        received += chunk
    return parse(received)[0][0]


def smuggled(kernel):
    """A request without the token to a path of its own: answered 401 and logged, by that path,
    if it is ever read as a request."""
    path = f"/smuggled-{time.monotonic_ns()}"
    return path, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{kernel.port}\r\n\r\n".encode()


def log_lines(kernel, text):
    return [line for line in kernel.output().splitlines() if text in line]


# A body refused by the head is never asked for: no 100 Continue, whether or not it was expected.

REFUSED_BY_THE_HEAD = [
    ("over the limit, expecting 100", dict(Content_Length=OVER_LIMIT, Expect="100-continue"), served.TOKEN, 413),
    ("over the limit", dict(Content_Length=OVER_LIMIT), served.TOKEN, 413),
    ("over the limit, expecting 100, no token", dict(Content_Length=OVER_LIMIT, Expect="100-continue"), None, 401),
    ("over the limit, expecting 100, wrong token", dict(Content_Length=OVER_LIMIT, Expect="100-continue"),
     "not-it", 401),
    ("chunked, expecting 100, no token", dict(Transfer_Encoding="chunked", Expect="100-continue"), None, 401),
    ("a byte over the limit, expecting 100", dict(Content_Length=BODY_LIMIT + 1, Expect="100-continue"),
     served.TOKEN, 413),
]


@pytest.mark.parametrize("what, fields, token, status", REFUSED_BY_THE_HEAD, ids=[r[0] for r in REFUSED_BY_THE_HEAD])
def test_a_refused_body_is_not_asked_for(kernel, what, fields, token, status):
    # Only the head is sent: the answer has to come without a byte of the body.
    answers, closed, _ = converse(kernel.port, head(kernel, token=token, Content_Type="application/json", **fields))
    assert [s for s, _ in answers] == [status], what
    assert set(json.loads(answers[0][1])) == {"error"}
    assert closed, what


@pytest.mark.parametrize("what, fields, body", [
    ("a body within the limit", dict(Content_Length=2, Expect="100-continue"), b"{}"),
    ("a chunked body", dict(Transfer_Encoding="chunked", Expect="100-continue"), b"2\r\n{}\r\n0\r\n\r\n"),
], ids=["within the limit", "chunked"])
def test_a_body_taken_is_asked_for_once(kernel, what, fields, body):
    answers, closed, sock = converse(kernel.port, head(kernel, Content_Type="application/json", **fields), answers=1)
    try:
        assert answers == [(100, b"")] and not closed, what
        sock.sendall(body)
        received = b""
        while len(parse(received)) < 1:
            chunk = sock.recv(65536)
            assert chunk, what
            received += chunk
        ((status, answer),) = parse(received)
        # The route's own answer to settings it cannot use: the body was read and handed on.
        assert status == 400 and "error" in json.loads(answer), (what, answer)
        assert health_on(sock, kernel) == 200
    finally:
        sock.close()


def test_a_request_without_a_body_that_expects_100_is_answered(kernel):
    answers, closed, sock = converse(kernel.port, head(kernel, "GET /health HTTP/1.1", Expect="100-continue",
                                                        Content_Length=0), answers=1, timeout=10)
    try:
        assert [s for s, _ in answers] == [200] and not closed, answers
        assert health_on(sock, kernel) == 200
    finally:
        sock.close()


# A body whose end could be read two ways: 400, the connection closed, nothing after it run.

def chunked(text):
    return f"{len(text):x}\r\n{text}\r\n0\r\n\r\n".encode()


FRAMED_TWO_WAYS = [
    ("Content-Length, then chunked", "HTTP/1.1", dict(Content_Length=len(chunked("{}")), Transfer_Encoding="chunked"),
     chunked("{}"), 400),
    ("chunked, then Content-Length", "HTTP/1.1", dict(Transfer_Encoding="chunked", Content_Length=2), chunked("{}"),
     400),
    ("Content-Length and an empty Transfer-Encoding", "HTTP/1.1", dict(Content_Length=2, Transfer_Encoding=""), b"{}",
     400),
    ("a Content-Length that is not a number, and chunked", "HTTP/1.1",
     dict(Content_Length="x", Transfer_Encoding="chunked"), chunked("{}"), 400),
    ("chunked not last", "HTTP/1.1", dict(Transfer_Encoding="chunked, gzip"), chunked("{}"), 400),
    ("chunked not last, over two fields", "HTTP/1.1", dict(Transfer_Encoding=["chunked", "gzip"]), chunked("{}"),
     400),
    ("no chunked", "HTTP/1.1", dict(Transfer_Encoding="gzip"), chunked("{}"), 400),
    ("identity", "HTTP/1.1", dict(Transfer_Encoding="identity"), chunked("{}"), 400),
    ("chunked in HTTP/1.0", "HTTP/1.0", dict(Transfer_Encoding="chunked", Connection="keep-alive"), chunked("{}"),
     400),
    ("chunked with Content-Length in HTTP/1.0", "HTTP/1.0",
     dict(Transfer_Encoding="chunked", Content_Length=2, Connection="keep-alive"), b"{}", 400),
    # The body's end is known, the coding is not served: refused as before.
    ("an unknown coding, then chunked", "HTTP/1.1", dict(Transfer_Encoding="gzip, chunked"), chunked("{}"), 501),
]


@pytest.mark.parametrize("what, start, fields, body, status", FRAMED_TWO_WAYS, ids=[r[0] for r in FRAMED_TWO_WAYS])
def test_a_body_framed_two_ways_closes_the_connection(kernel, what, start, fields, body, status):
    path, after = smuggled(kernel)
    refusals = len(log_lines(kernel, "whose head cannot be read"))
    data = head(kernel, f"POST /datasets/preprocessing {start}", Content_Type="application/json", **fields)
    answers, closed, _ = converse(kernel.port, data + body + after)
    assert [s for s, _ in answers] == [status], (what, answers)
    assert set(json.loads(answers[0][1])) == {"error"}
    assert closed, what
    # Its head would have been logged as it was read, before the connection closed.
    assert not log_lines(kernel, path), what
    if status == 400:
        assert len(log_lines(kernel, "whose head cannot be read")) == refusals + 1, what


FRAMED_ONE_WAY = [
    ("Content-Length", dict(Content_Length=2), b"{}"),
    ("chunked", dict(Transfer_Encoding="chunked"), chunked("{}")),
    ("chunked in upper case over two chunks", dict(Transfer_Encoding="CHUNKED"), b"1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("what, fields, body", FRAMED_ONE_WAY, ids=[r[0] for r in FRAMED_ONE_WAY])
def test_a_body_framed_one_way_keeps_the_connection(kernel, what, fields, body):
    # The request after the body is read as one: the body ended where it said.
    data = head(kernel, Content_Type="application/json", **fields) + body + head(kernel, "GET /health HTTP/1.1")
    answers, closed, sock = converse(kernel.port, data, answers=2)
    try:
        assert [s for s, _ in answers] == [400, 200] and not closed, (what, answers)
        assert health_on(sock, kernel) == 200
    finally:
        sock.close()


# A head the parser cannot take: 400 in the kernel's JSON, one warning line, no traceback.

@pytest.mark.parametrize("line", [
    "GET http://[::1/x HTTP/1.1",
    "GET http://[not-an-address]/x HTTP/1.1",
    "get /health HTTP/1.1",
])
def test_a_request_line_that_cannot_be_parsed(kernel, line):
    before = len(log_lines(kernel, "whose head cannot be read"))
    answers, closed, _ = converse(kernel.port, head(kernel, line))
    assert [s for s, _ in answers] == [400], (line, answers)
    assert set(json.loads(answers[0][1])) == {"error"} and closed
    assert kernel.request("GET", "/health")[0] == 200
    lines = served.wait_until(lambda: log_lines(kernel, "whose head cannot be read")[before:], 10, "the refusal's line")
    assert len(lines) == 1 and " - WARNING - kestrova.api.refusals:" in lines[0], lines
    output = kernel.output()
    assert " - ERROR - " not in output and "Traceback" not in output


def test_a_flood_of_bad_request_lines_is_a_line_or_two(tmp_path):
    with served.Kernel(tmp_path, KS_ALLOWED_HOSTS="127.0.0.1", KS_LOG_REPEAT_SECONDS=30) as kernel:
        size = len(kernel.output())
        for _ in range(200):
            answers, closed, _ = converse(kernel.port, f"GET http://[::1/x HTTP/1.1\r\nHost: 127.0.0.1:{kernel.port}"
                                                      "\r\n\r\n".encode())
            assert [s for s, _ in answers] == [400] and closed
        assert kernel.request("GET", "/health")[0] == 200
        grown = kernel.output()[size:]
    lines = [line for line in grown.splitlines() if "whose head cannot be read" in line]
    assert len(lines) == 1 and " - WARNING - kestrova.api.refusals:" in lines[0], grown
    assert "'Bad URI'" in lines[0] and "127.0.0.1" in lines[0]
    assert " - ERROR - " not in grown and "Traceback" not in grown and len(grown) < 2000, grown
