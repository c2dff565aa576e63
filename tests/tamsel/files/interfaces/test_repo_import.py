import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
from functools import partial
from http.server import BaseHTTPRequestHandler, SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from tamsel import settings
from tamsel.files.exceptions import UserError
from tamsel.files.interfaces import repo_import
from tamsel.files.interfaces.repo_import import RepoImporterAPI

HOST = "code.test"


def test_module_shape():
    assert [k for k in vars(repo_import) if not k.startswith("__")] == [
        "requests", "Github", "UserError", "RepoImporterAPI"]
    assert RepoImporterAPI.__bases__ == (object,)
    assert RepoImporterAPI("anything at all").url == "anything at all"


@pytest.fixture
def web_host(monkeypatch):
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", HOST)
    return HOST


@pytest.fixture
def api_server(http_server, monkeypatch):
    """The code-hosting API: repository ann/models, whose root lists `root_names`."""
    monkeypatch.setattr(settings, "GITHUB_API_BASE_URL", http_server.url)
    return http_server


def serve_repository(server, full_name, entries):
    server.respond("GET", f"/repos/{full_name}",
                   json={"full_name": full_name, "name": full_name.split("/")[1],
                         "url": f"{server.url}/repos/{full_name}"})
    server.respond("GET", f"/repos/{full_name}/contents/",
                   json=[{"name": name, "path": name, "type": kind, "url": f"{server.url}/x"} for name, kind in entries])


# The service's web addresses: https or http, each with or without "www.", all of the one host.
PREFIXES = [f"https://{HOST}/", f"http://{HOST}/", f"https://www.{HOST}/", f"http://www.{HOST}/"]


@pytest.mark.parametrize("url, full_name", [
    *((f"{prefix}ann/models{end}", "ann/models") for prefix in PREFIXES for end in (".git", "")),
    # ".git" goes only at the end, the prefix only at the start.
    (f"https://{HOST}/ann/my.github-tools", "ann/my.github-tools"),
    (f"https://{HOST}/ann/{HOST}.git", f"ann/{HOST}"),
])
def test_model_exist_asks_for_the_repository_by_name(api_server, web_host, url, full_name):
    serve_repository(api_server, full_name, [("model.json", "file")])
    assert RepoImporterAPI(url).model_exist() is True
    assert [r.path for r in api_server.requests] == [f"/repos/{full_name}", f"/repos/{full_name}/contents/"]


@pytest.mark.parametrize("entries, found", [
    ([("README.md", "file"), ("model.json", "file")], True),
    ([("sub", "dir")], False),           # the document lies in a subfolder only
    ([("Model.json", "file")], False),   # names compare exactly
    ([], False),
])
def test_model_exist_looks_at_the_root(api_server, web_host, entries, found):
    serve_repository(api_server, "ann/models", entries)
    assert RepoImporterAPI(url=f"https://{HOST}/ann/models").model_exist() is found


def test_model_exist_passes_client_errors_on(api_server, web_host):
    from github import GithubException

    with pytest.raises(GithubException):
        RepoImporterAPI(f"https://{HOST}/ann/private").model_exist()
    assert len(api_server.requests) == 1  # no retry


class ClaimsASCII(str):
    def isascii(self):
        return True


REFUSED = [
    # Other hosts, whatever the prefix looks like.
    f"https://{HOST}.evil.test/ann/models",
    f"http://{HOST}.evil.test/ann/models",
    f"https://www.{HOST}.evil.test/ann/models",
    f"http://evil.test/{HOST}/ann/models",
    f"https://www{HOST}/ann/models",
    f"https://www.www.{HOST}/ann/models",
    f"https://wwW.{HOST}/ann/models",
    f"ftp://{HOST}/ann/models",
    f"https:/{HOST}/ann/models",
    f"http://{HOST}:80/ann/models",
    f"http://www.{HOST}@evil.test/ann/models",
    f"http://{HOST}/ann",
    f"http://www.{HOST}/ann/models/tree/main",
    f"https://{HOST}/ann",
    f"https://{HOST}/ann/models/tree/main",
    f"https://{HOST}/ann/models.git/",
    f"https://{HOST}/ann/models?x=1",
    f"https://{HOST}/-upload-pack=touch/models",
    f"https://{HOST}/ann/..",
    f"https://{HOST}//models",
    f"https://user@{HOST}/ann/models",
    f"https://{HOST}/ann/mod\ud800els",   # a lone surrogate: no text encoding can carry it
    f"https://{HOST}/ann/mod\u00e9ls",
    ClaimsASCII(f"https://{HOST}/ann/mod\ud800els"),  # its own answer is not what it holds
    f"https://{HOST}/ann/mod\x00els",
    "ext::sh -c touch% /tmp/x",
    "file:///etc",
    "",
    12,
]


@pytest.mark.parametrize("url", REFUSED)
def test_other_addresses_are_refused_before_any_request(api_server, web_host, monkeypatch, tmp_path, url):
    monkeypatch.setattr(repo_import, "requests", None)  # any request would fail differently
    dest = tmp_path / "clone"
    for operation in (lambda r: r.is_public(), lambda r: r.model_exist(), lambda r: r.clone_to(str(dest))):
        with pytest.raises(UserError, match="is not the address of a repository"):
            operation(RepoImporterAPI(url))
    assert api_server.requests == []
    assert not dest.exists()


def test_clone_without_git_is_a_user_error(web_host, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "git", None)
    with pytest.raises(UserError) as caught:
        RepoImporterAPI(f"https://{HOST}/ann/models").clone_to(str(tmp_path / "d"))
    assert caught.value.args == ("We can't talk to the git command. Is it installed?",)
    assert not (tmp_path / "d").exists()


