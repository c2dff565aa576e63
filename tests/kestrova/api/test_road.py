"""The preprocessing road over real HTTP on loopback.

The kernel's application is served by waitress in this process; a fake backend on 127.0.0.1
answers the dataset records, whose CSV files lie in a temporary folder. A caller starts
sessions, polls them until they end, and infers data types, over HTTP only.
"""
import concurrent.futures
import http.client
import json
import time

import pytest

from kestrova.api.base import create_app
from kestrova.api.services import KernelServices
from kestrova.tamsel_client import TamselClient
from kestrova.tracking.tracker import EventTracker

KEY = "road-signing-key"
CSV = "review,spam\n" + "".join(f"word{i} and more words {i % 3},{['Spam', 'ham'][i % 2]}\n" for i in range(12))


def settings(dataset_id, **extra):
    return {"datasetId": dataset_id, "featureSpecs": {
        "review": {"iotype": "input", "datatype": "text", "preprocessing": extra},
        "spam": {"iotype": "target", "datatype": "binary", "preprocessing": {}},
    }}


class Kernel:
    def __init__(self, backend_url, serve_wsgi):
        self.services = KernelServices(tamsel=TamselClient(base_url=backend_url, timeout=10),
                                       event_tracker=EventTracker(endpoint="", project_token=""), max_workers=4)
        self.app = create_app(preview_cache=None, services=self.services)
        self._server = serve_wsgi(self.app, threads=8)
        self.port = self._server.port

    def request(self, method, path, body=None, raw=None, token=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        payload = raw if raw is not None else (json.dumps(body) if body is not None else None)
        if payload is not None:
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            text = response.read().decode()
            return response.status, (json.loads(text) if text else None)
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
    kernel = Kernel(backend.url + "/api", serve_wsgi)
    yield kernel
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
    ("", "not valid JSON"),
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
    assert status == 500
    assert answer["message"] == "Couldn't get data types because the Kernel responded with an error"
