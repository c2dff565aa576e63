"""The event tracker against a fake analytics service on 127.0.0.1."""
import json
import logging
import time

import flask
import numpy as np
import pytest

import served
from kestrova.request_scope import RequestScope
from kestrova.tracking import send_email_registered, send_fit_begun
from kestrova.tracking.tracker import EventTracker

PROJECT_TOKEN = "project-token-5f1c"
RAW_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTQyIn0.c2lnbmF0dXJl"
CLAIMS = {"email": "grace@example.org", "sub": "u-42", "name": "Grace"}

app = flask.Flask(__name__)


@pytest.fixture
def signed_in_scope():
    environ = {"auth_token": CLAIMS, "auth_token_raw": RAW_TOKEN}
    with app.test_request_context("/", method="POST", environ_base=environ, json={"projectId": 3}):
        return RequestScope.from_flask_request(flask.request)


@pytest.fixture
def service(http_server, monkeypatch):
    """The fake analytics service, configured through the environment as in production."""
    http_server.respond("POST", "/track", body="1")
    monkeypatch.setenv("KS_ANALYTICS_ENDPOINT", http_server.url + "/")
    monkeypatch.setenv("KS_ANALYTICS_TOKEN", PROJECT_TOKEN)
    return http_server


@pytest.fixture
def tracker_log(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrova.tracking.tracker")
    return caplog


def sent_events(server):
    events = []
    for request in server.requests:
        assert (request.method, request.path) == ("POST", "/track")
        assert request.headers["Content-Type"] == "application/json"
        events.extend(request.json())
    return events


def test_events_reach_the_service_and_no_token_leaves_the_process(service, signed_in_scope, tracker_log):
    tracker = EventTracker()
    assert tracker.is_configured
    send_email_registered(tracker, signed_in_scope)
    send_fit_begun(tracker, signed_in_scope, "model-1", {"a": {"Type": "IoInput"}})

    email, fit = sent_events(service)
    assert email["event"] == "email_registered"
    props = email["properties"]
    assert props["token"] == PROJECT_TOKEN
    assert props["distinct_id"] == "grace@example.org"
    assert (props["email"], props["user_id"], props["Session ID"]) == ("grace@example.org", "u-42", "")
    assert isinstance(props["time"], int) and props["$insert_id"]
    assert fit["event"] == "fit-begun"
    assert (fit["properties"]["model_id"], fit["properties"]["num_layers_IoInput"]) == ("model-1", 1)
    assert email["properties"]["$insert_id"] != fit["properties"]["$insert_id"]

    for request in service.requests:
        everything = request.body.decode() + request.path + json.dumps(request.headers)
        assert RAW_TOKEN not in everything
        assert "auth_token" not in everything and "Grace" not in everything  # no claims either
    assert PROJECT_TOKEN not in tracker_log.text and RAW_TOKEN not in tracker_log.text


def test_payload_cannot_smuggle_credentials_or_replace_the_trackers_keys(service, signed_in_scope):
    payload = {"auth_token": CLAIMS, "auth_token_raw": RAW_TOKEN, "token": "other-project",
               "distinct_id": "someone-else", "count": np.int64(3), "shape": np.array([2, 3])}
    assert EventTracker().emit("fit-begun", signed_in_scope, payload) is True
    (event,) = sent_events(service)
    props = event["properties"]
    assert RAW_TOKEN not in json.dumps(event) and "auth_token" not in props
    assert (props["token"], props["distinct_id"]) == (PROJECT_TOKEN, "grace@example.org")
    assert (props["count"], props["shape"]) == (3, [2, 3])


@pytest.mark.parametrize("scope, distinct_id", [
    (RequestScope(user_email=None, user_id="u-7"), "u-7"),
    ({"user_email": "plain@example.org", "user_id": "u-8"}, "plain@example.org"),
    (RequestScope(), None),
    (None, None),
])
def test_the_user_is_named_by_unique_id(service, scope, distinct_id):
    EventTracker().emit("data-chosen", scope, {"dataset_id": 1})
    (event,) = sent_events(service)
    assert event["properties"].get("distinct_id") == distinct_id


@pytest.mark.parametrize("endpoint, token", [("", PROJECT_TOKEN), ("<server>", ""), ("<server>", "   ")])
def test_without_a_service_events_are_only_logged(http_server, monkeypatch, tracker_log, signed_in_scope,
                                                   endpoint, token):
    monkeypatch.setenv("KS_ANALYTICS_ENDPOINT", endpoint.replace("<server>", http_server.url))
    monkeypatch.setenv("KS_ANALYTICS_TOKEN", token)
    tracker = EventTracker()
    assert not tracker.is_configured
    send_fit_begun(tracker, signed_in_scope, "model-2", None)
    assert http_server.requests == []
    (record,) = tracker_log.records
    assert record.levelno == logging.DEBUG
    assert "fit-begun" in record.getMessage() and "model-2" in record.getMessage()
    assert RAW_TOKEN not in tracker_log.text


def test_unset_variables_mean_no_service(monkeypatch):
    monkeypatch.delenv("KS_ANALYTICS_ENDPOINT", raising=False)
    monkeypatch.delenv("KS_ANALYTICS_TOKEN", raising=False)
    assert not EventTracker().is_configured
    assert EventTracker().emit("fit-begun", RequestScope(), {}) is False


def closed_port_url():
    return f"http://127.0.0.1:{served.free_port()}"


def slow(request):
    time.sleep(1.5)
    return 200, {}, b"1"


@pytest.mark.parametrize("failure", ["status 500", "refused", "timeout", "unreachable"])
def test_failed_deliveries_are_logged_not_raised(service, tracker_log, signed_in_scope, failure):
    endpoint = service.url
    if failure == "status 500":
        service.respond("POST", "/track", status=500, body="boom")
    elif failure == "refused":
        service.respond("POST", "/track", body="0")
    elif failure == "timeout":
        service.respond("POST", "/track", handler=slow)
    else:
        endpoint = closed_port_url()
    tracker = EventTracker(endpoint=endpoint, timeout=0.3)

    started = time.monotonic()
    assert send_fit_begun(tracker, signed_in_scope, "model-3", None) is None
    assert time.monotonic() - started < 1.4

    errors = [r for r in tracker_log.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and "fit-begun" in errors[0].getMessage()
    assert PROJECT_TOKEN not in tracker_log.text and RAW_TOKEN not in tracker_log.text
