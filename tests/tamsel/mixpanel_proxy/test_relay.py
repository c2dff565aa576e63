import base64
import json
import logging
import time
from urllib.parse import urlencode

import pytest
from django.test import Client

import tamsel.mixpanel_proxy
from tamsel import settings as tamsel_settings
from tamsel.mixpanel_proxy import apps, views

TOKEN = "relay-test-token"
ADDRESS = "198.51.100.23"


def b64(payload):
    return base64.b64encode(json.dumps(payload).encode()).decode()


def unb64(text):
    return json.loads(base64.b64decode(text))


def test_module_shapes():
    assert [k for k in vars(apps) if not k.startswith("__")] == [
        "AppConfig", "settings", "get", "external_ip", "MixpanelProxyConfig"]
    config = apps.MixpanelProxyConfig
    assert (config.__bases__, config.name, config.hasLoaded) == ((apps.AppConfig,), "tamsel.mixpanel_proxy", False)
    assert [k for k in vars(views) if not k.startswith("__")] == [
        "render", "HttpResponse", "api_view", "get", "external_ip", "parse_b64_to_dict",
        "url_encode_mixpanel_style_params", "parse_queryDict_to_dict", "json", "parse_qs", "logging", "logger",
        "MIXPANEL_API_JS_ENDPOINT", "MIXPANEL_TRACK_PATH", "MIXPANEL_DECIDE_PATH", "MIXPANEL_ENGAGE_PATH",
        "track", "decide", "engage"]
    assert views.logger.name == "tamsel.mixpanel_proxy.views"


@pytest.fixture
def silent_address(silent_server):
    """An address that accepts connections and never answers."""
    return f"http://{silent_server}"


class TestReady:
    @pytest.fixture(autouse=True)
    def restore(self, monkeypatch, settings):
        monkeypatch.setattr(apps, "external_ip", apps.external_ip)
        settings.OUTGOING_REQUEST_TIMEOUT = 0.5

    def ready(self):
        apps.MixpanelProxyConfig("tamsel.mixpanel_proxy", tamsel.mixpanel_proxy).ready()
        return apps.external_ip

    def test_the_address_is_the_resolvers_text_unchanged(self, http_server, settings):
        http_server.respond("GET", "/ip", body=ADDRESS + "\n")
        settings.EXTERNAL_IP_RESOLVER_ENDPOINT = http_server.url + "/ip"
        assert self.ready() == ADDRESS + "\n"
        assert [(r.method, r.path, r.query) for r in http_server.requests] == [("GET", "/ip", {})]

    def test_failures_leave_the_empty_text(self, settings, silent_address):
        for endpoint in (None, "not an address", "http://127.0.0.1:9/"):
            settings.EXTERNAL_IP_RESOLVER_ENDPOINT = endpoint
            assert self.ready() == ""
        del settings.EXTERNAL_IP_RESOLVER_ENDPOINT
        assert self.ready() == ""
        settings.EXTERNAL_IP_RESOLVER_ENDPOINT = silent_address
        start = time.monotonic()
        assert self.ready() == ""
        assert time.monotonic() - start < 10

    def test_a_loaded_app_looks_nothing_up(self, http_server, settings, monkeypatch):
        settings.EXTERNAL_IP_RESOLVER_ENDPOINT = http_server.url + "/ip"
        monkeypatch.setattr(apps, "external_ip", None)
        monkeypatch.setattr(apps.MixpanelProxyConfig, "hasLoaded", True)
        assert self.ready() is None
        assert http_server.requests == []


def test_start_up_binds_the_address_for_the_views(http_server, fresh_python):
    http_server.respond("GET", "/ip", body=ADDRESS)
    snippet = """
        import django
        django.setup()
        from tamsel.mixpanel_proxy import apps, views
        print(repr(apps.external_ip), repr(views.external_ip))
    """
    env = {"DJANGO_SETTINGS_MODULE": "tamsel.settings", "TAMSEL_EXTERNAL_IP_RESOLVER_ENDPOINT": http_server.url + "/ip"}
    assert fresh_python(snippet, env=env).stdout.split() == [repr(ADDRESS)] * 2
    env["TAMSEL_EXTERNAL_IP_RESOLVER_ENDPOINT"] = "http://127.0.0.1:9/"
    assert fresh_python(snippet, env=env).stdout.split() == ["''", "''"]


