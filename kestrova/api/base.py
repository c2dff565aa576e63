"""The kernel's web application: the application factory and its authentication layer.

A caller proves who it is with a bearer token, a JSON Web Token signed with HMAC-SHA256
("HS256"). The layer trusts the token's claims only once its signature verifies with the key
configured in KS_AUTH_TOKEN_KEY, and only while it has not expired. It then puts the claims under
"auth_token" and the token itself under "auth_token_raw" into the request's WSGI environ, where
the request scope finds them; otherwise the request carries neither entry.

Before that, the kernel checks who may call it at all. With KS_ACCESS_TOKEN set, every request
wants that token in the header X-Tamsel-Token (401 without it) but a GET or HEAD of /health
without a body, which probes may send without it; with KS_ALLOWED_HOSTS
set, a request whose Host is not listed answers 400, so a web page cannot reach the kernel by
rebinding its own name to the loopback address. A request body, on every route, must be one JSON
object of well-formed text and bounded depth, checked before any endpoint reads it.
"""
import hmac
import json
import logging
import os

import jwt
from flask import Flask, Request, jsonify, request
from flask.json.provider import DefaultJSONProvider
from werkzeug.exceptions import BadRequest, HTTPException
from werkzeug.wsgi import get_host

from kshared import jsonbody

logger = logging.getLogger(__name__)

AUTH_KEY_VARIABLE = "KS_AUTH_TOKEN_KEY"
ACCESS_TOKEN_VARIABLE = "KS_ACCESS_TOKEN"
ALLOWED_HOSTS_VARIABLE = "KS_ALLOWED_HOSTS"
ACCESS_TOKEN_HEADER = "X-Tamsel-Token"
# Load balancers and process managers probe it without credentials; it tells nothing.
OPEN_PATHS = frozenset({"/health"})
# What such a probe sends: anything else there (a body, another method) is a caller like any other.
OPEN_METHODS = frozenset({"GET", "HEAD"})

_ENVIRON_KEYS = ("auth_token", "auth_token_raw")


def verify_token(token, key):
    """The claims of `token` when it is an HS256 JSON Web Token signed with `key` (bytes) that is
    in force now (its "exp" and "nbf", when present); None for anything else."""
    if not key:
        return None
    try:
        # The algorithm is fixed here, never taken from the token: "none" or a public-key
        # algorithm named by the caller must not pass.
        claims = jwt.decode(token, key, algorithms=["HS256"],
                            options={"verify_signature": True, "verify_exp": True, "verify_nbf": True,
                                     "verify_aud": False, "verify_iss": False})
    except Exception:
        # Whatever the token holds (a header nested past the recursion limit, a claim of a
        # type the library trips over), a token that does not verify means no claims.
        return None
    if not isinstance(claims, dict):
        return None
    return claims


def _bearer_token(environ):
    scheme, _, token = environ.get("HTTP_AUTHORIZATION", "").partition(" ")
    if scheme.lower() != "bearer":
        return None
    return token.strip() or None


class TokenAuthentication:
    """WSGI middleware: verified claims and the raw token into the environ, or neither."""

    def __init__(self, app, key):
        self.app = app
        self._key = key

    def __call__(self, environ, start_response):
        # Only this layer ever sets these entries, whatever reached the server.
        for name in _ENVIRON_KEYS:
            environ.pop(name, None)
        token = _bearer_token(environ)
        if token is not None:
            claims = verify_token(token, self._key)
            if claims is not None:
                environ["auth_token"] = claims
                environ["auth_token_raw"] = token
            else:
                logger.info("a bearer token did not verify; the request goes on without claims")
        return self.app(environ, start_response)


def _json_error(start_response, status, message):
    body = json.dumps({"error": message}).encode("utf-8")
    start_response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return [body]


def parse_allowed_hosts(text):
    """The entries of a comma-separated host list, lower case: "name" allows the name on any port,
    "name:port" that port only."""
    return frozenset(entry.strip().lower() for entry in (text or "").split(",") if entry.strip())


def _split_host(host):
    """(name, port or None) of a Host header value, IPv6 literals kept in their brackets."""
    if host.startswith("["):
        name, _, rest = host.partition("]")
        name += "]"
        port = rest[1:] if rest.startswith(":") else None
        return name, port
    name, colon, port = host.rpartition(":")
    if colon and port.isdigit():
        return name, port
    return host, None


def host_is_allowed(host, allowed):
    host = host.strip().lower()
    name, port = _split_host(host)
    return name in allowed or (port is not None and f"{name}:{port}" in allowed)


# One warning line per refused caller, without what the caller sent as the token; a burst is
# summarised by the repeat filter that the kernel's start puts on this logger.
refusal_logger = logging.getLogger("kestrova.api.refusals")


def _described(environ):
    # The caller's own text, shortened and quoted: a log line is never the caller's to shape.
    path = environ.get("PATH_INFO", "")
    return environ.get("REQUEST_METHOD", "?"), repr(path[:200]), environ.get("REMOTE_ADDR", "?")


def _has_body(environ):
    return environ.get("CONTENT_LENGTH", "") not in ("", "0") or "HTTP_TRANSFER_ENCODING" in environ


def _is_open(environ, has_body=None):
    """Whether the request may come without the access token: a probe of an open path."""
    if environ.get("PATH_INFO") not in OPEN_PATHS or environ.get("REQUEST_METHOD") not in OPEN_METHODS:
        return False
    return not (_has_body(environ) if has_body is None else has_body)


