"""The record routes of a served backend: many clients at once, failing brokers, hostile bodies.

Each backend here is a child process as `make run` starts one (the Procfile's line: migrate, then
gunicorn with the project's configuration; or waitress's many threads in its place) on its own
SQLite file, with a HOME of its own, in a temporary folder.
"""
import http.client
import json
import pathlib
import socket
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import served

TOKEN = served.TOKEN

# One xdist worker runs these: they start servers and keep many threads busy.
pytestmark = pytest.mark.xdist_group("served_backend")

# The Procfile's line with waitress in place of gunicorn: many threads in one process.
WAITRESS = served.procfile_command("backend").split("&&")[0] + \
    "&& exec waitress-serve --listen=127.0.0.1:{port} --threads=16 tamsel.wsgi:application"


def start_backend(tmp, server="gunicorn", **env):
    """A backend with a data folder made by hand (as an older release would have left it), its
    broker's port unused unless told otherwise."""
    data = tmp / "data"
    data.mkdir(exist_ok=True)
    data.chmod(0o755)
    backend = served.Backend(tmp, WAITRESS if server == "waitress" else None,
                             TAMSEL_BROKER_URL=f"redis://127.0.0.1:{served.free_port()}/0", **env)
    backend.server = server
    return backend.start()


@pytest.fixture(scope="module", params=["gunicorn", "waitress"])
def backend(request, tmp_path_factory):
    """Server mode, with background tasks run in the request's own process."""
    # Several gunicorn workers, so that writers also meet across processes, not only threads.
    backend = start_backend(tmp_path_factory.mktemp("served"), request.param, TAMSEL_WEB_WORKERS="4")
    try:
        yield backend
    finally:
        backend.stop()


@pytest.fixture(scope="module")
def project(backend):
    status, created, _ = backend.request("POST", "/api/projects/", {"name": "shared", "owner": "any"})
    assert status == 201, created
    return created["project_id"]


def _new_project(backend, name="p"):
    status, created, _ = backend.request("POST", "/api/projects/", {"name": name, "owner": "any"})
    assert status == 201, created
    return created["project_id"]


class TestConcurrentClients:
    CLIENTS = 16
    ROUNDS = 4

    def test_every_acknowledged_record_is_whole_and_nothing_fails(self, backend, project):
        statuses = []
        acknowledged = {}  # model id -> the dataset ids it was created with
        removed = set()
        lock = threading.Lock()

        def client(n):
            for r in range(self.ROUNDS):
                s, dataset, _ = backend.request("POST", "/api/datasets/", {"project": project, "name": f"d{n}.{r}"})
                statuses.append(s)
                if s != 201:
                    continue
                links = [dataset["dataset_id"]]
                s, model, _ = backend.request("POST", "/api/models/", {"name": f"m{n}.{r}", "datasets": links})
                statuses.append(s)
                if s != 201:
                    continue
                with lock:
                    acknowledged[model["model_id"]] = links
                s, _, _ = backend.request("PATCH", f"/api/models/{model['model_id']}/", {"saved_by": f"c{n}"})
                statuses.append(s)
                s, _, _ = backend.request("PATCH", f"/api/projects/{project}/", {"name": f"shared {n}"})
                statuses.append(s)
                if r % 2:
                    s, _, _ = backend.request("DELETE", f"/api/models/{model['model_id']}/")
                    statuses.append(s)
                    if s == 204:
                        removed.add(model["model_id"])

        with ThreadPoolExecutor(self.CLIENTS) as pool:
            list(pool.map(client, range(self.CLIENTS)))

        failures = [s for s in statuses if s >= 500]
        status, models, _ = backend.request("GET", "/api/models/")
        assert status == 200
        half_written = [m["model_id"] for m in models if m["project"] == project and not m["datasets"]]
        assert (len(failures), half_written) == (0, []), \
            f"{len(failures)} of {len(statuses)} requests failed; {len(half_written)} of {len(models)} models half-written"
        stored = {m["model_id"]: m["datasets"] for m in models}
        for model_id, links in acknowledged.items():
            if model_id in removed:
                assert model_id not in stored
            else:
                assert stored[model_id] == links