@pytest.fixture
def relay(http_server, monkeypatch):
    """The analytics service on loopback, and a client of the backend that carries its token."""
    monkeypatch.setattr(tamsel_settings, "SERVICE_TOKEN", TOKEN)
    monkeypatch.setattr(views, "MIXPANEL_API_JS_ENDPOINT", http_server.url)
    monkeypatch.setattr(views, "external_ip", ADDRESS)
    for path in ("/track/", "/decide/", "/engage/"):
        http_server.respond("GET", path, body="1")
    return http_server, Client(HTTP_X_TAMSEL_TOKEN=TOKEN)


def test_track(relay):
    service, client = relay
    payload = {"event": "opened", "properties": {"token": "project-token", "n": 1}}
    answer = client.post("/api/mixpanel/track/", urlencode({"data": b64(payload), "ip": "1"}),
                         content_type="application/x-www-form-urlencoded")
    assert (answer.status_code, answer.content) == (200, b"")
    (sent,) = service.requests
    assert (sent.method, sent.path, sent.body) == ("GET", "/track/", b"")
    payload["properties"]["ip"] = ADDRESS
    assert unb64(sent.query["data"][0]) == payload


def test_decide(relay):
    service, client = relay
    answer = client.get("/api/mixpanel/decide/?a=1&b=two")
    assert (answer.status_code, answer.content) == (200, b"")
    (sent,) = service.requests
    assert sent.path == "/decide/"
    assert sent.query == {"a": ["1"], "b": ["two"], "ip": [ADDRESS]}


@pytest.mark.parametrize("method", ["get", "post"])
def test_engage_reads_the_query(relay, method):
    service, client = relay
    payload = {"$token": "t", "$distinct_id": "u", "$set": {"plan": "free"}}
    answer = getattr(client, method)("/api/mixpanel/engage/?" + urlencode({"data": b64(payload)}))
    assert (answer.status_code, answer.content) == (200, b"")
    payload["$ip"] = ADDRESS
    assert unb64(service.requests[0].query["data"][0]) == payload


def test_engage_ignores_a_post_body(relay, monkeypatch):
    _, client = relay
    seen = []
    monkeypatch.setattr(views, "parse_b64_to_dict", lambda data: seen.append(data) or {})
    client.post("/api/mixpanel/engage/", {"data": b64({"$token": "t"})})
    assert seen == [""]


@pytest.mark.parametrize("method, route", [
    ("get", "/api/mixpanel/track/"),
    ("post", "/api/mixpanel/decide/"),
    ("put", "/api/mixpanel/engage/"),
])
def test_unlisted_methods_send_nothing(relay, method, route):
    service, client = relay
    assert getattr(client, method)(route).status_code == 405
    assert service.requests == []


@pytest.mark.parametrize("down", ["closed", "silent"])
def test_an_unreachable_service_is_logged_and_the_browser_still_gets_200(relay, monkeypatch, settings, caplog,
                                                                         silent_address, down):
    _, client = relay
    settings.OUTGOING_REQUEST_TIMEOUT = 0.5
    monkeypatch.setattr(views, "MIXPANEL_API_JS_ENDPOINT", "http://127.0.0.1:9" if down == "closed" else silent_address)
    caplog.set_level(logging.ERROR, logger="tamsel.mixpanel_proxy.views")
    start = time.monotonic()
    answers = [
        client.post("/api/mixpanel/track/", urlencode({"data": b64({"event": "e", "properties": {}})}),
                    content_type="application/x-www-form-urlencoded"),
        client.get("/api/mixpanel/decide/?a=1"),
        client.get("/api/mixpanel/engage/?" + urlencode({"data": b64({"$token": "t"})})),
    ]
    assert time.monotonic() - start < 20
    assert [(a.status_code, a.content) for a in answers] == [(200, b"")] * 3
    assert [r.getMessage() for r in caplog.records] == [
        "Error when sending tracking data to MixPanel", "Error when sending tracking data to MixPanel",
        "Error when updating user profile in MixPanel"]
    assert all(r.levelno == logging.ERROR for r in caplog.records)


def test_a_track_body_without_data_is_a_server_error(relay):
    service, client = relay
    with pytest.raises(KeyError):
        client.post("/api/mixpanel/track/", {"other": "x"})
    assert service.requests == []
