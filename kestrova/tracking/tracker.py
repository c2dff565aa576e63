"""The event tracker: hands the kernel's usage events to the analytics service.

The service is configured by two environment variables, read when a tracker is made:

- `KS_ANALYTICS_ENDPOINT`: the service's base address; events go to "<endpoint>/track";
- `KS_ANALYTICS_TOKEN`: the project token that files the events under the product's project.

Without both, events are only logged at debug level. Events are sent synchronously with a
short time-out, and a failed delivery is logged, never raised: usage tracking must not break
the work that reports it.

An event names its user by the request scope's `user_unique_id` (the e-mail address, else
the user id). Nothing else of the scope is read; in particular the caller's token never
leaves the process.
"""
import json
import logging
import time
import uuid
from collections.abc import Mapping

import requests

from kshared import env

logger = logging.getLogger(__name__)

ENDPOINT_VARIABLE = "KS_ANALYTICS_ENDPOINT"
TOKEN_VARIABLE = "KS_ANALYTICS_TOKEN"
DEFAULT_TIMEOUT = 3.0

# Scope entries that carry the caller's credentials; dropped from any payload that holds them.
_CREDENTIAL_KEYS = frozenset({"auth_token", "auth_token_raw"})
# Properties the tracker owns; a payload cannot replace them.
_RESERVED_KEYS = frozenset({"token", "distinct_id", "time", "$insert_id"})


def _user_of(request_scope):
    if request_scope is None:
        return None
    try:
        return request_scope.user_unique_id
    except AttributeError:
        pass
    if isinstance(request_scope, Mapping):
        return request_scope.get("user_email") or request_scope.get("user_id")
    return None


def _plain(value):
    """JSON form of values json cannot write itself (NumPy scalars and arrays, paths, ...)."""
    for method in ("item", "tolist"):
        if hasattr(value, method):
            try:
                return getattr(value, method)()
            except (TypeError, ValueError):
                pass
    return str(value)


class EventTracker:
    def __init__(self, endpoint=None, project_token=None, timeout=DEFAULT_TIMEOUT):
        if endpoint is None:
            endpoint = env.text(ENDPOINT_VARIABLE, "")
        if project_token is None:
            project_token = env.text(TOKEN_VARIABLE, "")
        self._endpoint = endpoint.strip().rstrip("/")
        self._project_token = project_token.strip()
        self._timeout = timeout

    @property
    def is_configured(self):
        return bool(self._endpoint and self._project_token)

    def properties(self, request_scope, payload):
        """The event's properties as they are sent, without the project token."""
        properties = {key: value for key, value in dict(payload).items()
                      if key not in _CREDENTIAL_KEYS and key not in _RESERVED_KEYS}
        user = _user_of(request_scope)
        if user:
            properties["distinct_id"] = str(user)
        properties["time"] = int(time.time())
        properties["$insert_id"] = uuid.uuid4().hex
        return properties

    def emit(self, event_name, request_scope, payload):
        properties = self.properties(request_scope, payload)
        if not self.is_configured:
            logger.debug("Usage event %s (no analytics service configured): %s", event_name, properties)
            return False
        return self._send(event_name, properties)

    def _send(self, event_name, properties):
        event = {"event": event_name, "properties": dict(properties, token=self._project_token)}
        try:
            body = json.dumps([event], default=_plain)
            response = requests.post(
                f"{self._endpoint}/track",
                data=body,
                headers={"Content-Type": "application/json", "Accept": "text/plain"},
                timeout=self._timeout,
            )
        except (requests.RequestException, TypeError, ValueError) as e:
            logger.error("Could not send usage event %s: %s", event_name, e)
            return False
        # The service answers "0" (with status 200) for an event it did not accept.
        if not response.ok or response.text.strip() == "0":
            logger.error("Analytics service refused usage event %s (status %s)", event_name,
                         response.status_code)
            return False
        logger.debug("Usage event %s sent", event_name)
        return True
