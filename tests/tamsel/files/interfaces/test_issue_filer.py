import logging

import pytest
from github import GithubException

from tamsel import settings
from tamsel.files.exceptions import UserError
from tamsel.files.interfaces import issue_filer
from tamsel.files.interfaces.issue_filer import CreateIssueAPI

# The client is handed the token as its first argument, which PyGithub now calls old-fashioned.
pytestmark = pytest.mark.filterwarnings("ignore:Argument login_or_token is deprecated:DeprecationWarning")

ANONYMOUS_TOKEN = "0123456789abcdef0123456789abcdef01234567"
REPOSITORY = "maker/product"


def test_module_shape():
    assert [k for k in vars(issue_filer) if not k.startswith("__")] == [
        "requests", "Github", "settings", "CreateIssueAPI"]
    assert issue_filer.settings is settings
    assert CreateIssueAPI.__bases__ == (object,)


@pytest.fixture
def service(http_server, monkeypatch):
    """The code-hosting API with the product's repository, which takes issues as number 42."""
    monkeypatch.setattr(settings, "GITHUB_API_BASE_URL", http_server.url)
    monkeypatch.setattr(settings, "GITHUB_PRODUCT_REPOSITORY", REPOSITORY)
    monkeypatch.setattr(settings, "GITHUB_ANONYMOUS_TOKEN", ANONYMOUS_TOKEN)
    http_server.respond("GET", f"/repos/{REPOSITORY}",
                        json={"full_name": REPOSITORY, "url": f"{http_server.url}/repos/{REPOSITORY}"})
    http_server.respond("POST", f"/repos/{REPOSITORY}/issues", status=201,
                        json={"number": 42, "title": "t", "url": f"{http_server.url}/repos/{REPOSITORY}/issues/42"})
    return http_server


@pytest.mark.parametrize("given, kind, token", [
    ("user-token", "normal", "user-token"),
    (None, "normal", None),
    ("user-token", "anonymous", ANONYMOUS_TOKEN),
])
def test_construction(service, given, kind, token):
    api = CreateIssueAPI(given, issue_type=kind)
    assert (api.issue_type, api.token) == (kind, token)


@pytest.mark.parametrize("kind", ["Normal", "", None, "ANONYMOUS"])
def test_other_kinds_are_invalid_and_file_nothing(service, kind):
    api = CreateIssueAPI("user-token", kind)
    assert api.issue_type == "invalid" and not hasattr(api, "token")
    with pytest.raises(AttributeError):
        api._create_issue("t", "b")
    assert service.requests == []


@pytest.mark.parametrize("kind, sent", [("normal", "user-token"), ("anonymous", ANONYMOUS_TOKEN)])
def test_filing_answers_the_issue_number(service, caplog, kind, sent):
    caplog.set_level(logging.DEBUG)
    number = CreateIssueAPI("user-token", kind)._create_issue(title="It broke", body="Steps...")
    assert number == 42 and type(number) is int
    post = service.requests[-1]
    assert (post.method, post.path) == ("POST", f"/repos/{REPOSITORY}/issues")
    assert post.json() == {"title": "It broke", "body": "Steps..."}
    assert post.headers["Authorization"] == f"token {sent}"
    assert sent not in caplog.text


@pytest.mark.parametrize("value", [None, ""])
def test_anonymous_filing_without_a_configured_token_is_refused_when_filing(service, monkeypatch, value):
    # The object is made as ever; only filing needs the credential, and nothing goes out without it.
    monkeypatch.setattr(settings, "GITHUB_ANONYMOUS_TOKEN", value)
    api = CreateIssueAPI("user-token", "anonymous")
    assert (api.issue_type, api.token) == ("anonymous", value)
    with pytest.raises(UserError) as caught:
        api._create_issue("t", "b")
    assert caught.value.args == ("Anonymous issues cannot be filed: the backend has no access token for them "
                                 "(TAMSEL_GITHUB_ANONYMOUS_TOKEN).",)
    assert service.requests == []


def test_anonymous_filing_uses_the_token_held_by_the_object(service, monkeypatch):
    # The setting is read when the object is made: a token configured later is not taken.
    monkeypatch.setattr(settings, "GITHUB_ANONYMOUS_TOKEN", None)
    api = CreateIssueAPI(None, "anonymous")
    monkeypatch.setattr(settings, "GITHUB_ANONYMOUS_TOKEN", ANONYMOUS_TOKEN)
    with pytest.raises(UserError):
        api._create_issue("t", "b")
    assert service.requests == []
    api.token = ANONYMOUS_TOKEN
    assert api._create_issue("t", "b") == 42


def test_service_refusals_pass_through(service):
    service.respond("POST", f"/repos/{REPOSITORY}/issues", status=410, json={"message": "Issues are disabled"})
    with pytest.raises(GithubException) as caught:
        CreateIssueAPI("user-token", "normal")._create_issue("t", "b")
    assert caught.value.status == 410
