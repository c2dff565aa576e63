"""The kernel's backend client against a fake backend on 127.0.0.1."""
import logging
import socket
import threading
import time

import pytest

import served
from kestrova.caching.records import RecordCache
from kestrova.prep_gateway import PreprocessingSessionInterface
from kestrova.request_scope import RequestScope
from kestrova.resources.datasets import DatasetAccess
from kestrova.resources.prep_results import PrepResultsAccess
from kestrova.tamsel_client import TamselClient, TamselError, TamselTimeout
from kestrova.tasks import TaskExecutor

USER_TOKEN = "eyJ.user-token.s3cret"  # the scope fixture's raw token


class TestOperations:
    def test_get_dataset(self, backend, client, scope):
        record = backend.dataset(7, "C:\\d\\data.csv", name="cells", is_kestrova_sourced=True, type="csv")
        assert client.get_dataset(scope, 7) == record
        (request,) = backend.requests
        assert (request.method, request.path) == ("GET", "/api/datasets/7/")

    def test_create_model_sends_name_dataset_location_and_project(self, backend, client, scope):
        backend.model_creation({"model_id": 12, "name": "net"})
        assert client.create_model(scope, 7, "net", location="/m/net") == {"model_id": 12, "name": "net"}
        (request,) = backend.requests
        assert (request.method, request.path) == ("POST", "/api/models/")
        assert request.json() == {"name": "net", "datasets": [7], "location": "/m/net", "project": 4}

    def test_load_and_save_model_json(self, backend, client, scope):
        document = {"graphSettings": {"1": {"type": "IoInput"}}, "name": "net"}
        backend.model_document(3, document)
        assert client.load_model_json(scope, 3) == document
        assert client.save_model_json(scope, 3, {"graphSettings": None, "name": "net"}) == {}
        assert backend.saved == [{"graphSettings": None, "name": "net"}]
        assert [(r.method, r.path) for r in backend.requests] == [
            ("GET", "/api/models/3/get_json/"), ("POST", "/api/models/3/save_json/")]

    def test_get_tf_hub_cache_dir(self, backend, client, scope):
        backend.hub_cache({"tf_hub_cache_dir": "/cache/hub"})
        assert client.get_tf_hub_cache_dir(scope) == {"tf_hub_cache_dir": "/cache/hub"}

    def test_save_answered_without_content(self, backend, client, scope):
        backend.server.respond("POST", "/api/models/3/save_json/", status=204)
        assert client.save_model_json(scope, 3, {}) is None

    def test_ids_stay_one_path_segment(self, backend, client, scope):
        backend.server.respond("GET", "/api/datasets/..%2Fadmin%3Fx%3D1/", json={"name": "n"})
        assert client.get_dataset(scope, "../admin?x=1") == {"name": "n"}
        assert backend.requests[0].path == "/api/datasets/..%2Fadmin%3Fx%3D1/"


class TestTokens:
    def test_caller_token_and_service_token_are_sent(self, backend, scope):
        backend.hub_cache({"tf_hub_cache_dir": "/c"})
        TamselClient(base_url=backend.url, service_token="svc-token").get_tf_hub_cache_dir(scope)
        headers = backend.requests[0].headers
        assert headers["Authorization"] == f"Bearer {USER_TOKEN}"
        assert headers["X-Tamsel-Token"] == "svc-token"

    @pytest.mark.parametrize("scope_entries", [{}, {"auth_token_raw": None}, {"auth_token_raw": ""}])
    def test_no_caller_token_no_authorization(self, backend, client, scope_entries):
        backend.hub_cache({"tf_hub_cache_dir": "/c"})
        client.get_tf_hub_cache_dir(RequestScope(scope_entries))
        assert "Authorization" not in backend.requests[0].headers
        assert "X-Tamsel-Token" not in backend.requests[0].headers

    def test_tokens_are_never_logged_nor_shown_in_errors(self, backend, scope, caplog):
        client = TamselClient(base_url=backend.url, service_token="svc-s3cret")
        backend.dataset(1, "/d.csv")
        backend.fail("GET", "/api/datasets/2/", status=403)
        caplog.set_level(logging.DEBUG)
        client.get_dataset(scope, 1)
        with pytest.raises(TamselError) as info:
            client.get_dataset(scope, 2)
        shown = caplog.text + str(info.value) + repr(info.value) + repr(client)
        assert caplog.records  # the client does log its requests
        assert USER_TOKEN not in shown and "svc-s3cret" not in shown


