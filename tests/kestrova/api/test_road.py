"""The preprocessing road over real HTTP on loopback.

The kernel's application is served by waitress in this process; a fake backend on 127.0.0.1
answers the dataset records, whose CSV files lie in a temporary folder. A caller starts
sessions, polls them until they end, and infers data types, over HTTP only.
"""
import concurrent.futures
import errno
import http.client
import json
import threading
import time

import pytest

from served import wait_until
from kestrova.api import services as services_module
from kestrova.api.base import create_app
from kestrova.api.services import KernelServices
from kestrova.tamsel_client import TamselClient
from kestrova.tracking.tracker import EventTracker

# PyJWT warns about HMAC keys shorter than the hash (32 bytes).
KEY = "road-signing-key-for-the-road-tests"
ACCESS_TOKEN = "road-access-token"
CSV = "review,spam\n" + "".join(f"word{i} and more words {i % 3},{['Spam', 'ham'][i % 2]}\n" for i in range(12))


def settings(dataset_id, **extra):
    return {"datasetId": dataset_id, "featureSpecs": {
        "review": {"iotype": "input", "datatype": "text", "preprocessing": extra},
        "spam": {"iotype": "target", "datatype": "binary", "preprocessing": {}},
    }}


class Kernel:
    def __init__(self, backend_url, serve_wsgi, **limits):
        self.services = KernelServices(tamsel=TamselClient(base_url=backend_url, timeout=10),
                                       event_tracker=EventTracker(endpoint="", project_token=""),
                                       **{"max_workers": 4, **limits})
        self.app = create_app(preview_cache=None, services=self.services)
        self._server = serve_wsgi(self.app, threads=8)
        self.port = self._server.port

    def request(self, method, path, body=None, raw=None, token=None, access_token=ACCESS_TOKEN, with_headers=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"X-Tamsel-Token": access_token} if access_token else {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        payload = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if payload is not None:
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            text = response.read().decode()
            answer = response.status, (json.loads(text) if text else None)
            return answer + (dict(response.getheaders()),) if with_headers else answer
        finally:
            connection.close()

    def start(self, settings_dict, token=None, **extra):
        status, answer = self.request("POST", "/datasets/preprocessing", dict(datasetSettings=settings_dict, **extra),
                                      token=token)
        assert status == 202, answer
        return answer["preprocessing_session_id"]

    def poll_until_done(self, session_id, timeout=60):
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            status, answer = self.request("GET", f"/datasets/preprocessing/{session_id}")
            assert status == 200 and set(answer) == {"status_message", "is_present", "is_complete", "error"}
            if not seen or seen[-1] != answer["status_message"]:
                seen.append(answer["status_message"])
            if answer["is_complete"] or answer["status_message"] == "failed":
                return answer, seen
            assert time.monotonic() < deadline, f"session {session_id} stuck at {seen[-1]!r}"
            time.sleep(0.02)

    def close(self):
        self._server.close()
        self.services.shutdown()


@pytest.fixture
def backend(http_server, tmp_path):
    def add_dataset(dataset_id, content=CSV):
        path = tmp_path / f"set{dataset_id}.csv"
        path.write_text(content)
        http_server.respond("GET", f"/api/datasets/{dataset_id}/",
                            json={"dataset_id": dataset_id, "name": f"set{dataset_id}", "location": str(path),
                                  "is_kestrova_sourced": False})

    http_server.add_dataset = add_dataset
    return http_server


@pytest.fixture
def kernel(backend, monkeypatch, serve_wsgi):
    monkeypatch.setenv("KS_AUTH_TOKEN_KEY", KEY)
    monkeypatch.setenv("KS_ACCESS_TOKEN", ACCESS_TOKEN)
    kernel = Kernel(backend.url + "/api", serve_wsgi)
    yield kernel
    kernel.close()


@pytest.fixture
def hanging_backend(http_server):
    """A backend that answers no dataset request until released (at the latest after 30 s)."""
    release = threading.Event()

    def hang(request):
        release.wait(30)
        return 503, {}, b"gone"

    http_server.respond("GET", "/api/datasets/1/", handler=hang)
    http_server.release = release
    yield http_server
    release.set()


@pytest.fixture
def busy_kernel(hanging_backend, monkeypatch, serve_wsgi):
    """One worker and room for two waiting tasks, in front of a backend that hangs."""
    monkeypatch.setenv("KS_ACCESS_TOKEN", ACCESS_TOKEN)
    kernel = Kernel(hanging_backend.url + "/api", serve_wsgi, max_workers=1, max_waiting_tasks=2)
    yield kernel
    hanging_backend.release.set()
    kernel.close()


def test_start_poll_complete(kernel, backend, make_token, tf):
    backend.add_dataset(7)
    token = make_token({"sub": "user-7", "email": "ada@example.org"}, KEY)
    session_id = kernel.start(settings(7), token=token, logrocket_url="https://replay/1")
    final, seen = kernel.poll_until_done(session_id)
    assert final == {"status_message": "complete", "is_present": True, "is_complete": True, "error": None}
    assert seen[-1] == "complete"
    assert all(s == "Waiting for data..." or s == "Initializing preprocessing..." or s.startswith("Step ")
               for s in seen[:-1])

    metadata = kernel.services.prep_results.get_metadata(session_id)
    word_index = tf.keras.preprocessing.text.tokenizer_from_json(
        metadata["review"]["preprocessing"]["tokenizer"]).word_index
    assert {"word0", "word11", "and", "more", "words", "0", "1", "2"} <= set(word_index)
    assert metadata["spam"]["preprocessing"] == {"n_categories": 1}
    # The backend was asked with the caller's own token.
    (dataset_request,) = [r for r in backend.requests if r.path == "/api/datasets/7/"]
    assert dataset_request.headers["Authorization"] == f"Bearer {token}"

    # Equal settings name the same session.
    assert kernel.start(settings(7)) == session_id
    assert kernel.start(settings(8)) != session_id


def test_a_csv_that_cannot_be_parsed_fails(kernel, backend):
    backend.add_dataset(9, content='review,spam\n"never closed,Spam\n')
    final, _ = kernel.poll_until_done(kernel.start(settings(9)))
    assert final["status_message"] == "failed" and final["is_present"] and not final["is_complete"]
    assert final["error"]["message"] == "Error during preprocessing!"
    assert final["error"]["type"] == "ParserError" and "EOF inside string" in final["error"]["details"]


@pytest.mark.parametrize("raw, message", [
    ("{not json", "not valid JSON"),
    ("[1, 2]", "JSON object"),
    ('{"datasetSettings": [1]}', '"datasetSettings"'),
    ('{"logrocket_url": ""}', '"datasetSettings"'),
    ('{"datasetSettings": {"featureSpecs": {"a": 1}}}', "Invalid dataset settings"),
    ('{"datasetSettings": {}, "logrocket_url": 5}', '"logrocket_url"'),
    ("", "JSON object"),  # no body: no JSON, whatever the Content-Type says
])
def test_a_malformed_request_answers_400_and_starts_nothing(kernel, raw, message):
    status, answer = kernel.request("POST", "/datasets/preprocessing", raw=raw)
    assert status == 400 and message in answer["error"]
    assert kernel.services.task_executor.enqueued == 0


def test_fifty_concurrent_starts_all_complete(kernel, backend):
    backend.add_dataset(5)
    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        ids = list(pool.map(lambda i: kernel.start(settings(5, variant=i)), range(50)))
        assert len(set(ids)) == 50
        finals = list(pool.map(lambda session_id: kernel.poll_until_done(session_id, timeout=120)[0], ids))
    assert all(final["status_message"] == "complete" for final in finals)
    assert kernel.services.task_executor.enqueued == 50


def test_infer_datatypes(kernel, backend):
    backend.add_dataset(3)
    status, answer = kernel.request("GET", "/datasets/3/datatypes")
    assert status == 200
    assert answer["spam"] == {"valid": ["binary", "categorical"], "default": "binary"}
    assert "text" in answer["review"]["valid"]
    backend.add_dataset(4, content="")  # no columns: the kernel's error, in its dictionary form
    status, answer = kernel.request("GET", "/datasets/4/datatypes")
    assert status == 400
    assert answer == {"message": "Couldn't get data types because the Kernel responded with an error",
                      "details": "EmptyDataError: No columns to parse from file", "type": "EmptyDataError"}


class TestBoundedWork:
    def test_equal_starts_while_one_waits_or_runs_enqueue_once(self, busy_kernel, hanging_backend):
        def start_all(count):
            with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
                return list(pool.map(lambda _: busy_kernel.request("POST", "/datasets/preprocessing",
                                                                   {"datasetSettings": settings(1)}), range(count)))

        answers = start_all(6)  # at once: while the first is waiting to start, or running
        assert {status for status, _ in answers} == {202}
        assert len({answer["preprocessing_session_id"] for _, answer in answers}) == 1
        wait_until(lambda: len(hanging_backend.requests) == 1, 10, "one request to the backend", interval=0.01)
        assert start_all(3) == answers[:3]  # running now: still the one run
        assert busy_kernel.services.task_executor.enqueued == 1

        hanging_backend.release.set()  # the run fails (the backend answers 503) and ends
        assert busy_kernel.services.task_executor.wait_idle(10)
        assert busy_kernel.start(settings(1)) == answers[0][1]["preprocessing_session_id"]  # a new run
        wait_until(lambda: len(hanging_backend.requests) == 2, 10, "two requests to the backend", interval=0.01)

    def test_starts_beyond_the_waiting_tasks_answer_503_and_enqueue_nothing(self, busy_kernel, hanging_backend):
        first = busy_kernel.start(settings(1, n=0))
        # Running: it waits no more.
        wait_until(lambda: len(hanging_backend.requests) == 1, 10, "one request to the backend", interval=0.01)
        waiting = [busy_kernel.start(settings(1, n=n)) for n in (1, 2)]
        status, answer, headers = busy_kernel.request("POST", "/datasets/preprocessing",
                                                      {"datasetSettings": settings(1, n=3)}, with_headers=True)
        assert status == 503 and "busy" in answer["error"] and int(headers["Retry-After"]) > 0
        # A start of a session that already waits is no new work: it is answered, not refused.
        assert busy_kernel.start(settings(1, n=1)) == waiting[0]
        executor = busy_kernel.services.task_executor
        assert (executor.enqueued, executor.waiting) == (3, 2)

        hanging_backend.release.set()
        assert executor.wait_idle(10)
        assert busy_kernel.start(settings(1, n=3)) not in [first, *waiting]
        assert executor.wait_idle(10) and executor.enqueued == 4

    def test_a_session_taken_before_its_answer_is_not_parsed_again_and_a_waiting_one_is(
            self, busy_kernel, hanging_backend, monkeypatch):
        parsed = []

        class CountingJson:
            @staticmethod
            def loads(raw):
                parsed.append(raw)
                return json.loads(raw)

        monkeypatch.setattr(services_module, "json", CountingJson)

        @busy_kernel.app.after_request
        def answer_once_the_first_run_began(response):
            wait_until(lambda: len(hanging_backend.requests) >= 1, 10, "a request to the backend", interval=0.01)
            return response

        busy_kernel.start(settings(1, n=0))  # taken by the idle worker while its start is answered
        waiting = [busy_kernel.start(settings(1, n=n)) for n in (1, 2)]
        assert parsed == []
        # Waiting sessions hold their bodies only: each is parsed when a worker takes it.
        hanging_backend.release.set()
        assert busy_kernel.services.task_executor.wait_idle(10)
        assert len(parsed) == 2 and len(hanging_backend.requests) == 3
        status, answer = busy_kernel.request("GET", f"/datasets/preprocessing/{waiting[1]}")
        assert answer["status_message"] == "failed"


@pytest.mark.parametrize("backend_status, status", [(404, 404), (403, 403), (401, 403), (500, 502)])
def test_a_dataset_the_backend_does_not_give_answers_the_kernels_error(kernel, backend, backend_status, status):
    backend.respond("GET", "/api/datasets/6/", status=backend_status, body="no")
    answer_status, answer = kernel.request("GET", "/datasets/6/datatypes")
    assert answer_status == status and set(answer) == {"message", "details", "type"}
    assert answer["type"] == "TamselError" and str(backend_status) in answer["details"]


@pytest.mark.parametrize("error, status, kind", [
    (PermissionError(errno.EACCES, "Permission denied", "/d/x.csv"), 403, "PermissionError"),
    (OSError(errno.ELOOP, "Too many levels of symbolic links", "/d/x.csv"), 400, "OSError"),
    # The kernel's own trouble, not the dataset's: its 500.
    (OSError(errno.EIO, "Input/output error", "/d/x.csv"), 500, None),
    (OSError(errno.EMFILE, "Too many open files"), 500, None),
    (OSError("no errno"), 500, None),
])
def test_os_errors_of_the_datatypes_route(kernel, backend, monkeypatch, error, status, kind):
    def get_dataframe(request_scope, dataset_id, fix_paths_for=None):
        raise error

    monkeypatch.setattr(kernel.services.dataset_access, "get_dataframe", get_dataframe)
    answer_status, answer = kernel.request("GET", "/datasets/6/datatypes")
    assert answer_status == status
    if kind is None:
        assert set(answer) == {"error"}
    else:
        assert set(answer) == {"message", "details", "type"} and answer["type"] == kind


@pytest.mark.parametrize("error", [
    ImportError("No module named 'kestrova.missing'"),  # not pandas asking for a compression's library
    KeyError("graphSettings"),  # not the record's location
    AttributeError("'Frame' object has no attribute 'head'", name="head"),
], ids=["import", "key", "attribute"])
def test_the_kernels_own_errors_on_the_datatypes_route_stay_500(kernel, monkeypatch, error):
    def get_dataframe(request_scope, dataset_id, fix_paths_for=None):
        raise error

    monkeypatch.setattr(kernel.services.dataset_access, "get_dataframe", get_dataframe)
    answer_status, answer = kernel.request("GET", "/datasets/6/datatypes")
    assert (answer_status, set(answer)) == (500, {"error"})


def test_without_the_access_token_the_kernel_answers_401(kernel):
    assert kernel.request("GET", "/datasets/preprocessing/s", access_token=None) == (
        401, {"error": "The kernel's access token is missing or wrong (header X-Tamsel-Token)"})
    assert kernel.request("GET", "/health", access_token=None) == (200, {"status": "ok"})
    assert kernel.services.task_executor.enqueued == 0
