import http.client
import logging
import time

import flask
import pytest

from kestrova.api.base import create_app, verify_token
from kestrova.request_scope import RequestScope

# PyJWT warns about HMAC keys shorter than the hash (32 bytes).
KEY = "kernel-signing-key-for-the-kernel-tests"
CLAIMS = {"sub": "user-7", "email": "ada@example.org"}


@pytest.fixture
def app(monkeypatch):
    """The kernel's application with one more route that answers the request scope it sees."""
    monkeypatch.setenv("KS_AUTH_TOKEN_KEY", KEY)

    def make():
        application = create_app(preview_cache=None)

        @application.route("/scope", methods=["GET", "POST"])
        def scope():
            return flask.jsonify(RequestScope.from_flask_request(flask.request))

        @application.route("/boom")
        def boom():
            raise RuntimeError("secret detail of the failure")

        return application

    return make


def scope_for(application, token=None, scheme="Bearer", environ=None):
    headers = {"Authorization": f"{scheme} {token}"} if token is not None else {}
    response = application.test_client().post("/scope", json={"projectId": 3}, headers=headers,
                                              environ_base=environ or {})
    assert response.status_code == 200
    return response.get_json()


class TestHealth:
    def test_answers_ok(self, app):
        client = app().test_client()
        response = client.get("/health")
        assert (response.status_code, response.get_json()) == (200, {"status": "ok"})
        assert client.post("/health").status_code == 405

    def test_keeps_the_preview_cache(self):
        cache = object()
        assert create_app(preview_cache=cache).extensions["preview_cache"] is cache
        assert create_app().extensions["preview_cache"] is None


class TestAuthentication:
    def test_verified_token_puts_claims_and_token_into_the_request(self, app, make_token):
        token = make_token(CLAIMS, KEY)
        assert scope_for(app(), token) == {"auth_token": CLAIMS, "auth_token_raw": token,
                                           "user_email": "ada@example.org", "user_id": "user-7",
                                           "project_id": 3}

    @pytest.mark.parametrize("scheme", ["bearer", "BEARER"])
    def test_scheme_is_case_insensitive(self, app, make_token, scheme):
        assert scope_for(app(), make_token(CLAIMS, KEY), scheme=scheme)["user_id"] == "user-7"

    @pytest.mark.parametrize("claims", [
        {**CLAIMS, "exp": time.time() + 600},
        {**CLAIMS, "nbf": time.time() - 600, "exp": int(time.time()) + 600},
    ])
    def test_token_in_force(self, app, make_token, claims):
        assert scope_for(app(), make_token(claims, KEY))["auth_token"] == claims

    def without_claims(self, application, token, **kwargs):
        return scope_for(application, token, **kwargs) == {
            "auth_token": None, "auth_token_raw": None, "user_email": None, "user_id": None, "project_id": 3}

    @pytest.mark.parametrize("make", [
        pytest.param(lambda sign: sign(CLAIMS, "another key"), id="other-key"),
        pytest.param(lambda sign: sign(CLAIMS, KEY).rsplit(".", 1)[0] + ".", id="no-signature"),
        pytest.param(lambda sign: sign(CLAIMS, KEY, header={"alg": "none"}).rsplit(".", 1)[0] + ".",
                     id="alg-none"),
        pytest.param(lambda sign: sign(CLAIMS, KEY, header={"alg": "HS512"}), id="other-alg"),
        pytest.param(lambda sign: sign(CLAIMS, KEY, header=["HS256"]), id="header-not-object"),
        pytest.param(lambda sign: ".".join([sign(CLAIMS, KEY).split(".")[0],
                                            sign({**CLAIMS, "sub": "admin"}, KEY).split(".")[1],
                                            sign(CLAIMS, KEY).split(".")[2]]), id="tampered-claims"),
        pytest.param(lambda sign: sign({**CLAIMS, "exp": time.time() - 1}, KEY), id="expired"),
        pytest.param(lambda sign: sign({**CLAIMS, "exp": "tomorrow"}, KEY), id="exp-not-a-number"),
        pytest.param(lambda sign: sign({**CLAIMS, "exp": True}, KEY), id="exp-boolean"),
        pytest.param(lambda sign: sign({**CLAIMS, "nbf": time.time() + 600}, KEY), id="not-yet-valid"),
        pytest.param(lambda sign: sign(["sub", "user-7"], KEY), id="claims-not-object"),
        pytest.param(lambda sign: "garbage", id="one-part"),
        pytest.param(lambda sign: "a.b", id="two-parts"),
        pytest.param(lambda sign: sign(CLAIMS, KEY) + ".x", id="four-parts"),
        pytest.param(lambda sign: "%%%.$$$.***", id="not-base64"),
        pytest.param(lambda sign: "e30.e30.é", id="not-ascii"),
    ])
    def test_tokens_that_do_not_verify_give_no_claims(self, app, make_token, make):
        assert self.without_claims(app(), make(make_token))

    @pytest.mark.parametrize("scheme", ["Basic", "Token", ""])
    def test_other_schemes_give_no_claims(self, app, make_token, scheme):
        assert self.without_claims(app(), make_token(CLAIMS, KEY), scheme=scheme)

    def test_without_a_configured_key_no_token_verifies(self, app, make_token, monkeypatch):
        monkeypatch.delenv("KS_AUTH_TOKEN_KEY")
        assert self.without_claims(app(), make_token(CLAIMS, KEY))
        assert self.without_claims(app(), make_token(CLAIMS, ""))
        assert verify_token(make_token(CLAIMS, ""), b"") is None

    def test_entries_set_before_the_layer_are_dropped(self, app):
        forged = {"auth_token": {"sub": "admin"}, "auth_token_raw": "forged"}
        assert self.without_claims(app(), None, environ=forged)

    def test_key_is_read_when_the_app_is_made(self, app, make_token, monkeypatch):
        application = app()
        monkeypatch.setenv("KS_AUTH_TOKEN_KEY", "rotated")
        assert scope_for(application, make_token(CLAIMS, KEY))["user_id"] == "user-7"
        assert self.without_claims(application, make_token(CLAIMS, "rotated"))