# -- a repository served over HTTPS on loopback ---------------------------------------------------

def git(*args, cwd):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main",
                    *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if not shutil.which("openssl") or not shutil.which("git"):
        pytest.skip("needs openssl and git")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def site_root(tmp_path_factory):
    """A code-hosting web site's files: the page of ann/models, the same repository for git
    (ann/models.git, served the way git's plain HTTP transport reads it), ann/moved (a folder, so
    the server answers with a redirect) and nothing else."""
    if not shutil.which("git"):
        pytest.skip("needs git")
    root = tmp_path_factory.mktemp("site")
    work = tmp_path_factory.mktemp("work")
    (work / "model.json").write_text('{"graphSettings": {}}')
    git("init", "-q", ".", cwd=work)
    git("add", "model.json", cwd=work)
    git("commit", "-q", "-m", "a model", cwd=work)
    (root / "ann").mkdir()
    git("clone", "-q", "--bare", str(work), str(root / "ann" / "models.git"), cwd=work)
    git("update-server-info", cwd=root / "ann" / "models.git")
    (root / "ann" / "models").write_text("<html>the repository's page</html>")
    (root / "ann" / "moved").mkdir()
    return root


def serve_site(root, certificate=None):
    """Serves `root` on 127.0.0.1 (over TLS with `certificate`); yields its host and port."""
    class Quiet(SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), partial(Quiet, directory=str(root)))
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="module")
def site(site_root, certificate):
    """The site on https://127.0.0.1:<port>."""
    yield from serve_site(site_root, certificate)


@pytest.fixture(scope="module")
def plain_site(site_root):
    """The same site on http://127.0.0.1:<port>."""
    yield from serve_site(site_root)


@pytest.fixture
def trusted_site(site, certificate, monkeypatch):
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", site)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", certificate[0])
    monkeypatch.setenv("GIT_SSL_CAINFO", certificate[0])
    return site


@pytest.mark.parametrize("name, public", [("ann/models", True), ("ann/moved", False), ("ann/gone", False)])
def test_is_public(trusted_site, name, public):
    assert RepoImporterAPI(f"https://{trusted_site}/{name}").is_public() is public


def test_clone_to(trusted_site, tmp_path):
    url = f"https://{trusted_site}/ann/models.git"
    assert RepoImporterAPI(url).clone_to(dest_path=str(tmp_path / "m")) is None
    assert (tmp_path / "m" / "model.json").read_text() == '{"graphSettings": {}}'
    # A destination that already holds files is git's refusal, passed on; nothing is removed.
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "keep").write_text("x")
    from git import GitCommandError

    with pytest.raises(GitCommandError):
        RepoImporterAPI(url).clone_to(str(tmp_path / "full"))
    assert os.listdir(tmp_path / "full") == ["keep"]


@pytest.mark.parametrize("name, public", [("ann/models", True), ("ann/moved", False), ("ann/gone", False)])
def test_is_public_over_http(plain_site, monkeypatch, name, public):
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", plain_site)
    assert RepoImporterAPI(f"http://{plain_site}/{name}").is_public() is public


def test_clone_over_http_takes_the_address_as_given(plain_site, monkeypatch, tmp_path):
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", plain_site)
    url = f"http://{plain_site}/ann/models.git"
    assert RepoImporterAPI(url).clone_to(str(tmp_path / "m")) is None
    assert (tmp_path / "m" / "model.json").read_text() == '{"graphSettings": {}}'
    from git import Repo

    assert Repo(tmp_path / "m").remotes.origin.url == url


@pytest.fixture
def stalling_site(certificate, monkeypatch):
    """A code-hosting site on https://127.0.0.1:<port> that starts every answer and then stops
    sending, holding the connection open until the test ends."""
    release = threading.Event()

    class Stalling(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/x-git-upload-pack-advertisement")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"001e# service=git-upload-pack\n")
            self.wfile.flush()
            release.wait(30)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Stalling)
    httpd.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*certificate)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    site = f"127.0.0.1:{httpd.server_address[1]}"
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", site)
    monkeypatch.setenv("GIT_SSL_CAINFO", certificate[0])
    yield site
    release.set()
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("server", ["stalling_site", "silent_server"])
def test_a_stalled_clone_is_given_up_and_leaves_nothing(request, server, certificate, tmp_path, monkeypatch):
    # A server that stops sending trips the low-speed limit; one that never finishes its
    # handshake (no transfer at all) meets the deadline.
    host = request.getfixturevalue(server)
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", host)
    monkeypatch.setattr(settings, "CLONE_LOW_SPEED_LIMIT", 1000)
    monkeypatch.setattr(settings, "CLONE_LOW_SPEED_TIME", 1)
    monkeypatch.setattr(settings, "CLONE_TIMEOUT", 2)
    start = time.monotonic()
    with pytest.raises(UserError, match="could not be cloned in time"):
        RepoImporterAPI(f"https://{host}/ann/models.git").clone_to(str(tmp_path / "m"))
    assert time.monotonic() - start < 15
    assert not (tmp_path / "m").exists()


def test_requests_have_time_limits(silent_server, monkeypatch):
    monkeypatch.setattr(settings, "OUTGOING_REQUEST_TIMEOUT", 0.5)
    monkeypatch.setattr(settings, "GITHUB_WEB_HOST", silent_server)
    monkeypatch.setattr(settings, "GITHUB_API_BASE_URL", f"http://{silent_server}")
    importer = RepoImporterAPI(f"https://{silent_server}/ann/models")
    for operation in (importer.is_public, importer.model_exist):
        start = time.monotonic()
        with pytest.raises(requests.exceptions.RequestException):
            operation()
        assert time.monotonic() - start < 10
