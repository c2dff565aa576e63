import json

import pytest
from packaging.version import Version

from tamsel import settings
from tamsel.api import app

ROUTE = "/pypi/kestrova/json"


@pytest.fixture
def index(http_server, monkeypatch):
    """A fake package index on 127.0.0.1 serving `index.releases(...)` as the release document."""
    monkeypatch.setattr(settings, "PACKAGE_INDEX_URL", http_server.url)

    def releases(*names, status=200):
        http_server.respond("GET", ROUTE, status=status, body=json.dumps({"releases": {n: [] for n in names}}))

    http_server.releases = releases
    return http_server


def test_module_shape():
    assert [k for k in vars(app) if not k.startswith("__")] == \
        ["os", "requests", "json", "current_version_str", "parse_version", "IS_CONTAINERIZED",
         "get_newer_versions", "get_pypi_info", "pypi_versions", "updates_available"]
    import tamsel
    assert app.current_version_str == tamsel.__version__
    assert app.get_newer_versions() is None


@pytest.mark.parametrize("releases, running, newer", [
    (["0.9", "1.0", "1.1", "2.0"], "1.0", ["1.1", "2.0"]),
    (["0.9", "1.0", "2.0", "1.1"], "1.0", ["2.0", "1.1"]),          # document order, not sorted
    (["1.0", "1.1"], "1.0.0", ["1.1"]),                               # PEP 440 equality
    (["1.0", "1.0.post1", "1.1rc1", "1.1.dev1", "0.9"], "1.0", ["1.0.post1", "1.1rc1", "1.1.dev1"]),
    (["1.0", "1.2.0-rc1"], "1.0", ["1.2.0rc1"]),                      # normalised text
    (["1.1", "2.0"], "1.0", []),                                      # running version not released
    (["1.0", "not a version", "1.1"], "1.0", ["1.1"]),                # unparseable names skipped
    (["1.0", "1.1"], "dev build", []),
    ([], "1.0", []),
])
def test_updates_available(index, local_mode, monkeypatch, releases, running, newer):
    monkeypatch.setattr(app, "current_version_str", running)
    index.releases(*releases)
    assert app.updates_available() == newer
    request, = index.requests
    assert (request.method, request.path, request.query) == ("GET", ROUTE, {})


def test_server_mode_sends_nothing(index, server_mode, monkeypatch):
    monkeypatch.setattr(app, "current_version_str", "1.0")
    index.releases("1.0", "2.0")
    assert app.updates_available() == [] and index.requests == []


def test_an_error_status_is_parsed_like_any_answer(index, local_mode, monkeypatch):
    monkeypatch.setattr(app, "current_version_str", "1.0")
    index.releases("1.0", "1.5", status=500)
    assert app.updates_available() == ["1.5"]
    assert app.pypi_versions() == [Version("1.0"), Version("1.5")]


def test_no_connection_gives_no_updates(monkeypatch, local_mode, http_server):
    url = http_server.url
    http_server.close()  # nothing listens there any more
    monkeypatch.setattr(settings, "PACKAGE_INDEX_URL", url)
    assert app.get_pypi_info() is None
    assert app.pypi_versions() == [] and app.updates_available() == []


def test_an_index_that_does_not_answer_is_given_up(index, local_mode, monkeypatch):
    import time

    monkeypatch.setattr(settings, "OUTGOING_REQUEST_TIMEOUT", 0.2)
    index.respond("GET", ROUTE, handler=lambda request: (time.sleep(1.5), (200, {}, b"{}"))[1])
    started = time.monotonic()
    assert app.updates_available() == []
    assert time.monotonic() - started < 1.2


@pytest.mark.parametrize("body, error", [
    ("not json", json.JSONDecodeError),
    ('{"info": {}}', KeyError),
    ('{"releases": ["1.0"]}', AttributeError),
])
def test_bad_documents_raise(index, local_mode, monkeypatch, body, error):
    monkeypatch.setattr(app, "current_version_str", "1.0")
    index.respond("GET", ROUTE, body=body)
    with pytest.raises(error):
        app.updates_available()
