"""How the kernel, a child process on 127.0.0.1, frames what arrives on a connection: a body it
refuses is never asked for, a body whose end could be read two ways is refused with the
connection, a head the parser cannot take is answered and logged in one line, and a head past the
server's bounds is refused as soon as it passes them, whoever sends it."""
import json
import socket
import statistics
import threading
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
    with served.Kernel(tmp, KS_ALLOWED_HOSTS="127.0.0.1,localhost", KS_MAX_REQUEST_BYTES=BODY_LIMIT,
                       KS_CHANNEL_TIMEOUT=120) as k:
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


# /health is open to probes alone: a GET or HEAD without a body. Anything else there without the
# token is refused by its head like any other request, its body never asked for.

@pytest.mark.parametrize("start, fields", [
    ("POST /health HTTP/1.1", dict(Content_Length=16_000_000)),
    ("POST /health HTTP/1.1", dict(Content_Length=16_000_000, Expect="100-continue")),
    ("GET /health HTTP/1.1", dict(Content_Length=16_000_000, Expect="100-continue")),
    ("GET /health HTTP/1.1", dict(Transfer_Encoding="chunked")),
    ("HEAD /health HTTP/1.1", dict(Content_Length=1)),
    ("PUT /health HTTP/1.1", {}),
    ("OPTIONS /health HTTP/1.1", {}),
], ids=["POST", "POST expecting 100", "GET with a body", "GET chunked", "HEAD with a body", "PUT", "OPTIONS"])
def test_health_without_the_token_takes_no_body(kernel, start, fields):
    before = len(log_lines(kernel, "without the kernel's access token"))
    # Only the head is sent: the answer has to come without a byte of the body.
    answers, closed, _ = converse(kernel.port, head(kernel, start, token=None, **fields))
    assert [s for s, _ in answers] == [401] and closed, answers
    served.wait_until(lambda: len(log_lines(kernel, "without the kernel's access token")) > before, 10,
                      "the refusal's line")


@pytest.mark.parametrize("fields", [{}, dict(Content_Length=0)], ids=["GET", "GET, Content-Length 0"])
def test_health_answers_a_probe_without_the_token(kernel, fields):
    answers, closed, sock = converse(kernel.port, head(kernel, "GET /health HTTP/1.1", token=None, **fields),
                                     answers=1)
    try:
        assert [s for s, _ in answers] == [200] and not closed, answers
        assert health_on(sock, kernel) == 200
    finally:
        sock.close()
    assert kernel.request("HEAD", "/health", token=None)[0] == 200


def test_health_with_the_token_takes_a_body(kernel):
    # The caller who may call everything else may send /health what it likes: Flask's answer.
    status, answer, _ = kernel.request("POST", "/health", {"a": 1})
    assert status == 405, answer


# The head: bounded in fields and bytes, refused as soon as a bound is passed, whoever sends it.

def fields_head(kernel, count, token=served.TOKEN, start="GET /health HTTP/1.1", end=True):
    """A head of `count` fields in all (Host and the token's field counted)."""
    data = head(kernel, start, token=token, X_Field=[f"value {n}" for n in range(count - 1 - (token is not None))])
    return data if end else data[:-2]


FOLDED = "first" + "\r\n two" * 2100  # one field of 8415 bytes over 2101 lines

BOUNDS = [
    ("100 fields", lambda k: fields_head(k, 100), 200),
    ("101 fields", lambda k: fields_head(k, 101), 431),
    ("101 fields, no token", lambda k: fields_head(k, 101, token=None), 431),
    ("101 fields of a head not ended", lambda k: fields_head(k, 101, end=False), 431),
    ("a field of 8192 bytes", lambda k: head(k, "GET /health HTTP/1.1", X_Big="x" * (8192 - len("X-Big: "))), 200),
    ("a field of 8193 bytes", lambda k: head(k, "GET /health HTTP/1.1", X_Big="x" * (8193 - len("X-Big: "))), 431),
    ("a field of 8193 bytes not ended", lambda k: head(k, "GET /health HTTP/1.1", X_Big="x" * 8186)[:-4], 431),
    ("a field folded past 8192 bytes", lambda k: head(k, "GET /health HTTP/1.1", X_Folded=FOLDED), 431),
    ("a head of 16385 bytes", lambda k: head(k, "GET /health HTTP/1.1", X_A="a" * 6000, X_B="b" * 6000,
                                            X_C="c" * 6000), 431),
    ("a request line of 16385 bytes", lambda k: head(k, "GET /health?" + "q" * 16385 + " HTTP/1.1"), 431),
]


@pytest.mark.parametrize("what, make, status", BOUNDS, ids=[b[0] for b in BOUNDS])
def test_a_head_past_its_bounds_answers_431(kernel, what, make, status):
    bounds = len(log_lines(kernel, "past the server's bounds"))
    tokens = len(log_lines(kernel, "access token"))
    answers, _, sock = converse(kernel.port, make(kernel), answers=1)
    try:
        assert [s for s, _ in answers] == [status], (what, answers)
        closed = sock.recv(1) == b"" if status == 431 else None
    finally:
        sock.close()
    if status == 431:
        assert closed and set(json.loads(answers[0][1])) == {"error"}, what
        lines = served.wait_until(lambda: log_lines(kernel, "past the server's bounds")[bounds:], 10, "the line")
        assert len(lines) == 1 and " - WARNING - kestrova.api.refusals:" in lines[0], lines
        # Its own kind of refusal, never taken for a missing token.
        assert len(log_lines(kernel, "access token")) == tokens