class CallerPolicy:
    """Who may call the kernel: a request for a host not allowed answers 400, one without the
    kernel's access token 401. Decided on the request's head alone, so the server can refuse
    before the body is read (`kestrova.api.serving`) and the application again (`CallerCheck`)."""

    def __init__(self, access_token=None, allowed_hosts=frozenset()):
        self._token = access_token.encode("utf-8") if access_token else None
        self._allowed_hosts = allowed_hosts

    def refusal(self, environ, has_body=None):
        """(status line, message) when the request is refused (logged), else None. `has_body`:
        whether a body follows the head, when the server knows better than the environ."""
        if self._allowed_hosts:
            host = get_host(environ)
            if not host_is_allowed(host, self._allowed_hosts):
                refusal_logger.warning("Refused a request for the host %r: %s %s from %s", host[:200],
                                       *_described(environ))
                return "400 Bad Request", "This host name is not served here"
        if self._token is not None and not _is_open(environ, has_body):
            # WSGI hands header values over as latin-1 text: back to the bytes that were sent.
            sent = environ.get("HTTP_X_TAMSEL_TOKEN")
            if sent is None or not hmac.compare_digest(sent.encode("latin-1", "replace"), self._token):
                if sent is None:
                    refusal_logger.warning("Refused a request without the kernel's access token: %s %s from %s",
                                           *_described(environ))
                else:
                    refusal_logger.warning("Refused a request with a wrong access token: %s %s from %s",
                                           *_described(environ))
                return ("401 Unauthorized",
                        f"The kernel's access token is missing or wrong (header {ACCESS_TOKEN_HEADER})")
        return None


class CallerCheck:
    """WSGI middleware: the caller policy, before anything else of the kernel sees the request."""

    def __init__(self, app, policy):
        self.app = app
        self.policy = policy

    def __call__(self, environ, start_response):
        refusal = self.policy.refusal(environ)
        if refusal is not None:
            return _json_error(start_response, *refusal)
        return self.app(environ, start_response)


class KernelJSONProvider(DefaultJSONProvider):
    """Flask's JSON, with request bodies checked as they are parsed."""

    def loads(self, s, **kwargs):
        from kestrova import settings

        return jsonbody.parse(lambda: super(KernelJSONProvider, self).loads(s, **kwargs), settings.MAX_JSON_DEPTH)


def _body_must_be_an_object():
    # Every route, before any endpoint builds a request scope from the body.
    if request.is_json and request.get_data(cache=True):
        if not isinstance(request.get_json(), dict):
            raise BadRequest("The request body must be a JSON object")


def _health():
    return jsonify(status="ok")


class KernelRequest(Request):
    """A request whose `get_json()` is None without a JSON body (a poll, a GET), so that every
    endpoint can build its request scope; a JSON body that does not parse is still a 400.

    A request without a body is one without JSON whatever its Content-Type: many clients send
    "application/json" with every request, GETs included."""

    def get_json(self, force=False, silent=False, cache=True):
        if not self.get_data(cache=True):
            return None
        return super().get_json(force=force, silent=silent, cache=cache)

    def on_json_loading_failed(self, e):
        if e is None:
            return None
        if isinstance(e, jsonbody.BodyError):
            raise BadRequest(str(e))
        raise BadRequest("The request body is not valid JSON")


def _http_error(error):
    # JSON, like every other answer of the kernel, with the error's own status.
    return jsonify(error=error.description), error.code


def create_app(preview_cache=None, services=None):
    """The kernel's Flask application; `preview_cache` keeps layer previews between requests.

    `services` are the kernel's collaborators (`kestrova.api.services.KernelServices`): built
    here once when not given, and kept for the life of the application.
    """
    from kestrova import settings
    from kestrova.api import datasets
    from kestrova.api.services import KernelServices

    app = Flask(__name__)
    app.request_class = KernelRequest
    app.json = KernelJSONProvider(app)
    app.config["MAX_CONTENT_LENGTH"] = settings.MAX_REQUEST_BYTES
    app.extensions["preview_cache"] = preview_cache
    app.extensions["kernel_services"] = KernelServices() if services is None else services
    app.add_url_rule("/health", "health", _health, methods=["GET"])
    datasets.init_app(app)
    app.register_error_handler(HTTPException, _http_error)
    app.before_request(_body_must_be_an_object)

    key = os.environ.get(AUTH_KEY_VARIABLE, "").encode("utf-8")
    # Behind the installation's access token (as `make run` sets it up) no claims is the set-up
    # itself, not something to put right.
    if not key and not os.environ.get(ACCESS_TOKEN_VARIABLE, ""):
        logger.warning("%s is not set: no request carries the caller's claims", AUTH_KEY_VARIABLE)
    app.wsgi_app = TokenAuthentication(app.wsgi_app, key)

    access_token = os.environ.get(ACCESS_TOKEN_VARIABLE, "")
    allowed_hosts = parse_allowed_hosts(os.environ.get(ALLOWED_HOSTS_VARIABLE))
    if not access_token:
        logger.warning("%s is not set: the kernel checks no caller, any local process may use it",
                       ACCESS_TOKEN_VARIABLE)
    policy = CallerPolicy(access_token or None, allowed_hosts)
    app.extensions["caller_policy"] = policy
    app.wsgi_app = CallerCheck(app.wsgi_app, policy)
    return app
