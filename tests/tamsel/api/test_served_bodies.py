"""Bodies a client sends wrong, on every route of the served backend that takes one: each is the
client's fault (a 4xx), stores nothing, and costs the log no traceback.

The backend is the one `make run` serves (the Procfile's line: migrate, then gunicorn with the
backend's configuration), with a read deadline of two seconds so that the clients that miss it
are quick to test.
"""
import base64
import http.client
import json
import os
import re
import socket
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import served

# One xdist worker runs these: they start a server and keep its workers busy.
pytestmark = pytest.mark.xdist_group("served_bodies")

READ_SECONDS = 2
WORKERS = 6
# Leading white space a dripped body begins with: at a byte every 0.1 s it outlasts the read
# deadline even of a connection that waited for a worker while the others were served.
PADDING = b" " * 128


@pytest.fixture(scope="module")
def backend(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("bodies")
    # Issues go to a closed loopback port, the analytics relay likewise: nothing leaves the machine.
    with served.Backend(tmp, TAMSEL_WEB_WORKERS=str(WORKERS), TAMSEL_REQUEST_READ_SECONDS=str(READ_SECONDS),
                        TAMSEL_FILE_UPLOAD_ROOT=tmp / "uploads",
                        TAMSEL_GITHUB_API_ENDPOINT="http://127.0.0.1:9/issues",
                        TAMSEL_MIXPANEL_API_JS_ENDPOINT="http://127.0.0.1:9") as server:
        yield server


@pytest.fixture(scope="module")
def records(backend):
    records = served.project_with_records(backend)
    project = records["project"]
    assert backend.request("POST", f"/api/models/{records['model']}/save_json/", {"layers": [1.5]})[0] == 204
    folder = os.path.join(backend.upload_root, str(project), "upload", "kept")
    os.makedirs(folder)
    records["folder"] = folder
    return records


JSON = "application/json"
FORM = "application/x-www-form-urlencoded"

# (method, path, content type, body): every route that reads a body, with one it would take.
ROUTES = [
    ("POST", "/api/projects/", JSON, '{"name": "new", "owner": "any"}'),
    ("PATCH", "/api/projects/{project}/", JSON, '{"name": "changed"}'),
    ("POST", "/api/notebooks/", JSON, '{"project": {project}, "name": "new"}'),
    ("PATCH", "/api/notebooks/{notebook}/", JSON, '{"name": "changed"}'),
    ("POST", "/api/datasets/", JSON, '{"project": {project}, "name": "new"}'),
    ("PUT", "/api/datasets/{dataset}/", JSON, '{"project": {project}, "name": "changed"}'),
    ("POST", "/api/models/", JSON, '{"project": {project}, "name": "new"}'),
    ("PATCH", "/api/models/{model}/", JSON, '{"name": "changed"}'),
    ("POST", "/api/models/{model}/save_json/", JSON, '{"layers": [2.5]}'),
    ("POST", "/api/issues/", JSON, '{"title": "t", "body": "b"}'),
    ("DELETE", "/api/files/folder/", JSON, '{"path": "kept", "project_id": {project}}'),
    ("POST", "/api/mixpanel/track/", FORM,
     "data=" + base64.b64encode(b'{"event": "e", "properties": {}}').decode()),
]
JSON_ROUTES = [route for route in ROUTES if route[2] == JSON]


def filled(text, records):
    for name, value in records.items():
        text = text.replace("{" + name + "}", str(value))
    return text


def head(method, path, kind, framing):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tamsel-Token: {served.TOKEN}\r\n"
            f"Content-Type: {kind}\r\n{framing}\r\n").encode()


def answer_of(client):
    response = http.client.HTTPResponse(client)
    response.begin()
    content = response.read()
    return response.status, content


def in_drops(client, pieces, gap):
    """Sends `pieces` one at a time, `gap` seconds apart, until the server answers or closes."""
    stop = threading.Event()

    def drip():
        for piece in pieces:
            try:
                client.sendall(piece)
            except OSError:
                return
            if stop.wait(gap):
                return

    thread = threading.Thread(target=drip)
    thread.start()
    return stop, thread


# Each fault: how the request goes out on a connection of its own, and the status it must get.

