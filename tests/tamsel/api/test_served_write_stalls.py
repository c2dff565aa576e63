"""Writes of the served backend that no single client, broker or document can stall.

Every backend here is the one `make run` serves (the Procfile's line: migrate, then gunicorn with
the backend's configuration) on a SQLite file of its own, with a Redis of its own as broker.
"""
import contextlib
import http.client
import json
import os
import re
import socket
import sqlite3
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import served

# One xdist worker runs these, one after the other: they start servers and keep many threads busy.
pytestmark = pytest.mark.xdist_group("served_write_stalls")

# What an unrelated write may take while another client stalls, on a loaded machine.
UNRELATED_WRITE_SECONDS = 1.0


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    with served.Redis(tmp_path_factory.mktemp("redis")) as server:
        yield server


@pytest.fixture(scope="module")
def backend(tmp_path_factory, redis):
    """Server mode, tasks published to the module's Redis (no worker takes them), a broker
    deadline of 2 s, no issue service."""
    tmp = tmp_path_factory.mktemp("backend")
    # Issues are filed with a service on a closed loopback port: what gets past the checks is 502.
    with served.Backend(tmp, TAMSEL_IS_CONTAINERIZED="1", TAMSEL_TASKS_EAGER="0", TAMSEL_BROKER_URL=redis.url,
                        TAMSEL_FILE_UPLOAD_ROOT=tmp / "uploads", TAMSEL_BROKER_TIMEOUT="2",
                        TAMSEL_GITHUB_API_ENDPOINT="http://127.0.0.1:9/issues") as server:
        yield server


created = served.created


@pytest.fixture(scope="module")
def records(backend):
    return served.project_with_records(backend)


def in_background(call):
    """Starts `call()` in a thread; the returned function waits for it and gives its result."""
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", call()))
    thread.start()

    def outcome(timeout=60):
        thread.join(timeout)
        assert not thread.is_alive(), "the stalled request did not end"
        return result["value"]

    return outcome