def test_a_head_past_its_bounds_is_its_own_kind_of_refusal(tmp_path):
    with served.Kernel(tmp_path, KS_LOG_REPEAT_SECONDS=30, KS_MAX_HEAD_FIELDS=10) as kernel:
        for _ in range(20):
            kernel.request("GET", "/datasets/preprocessing/x", token=None)
            kernel.request("GET", "/datasets/preprocessing/x", token=None,
                           headers={f"X-{n}": "1" for n in range(10)})
        assert kernel.request("GET", "/health")[0] == 200
        output = kernel.output()
    assert len(log_lines(kernel, "without the kernel's access token")) == 1, output
    assert len(log_lines(kernel, "past the server's bounds (more than 10 fields)")) == 1, output


def test_large_heads_without_the_token_leave_health_answering(kernel):
    """Eight callers without the token send heads of 40,000 fields (240 KB) as fast as they are
    answered: each costs the server a look at its first bytes, not a parse of all of them."""
    flood = (f"GET /datasets/preprocessing/x HTTP/1.1\r\nHost: 127.0.0.1:{kernel.port}\r\n" + "X:12\r\n" * 40_000
             + "\r\n").encode()
    stop = threading.Event()
    answered = []
    refused = len(log_lines(kernel, "past the server's bounds"))

    def send():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", kernel.port), timeout=30) as sock:
                    sock.sendall(flood)
                    sock.recv(100)
            except OSError:
                pass  # the refusal closed the connection while the head was still being sent
            answered.append(True)

    senders = [threading.Thread(target=send, daemon=True) for _ in range(8)]
    for sender in senders:
        sender.start()
    try:
        served.wait_until(lambda: len(answered) >= 8, 60, "the first refusals")
        latencies = []
        for _ in range(15):
            started = time.monotonic()
            assert kernel.request("GET", "/health", timeout=60)[0] == 200
            latencies.append(time.monotonic() - started)
    finally:
        stop.set()
        for sender in senders:
            sender.join(60)
    # Seconds before (each such head cost 0.5 s or more); milliseconds now.
    assert statistics.median(latencies) < 0.5, latencies
    assert len(log_lines(kernel, "past the server's bounds (more than 100 fields)")) > refused


# Line ends, lengths, chunk sizes and targets.

@pytest.mark.parametrize("what, data", [
    ("LF alone throughout", b"GET /health HTTP/1.1\nHost: 127.0.0.1\n\n"),
    ("LF alone once", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\nX-A: 1\r\n\r\n"),
    ("LF alone in a head not ended", b"GET /health HTTP/1.1\nHost: 127.0"),
    ("CR alone in a head not ended", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\rX-A: 1"),
    ("CR alone", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\rX-A: 1\r\n\r\n"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_a_bare_line_end_answers_400_at_once(kernel, what, data):
    before = len(log_lines(kernel, "whose head cannot be read"))
    answers, closed, _ = converse(kernel.port, data, timeout=10)
    assert [s for s, _ in answers] == [400] and closed, (what, answers)
    lines = served.wait_until(lambda: log_lines(kernel, "whose head cannot be read")[before:], 10, "the line")
    assert len(lines) == 1 and " - WARNING - kestrova.api.refusals:" in lines[0], lines


@pytest.mark.parametrize("length", ["1" * 5000, "1" * 4300, "9223372036854775808", "1" * 30, "2, 2", "-2"],
                         ids=["5000 digits", "4300 digits", "2**63", "30 digits", "twice", "negative"])
def test_an_invalid_content_length_answers_400_naming_it(kernel, length):
    answers, closed, _ = converse(kernel.port, head(kernel, Content_Type="application/json", Content_Length=length))
    assert [s for s, _ in answers] == [400] and closed, answers
    assert "Content-Length" in json.loads(answers[0][1])["error"]


def test_a_content_length_with_leading_zeros_is_its_number(kernel):
    data = head(kernel, Content_Type="application/json", Content_Length="0" * 40 + "2") + b"{}"
    answers, closed, sock = converse(kernel.port, data + head(kernel, "GET /health HTTP/1.1"), answers=2)
    sock.close()
    # The route's own answer to settings it cannot use: the body was read, then the next request.
    assert [s for s, _ in answers] == [400, 200], answers


@pytest.mark.parametrize("size", [f"{BODY_LIMIT:x}", "f" * 40], ids=["the limit", "40 hex digits"])
def test_a_chunk_past_the_limit_answers_413_at_once(kernel, size):
    # The chunk's size alone says the body is too large: its bytes are never waited for.
    data = head(kernel, Content_Type="application/json", Transfer_Encoding="chunked") + f"{size}\r\nxx".encode()
    answers, closed, _ = converse(kernel.port, data, timeout=10)
    assert [s for s, _ in answers] == [413] and closed, answers


@pytest.mark.parametrize("target, host, status", [
    ("http://evil.example/health", "127.0.0.1:{port}", 400),
    ("http://127.0.0.1:{port}/health", "evil.example", 200),
    ("HTTP://LOCALHOST:{port}/health", "evil.example", 200),
    ("http://127.0.0.1@evil.example/health", "127.0.0.1:{port}", 400),
    ("/health", "LocalHost:{port}", 200),
    ("/health", "LOCALHOST", 200),
], ids=["foreign authority", "allowed authority", "allowed authority in capitals", "user info", "Host in capitals",
        "Host in capitals, no port"])
def test_the_host_is_the_targets_authority_in_any_case(kernel, target, host, status):
    data = (f"GET {target} HTTP/1.1\r\nHost: {host}\r\nX-Tamsel-Token: {served.TOKEN}\r\n\r\n"
            .replace("{port}", str(kernel.port)).encode())
    answers, _, sock = converse(kernel.port, data, answers=1, timeout=10)
    if sock is not None:
        sock.close()
    assert [s for s, _ in answers] == [status], answers