class TestFailures:
    @pytest.mark.parametrize("status", [400, 403, 404, 500])
    def test_error_status(self, backend, client, scope, status):
        backend.fail("GET", "/api/datasets/1/", status=status)
        with pytest.raises(TamselError) as info:
            client.get_dataset(scope, 1)
        assert info.value.status_code == status and info.value.content == b"backend broke"

    @pytest.mark.parametrize("body", [b"<html>", b"[1, 2]", b"\"text\"", b""])
    def test_answer_that_is_not_a_json_object(self, backend, client, scope, body):
        backend.server.respond("GET", "/api/datasets/1/", body=body)
        with pytest.raises(TamselError):
            client.get_dataset(scope, 1)

    def test_redirect_is_not_followed(self, backend, client, scope):
        backend.server.respond("GET", "/api/datasets/1/", status=302,
                               headers={"Location": backend.server.url + "/elsewhere"})
        with pytest.raises(TamselError) as info:
            client.get_dataset(scope, 1)
        assert info.value.status_code == 302
        assert [r.path for r in backend.requests] == ["/api/datasets/1/"]

    def test_timeout(self, backend, scope):
        def slow(request):
            time.sleep(1.5)
            return 200, {}, b"{}"

        backend.server.respond("GET", "/api/get_tf_hub_cache_dir/", handler=slow)
        started = time.monotonic()
        with pytest.raises(TamselTimeout):
            TamselClient(base_url=backend.url, timeout=0.2).get_tf_hub_cache_dir(scope)
        assert time.monotonic() - started < 1.4

    def test_unreachable_backend(self, scope):
        with pytest.raises(TamselError, match="could not be reached"):
            TamselClient(base_url="http://127.0.0.1:9", timeout=2).get_dataset(scope, 1)


class RawServer:
    """A TCP server on 127.0.0.1 that answers every connection with `behaviour(connection)`:
    for answers no well-behaved HTTP server gives."""

    def __init__(self, behaviour):
        self._behaviour = behaviour
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/api"
        self.stop = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        with connection:
            connection.recv(65536)
            try:
                self._behaviour(connection, self.stop)
            except OSError:
                pass  # the client hung up, as it should

    def close(self):
        self.stop.set()
        self._listener.close()


@pytest.fixture
def raw_server():
    servers = []

    def start(behaviour):
        servers.append(RawServer(behaviour))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def trickle(data, interval=0.05):
    def send(connection, stop):
        for byte in data:
            if stop.wait(interval):
                return
            connection.sendall(bytes([byte]))
    return send


