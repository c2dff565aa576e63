"""A fake backend on 127.0.0.1 and a real TamselClient talking to it."""
import pytest

from kestrova.request_scope import RequestScope
from kestrova.tamsel_client import TamselClient

USER_TOKEN = "eyJ.user-token.s3cret"


class FakeBackend:
    """The backend's REST routes the kernel's client uses, over the recording HTTP server."""

    def __init__(self, server):
        self.server = server
        self.documents = {}
        self.saved = []

    @property
    def url(self):
        return self.server.url + "/api"

    @property
    def requests(self):
        return self.server.requests

    def dataset(self, dataset_id, location, name="cells", is_kestrova_sourced=False, **fields):
        record = {"dataset_id": dataset_id, "name": name, "location": location,
                  "is_kestrova_sourced": is_kestrova_sourced, **fields}
        self.server.respond("GET", f"/api/datasets/{dataset_id}/", json=record)
        return record

    def model_document(self, model_id, document):
        self.documents[model_id] = document
        self.server.respond("GET", f"/api/models/{model_id}/get_json/", json=document)

        def save(request):
            self.saved.append(request.json())
            return 200, {"Content-Type": "application/json"}, b"{}"

        self.server.respond("POST", f"/api/models/{model_id}/save_json/", handler=save)

    def model_creation(self, answer):
        self.server.respond("POST", "/api/models/", json=answer)

    def hub_cache(self, answer, status=200):
        self.server.respond("GET", "/api/get_tf_hub_cache_dir/", status=status, json=answer)

    def fail(self, method, path, status=500):
        self.server.respond(method, path, status=status, body="backend broke")


@pytest.fixture
def backend(http_server):
    return FakeBackend(http_server)


@pytest.fixture
def client(backend):
    return TamselClient(base_url=backend.url, timeout=10)


@pytest.fixture
def scope():
    return RequestScope({"auth_token": {"sub": "u-1"}, "auth_token_raw": USER_TOKEN, "user_email": None,
                         "user_id": "u-1", "project_id": 4})

