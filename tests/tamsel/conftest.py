"""Fixtures of the backend's tests: folders in a temporary directory, server or local mode."""
import os
import socket

import pytest

@pytest.fixture(autouse=True)
def backend_folders(tmp_path, monkeypatch):
    """Upload folders and the default project's folder under this test's own directory."""
    from tamsel import settings
    from tamsel.api.models import project

    root = tmp_path / "uploads"
    root.mkdir()
    monkeypatch.setattr(settings, "FILE_UPLOAD_ROOT", os.path.realpath(root))
    default_dir = str(tmp_path / "default_project")
    monkeypatch.setattr(settings, "DEFAULT_PROJECT_DIR", default_dir)
    monkeypatch.setattr(project, "DEFAULT_PROJECT_DIR", default_dir)
    return root


@pytest.fixture
def scheduled(monkeypatch):
    """Records what the deletion hands to the task runner, instead of queueing it."""
    from tamsel.api import tasks

    calls = []
    monkeypatch.setattr(tasks, "run_async", lambda *args: calls.append(args))
    return calls


SERVICE_TOKEN = "test-service-token-0123456789"


@pytest.fixture
def service_token(monkeypatch):
    from tamsel import settings

    monkeypatch.setattr(settings, "SERVICE_TOKEN", SERVICE_TOKEN)
    return SERVICE_TOKEN


@pytest.fixture
def api(service_token):
    """DRF's test client, carrying the backend's access token."""
    from rest_framework.test import APIClient

    return APIClient(HTTP_X_TAMSEL_TOKEN=service_token)


@pytest.fixture
def silent_server():
    """host:port of a loopback server that accepts connections and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield f"127.0.0.1:{sock.getsockname()[1]}"
    sock.close()