@contextlib.contextmanager
def half_sent_body(backend, redis, records):
    body = json.dumps({"project": records["project"], "name": "slow"}).encode()
    head = (f"POST /api/datasets/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tamsel-Token: {served.TOKEN}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", backend.port), timeout=30) as client:
        client.sendall(head + body[:len(body) // 2])
        yield
        client.sendall(body[len(body) // 2:])
        answer = client.makefile("rb").read()
    assert answer.startswith(b"HTTP/1.1 201"), answer[:200]


@contextlib.contextmanager
def frozen_broker(backend, redis, records):
    project = created(backend, "/api/projects/", {"name": "to remove", "owner": "any"})["project_id"]
    folder = os.path.join(backend.upload_root, str(project), "upload")
    redis.pause()
    try:
        removal = in_background(lambda: backend.request("DELETE", f"/api/projects/{project}/"))
        yield
        status, answer, _ = removal()
    finally:
        redis.resume()
    assert (status, sorted(answer)) == (503, ["detail"])
    status, stored, _ = backend.request("GET", f"/api/projects/{project}/")
    assert (status, stored["is_removed"], os.path.isdir(folder)) == (200, False, True)
    assert backend.request("DELETE", f"/api/projects/{project}/")[0] == 204  # the broker is back


@contextlib.contextmanager
def repeated_ids(backend, redis, records):
    body = {"project": records["project"], "name": "many", "datasets": [records["dataset"]] * 400_000}
    outcome = in_background(lambda: backend.request("POST", "/api/models/", body))
    yield
    status, model, _ = outcome()
    assert (status, model["datasets"]) == (201, [records["dataset"]])


def document(size):
    """A model document of about `size` bytes of JSON, of many small objects as graphs are."""
    layer = {"type": "Dense", "units": 64, "activation": "relu", "inputs": ["a", "b"], "name": "x" * 40}
    count = size // len(json.dumps(dict(layer, id=10**7)))
    return {"graphSettings": {"layers": [dict(layer, id=i) for i in range(count)]}}


@contextlib.contextmanager
def large_document(backend, redis, records):
    doc = document(15 * 1024 * 1024)
    path = f"/api/models/{records['model']}/save_json/"
    outcome = in_background(lambda: backend.request("POST", path, doc))
    yield
    assert outcome()[0] == 204
    status, stored, _ = backend.request("GET", f"/api/models/{records['model']}/get_json/")
    assert (status, stored == doc) == (200, True)


@pytest.mark.parametrize("stall", [half_sent_body, frozen_broker, repeated_ids, large_document])
def test_an_unrelated_write_goes_on_while_one_request_stalls(backend, redis, records, stall):
    with stall(backend, redis, records):
        time.sleep(0.5)  # the stalled request is in a worker by now
        began = time.monotonic()
        status, answer, _ = backend.request("POST", "/api/projects/", {"name": "unrelated", "owner": "any"})
        took = time.monotonic() - began
        assert (status, took < UNRELATED_WRITE_SECONDS) == (201, True), (answer, took)


def test_many_concurrent_writers_are_all_served(backend, records):
    clients, seconds = 64, 20.0
    statuses = []
    stop_at = time.monotonic() + seconds

    def client(n):
        mine = []
        while time.monotonic() < stop_at:
            status, dataset, _ = backend.request("POST", "/api/datasets/", {"project": records["project"],
                                                                            "name": f"c{n}"})
            mine.append(status)
            if status == 201:
                mine.append(backend.request("PATCH", f"/api/datasets/{dataset['dataset_id']}/", {"name": "r"})[0])
            mine.append(backend.request("PATCH", f"/api/projects/{records['project']}/", {"name": f"p{n}"})[0])
        return mine

    with ThreadPoolExecutor(clients) as pool:
        for mine in pool.map(client, range(clients)):
            statuses += mine
    failed = [s for s in statuses if s >= 500]
    assert (len(failed), len(statuses) > clients) == (0, True), f"{len(failed)} of {len(statuses)} writes failed"


def raw_request(backend, head, body=b"", parse=True):
    """The status and JSON answer (the bytes, unless `parse`) of bytes sent as they are, on a
    connection of their own."""
    with socket.create_connection(("127.0.0.1", backend.port), timeout=30) as client:
        client.sendall(head + body)
        response = http.client.HTTPResponse(client)
        response.begin()
        content = response.read()
    return response.status, json.loads(content) if content and parse else content


def chunked(path, chunks):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tamsel-Token: {served.TOKEN}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + chunks


LONE = '"\\udc80"'  # as a file name that is no UTF-8 reaches JSON from Python

TEXT_CASES = [
    # (method, path, JSON text, status)
    ("POST", "/api/projects/", '{"name": ' + LONE + ', "owner": "any"}', 400),
    ("POST", "/api/projects/", '{"name": "p", "owner": "any", ' + LONE + ': 1}', 400),
    ("PATCH", "/api/datasets/{dataset}/", '{"location": "/data/' + LONE[1:-1] + '.csv"}', 400),
    ("POST", "/api/notebooks/", '{"project": {project}, "name": "n", "location": ' + LONE + '}', 400),
    ("POST", "/api/models/{model}/save_json/", '{"graphSettings": {"layers": [{"name": "\\ud800x"}]}}', 400),
    ("POST", "/api/models/{model}/save_json/", '{"graphSettings": {"name": "\\uDFFF"}}', 400),
    # Feedback is stored nowhere and sent on escaped: it reaches the (closed) service, 502.
    ("POST", "/api/issues/", '{"title": ' + LONE + '}', 502),
    ("POST", "/api/issues/", '{"title": "t", "body": "x' + LONE[1:-1] + '"}', 502),
    # A pair of surrogates is one character, and fine.
    ("POST", "/api/projects/", '{"name": "\\ud83d\\ude00", "owner": "any"}', 201),
    # Ids: repeated ones count once; more different ones than the limit are refused unread by the database.
    ("POST", "/api/models/", '{"project": {project}, "name": "m", "datasets": ' + json.dumps(list(range(1, 10_002)))
     + '}', 400),
]


@pytest.mark.parametrize("method, path, text, expected", TEXT_CASES, ids=[f"{m} {p} {i}" for i, (m, p, _, _) in
                                                                         enumerate(TEXT_CASES)])
def test_text_that_cannot_be_read_back_is_refused(backend, records, method, path, text, expected):
    body = text.replace("{project}", str(records["project"])).encode()
    status, answer, _ = backend.request(method, path.format(**records), raw=body,
                                        headers={"Content-Type": "application/json"})
    assert (status, type(answer)) == (expected, bytes if expected == 502 else dict), answer
    # What was stored can be read back, every list and document whole.
    for listing in ("projects", "datasets", "models", "notebooks"):
        assert backend.request("GET", f"/api/{listing}/")[0] == 200
    assert backend.request("GET", f"/api/models/{records['model']}/get_json/")[0] == 200


# A query's bytes that are no UTF-8, or spell a lone surrogate in it: escaped and sent as they are.
QUERY_TEXTS = ["%ED%B2%80", "%FF", b"\xed\xb2\x80", b"\xff"]
QUERY_ROUTES = [
    ("GET", "/api/projects/?name={}"),
    ("GET", "/api/datasets/?location={}"),
    ("GET", "/api/models/{model}/get_json/?name={}"),
    ("GET", "/api/files/folder/?path={}&project_id={project}"),
    ("DELETE", "/api/files/folder/?path={}&project_id={project}"),
    ("POST", "/api/files/folder/?path={}&project_id={project}"),
    ("GET", "/api/files/folder/?path=a&project_id={}"),
    ("GET", "/api/files/resolved_dir/?path={}&project_id={project}"),
    ("GET", "/api/files/upload_dir/?project_id={}"),
    ("GET", "/api/files/pick_directory/?initial_dir={}"),
    ("GET", "/api/get_tf_hub_cache_dir/?{}"),
    ("GET", "/api/{}/"),
]


@pytest.mark.parametrize("method, route", QUERY_ROUTES, ids=[f"{m} {r}" for m, r in QUERY_ROUTES])
def test_query_text_that_is_no_unicode_is_never_a_server_error(backend, records, method, route):
    before = len(backend.output())
    for text in QUERY_TEXTS:
        target = route.replace("{}", "\0").format(**records).encode().replace(
            b"\0", text if isinstance(text, bytes) else text.encode())
        head = (method.encode() + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                + f"X-Tamsel-Token: {served.TOKEN}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        status, _ = raw_request(backend, head, parse=False)
        assert status < 500, (text, status)
    assert "Traceback" not in backend.output()[before:]


FRAMING_CASES = [
    b"zz\r\n{}\r\n0\r\n\r\n",  # a size that is no number
    b"5\r\n{}\r\n0\r\n\r\n",  # a size larger than its chunk
    b"2\r\n{}XX0\r\n\r\n",  # a chunk without its line end
    b"-2\r\n{}\r\n0\r\n\r\n",  # a negative size
]


@pytest.mark.parametrize("chunks", FRAMING_CASES)
def test_a_chunked_body_with_broken_framing_is_answered_400_without_a_traceback(backend, chunks):
    before = len(backend.output())
    status, answer = raw_request(backend, chunked("/api/projects/", chunks))
    assert (status, sorted(answer or {})) == (400, ["detail"])
    assert "Traceback" not in backend.output()[before:]


# -- slow clients and the time limit ------------------------------------------------------------


@pytest.fixture(scope="module")
def slow_backend(tmp_path_factory):
    """Four workers, a request read deadline of 2 s and a time limit of 4 s."""
    tmp = tmp_path_factory.mktemp("slow")
    with served.Backend(tmp, TAMSEL_WEB_WORKERS="4", TAMSEL_REQUEST_READ_SECONDS="2", TAMSEL_REQUEST_TIMEOUT="4",
                        TAMSEL_BROKER_TIMEOUT="2", TAMSEL_TASKS_EAGER="1") as server:
        yield server


def trickle(backend, ended, stop):
    """A client that sends its request's headers a byte at a time, and notes when it is cut off."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", backend.port), timeout=30) as client:
        try:
            client.sendall(b"GET /api/projects/ HTTP/1.1\r\n")
            while not stop.is_set():
                client.sendall(b"X")
                client.settimeout(0.3)
                try:
                    if client.recv(1024) == b"":
                        break
                except socket.timeout:
                    pass
        except OSError:
            pass  # reset by the server
        ended.append(time.monotonic() - began)


def test_slow_clients_are_cut_off_at_the_read_deadline_and_others_are_served(slow_backend):
    backend = slow_backend
    before = len(backend.output())
    ended, stop = [], threading.Event()
    slow = [threading.Thread(target=trickle, args=(backend, ended, stop)) for _ in range(2)]
    for thread in slow:
        thread.start()
    try:
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and len(ended) < len(slow):
            began = time.monotonic()
            status = backend.request("GET", "/api/projects/", timeout=10)[0]
            assert (status, time.monotonic() - began < 2) == (200, True)
            time.sleep(0.2)
    finally:
        stop.set()
        for thread in slow:
            thread.join()
    assert len(ended) == 2 and all(1.5 < t < 6 for t in ended), ended
    log = backend.output()[before:]
    assert log.count("its request did not arrive within 2.0 s") == 2, log
    assert not re.search(r"WORKER TIMEOUT|SIGKILL|killed|Traceback", log), log


def test_a_worker_ended_at_the_time_limit_is_logged_with_its_request(slow_backend):
    backend = slow_backend
    before = len(backend.output())
    holder = sqlite3.connect(backend.data / "tamsel.sqlite3", isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")  # the write waits on the database, past the time limit
        try:
            status = backend.request("POST", "/api/projects/", {"name": "late", "owner": "any"}, timeout=30)[0]
        except (http.client.HTTPException, OSError):
            status = None  # the worker was killed under it
        assert status in (503, None)
        served.wait_until(lambda: "passed the time limit of 4 s" in backend.output()[before:], 20,
                          "the time limit's log line", detail=backend.output)
    finally:
        holder.rollback()
        holder.close()
    log = backend.output()[before:]
    line = re.search(r"^\S+ \S+ - (ERROR|CRITICAL) - \S+:\d+ - "
                     r"(WORKER TIMEOUT \(pid:\d+\):|Worker \(pid:\d+\) killed:) "
                     r"POST /api/projects/ passed the time limit of 4 s", log, re.M)
    assert line and "out of memory" not in log, log
    assert backend.request("GET", "/api/projects/")[0] == 200


# -- a removal the broker lost ------------------------------------------------------------------


def test_a_removal_the_broker_lost_is_carried_out_when_the_worker_starts(tmp_path):
    root = tmp_path / "uploads"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("x")
    (tmp_path / "redis").mkdir()
    with served.Redis(tmp_path / "redis") as redis, \
            served.Backend(tmp_path, TAMSEL_IS_CONTAINERIZED="1", TAMSEL_TASKS_EAGER="0",
                           TAMSEL_FILE_UPLOAD_ROOT=root, TAMSEL_BROKER_URL=redis.url) as backend:
        lost = created(backend, "/api/projects/", {"name": "lost", "owner": "any"})["project_id"]
        folder = root / str(lost) / "upload"
        (folder / "data.csv").write_text("a\n1\n")
        assert backend.request("DELETE", f"/api/projects/{lost}/")[0] == 204
        # A removed project whose folder now leads outside the projects' area.
        linked = created(backend, "/api/projects/", {"name": "linked", "owner": "any"})["project_id"]
        (root / str(linked) / "upload").rmdir()
        (root / str(linked) / "upload").symlink_to(outside)
        with sqlite3.connect(backend.data / "tamsel.sqlite3") as db:
            db.execute("UPDATE api_project SET is_removed = 1, updated = '2000-01-01' WHERE project_id = ?", (linked,))
        redis.stop()  # the queued removal goes with it
        redis.start()
        worker = served.Worker(tmp_path, redis.url, TAMSEL_IS_CONTAINERIZED="1", TAMSEL_FILE_UPLOAD_ROOT=root,
                               TAMSEL_SWEEP_SECONDS="0.5", TAMSEL_REQUEST_TIMEOUT="1",
                               TAMSEL_BROKER_TIMEOUT="0.5")
        with worker:
            served.wait_until(lambda: not folder.exists(), 30, "the lost removal", detail=worker.output)
            time.sleep(2)  # a few more sweeps
    log = worker.output()
    # The linked project's removal takes the link, never what it leads to: a link to a folder is
    # left, and the removal fails, in full once, then in one line at each sweep.
    assert (outside / "keep").is_file() and (root / str(linked) / "upload").is_symlink()
    assert log.count("Traceback (most recent call last):") == 1, log
    assert "A symbolic link to a folder; the link is left in place" in log
    assert log.count(f"failed again for '{os.path.join(os.path.realpath(root), str(linked), 'upload')}'") >= 2, log
