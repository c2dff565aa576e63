"""The kernel's client of the backend's REST service.

Every operation takes the caller's request scope first and forwards the caller's own token (the
scope's "auth_token_raw") as a bearer token, so the backend answers with the caller's rights.
The backend's service token, when the installation has one, goes with every request too. Neither
token is ever logged, shown in an error or put into a URL.

Configuration, read when a client is built (constructor arguments take precedence):

    KS_TAMSEL_URL               the service's base URL (default http://127.0.0.1:8000/api)
    KS_TAMSEL_TIMEOUT           seconds a whole exchange may take, from connecting to the answer's
                                last byte (default 30)
    KS_TAMSEL_MAX_ANSWER_BYTES  the largest answer read (default 64 MiB)
    KS_TAMSEL_TOKEN             the backend's service token (default: none sent)

The deadline holds for the whole answer, not for each read: a backend that sends a byte now
and then cannot hold a worker thread past it. Either limit ends the call with `TamselError`.

Tasks that waited for a worker while a call of this client timed out are not sent on to the
same silent backend: their calls fail at once, so the waiting tasks fail with the time-out
together, not one worker's deadline after another. An answer from the backend ends that.
"""
import http.client
import json as jsonlib
import logging
import socket
import threading
import time
from urllib.parse import quote, urlsplit

from kestrova import tasks
from kshared import env

logger = logging.getLogger(__name__)

URL_VARIABLE = "KS_TAMSEL_URL"
DEFAULT_BASE_URL = "http://127.0.0.1:8000/api"
DEFAULT_TIMEOUT = 30.0
DEFAULT_MAX_ANSWER_BYTES = 64 * 1024 * 1024
SERVICE_TOKEN_HEADER = "X-Tamsel-Token"
_READ_SIZE = 64 * 1024


class TamselError(Exception):
    """The backend refused a request, or answered with something that is not what was asked for."""

    def __init__(self, message, status_code=None, content=None):
        super().__init__(message)
        self.status_code = status_code
        self.content = content


class TamselTimeout(TamselError):
    """The backend did not answer in full within the client's time."""


def _segment(value):
    # Ids come from requests; quoting keeps each one a single path segment.
    return quote(str(value), safe="")


