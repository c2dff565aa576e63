import pytest
from django.test import Client

from tamsel import settings

TOKEN = "files-test-token"


@pytest.fixture
def api(monkeypatch):
    """A test client that carries the backend's access token."""
    monkeypatch.setattr(settings, "SERVICE_TOKEN", TOKEN)
    return Client(HTTP_X_TAMSEL_TOKEN=TOKEN)


@pytest.fixture
def home(tmp_path, monkeypatch):
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return str(folder)
