"""The backend's JSON parser: one check of depth and text for every route."""
import json

import pytest

from tamsel import settings

pytestmark = pytest.mark.django_db


def post(api, path, raw):
    return api.generic("POST", path, raw, content_type="application/json")


@pytest.mark.parametrize("raw, detail", [
    # A lone surrogate parses into a str that SQLite cannot store: it was a 500 once.
    (b'{"name": "\\ud800", "owner": "alice"}', "not valid Unicode"),
    (b'{"name": "p", "owner": "\\udfff"}', "not valid Unicode"),
    (b'{"name": "p", "owner": "alice", "\\ud83d": 1}', "not valid Unicode"),
    (b'{"name": "p", "owner": "alice", "x": ' + b"[" * 101 + b"]" * 101 + b"}", "nested deeper than 100 levels"),
    (b"[" * 100_000 + b"]" * 100_000, "nested deeper than 100 levels"),
])
def test_a_body_the_database_cannot_take_is_a_client_error(api, raw, detail):
    answer = post(api, "/api/projects/", raw)
    assert answer.status_code == 400, answer.content
    assert detail in answer.json()["detail"]


def test_text_that_is_unicode_and_a_body_at_the_limit_pass(api, monkeypatch):
    monkeypatch.setattr(settings, "MAX_JSON_DEPTH", 3)
    answer = post(api, "/api/projects/", json.dumps({"name": "\U0001f600 é", "owner": "a", "x": [[1]]}).encode())
    assert answer.status_code == 201, answer.content
    assert answer.json()["name"] == "\U0001f600 é"
    assert post(api, "/api/projects/", b'{"name": "p", "owner": "a", "x": [[[1]]]}').status_code == 400
