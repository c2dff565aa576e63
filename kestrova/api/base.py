"""The kernel's web application: the application factory and its authentication layer.

A caller proves who it is with a bearer token, a JSON Web Token signed with HMAC-SHA256
("HS256"). The layer trusts the token's claims only once its signature verifies with the key
configured in KS_AUTH_TOKEN_KEY, and only while it has not expired. It then puts the claims under
"auth_token" and the token itself under "auth_token_raw" into the request's WSGI environ, where
the request scope finds them; otherwise the request carries neither entry.
"""
import logging
import os

import jwt
from flask import Flask, Request, jsonify
from werkzeug.exceptions import BadRequest, HTTPException

logger = logging.getLogger(__name__)

AUTH_KEY_VARIABLE = "KS_AUTH_TOKEN_KEY"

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
    except (jwt.PyJWTError, ValueError, TypeError):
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


def _health():
    return jsonify(status="ok")


class KernelRequest(Request):
    """A request whose `get_json()` is None without a JSON body (a poll, a GET), so that every
    endpoint can build its request scope; a JSON body that does not parse is still a 400."""

    def on_json_loading_failed(self, e):
        if e is None:
            return None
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
    app.config["MAX_CONTENT_LENGTH"] = settings.MAX_REQUEST_BYTES
    app.extensions["preview_cache"] = preview_cache
    app.extensions["kernel_services"] = KernelServices() if services is None else services
    app.add_url_rule("/health", "health", _health, methods=["GET"])
    app.register_blueprint(datasets.blueprint)
    app.register_error_handler(HTTPException, _http_error)

    key = os.environ.get(AUTH_KEY_VARIABLE, "").encode("utf-8")
    if not key:
        logger.warning("%s is not set: no request carries the caller's claims", AUTH_KEY_VARIABLE)
    app.wsgi_app = TokenAuthentication(app.wsgi_app, key)
    return app
