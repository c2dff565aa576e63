import gc
import weakref

import pytest
from django.http import HttpResponse
from django.test import RequestFactory

from tamsel import middleware, settings


class Recorder:
    def __init__(self):
        self.requests = []
        self.response = HttpResponse("from the view")

    def __call__(self, request):
        self.requests.append(request)
        return self.response


@pytest.fixture
def chain():
    recorder = Recorder()
    return recorder, middleware.token_middleware(recorder)


def test_module_shape():
    assert [k for k in vars(middleware) if not k.startswith("__")] == \
        ["settings", "HttpResponseBadRequest", "token_middleware"]
    assert middleware.settings is settings


def test_building_calls_neither_the_check_nor_the_next_handler(monkeypatch):
    recorder = Recorder()
    built = middleware.token_middleware(get_response=recorder)
    assert recorder.requests == []
    assert built.__qualname__ == "token_middleware.<locals>.middleware"
    assert built is not middleware.token_middleware(recorder)  # a scope per call


def test_the_valid_token_passes_the_response_through_unchanged(service_token, chain):
    recorder, mw = chain
    request = RequestFactory().get("/api/projects/", HTTP_X_TAMSEL_TOKEN=service_token)
    assert mw(request) is recorder.response
    assert recorder.requests == [request]


@pytest.mark.parametrize("headers", [
    {},
    {"HTTP_X_TAMSEL_TOKEN": ""},
    {"HTTP_X_TAMSEL_TOKEN": "wrong"},
    {"HTTP_X_TAMSEL_TOKEN": "test-service-token-012345678"},     # one character short
    {"HTTP_X_TAMSEL_TOKEN": "test-service-token-0123456789x"},   # one character more
    {"HTTP_AUTHORIZATION": "Bearer test-service-token-0123456789"},
    {"HTTP_X_TAMSEL_TOKEN": "test-service-token-0123456789\ud800"},  # a lone surrogate
    {"HTTP_X_TAMSEL_TOKEN": "test-service-token-0123456789\x00"},
])
def test_a_missing_or_wrong_token_is_answered_by_the_check(service_token, chain, headers, caplog):
    recorder, mw = chain
    response = mw(RequestFactory().get("/", **headers))
    assert response.status_code == 400 and recorder.requests == []
    assert service_token.encode() not in response.content
    assert service_token not in caplog.text


@pytest.mark.parametrize("configured", [None, ""])
def test_without_a_configured_token_everything_is_refused(monkeypatch, chain, configured):
    recorder, mw = chain
    monkeypatch.setattr(settings, "SERVICE_TOKEN", configured)
    for given in ("", "None", "anything"):
        assert mw(RequestFactory().get("/", HTTP_X_TAMSEL_TOKEN=given)).status_code == 400
    assert recorder.requests == []


def test_errors_of_the_next_handler_pass_through(service_token):
    def failing(request):
        raise KeyError("view")

    with pytest.raises(KeyError):
        middleware.token_middleware(failing)(RequestFactory().get("/", HTTP_X_TAMSEL_TOKEN=service_token))


def test_the_backend_refuses_requests_without_the_token(db, service_token):
    from django.test import Client

    assert Client().get("/api/projects/").status_code == 400
    assert Client(HTTP_X_TAMSEL_TOKEN=service_token).get("/api/projects/").status_code == 200


def test_start_up_says_once_that_no_token_is_configured(fresh_python, tmp_path):
    # A server loading the application says so; the application loading by itself (a test
    # session, a management command) does not.
    serving = """
        import tamsel.wsgi
    """
    loading = """
        import django, os
        os.environ["DJANGO_SETTINGS_MODULE"] = "tamsel.settings"
        django.setup()
    """
    unset = {"TAMSEL_SERVICE_TOKEN": None, "TAMSEL_DATA_DIR": str(tmp_path)}
    assert fresh_python(serving, env=unset).stderr.count("No access token is configured") == 1
    assert "No access token" not in fresh_python(loading, env=unset).stderr
    configured = fresh_python(serving, env={"TAMSEL_SERVICE_TOKEN": "s3cret-value", "TAMSEL_DATA_DIR": str(tmp_path)})
    assert "No access token" not in configured.stderr and "s3cret-value" not in configured.stderr


def test_a_chain_that_refers_back_to_itself_is_collected():
    # Django's handlers keep their middleware, which keeps the next handler: a cycle through
    # what the middleware holds must be seen by the cycle collector.
    recorder = Recorder()
    recorder.chain = middleware.token_middleware(recorder)
    alive = weakref.ref(recorder.chain)
    del recorder
    gc.collect()
    assert alive() is None


def test_checks_keep_no_references(service_token):
    import hostile
    recorder = Recorder()
    mw = middleware.token_middleware(recorder)
    good = RequestFactory().get("/", HTTP_X_TAMSEL_TOKEN=service_token)
    bad = RequestFactory().get("/", HTTP_X_TAMSEL_TOKEN="x\ud800")

    def calls():
        mw(good)
        mw(bad)
        recorder.requests.clear()

    assert hostile.leaked(calls, recorder, mw, good, bad) == [0, 0, 0, 0]
