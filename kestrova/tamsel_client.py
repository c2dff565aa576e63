"""The kernel's client of the backend's REST service.

Every operation takes the caller's request scope first and forwards the caller's own token (the
scope's "auth_token_raw") as a bearer token, so the backend answers with the caller's rights.
The backend's service token, when the installation has one, goes with every request too. Neither
token is ever logged, shown in an error or put into a URL.

Configuration, read when a client is built (constructor arguments take precedence):

    KS_TAMSEL_URL        the service's base URL (default http://127.0.0.1:8000/api)
    KS_TAMSEL_TIMEOUT    seconds to wait for a connection and for each read (default 30)
    KS_TAMSEL_TOKEN      the backend's service token (default: none sent)
"""
import logging
import os
from urllib.parse import quote

import requests

logger = logging.getLogger(__name__)

DEFAULT_BASE_URL = "http://127.0.0.1:8000/api"
DEFAULT_TIMEOUT = 30.0
SERVICE_TOKEN_HEADER = "X-Tamsel-Token"


class TamselError(Exception):
    """The backend refused a request, or answered with something that is not what was asked for."""

    def __init__(self, message, status_code=None, content=None):
        super().__init__(message)
        self.status_code = status_code
        self.content = content


def _segment(value):
    # Ids come from requests; quoting keeps each one a single path segment.
    return quote(str(value), safe="")


class TamselClient:
    def __init__(self, base_url=None, timeout=None, service_token=None):
        base_url = base_url or os.environ.get("KS_TAMSEL_URL") or DEFAULT_BASE_URL
        self._base_url = base_url.rstrip("/")
        if timeout is None:
            timeout = float(os.environ.get("KS_TAMSEL_TIMEOUT") or DEFAULT_TIMEOUT)
        self._timeout = timeout
        self._service_token = service_token if service_token is not None else os.environ.get("KS_TAMSEL_TOKEN")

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
        # Redirects are not followed: they would carry the tokens to wherever they point.
        response = requests.request(method, url, headers=self._headers(request_scope), json=json,
                                    timeout=self._timeout, allow_redirects=False)
        logger.debug("%s %s -> %s", method, url, response.status_code)
        if not 200 <= response.status_code < 300:
            raise TamselError(f"The backend answered {response.status_code} to {method} {url}",
                              status_code=response.status_code, content=response.content)
        if not response.content:
            if expect_dict:
                raise TamselError(f"The backend answered {method} {url} without content",
                                  status_code=response.status_code, content=response.content)
            return None
        try:
            answer = response.json()
        except ValueError:
            raise TamselError(f"The backend answered {method} {url} with something that is not JSON",
                              status_code=response.status_code, content=response.content) from None
        if expect_dict and not isinstance(answer, dict):
            raise TamselError(f"The backend answered {method} {url} with JSON that is not an object",
                              status_code=response.status_code, content=response.content)
        return answer