class TestChangeRacingRemoval:
    TRIES = 15

    def test_a_removed_project_stays_removed_and_keeps_no_live_record_without_folder(self, backend):
        for attempt in range(self.TRIES):
            project_id = _new_project(backend, f"race {attempt}")
            folder = pathlib.Path(backend.upload_root) / str(project_id) / "upload"
            assert folder.is_dir()
            start = threading.Barrier(2)
            answers = {}

            def send(method, body=None):
                start.wait()
                answers[method] = backend.request(method, f"/api/projects/{project_id}/", body)[0]

            threads = [threading.Thread(target=send, args=("PATCH", {"name": f"renamed {attempt}"})),
                       threading.Thread(target=send, args=("DELETE",))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert answers["DELETE"] == 204
            assert answers["PATCH"] in (200, 404)
            status, _, _ = backend.request("GET", f"/api/projects/{project_id}/")
            assert (attempt, status, folder.exists()) == (attempt, 404, False)


class TestBodyLimit:
    def test_a_declared_length_over_the_limit_is_refused_unread(self, backend):
        size = 17 * 1024 * 1024
        conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=30)
        conn.putrequest("POST", "/api/projects/")
        for key, value in (("X-Tamsel-Token", TOKEN), ("Content-Type", "application/json"),
                           ("Content-Length", str(size))):
            conn.putheader(key, value)
        conn.endheaders()
        if backend.server == "waitress":
            # It hands a request on only once the whole body is in (spooled to disk): send it.
            conn.send(b"[" + b" " * (size - 2) + b"]")
        # gunicorn hands it on at once: the answer must come without the announced body.
        response = conn.getresponse()
        assert response.status == 413
        assert "detail" in json.loads(response.read())
        conn.close()

    def test_a_chunked_body_over_the_limit_is_refused(self, backend, project):
        def chunks():
            yield b'{"name": "big", "owner": "any", "pad": "'
            for _ in range(17):
                yield b"x" * (1024 * 1024)
            yield b'"}'

        head = ("POST /api/projects/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"X-Tamsel-Token: {TOKEN}\r\nTransfer-Encoding: chunked\r\n\r\n").encode()

        def send(client):
            # The server answers once it has read past the limit and closes: the rest of the body
            # may then meet a closed connection, which is no fault of the server.
            try:
                client.sendall(head)
                for chunk in chunks():
                    client.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                client.sendall(b"0\r\n\r\n")
            except OSError:
                pass

        # The answer is read while the body goes out, before a close of the server's can lose it.
        with socket.create_connection(("127.0.0.1", backend.port), timeout=60) as client:
            sender = threading.Thread(target=send, args=(client,))
            sender.start()
            response = http.client.HTTPResponse(client)
            response.begin()
            content = response.read()
            sender.join(60)
        assert response.status == 413
        assert "detail" in json.loads(content)

    @pytest.mark.parametrize("chunked", [False, True])
    def test_a_body_within_the_limit_is_served(self, backend, chunked):
        body = json.dumps({"name": "n", "owner": "any", "pad": "x" * (1024 * 1024)}).encode()
        conn = http.client.HTTPConnection("127.0.0.1", backend.port, timeout=30)
        conn.request("POST", "/api/projects/", body=iter([body[:1000], body[1000:]]) if chunked else body,
                     encode_chunked=chunked, headers={"X-Tamsel-Token": TOKEN, "Content-Type": "application/json"})
        response = conn.getresponse()
        assert (response.status, json.loads(response.read())["name"]) == (201, "n")
        conn.close()


def test_the_database_and_its_journal_are_the_owners_alone(backend, project):
    # The server makes the write-ahead log and its index while it writes, and removes them when
    # its last connection closes: look while writes go on.
    seen = {}
    done = threading.Event()

    def write():
        n = 0
        while not done.is_set():
            backend.request("PATCH", f"/api/projects/{project}/", {"name": f"mode check {n}"})
            n += 1

    writer = threading.Thread(target=write)
    writer.start()
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not {"tamsel.sqlite3-wal", "tamsel.sqlite3-shm"} <= set(seen):
            for path in backend.data.glob("tamsel.sqlite3*"):
                try:
                    seen[path.name] = stat.S_IMODE(path.stat().st_mode)
                except FileNotFoundError:
                    pass
    finally:
        done.set()
        writer.join()
    assert set(seen) >= {"tamsel.sqlite3", "tamsel.sqlite3-wal", "tamsel.sqlite3-shm"}
    assert seen == {name: 0o600 for name in seen}


@pytest.fixture(scope="module")
def records(backend):
    """A project with a dataset, a model and a notebook, for the hostile requests to aim at."""
    project_id = _new_project(backend, "target")
    dataset = backend.request("POST", "/api/datasets/", {"project": project_id, "name": "d"})[1]
    model = backend.request("POST", "/api/models/", {"project": project_id, "name": "m"})[1]
    notebook = backend.request("POST", "/api/notebooks/", {"project": project_id, "name": "n"})[1]
    return {"project": project_id, "dataset": dataset["dataset_id"], "model": model["model_id"],
            "notebook": notebook["notebook_id"]}


BIG = 10**30
HUGE_ID = "1" * 40


def _nested(depth):
    return ("[" * depth + "]" * depth).encode()


MULTIPART = ("--b\r\nContent-Disposition: form-data; name=\"graphSettings\"\r\n\r\n{}\r\n--b--\r\n").encode()

HOSTILE = [
    # (method, path, JSON body or raw bytes, content type, status)
    ("GET", f"/api/models/{HUGE_ID}/", None, None, 404),
    ("PATCH", f"/api/projects/{HUGE_ID}/", {"name": "x"}, None, 404),
    ("DELETE", f"/api/datasets/{HUGE_ID}/", None, None, 404),
    ("POST", f"/api/models/{HUGE_ID}/save_json/", {}, None, 404),
    ("GET", "/api/models/1.5/", None, None, 404),
    ("POST", "/api/models/", {"name": "m", "project": BIG}, None, 400),
    ("POST", "/api/models/", {"name": "m", "datasets": [BIG]}, None, 400),
    ("PATCH", "/api/models/{model}/", {"datasets": [-BIG]}, None, 400),
    ("POST", "/api/datasets/", {"name": "d", "project": "{project}.5"}, None, 400),
    ("POST", "/api/datasets/", {"name": "d", "project": "{project}"}, None, 400),
    ("POST", "/api/datasets/", {"name": "d", "project": True}, None, 400),
    ("POST", "/api/datasets/", {"name": "d", "project": 1.5}, None, 400),
    ("PATCH", "/api/datasets/{dataset}/", {"models": "{model}"}, None, 400),
    ("POST", "/api/notebooks/", {"name": "n", "project": [1]}, None, 400),
    ("POST", "/api/projects/", _nested(100_000), "application/json", 400),
    ("PATCH", "/api/models/{model}/", _nested(200), "application/json", 400),
    ("POST", "/api/models/{model}/save_json/", b'{"a":' * 150 + b"1" + b"}" * 150, "application/json", 400),
    ("POST", "/api/models/{model}/save_json/", MULTIPART, "multipart/form-data; boundary=b", 415),
    ("POST", "/api/projects/", b"name=p&owner=any", "application/x-www-form-urlencoded", 415),
    ("POST", "/api/projects/", b"{not json", "application/json", 400),
    ("POST", "/api/projects/", b'{"name": "\xff", "owner": "any"}', "application/json", 400),
    ("POST", "/api/projects/", [{"name": "p", "owner": "any"}], None, 400),
    ("POST", "/api/notebooks/", {"name": "n", "project": "{project}", "location": 5}, None, 400),
    ("PATCH", "/api/notebooks/{notebook}/", {"location": {"path": "/x"}}, None, 400),
    ("PATCH", "/api/notebooks/{notebook}/", {"location": "/a\x00b"}, None, 400),
    ("POST", "/api/projects/", {"name": "a\x00b", "owner": "any"}, None, 400),
    ("PATCH", "/api/datasets/{dataset}/", {"location": "/data\x00.csv"}, None, 400),
    ("POST", "/api/issues/", b"not json", "application/json", 400),
    ("POST", "/api/issues/", _nested(100_000), "application/json", 400),
    ("POST", "/api/issues/", {"title": "t", "labels": ["bug"]}, None, 400),
]


def _fill(value, ids):
    if isinstance(value, str):
        text = value.format(**ids)
        return text
    if isinstance(value, list):
        return [_fill(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: _fill(v, ids) for k, v in value.items()}
    return value


@pytest.mark.parametrize("method, path, body, kind, expected", HOSTILE,
                         ids=[f"{m} {p} {i}" for i, (m, p, *_) in enumerate(HOSTILE)])
def test_hostile_requests_get_a_client_error_in_json(backend, records, method, path, body, kind, expected):
    path = path.format(**records)
    if isinstance(body, bytes):
        status, answer, _ = backend.request(method, path, raw=body, headers={"Content-Type": kind})
    else:
        status, answer, _ = backend.request(method, path, None if body is None else _fill(body, records))
    assert (status, type(answer)) == (expected, dict), answer
    # Nothing of a refused write is stored.
    status, models, _ = backend.request("GET", "/api/models/")
    assert [m["model_id"] for m in models if m["project"] == records["project"]] == [records["model"]]
    assert backend.request("GET", f"/api/models/{records['model']}/get_json/")[1] == {}


@pytest.fixture(scope="module")
def unlucky_backend(tmp_path_factory):
    """A backend whose broker's port has nothing listening, and whose writers wait briefly."""
    backend = start_backend(tmp_path_factory.mktemp("unlucky"), TAMSEL_DATABASE_BUSY_TIMEOUT="0.5",
                            TAMSEL_TASKS_EAGER="0")
    try:
        yield backend
    finally:
        backend.stop()


def test_a_write_that_cannot_have_the_lock_changes_nothing_and_may_be_retried(unlucky_backend):
    import sqlite3

    holder = sqlite3.connect(unlucky_backend.data / "tamsel.sqlite3", isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        status, answer, _ = unlucky_backend.request("POST", "/api/projects/", {"name": "late", "owner": "any"})
        assert (status, sorted(answer)) == (503, ["detail"])
        assert unlucky_backend.request("GET", "/api/projects/")[0] == 200  # readers are not held up
    finally:
        holder.rollback()
        holder.close()
    status, created, _ = unlucky_backend.request("POST", "/api/projects/", {"name": "late", "owner": "any"})
    assert status == 201
    names = [p["name"] for p in unlucky_backend.request("GET", "/api/projects/")[1]]
    assert names.count("late") == 1


def test_a_removal_that_cannot_be_scheduled_changes_nothing(unlucky_backend):
    backend = unlucky_backend
    project_id = _new_project(backend, "kept")
    folder = pathlib.Path(backend.upload_root) / str(project_id) / "upload"
    started = time.monotonic()
    status, answer, _ = backend.request("DELETE", f"/api/projects/{project_id}/")
    took = time.monotonic() - started
    assert (status, sorted(answer)) == (503, ["detail"])
    status, project, _ = backend.request("GET", f"/api/projects/{project_id}/")
    assert (status, project["is_removed"], folder.is_dir()) == (200, False, True)
    assert backend.request("DELETE", f"/api/projects/{project_id}/")[0] == 503  # a retry meets the row
    assert took < 5