def get(server, path):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def failing_middleware(application):
    def wsgi(environ, start_response):
        if environ["PATH_INFO"] == "/boom":
            raise RuntimeError("secret detail of the failure")
        return application(environ, start_response)
    return wsgi


@pytest.mark.parametrize("wrap, logger", [
    pytest.param(lambda application: application, "kestrova.api.base", id="in-an-endpoint"),
    pytest.param(failing_middleware, "waitress", id="outside-the-framework"),
])
def test_unhandled_errors_are_logged_not_shown(app, caplog, serve_wsgi, wrap, logger):
    # A real waitress server, set as the kernel's: no tracebacks to clients.
    server = serve_wsgi(wrap(app()), expose_tracebacks=False)
    with caplog.at_level(logging.ERROR):
        assert get(server, "/health") == (200, '{"status":"ok"}\n')
        status, body = get(server, "/boom")
    server.close()
    assert status == 500
    assert "secret detail" not in body and "Traceback" not in body
    records = [r for r in caplog.records if r.name == logger and r.exc_info]
    assert records and "secret detail of the failure" in str(records[0].exc_info[1])


ACCESS_TOKEN = "installation-token-0123456789"


@pytest.fixture
def guarded(monkeypatch):
    """The kernel as `make run` starts it: the access token and the loopback host names."""
    monkeypatch.setenv("KS_ACCESS_TOKEN", ACCESS_TOKEN)
    monkeypatch.setenv("KS_ALLOWED_HOSTS", "127.0.0.1:5001,localhost:5001")
    return create_app(preview_cache=None).test_client()


class TestAccess:
    @pytest.mark.parametrize("path, host, token, status", [
        ("/datasets/preprocessing/s", "127.0.0.1:5001", None, 401),
        ("/datasets/preprocessing/s", "127.0.0.1:5001", "wrong", 401),
        ("/datasets/preprocessing/s", "127.0.0.1:5001", ACCESS_TOKEN[:-1], 401),
        ("/datasets/preprocessing/s", "127.0.0.1:5001", ACCESS_TOKEN + "x", 401),
        ("/datasets/preprocessing/s", "127.0.0.1:5001", "", 401),
        ("/nowhere", "127.0.0.1:5001", None, 401),  # unknown routes tell nothing either
        ("/datasets/preprocessing/s", "127.0.0.1:5001", ACCESS_TOKEN, 200),
        ("/datasets/preprocessing/s", "LOCALHOST:5001", ACCESS_TOKEN, 200),
        ("/health", "127.0.0.1:5001", None, 200),
        ("/health", "localhost:5001", "wrong", 200),
        ("/datasets/preprocessing/s", "attacker.example:5001", ACCESS_TOKEN, 400),
        ("/datasets/preprocessing/s", "127.0.0.1:5002", ACCESS_TOKEN, 400),
        ("/datasets/preprocessing/s", "127.0.0.1", ACCESS_TOKEN, 400),
        ("/health", "attacker.example:5001", None, 400),
    ])
    def test_table(self, guarded, path, host, token, status):
        headers = {"Host": host}
        if token is not None:
            headers["X-Tamsel-Token"] = token
        response = guarded.get(path, headers=headers)
        assert response.status_code == status
        assert response.is_json and isinstance(response.get_json().get("error"), str) == (status >= 400)

    @pytest.mark.parametrize("method, data, token, status", [
        ("head", None, None, 200),
        ("post", b"{}", None, 401),
        ("get", b"{}", None, 401),
        ("delete", None, None, 401),
        ("post", b"{}", ACCESS_TOKEN, 405),
    ])
    def test_health_is_open_to_a_bodiless_get_or_head_alone(self, guarded, method, data, token, status):
        # The application decides as the server does, for servers that read the body first.
        headers = {"Host": "127.0.0.1:5001", "Content-Type": "application/json"}
        if token is not None:
            headers["X-Tamsel-Token"] = token
        assert getattr(guarded, method)("/health", data=data, headers=headers).status_code == status

    def test_a_token_that_is_not_ascii_is_compared_as_sent(self, monkeypatch):
        monkeypatch.setenv("KS_ACCESS_TOKEN", "clé")
        client = create_app().test_client()
        assert client.get("/datasets/preprocessing/s", headers={"X-Tamsel-Token": "clé".encode().decode("latin-1")}).status_code == 200
        assert client.get("/datasets/preprocessing/s", headers={"X-Tamsel-Token": "cl\xe9"}).status_code == 401

    def test_a_bare_name_allows_every_port(self, monkeypatch):
        monkeypatch.setenv("KS_ALLOWED_HOSTS", " localhost , [::1]")
        client = create_app().test_client()
        statuses = [client.get("/health", headers={"Host": host}).status_code
                    for host in ("localhost:1234", "localhost", "[::1]:80", "127.0.0.1:1234")]
        assert statuses == [200, 200, 200, 400]

    def test_alone_it_checks_no_caller_and_says_so_once(self, monkeypatch, caplog):
        monkeypatch.delenv("KS_ACCESS_TOKEN", raising=False)
        monkeypatch.delenv("KS_ALLOWED_HOSTS", raising=False)
        with caplog.at_level(logging.WARNING, logger="kestrova.api.base"):
            client = create_app().test_client()
            assert client.get("/datasets/preprocessing/s", headers={"Host": "anything:1"}).status_code == 200
            assert client.get("/datasets/preprocessing/s").status_code == 200
        (warning,) = [r for r in caplog.records if "KS_ACCESS_TOKEN" in r.getMessage()]
        assert "checks no caller" in warning.getMessage()


