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
    assert answer.status_code == 200
    assert answer["Content-Type"] == "application/json"
    assert json.loads(answer.content) == {"number": 7}
    request, = hosting.requests
    assert (request.method, request.path, request.query) == ("POST", ENDPOINT, {})
    assert request.headers["Authorization"] == "Bearer " + KEY
    assert request.headers["content-type"] == "application/json"
    assert list(request.json().items()) == [("title", title), ("body", text), ("labels", ["user-feedback"])]


@pytest.mark.parametrize("status, text, answered", [
    # Every success of the service is the front-end's 200, its text unchanged.
    (200, b'{"number": 7}', 200),
    (201, b'{"number": 7, "title": "\\ud800"}', 200),
    (202, b"accepted, not JSON", 200),
    (204, b"", 200),
    # A refusal keeps its status, so that the front-end does not take it for a filed issue.
    (401, b'{"message": "Bad credentials"}', 401),
    (404, b'{"message": "Not Found"}', 404),
    (422, b'{"message": "Validation Failed", "errors": [{"code": "invalid"}]}', 422),
    (500, b"upstream trouble", 500),
])
def test_the_services_answer_is_the_text_and_a_status(api, hosting, status, text, answered):
    hosting.respond("POST", ENDPOINT, status=status, body=text, headers={"Content-Type": "application/json"})
    answer = post(api, "{}")
    assert (answer.status_code, answer.content) == (answered, text)
    assert answer["Content-Type"] == "application/json"


@pytest.mark.parametrize("body", [
    '{"title": "t", "body": "b", "labels": ["bug"]}',   # a client may not set labels
    "null",
    "[1]",
    "not json",
    b"\xff\xfe",
    "[" * 100_000 + "]" * 100_000,
    '{"body": ' + "[" * 200 + "]" * 200 + "}",
    '{"title": "\\ud800", "body": ' + "[" * 200 + '"\\udc80"' + "]" * 200 + "}",  # deep, lone surrogates too
    '{"title": NaN}',
    "",
])
def test_bad_bodies_are_refused_and_send_nothing(api, hosting, body):
    answer = post(api, body)
    assert answer.status_code == 400 and answer["Content-Type"] == "application/json"
    assert list(json.loads(answer.content)) == ["detail"]
    assert hosting.requests == []


def test_the_backend_parser_words_the_refusal(api, hosting):
    body = '{"body": ' + "[" * 200 + "]" * 200 + "}"
    assert "nested deeper than 100 levels" in json.loads(post(api, body).content)["detail"]


@pytest.mark.parametrize("body", [
    '{"title": "\\ud800"}',
    '{"title": "a\\udfffb", "body": "\\udc80"}',
    '{"title": "t", "body": ["\\ud83d", {"x": "\\ude00\\ud800"}]}',
    '{"title": "pair \\ud83d\\ude00 then lone \\ud83d"}',
])
def test_lone_surrogates_are_sent_on_as_requests_writes_them(api, hosting, body):
    # Nothing is stored on this route: the text goes on escaped, as `requests` writes any JSON.
    import requests

    answer = post(api, body)
    assert answer.status_code == 200, answer.content
    payload = {"title": "", "body": "", **json.loads(body), "labels": ["user-feedback"]}
    sent = requests.Request("POST", "http://127.0.0.1/", json=payload).prepare().body
    request, = hosting.requests
    assert request.body == sent and b"\\ud" in sent


def test_the_body_is_read_whatever_its_content_type(api, hosting):
    answer = api.generic("POST", "/api/issues/", '{"title": "t"}', content_type="text/plain")
    assert answer.status_code == 200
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