# Each byte comes well within any single read's time-out; the whole answer takes about 5 s.
TRICKLING = {
    "status-line": trickle(b"HTTP/1.1 200 OK" + b" " * 100),
    "headers": lambda c, stop: (c.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: "), trickle(b"x" * 100)(c, stop)),
    "body": lambda c, stop: (c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 102\r\n\r\n{"),
                             trickle(b" " * 100 + b"}")(c, stop)),
    # The connection closes after this answer: the client lets go of its socket early.
    "body-closing": lambda c, stop: (c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 102\r\n\r\n{"),
                                     trickle(b" " * 100 + b"}")(c, stop)),
}


class TestLimits:
    @pytest.mark.parametrize("where", sorted(TRICKLING))
    def test_a_trickling_backend_is_given_up_at_the_deadline(self, raw_server, scope, where):
        server = raw_server(TRICKLING[where])
        started = time.monotonic()
        with pytest.raises(TamselTimeout):
            TamselClient(base_url=server.url, timeout=0.5).get_dataset(scope, 1)
        assert time.monotonic() - started < 1.5

    def test_an_answer_just_within_the_size_cap_is_read(self, backend, scope):
        backend.server.respond("GET", "/api/datasets/1/", body=b'{"name": "' + b"n" * 988 + b'"}')
        assert len(TamselClient(base_url=backend.url, max_answer_bytes=1000).get_dataset(scope, 1)["name"]) == 988

    def test_an_oversized_answer_is_refused(self, backend, scope):
        backend.server.respond("GET", "/api/datasets/1/", body=b'{"name": "' + b"n" * 989 + b'"}')
        with pytest.raises(TamselError, match="larger than 1000 bytes"):
            TamselClient(base_url=backend.url, max_answer_bytes=1000).get_dataset(scope, 1)

    def test_an_endless_answer_without_a_length_is_cut_at_the_cap(self, raw_server, scope):
        def endless(connection, stop):
            connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
            while not stop.is_set():
                connection.sendall(chunk)

        server = raw_server(endless)
        with pytest.raises(TamselError, match="larger than 1048576 bytes"):
            TamselClient(base_url=server.url, timeout=10, max_answer_bytes=1 << 20).get_dataset(scope, 1)

    def test_the_session_of_a_trickling_backend_fails(self, raw_server, scope):
        server = raw_server(TRICKLING["body"])
        results = PrepResultsAccess(RecordCache())
        worker = PreprocessingSessionInterface(DatasetAccess(TamselClient(base_url=server.url, timeout=0.5)), results)
        settings = {"datasetId": 1, "featureSpecs": {"a": {"iotype": "input", "datatype": "text"}}}
        started = time.monotonic()
        worker.run(scope, settings, "s-1")
        assert time.monotonic() - started < 1.5
        record = results.get_results("s-1")
        assert record["status"] == "failed" and record["error"]["type"] == "TamselTimeout"

    def test_sessions_that_waited_through_a_time_out_fail_with_it(self, raw_server, scope):
        silent = raw_server(lambda connection, stop: stop.wait(30))
        results = PrepResultsAccess(RecordCache())
        client = TamselClient(base_url=silent.url, timeout=1)
        worker = PreprocessingSessionInterface(DatasetAccess(client), results)
        executor = TaskExecutor({"run": worker.run}, max_workers=1)
        started = time.monotonic()
        for n in range(4):
            executor.enqueue("run", scope, {"datasetId": 1, "featureSpecs": {}, "n": n}, f"s-{n}")
        assert executor.wait_idle(30)
        # One deadline for all four, not one after another.
        assert time.monotonic() - started < 2.5
        assert [results.get_results(f"s-{n}")["error"]["type"] for n in range(4)] == ["TamselTimeout"] * 4
        executor.shutdown()

    def test_an_answer_ends_the_failing_of_waiting_tasks(self, backend, raw_server, scope):
        backend.dataset(1, "/d/data.csv", name="set 1")
        silent = raw_server(lambda connection, stop: stop.wait(30))
        client = TamselClient(base_url=silent.url, timeout=0.5)
        outcomes = []
        gate = threading.Event()

        def call(url):
            client._base_url = url
            try:
                outcomes.append(client.get_dataset(scope, 1)["name"])
            except TamselTimeout:
                outcomes.append("timeout")

        executor = TaskExecutor({"call": call, "wait": lambda: gate.wait(10)}, max_workers=1)
        executor.enqueue("call", silent.url)
        executor.enqueue("call", backend.url)  # waited through the time-out: not sent
        executor.enqueue("wait")
        executor.enqueue("call", backend.url)  # waited through it too, but the backend answers meanwhile
        served.wait_until(lambda: len(outcomes) == 2, 10, "the first two calls")
        client._base_url = backend.url
        assert client.get_dataset(scope, 1)["name"] == "set 1"  # outside a task: always sent
        gate.set()
        assert executor.wait_idle(10)
        assert outcomes == ["timeout", "timeout", "set 1"]
        executor.shutdown()


def test_configuration_from_the_environment(backend, scope, monkeypatch):
    monkeypatch.setenv("KS_TAMSEL_URL", backend.url + "/")
    monkeypatch.setenv("KS_TAMSEL_TIMEOUT", "4.5")
    monkeypatch.setenv("KS_TAMSEL_TOKEN", "from-env")
    monkeypatch.setenv("KS_TAMSEL_MAX_ANSWER_BYTES", "5000")
    backend.hub_cache({"tf_hub_cache_dir": "/c"})
    client = TamselClient()
    assert (client._timeout, client._max_answer_bytes) == (4.5, 5000)
    client.get_tf_hub_cache_dir(scope)
    assert backend.requests[0].headers["X-Tamsel-Token"] == "from-env"
    assert TamselClient(base_url="http://127.0.0.1:1/x", timeout=1)._timeout == 1


@pytest.mark.parametrize("name, value, expected", [
    ("KS_TAMSEL_URL", "ftp://127.0.0.1/api", "an http or https URL"),
    ("KS_TAMSEL_TIMEOUT", "soon", "a number of seconds greater than 0"),
    ("KS_TAMSEL_TIMEOUT", "0", "a number of seconds greater than 0"),
    ("KS_TAMSEL_MAX_ANSWER_BYTES", "64MiB", "a number of bytes of at least 1"),
])
def test_a_wrong_setting_is_named(monkeypatch, name, value, expected):
    from kshared.env import SettingError

    monkeypatch.setenv(name, value)
    with pytest.raises(SettingError) as caught:
        TamselClient()
    assert str(caught.value) == f"{name} must be {expected}, not {value!r}"