DEEP = "[" * 900 + "]" * 900


def b64(data):
    import base64
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def nested_header_token(depth=5000):
    header = b'{"alg": "HS256", "x": ' + b"[" * depth + b"]" * depth + b"}"
    return f"{b64(header)}.{b64(b'{}')}.c2ln"


class TestHostileInput:
    ROUTES = [("POST", "/datasets/preprocessing"), ("GET", "/datasets/preprocessing/s"),
              ("GET", "/datasets/1/datatypes"), ("GET", "/health")]

    @pytest.mark.parametrize("method, path", ROUTES)
    @pytest.mark.parametrize("body, message", [
        pytest.param(b"true", "JSON object", id="true"),
        pytest.param(b"null", "JSON object", id="null"),
        pytest.param(b"12", "JSON object", id="number"),
        pytest.param(b'"project_id"', "JSON object", id="text-naming-project_id"),
        pytest.param(b'["project_id", "projectId"]', "JSON object", id="list-naming-project_id"),
        pytest.param(b'{"datasetSettings": {"datasetId": 1, "x": "\\ud800"}}', "not valid Unicode",
                     id="escaped-lone-surrogate"),
        pytest.param(b'{"projectId": "\xed\xa0\x80"}', "not valid Unicode", id="encoded-lone-surrogate"),
        pytest.param(b'{"\\udfff": 1}', "not valid Unicode", id="surrogate-key"),
        pytest.param(('{"datasetSettings": {"a": %s}}' % DEEP).encode(), "nested deeper", id="nested-900"),
        pytest.param(("[" * 65 + "]" * 65).encode(), "nested deeper", id="nested-65"),
        pytest.param(b"{not json", "not valid JSON", id="not-json"),
    ])
    def test_bodies_answer_400_on_every_route(self, app, method, path, body, message):
        response = app().test_client().open(path, method=method, data=body,
                                            headers={"Content-Type": "application/json"})
        assert response.status_code == 400 and message in response.get_json()["error"]

    def test_nesting_up_to_the_limit_is_taken(self, app):
        body = {"projectId": 5, "x": json_nested(63)}
        assert scope_for_body(app(), body)["project_id"] == 5

    @pytest.mark.parametrize("token", [
        pytest.param(nested_header_token(), id="header-nested-past-the-recursion-limit"),
        pytest.param(b64(b'{"alg": "HS256"}') + "." + b64(b'{"exp": [[]]}') + ".c2ln", id="exp-a-list"),
        pytest.param("e30." + "A" * 1_000_000 + ".c2ln", id="a-megabyte"),
        pytest.param("\u00e9\u00e9.\u00e9.\u00e9", id="latin-1"),
    ])
    def test_tokens_that_do_not_verify_answer_as_without_a_token(self, app, make_token, token):
        assert verify_token(token, KEY.encode()) is None
        response = app().test_client().get("/datasets/preprocessing/s", headers={"Authorization": f"Bearer {token}"})
        assert response.status_code == 200 and response.get_json()["is_present"] is False


def json_nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def scope_for_body(application, body):
    response = application.test_client().post("/scope", json=body)
    assert response.status_code == 200, response.get_json()
    return response.get_json()
