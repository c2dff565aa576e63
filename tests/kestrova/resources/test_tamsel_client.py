"""The kernel's backend client against a fake backend on 127.0.0.1."""
import logging
import time

import pytest
import requests

from kestrova.request_scope import RequestScope
from kestrova.tamsel_client import TamselClient, TamselError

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
        with pytest.raises(requests.Timeout):
            TamselClient(base_url=backend.url, timeout=0.2).get_tf_hub_cache_dir(scope)
        assert time.monotonic() - started < 1.4

    def test_unreachable_backend(self, scope):
        with pytest.raises(requests.ConnectionError):
            TamselClient(base_url="http://127.0.0.1:9", timeout=2).get_dataset(scope, 1)


def test_configuration_from_the_environment(backend, scope, monkeypatch):
    monkeypatch.setenv("KS_TAMSEL_URL", backend.url + "/")
    monkeypatch.setenv("KS_TAMSEL_TIMEOUT", "4.5")
    monkeypatch.setenv("KS_TAMSEL_TOKEN", "from-env")
    backend.hub_cache({"tf_hub_cache_dir": "/c"})
    client = TamselClient()
    assert client._timeout == 4.5
    client.get_tf_hub_cache_dir(scope)
    assert backend.requests[0].headers["X-Tamsel-Token"] == "from-env"
    assert TamselClient(base_url="http://127.0.0.1:1/x", timeout=1)._timeout == 1
