"""Fixtures of the kernel's tests: a fake error-reporting service on 127.0.0.1, signed tokens."""
import base64
import gzip
import hashlib
import hmac
import json

import pytest

# The public key part of a DSN: 32 lowercase hexadecimal digits.
SENTRY_KEY = "0123456789abcdef0123456789abcdef"


class SentryService:
    """What the error-reporting library sent to the fake service."""

    def __init__(self, server):
        self._server = server
        self.dsn = f"http://{SENTRY_KEY}@127.0.0.1:{server.port}/1"
        # The library posts error events to the store endpoint and everything else (sessions,
        # client reports) in envelopes.
        server.respond("POST", "/api/1/store/", json={})
        server.respond("POST", "/api/1/envelope/", json={})

    def bodies(self):
        """Every request's body as text, decompressed."""
        return [self._text(request) for request in self._server.requests]

    @staticmethod
    def _text(request):
        body = request.body
        if request.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return body.decode("utf-8")

    def events(self):
        """The error events that arrived, in order."""
        events = []
        for request in self._server.requests:
            body = self._text(request)
            if request.path == "/api/1/store/":
                events.append(json.loads(body))
                continue
            lines = body.split("\n")
            # An envelope header, then (item header, payload) pairs.
            for header, payload in zip(lines[1::2], lines[2::2]):
                if json.loads(header).get("type") == "event":
                    events.append(json.loads(payload))
        return events


@pytest.fixture
def sentry_service(http_server):
    return SentryService(http_server)


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sign_token(claims, key, alg="HS256", header=None):
    """A JSON Web Token with `claims`, signed with HMAC-SHA256 under `key` (text)."""
    head = _b64url(json.dumps(header if header is not None else {"alg": alg, "typ": "JWT"}).encode())
    body = _b64url(json.dumps(claims).encode())
    signature = hmac.new(key.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{_b64url(signature)}"


@pytest.fixture
def make_token():
    return sign_token


@pytest.fixture(scope="session")
def tf():
    """TensorFlow, imported once per test process (it takes seconds)."""
    import tensorflow as tf

    return tf
