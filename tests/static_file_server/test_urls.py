"""The front-end server's routes, through Django's test client against the real front-end settings.

Each test runs in a fresh interpreter: Django is configured once per process, and this suite's
own process may belong to another Django project.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import served

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SETTINGS = {"DJANGO_SETTINGS_MODULE": "static_file_server.settings"}
TOKEN = "Zq3-x_9Y"

# The configuration the front-end server is started with in these tests.
CONFIGURATION = {
    "KS_FILE_SERVING_TOKEN": TOKEN,
    "KS_IS_CONTAINERIZED": "1",
    "KS_KERNEL_URL": "http://127.0.0.1:15001/",
    "KS_RENDERING_KERNEL_URL": "http://127.0.0.1:15002/",
    "KS_TAMSEL_URL": "http://127.0.0.1:18000/api/",
    "KS_KEYCLOAK_URL": "http://127.0.0.1:18081/auth",
}

ROUTED = """
    import json, sys
    import django
    django.setup()
    from django.test import Client
    from static_file_server import views

    names = ["kernel_version", "tamsel_version", "tamsel_url", "kernel_url", "rendering_kernel_url",
             "keycloak_url", "is_enterprise"]

    def view_name(func):
        for name in names:
            if func is getattr(views, name):
                return name
        if getattr(func, "view_class", None) is views.TokenView:
            return "TokenView"
        return repr(func)

    client = Client(HTTP_HOST="localhost")
    answers = {}
    for path in json.loads(sys.argv[1]):
        response = client.get(path)
        answers[path] = [view_name(response.resolver_match.func), response.status_code,
                         response.content.decode()]
    print(json.dumps(answers))
"""

PATHS = {
    "/": "TokenView",
    f"/?token={TOKEN}": "TokenView",
    "/?token=wrong": "TokenView",
    "/static/app.js": "TokenView",
    "/kernel_url": "kernel_url",
    "/kernel_url/": "kernel_url",
    "/x/kernel_url/y": "kernel_url",
    "/rendering_kernel_url": "rendering_kernel_url",
    "/a/rendering_kernel_url/b": "rendering_kernel_url",
    "/keycloak_url": "keycloak_url",
    "/tamsel_url": "tamsel_url",
    "/is_enterprise": "is_enterprise",
    "/tamsel_version": "tamsel_version",
    "/kernel_version": "kernel_version",
    # Two names in one path: the route that stands first takes it.
    "/kernel_version/tamsel_url": "tamsel_url",
    "/kernel_url/rendering_kernel_url": "rendering_kernel_url",
    "/is_enterprise?kernel_url": "is_enterprise",
    "/Kernel_URL": "TokenView",
}


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    env = served.clean_environment(tmp_path_factory.mktemp("home"), **SETTINGS, **CONFIGURATION)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(ROUTED), json.dumps(list(PATHS))], cwd=ROOT,
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("path, view", PATHS.items())
def test_each_path_reaches_its_view(answers, path, view):
    assert answers[path][0] == view


@pytest.mark.parametrize("path, body", [
    ("/kernel_url", "http://127.0.0.1:15001/"),
    ("/rendering_kernel_url", "http://127.0.0.1:15002/"),
    ("/tamsel_url", "http://127.0.0.1:18000/api/"),
    ("/keycloak_url", "http://127.0.0.1:18081/auth"),
    ("/is_enterprise", True),
    ("/kernel_version", "0.1.0"),
    ("/tamsel_version", "0.1.0"),
])
def test_configuration_views_answer_json(answers, path, body):
    _, status, content = answers[path]
    assert (status, json.loads(content)) == (200, body)


def test_the_token_page_is_served_for_the_installations_token_only(answers):
    status, content = answers[f"/?token={TOKEN}"][1:]
    assert status == 200 and "<html" in content and "http://127.0.0.1:15001/" in content
    for path in ("/", "/?token=wrong", "/static/app.js"):
        status, content = answers[path][1:]
        assert status == 403 and TOKEN not in content
        # It says how to open the page where no browser could be opened for the user.
        assert "`make run` printed" in content and "?token=<token>" in content and "access_token" in content


def test_route_table(fresh_python):
    proc = fresh_python("""
        import django
        django.setup()
        from static_file_server import urls, views
        by_identity = {id(value): name for name, value in vars(views).items()}
        for entry in urls.urlpatterns:
            name = by_identity.get(id(entry.callback)) or by_identity.get(id(entry.callback.view_class))
            print(type(entry).__name__, repr(entry.pattern.regex.pattern), entry.name, entry.default_args, name)
        print([name for name in vars(urls) if not name.startswith("__")])
        print(urls.IS_CONTAINERIZED)
    """, env=SETTINGS)
    lines = proc.stdout.splitlines()
    assert lines[:8] == [
        "URLPattern 'rendering_kernel_url' None {} rendering_kernel_url",
        "URLPattern 'kernel_url' None {} kernel_url",
        "URLPattern 'keycloak_url' None {} keycloak_url",
        "URLPattern 'tamsel_url' None {} tamsel_url",
        "URLPattern 'is_enterprise' None {} is_enterprise",
        "URLPattern 'tamsel_version' None {} tamsel_version",
        "URLPattern 'kernel_version' None {} kernel_version",
        "URLPattern '' None {} TokenView",
    ]
    assert lines[8] == str([
        "path", "re_path", "TemplateView", "HTTPExceptions", "api_view", "HttpResponse", "Response",
        "IS_CONTAINERIZED", "os", "kernel_version", "tamsel_version", "tamsel_url", "kernel_url",
        "rendering_kernel_url", "keycloak_url", "is_enterprise", "TokenView", "urlpatterns"])
    assert lines[9] == "False"


@pytest.mark.parametrize("module, name", [
    ("static_file_server.settings", "IS_CONTAINERIZED"),
    ("static_file_server.views", "TokenView"),
    ("django_http_exceptions", "HTTPExceptions"),
])
def test_a_missing_import_fails_the_load(fresh_python, module, name):
    proc = fresh_python(f"""
        import django
        django.setup()
        import importlib
        importlib.import_module({module!r}).__dict__.pop({name!r})
        try:
            import static_file_server.urls
        except ImportError as e:
            print("ImportError", e.name)
        else:
            print("loaded")
    """, env=SETTINGS)
    assert proc.stdout.split() == ["ImportError", module]
