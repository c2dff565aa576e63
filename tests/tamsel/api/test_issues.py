import json

import pytest

from tamsel import settings
from tamsel.api import services
from tamsel.api.views import issues

ENDPOINT = "/repos/owner/product/issues"
KEY = "ghp_0123456789abcdefABCDEF"


@pytest.fixture
def hosting(http_server, monkeypatch):
    """A fake code-hosting service on 127.0.0.1, and the backend's settings pointing at it."""
    monkeypatch.setattr(settings, "GITHUB_API_ENDPOINT", http_server.url + ENDPOINT)
    monkeypatch.setattr(settings, "GITHUB_API_KEY", KEY)
    http_server.respond("POST", ENDPOINT, status=201, json={"number": 7})
    return http_server


def post(api, body):
    return api.generic("POST", "/api/issues/", body, content_type="application/json")


def test_module_shapes():
    assert [k for k in vars(services) if not k.startswith("__")] == ["requests", "settings", "GitHubService"]
    assert services.GitHubService.__bases__ == (object,)
    assert [k for k in vars(issues) if not k.startswith("__")] == \
        ["HttpResponse", "viewsets", "json", "GitHubService", "IssuesViewSet"]
    from rest_framework import viewsets
    assert issues.IssuesViewSet.__bases__ == (viewsets.ViewSet,)
    assert issues.GitHubService is services.GitHubService


@pytest.mark.parametrize("body, title, text", [
    ({}, "", ""),
    ({"title": "Crash"}, "Crash", ""),
    ({"title": "Crash", "body": "when I click"}, "Crash", "when I click"),
    ({"body": 5}, "", 5),
])
def test_the_exact_request_and_the_answer(api, hosting, body, title, text):
    answer = post(api, json.dumps(body))
    assert answer.status_code == 201
    assert answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"number": 7}
    request, = hosting.requests
    assert (request.method, request.path, request.query) == ("POST", ENDPOINT, {})
    assert request.headers["Authorization"] == "Bearer " + KEY
    assert request.headers["content-type"] == "application/json"
    assert list(request.json().items()) == [("title", title), ("body", text), ("labels", ["user-feedback"])]


@pytest.mark.parametrize("status", [401, 404, 422])
def test_a_refusal_keeps_its_status(api, hosting, status):
    document = {"message": "Validation Failed", "errors": [{"code": "invalid"}]}
    hosting.respond("POST", ENDPOINT, status=status, json=document)
    answer = post(api, "{}")
    assert answer.status_code == status and json.loads(answer.content) == document
    assert answer["Content-Type"] == "application/json"


@pytest.mark.parametrize("body", [
    '{"title": "t", "body": "b", "labels": ["bug"]}',   # a client may not set labels
    "null",
    "[1]",
    "not json",
    b"\xff\xfe",
    "[" * 100_000 + "]" * 100_000,
    '{"body": ' + "[" * 200 + "]" * 200 + "}",
    '{"title": "\\ud800"}',                          # a lone surrogate: no Unicode text
    '{"title": NaN}',
    "",
])
def test_bad_bodies_are_refused_and_send_nothing(api, hosting, body):
    answer = post(api, body)
    assert answer.status_code == 400 and answer["Content-Type"] == "application/json"
    assert list(json.loads(answer.content)) == ["detail"]
    assert hosting.requests == []


@pytest.mark.parametrize("body, detail", [
    ('{"body": ' + "[" * 200 + "]" * 200 + "}", "nested deeper than 100 levels"),
    ('{"title": "\\udfff"}', "not valid Unicode"),
])
def test_the_backend_parser_words_the_refusal(api, hosting, body, detail):
    assert detail in json.loads(post(api, body).content)["detail"]


def test_the_body_is_read_whatever_its_content_type(api, hosting):
    answer = api.generic("POST", "/api/issues/", '{"title": "t"}', content_type="text/plain")
    assert answer.status_code == 201
    assert hosting.requests[0].json()["title"] == "t"


def test_an_unreachable_service_is_a_bad_gateway_without_details(api, monkeypatch, http_server, caplog):
    url = http_server.url
    http_server.close()
    monkeypatch.setattr(settings, "GITHUB_API_ENDPOINT", url + ENDPOINT)
    monkeypatch.setattr(settings, "GITHUB_API_KEY", KEY)
    answer = post(api, "{}")
    assert answer.status_code == 502 and answer.content == b""
    assert KEY not in caplog.text


def test_a_service_that_does_not_answer_is_given_up(api, hosting, monkeypatch):
    import time

    monkeypatch.setattr(settings, "OUTGOING_REQUEST_TIMEOUT", 0.2)
    hosting.respond("POST", ENDPOINT, handler=lambda request: (time.sleep(1.5), (201, {}, b"{}"))[1])
    started = time.monotonic()
    assert post(api, "{}").status_code == 502
    assert time.monotonic() - started < 1.2


def test_settings_are_read_for_every_request(monkeypatch, hosting):
    first = services.GitHubService()
    monkeypatch.setattr(settings, "GITHUB_API_KEY", "other")
    assert (first.apiKey, services.GitHubService().apiKey) == (KEY, "other")
    monkeypatch.delattr(settings, "GITHUB_API_KEY")
    with pytest.raises(AttributeError):
        services.GitHubService()


def test_create_issue_answers_the_response_unread(hosting):
    response = services.GitHubService().createIssue(body="b")
    assert response.status_code == 201
    assert hosting.requests[0].json() == {"title": "", "body": "b", "labels": ["user-feedback"]}
