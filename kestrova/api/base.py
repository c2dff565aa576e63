"""The kernel's web application: the application factory and its authentication layer.

A caller proves who it is with a bearer token, a JSON Web Token signed with HMAC-SHA256
("HS256"). The layer trusts the token's claims only once its signature verifies with the key
configured in KS_AUTH_TOKEN_KEY, and only while it has not expired. It then puts the claims under
"auth_token" and the token itself under "auth_token_raw" into the request's WSGI environ, where
the request scope finds them; otherwise the request carries neither entry.
"""
import base64
import binascii
import hashlib
import hmac
import json
import logging
import os
import time

from flask import Flask, jsonify

logger = logging.getLogger(__name__)

AUTH_KEY_VARIABLE = "KS_AUTH_TOKEN_KEY"

_ENVIRON_KEYS = ("auth_token", "auth_token_raw")


def _b64url_decode(segment):
    segment = segment.encode("ascii")
    return base64.urlsafe_b64decode(segment + b"=" * (-len(segment) % 4))


def verify_token(token, key, now=None):
    """The claims of `token` when it is an HS256 JSON Web Token signed with `key` (bytes) that is
    in force at `now`; None for anything else."""
    if not key:
        return None
    parts = token.split(".")
    if len(parts) != 3:
        return None
    header_b64, payload_b64, signature_b64 = parts
    try:
        header = json.loads(_b64url_decode(header_b64))
        signature = _b64url_decode(signature_b64)
        signed = f"{header_b64}.{payload_b64}".encode("ascii")
    except (ValueError, binascii.Error):  # includes bad JSON and non-ASCII text
        return None
    # The algorithm is fixed here, never taken from the token: "none" or a public-key algorithm
    # named by the caller must not pass.
    if not isinstance(header, dict) or header.get("alg") != "HS256":
        return None
    expected = hmac.new(key, signed, hashlib.sha256).digest()
    if not hmac.compare_digest(expected, signature):
        return None
    try:
        claims = json.loads(_b64url_decode(payload_b64))
    except (ValueError, binascii.Error):
        return None
    if not isinstance(claims, dict):
        return None
    now = time.time() if now is None else now
    for name, in_force in (("exp", lambda t: now < t), ("nbf", lambda t: now >= t)):
        if name in claims:
            value = claims[name]
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not in_force(value):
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


def create_app(preview_cache=None):
    """The kernel's Flask application; `preview_cache` keeps layer previews between requests."""
    app = Flask(__name__)
    app.extensions["preview_cache"] = preview_cache
    app.add_url_rule("/health", "health", _health, methods=["GET"])

    key = os.environ.get(AUTH_KEY_VARIABLE, "").encode("utf-8")
    if not key:
        logger.warning("%s is not set: no request carries the caller's claims", AUTH_KEY_VARIABLE)
    app.wsgi_app = TokenAuthentication(app.wsgi_app, key)
    return app