def stalled(client, method, path, kind, body):
    client.sendall(head(method, path, kind, f"Content-Length: {len(body)}\r\n") + body[:len(body) // 2])
    return answer_of(client)


def dripped(client, method, path, kind, body):
    body = PADDING + body
    client.sendall(head(method, path, kind, f"Content-Length: {len(body)}\r\n"))
    stop, thread = in_drops(client, [body[i:i + 1] for i in range(len(body))], 0.1)
    try:
        return answer_of(client)
    finally:
        stop.set()
        thread.join()


def dripped_chunks(client, method, path, kind, body):
    client.sendall(head(method, path, kind, "Transfer-Encoding: chunked\r\n"))
    body = PADDING + body
    stop, thread = in_drops(client, [b"1\r\n%s\r\n" % body[i:i + 1] for i in range(len(body))], 0.1)
    try:
        return answer_of(client)
    finally:
        stop.set()
        thread.join()


def short_and_closed(client, method, path, kind, body):
    # The whole body would do, but it is less than its Content-Length said: the client is gone.
    client.sendall(head(method, path, kind, f"Content-Length: {len(body) + 16}\r\n") + body)
    client.shutdown(socket.SHUT_WR)
    return answer_of(client)


def huge_chunk(client, method, path, kind, body):
    # Past any limit; the body's first bytes follow, the rest never comes. Waiting for it would
    # end at the read deadline, in a 408.
    client.sendall(head(method, path, kind, "Transfer-Encoding: chunked\r\n") + b"FFFFFFFFFF\r\n" + body)
    return answer_of(client)


FAULTS = [
    # (fault, status, whether the read deadline is what ends it)
    (stalled, 408, True),
    (dripped, 408, True),
    (dripped_chunks, 408, True),
    (short_and_closed, 400, False),
    (huge_chunk, 413, False),
]


def stored(backend, records):
    """Everything the routes above could change."""
    lists = {name: backend.request("GET", f"/api/{name}/")[1] for name in ("projects", "datasets", "models",
                                                                           "notebooks")}
    document = backend.request("GET", f"/api/models/{records['model']}/get_json/")[1]
    return lists, document, os.path.isdir(records["folder"])


def sent_to_every_route(backend, records, send, routes):
    """{route: (status, answer)} of `send` on each route at once, on connections of their own."""

    def one(route):
        method, path, kind, body = route
        with socket.create_connection(("127.0.0.1", backend.port), timeout=60) as client:
            return send(client, method, filled(path, records), kind, filled(body, records).encode())

    with ThreadPoolExecutor(len(routes)) as pool:
        return dict(zip([f"{m} {p}" for m, p, _, _ in routes], pool.map(one, routes)))


def log_lines(backend, before):
    return [line for line in backend.output()[before:].splitlines() if re.match(r"^\S+ \S+ - [A-Z]+ - ", line)]


@pytest.mark.parametrize("send, status, deadline", FAULTS, ids=[fault.__name__ for fault, _, _ in FAULTS])
def test_a_body_sent_wrong_is_the_clients_fault_on_every_route(backend, records, send, status, deadline):
    before_state, before = stored(backend, records), len(backend.output())
    answers = sent_to_every_route(backend, records, send, ROUTES)
    wrong = {route: answer for route, answer in answers.items() if answer[0] != status}
    assert not wrong, f"expected {status}: {wrong}"
    assert all(json.loads(content)["detail"] for _, content in answers.values())
    assert stored(backend, records) == before_state
    # No traceback, no error; a deadline is one warning line, the server's.
    log = backend.output()[before:]
    assert "Traceback" not in log, log
    warnings = [line for line in log_lines(backend, before) if " - INFO - " not in line]
    assert all(" - WARNING - " in line for line in warnings), log
    if deadline:
        assert len(warnings) == len(ROUTES), log
        assert all("did not arrive within" in line for line in warnings), log


def with_number(body, number):
    """The JSON `body` with one more member holding `number` as written."""
    return body[:-1] + f', "extra": {number}}}'


@pytest.mark.parametrize("number", ["1e400", "-1e400"])
def test_a_number_beyond_the_float_range_is_refused_wherever_json_is_taken(backend, records, number):
    before_state, before = stored(backend, records), len(backend.output())
    answers = {}
    for method, path, kind, body in JSON_ROUTES:
        text = filled(with_number(body, number), records).encode()
        answer = backend.request(method, filled(path, records), raw=text, headers={"Content-Type": kind})
        answers[f"{method} {path}"] = answer[:2]
    wrong = {route: answer for route, answer in answers.items() if answer[0] != 400}
    assert not wrong, wrong
    assert all("beyond the range of a float" in answer["detail"] for _, answer in answers.values())
    assert stored(backend, records) == before_state
    assert "Traceback" not in backend.output()[before:]