class TamselClient:
    def __init__(self, base_url=None, timeout=None, service_token=None, max_answer_bytes=None):
        if not base_url:
            base_url = env.text(URL_VARIABLE, DEFAULT_BASE_URL)
            if urlsplit(base_url).scheme not in ("http", "https"):
                raise env.SettingError(URL_VARIABLE, base_url, "an http or https URL")
        self._base_url = base_url.rstrip("/")
        if urlsplit(self._base_url).scheme not in ("http", "https"):
            raise ValueError(f"The backend's URL must be http or https, not {self._base_url!r}")
        if timeout is None:
            timeout = env.seconds("KS_TAMSEL_TIMEOUT", DEFAULT_TIMEOUT)
        if not timeout > 0:
            raise ValueError("The backend's timeout must be a positive number of seconds")
        self._timeout = timeout
        if max_answer_bytes is None:
            max_answer_bytes = env.size("KS_TAMSEL_MAX_ANSWER_BYTES", DEFAULT_MAX_ANSWER_BYTES)
        if max_answer_bytes < 1:
            raise ValueError("The largest answer from the backend must be at least one byte")
        self._max_answer_bytes = max_answer_bytes
        self._service_token = service_token if service_token is not None else env.text("KS_TAMSEL_TOKEN")
        # When the last call timed out (time.monotonic()), until the backend answers again.
        self._timed_out_at = None

    def __repr__(self):
        return f"TamselClient({self._base_url!r})"

    # -- operations -----------------------------------------------------------------------------

    def get_dataset(self, request_scope, dataset_id):
        """The dataset's record: "name", "location", "is_kestrova_sourced", ..."""
        return self._call(request_scope, "GET", f"datasets/{_segment(dataset_id)}/")

    def create_model(self, request_scope, dataset_id, model_name, location=None):
        """Creates a model of the dataset; answers its record, with "model_id"."""
        body = {"name": model_name, "datasets": [dataset_id], "location": location}
        project_id = request_scope.get("project_id") if request_scope else None
        if project_id is not None:
            body["project"] = project_id
        return self._call(request_scope, "POST", "models/", json=body)

    def load_model_json(self, request_scope, model_id):
        """The model's whole document (its graph under "graphSettings")."""
        return self._call(request_scope, "GET", f"models/{_segment(model_id)}/get_json/")

    def save_model_json(self, request_scope, model_id, model):
        """Stores the model's whole document."""
        return self._call(request_scope, "POST", f"models/{_segment(model_id)}/save_json/", json=model,
                          expect_dict=False)

    def get_tf_hub_cache_dir(self, request_scope):
        """{"tf_hub_cache_dir": folder}: where TensorFlow Hub keeps its downloads."""
        return self._call(request_scope, "GET", "get_tf_hub_cache_dir/")

    # -- transport ------------------------------------------------------------------------------

    def _headers(self, request_scope):
        headers = {"Accept": "application/json"}
        user_token = request_scope.get("auth_token_raw") if request_scope else None
        if user_token:
            headers["Authorization"] = f"Bearer {user_token}"
        if self._service_token:
            headers[SERVICE_TOKEN_HEADER] = self._service_token
        return headers

    def _call(self, request_scope, method, route, json=None, expect_dict=True):
        url = f"{self._base_url}/{route}"
        headers = self._headers(request_scope)
        body = None
        if json is not None:
            body = jsonlib.dumps(json, allow_nan=False).encode("utf-8")
            headers["Content-Type"] = "application/json"
        status_code, content = self._exchange(method, url, headers, body)
        logger.debug("%s %s -> %s", method, url, status_code)
        if not 200 <= status_code < 300:
            raise TamselError(f"The backend answered {status_code} to {method} {url}",
                              status_code=status_code, content=content)
        if not content:
            if expect_dict:
                raise TamselError(f"The backend answered {method} {url} without content",
                                  status_code=status_code, content=content)
            return None
        try:
            answer = jsonlib.loads(content)
        except (ValueError, RecursionError):
            raise TamselError(f"The backend answered {method} {url} with something that is not JSON",
                              status_code=status_code, content=content) from None
        if expect_dict and not isinstance(answer, dict):
            raise TamselError(f"The backend answered {method} {url} with JSON that is not an object",
                              status_code=status_code, content=content)
        return answer

    def _exchange(self, method, url, headers, body):
        """(status, content) of one request, all of it within the client's time.

        A timer shuts the connection down when the time is up, wherever the exchange then waits:
        socket time-outs alone bound each read, and a trickle of bytes passes every one of them.
        Redirects are not followed: they would carry the tokens to wherever they point.
        """
        timed_out_at, waited_since = self._timed_out_at, tasks.enqueued_at()
        if timed_out_at is not None and waited_since is not None and waited_since <= timed_out_at:
            raise TamselTimeout(f"The backend did not answer within {self._timeout:g} s while this task waited; "
                                f"{method} {url} was not sent")
        parts = urlsplit(url)
        connection_class = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        connection = connection_class(parts.hostname, parts.port, timeout=self._timeout)
        expired = threading.Event()
        # The socket itself, not the connection's attribute: a connection that will close
        # forgets its socket once the answer's head is read, while the answer still reads from it.
        sockets = []

        def expire():
            expired.set()
            for sock in sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        started = time.monotonic()
        timer = threading.Timer(self._timeout, expire)
        timer.daemon = True
        timer.start()
        try:
            connection.connect()
            sockets.append(connection.sock)
            if expired.is_set():  # the time ran out while connecting: the timer found no socket
                raise TimeoutError
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            content = self._read_answer(response, method, url)
            status = response.status
        except (OSError, http.client.HTTPException) as e:
            if expired.is_set() or isinstance(e, TimeoutError):
                self._timed_out_at = time.monotonic()
                raise TamselTimeout(f"The backend did not answer {method} {url} within {self._timeout:g} s "
                                    f"(gave up after {time.monotonic() - started:.1f} s)") from None
            raise TamselError(f"The backend could not be reached for {method} {url}: {type(e).__name__}") from None
        finally:
            timer.cancel()
            connection.close()
        if expired.is_set():
            self._timed_out_at = time.monotonic()
            raise TamselTimeout(f"The backend did not answer {method} {url} within {self._timeout:g} s")
        self._timed_out_at = None
        return status, content

    def _read_answer(self, response, method, url):
        limit = self._max_answer_bytes
        too_large = TamselError(f"The backend's answer to {method} {url} is larger than {limit} bytes",
                                status_code=response.status)
        length = response.getheader("Content-Length")
        if length and length.strip().isdigit() and int(length) > limit:
            raise too_large
        chunks = []
        received = 0
        while True:
            chunk = response.read(_READ_SIZE)
            if not chunk:
                return b"".join(chunks)
            received += len(chunk)
            if received > limit:
                raise too_large
            chunks.append(chunk)
