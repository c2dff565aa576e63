import collections
import json
import subprocess

import pytest

from kestrova import utils
from kestrova.request_scope import RequestScope
from kestrova.utils import KernelError

AUTH_KEY = "kernel-signing-key-for-the-kernel-tests"
# A claim value that must never leave the process (the e-mail and subject are the scope's own
# entries and may).
CLAIMS = {"sub": "user-7", "email": "ada@example.org", "jti": "claim-marker-5d1e"}


class TestAppVariables:
    def test_commit_from_the_environment(self, monkeypatch):
        monkeypatch.setenv("KS_COMMIT_ID", "4f2a9c1")
        assert utils.get_app_variables() == {"BuildVariables": {"CommitId": "4f2a9c1"}}

    def test_commit_from_the_source_tree_else_none(self, monkeypatch):
        monkeypatch.delenv("KS_COMMIT_ID", raising=False)
        commit = utils.get_app_variables()["BuildVariables"]["CommitId"]
        assert commit is None or (len(commit) == 40 and int(commit, 16) >= 0)

    def test_only_a_checkout_of_its_own_gives_a_commit(self, monkeypatch, tmp_path):
        # A kernel installed into a virtual environment that lives in another project's
        # repository must not report that project's commit.
        monkeypatch.delenv("KS_COMMIT_ID", raising=False)
        project = tmp_path / "project"
        site_packages = project / ".venv" / "lib" / "site-packages"
        site_packages.mkdir(parents=True)
        git = ["git", "-C", str(project), "-c", "user.name=t", "-c", "user.email=t@example.org"]
        subprocess.run(git + ["init", "-q"], check=True)
        subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "project"], check=True)
        head = subprocess.run(git + ["rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()

        monkeypatch.setattr(utils, "_SOURCE_ROOT", str(site_packages))
        assert utils.get_app_variables() == {"BuildVariables": {"CommitId": None}}
        monkeypatch.setattr(utils, "_SOURCE_ROOT", str(project))
        assert utils.get_app_variables() == {"BuildVariables": {"CommitId": head}}


    def test_git_runs_once_per_process(self, monkeypatch):
        monkeypatch.delenv("KS_COMMIT_ID", raising=False)
        runs = []
        real_run = subprocess.run

        def run(*args, **kwargs):
            runs.append(args)
            return real_run(*args, **kwargs)

        monkeypatch.setattr(utils.subprocess, "run", run)
        answers = [utils.get_app_variables() for _ in range(3)]
        assert answers[0] == answers[1] == answers[2] and len(runs) <= 1


class TestKernelError:
    def test_from_exception_keeps_the_cause(self):
        try:
            {}["dataset"]
        except KeyError as e:
            error = KernelError.from_exception(e, message="Error during preprocessing!")
        assert isinstance(error, Exception)
        assert str(error) == "Error during preprocessing!"
        as_dict = error.to_dict()
        assert as_dict["message"] == "Error during preprocessing!"
        assert as_dict["type"] == "KeyError"
        assert as_dict["details"] == "KeyError: 'dataset'"
        json.dumps(as_dict)

    @pytest.mark.parametrize("error, details", [
        (FileNotFoundError(2, "No such file or directory", "/data/x.csv"),
         "FileNotFoundError: [Errno 2] No such file or directory: '/data/x.csv'"),
        (ValueError("Invalid dataframe!"), "ValueError: Invalid dataframe!"),
        (RuntimeError(), "RuntimeError"),
        (UnicodeDecodeError("utf-8", b"\xe9", 0, 1, "invalid continuation byte"),
         "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position 0: invalid continuation byte"),
    ])
    def test_details_say_what_went_wrong_in_words(self, error, details):
        # Raised from a depth of frames: none of them, and no file of the kernel, is in the words.
        def fail():
            raise error

        try:
            fail()
        except Exception as e:
            as_dict = KernelError.from_exception(e, message="Error during preprocessing!").to_dict()
        assert as_dict == {"message": "Error during preprocessing!", "details": details, "type": type(error).__name__}

    def test_raised_and_caught_as_itself(self):
        with pytest.raises(KernelError, match="Couldn't get data types"):
            raise KernelError.from_exception(ValueError("x"), message="Couldn't get data types "
                                             "because the Kernel responded with an error")


def test_memory_growth_without_gpus(fresh_python):
    # No GPU here: TensorFlow lists none, so there is nothing to switch and nothing raised.
    proc = fresh_python("""
        from kestrova import utils
        assert utils.allow_memory_growth_on_gpus() is None
        import tensorflow as tf
        print(len(tf.config.list_physical_devices("GPU")))
    """, timeout=300)
    assert proc.stdout.strip().endswith("0")


class TestWithoutTokens:
    def test_replaces_token_entries_at_any_depth_without_changing_the_input(self):
        scope = RequestScope(auth_token=dict(CLAIMS), auth_token_raw="t.o.k", user_id="user-7")
        environ = {"HTTP_AUTHORIZATION": "Bearer t.o.k", "PATH_INFO": "/x", "auth_token_raw": "t.o.k"}
        event = {"frames": [{"vars": {"request_scope": scope, "environ": environ, "n": 1}}],
                 "headers": ({"Authorization": "Bearer t.o.k"},)}
        before = json.dumps(event, sort_keys=True)
        clean = utils._without_tokens(event)
        assert json.dumps(event, sort_keys=True) == before
        assert clean == {
            "frames": [{"vars": {
                "request_scope": {"auth_token": "[Filtered]", "auth_token_raw": "[Filtered]", "user_id": "user-7"},
                "environ": {"HTTP_AUTHORIZATION": "[Filtered]", "PATH_INFO": "/x", "auth_token_raw": "[Filtered]"},
                "n": 1}}],
            "headers": [{"Authorization": "[Filtered]"}],
        }

    def test_leaves_what_holds_no_token_as_it_is(self):
        inner = collections.OrderedDict(a=[1, (2, 3)], b={"c": "d"})
        event = {"x": inner, "y": "auth_token_raw"}
        assert utils._without_tokens(event) is event

    def test_self_containing_values_end(self):
        loop = {"auth_token": "secret"}
        loop["self"] = loop
        clean = utils._without_tokens(loop)
        assert clean["auth_token"] == "[Filtered]" and clean["self"]["auth_token"] == "[Filtered]"

    def test_a_value_that_cannot_be_cleaned_drops_the_report(self):
        class Broken(collections.abc.Mapping):
            def __getitem__(self, key):
                raise RuntimeError("unreadable")

            def __iter__(self):
                return iter(["auth_token"])

            def __len__(self):
                return 1

        assert utils._strip_tokens({"vars": {"x": Broken()}}, {}) is None


def test_reporting_is_off_without_a_dsn(fresh_python):
    fresh_python("""
        import sentry_sdk
        from kestrova import utils
        assert utils.setup_sentry() is None
        assert sentry_sdk.Hub.current.client is None
        try:
            raise ValueError("nobody hears this")
        except ValueError as e:
            utils.send_ex_to_sentry(e, {"user_id": "u"})
    """, env={"KS_SENTRY_DSN": None, "SENTRY_DSN": None})


REPORTS = """
    import flask, logging, sentry_sdk
    from kestrova import utils
    from kestrova.api.base import create_app
    from kestrova.request_scope import RequestScope

    TOKEN = {token!r}
    utils.setup_sentry()
    utils.setup_sentry()  # set up twice: still one token filter

    app = create_app(preview_cache=None)

    @app.route("/boom", methods=["POST"])
    def boom():
        request_scope = RequestScope.from_flask_request(flask.request)
        assert request_scope["auth_token_raw"] == TOKEN
        raise RuntimeError("model failed")

    response = app.test_client().post("/boom", json={{"projectId": 3}},
                                      headers={{"Authorization": "Bearer " + TOKEN}})
    assert response.status_code == 500

    scope = RequestScope(auth_token={claims!r}, auth_token_raw=TOKEN, user_email="ada@example.org",
                         user_id="user-7", project_id=3).push(logrocket_url="")
    try:
        raise ValueError("preprocessing failed")
    except ValueError as e:
        utils.send_ex_to_sentry(e, scope)
    assert scope["auth_token_raw"] == TOKEN and scope["auth_token"] == {claims!r}
    logging.getLogger("kestrova.trainer").error("Error in getTestingStatistics")
    sentry_sdk.flush(10)
"""


def test_reports_carry_no_token(fresh_python, sentry_service, make_token):
    token = make_token(CLAIMS, AUTH_KEY)
    fresh_python(REPORTS.format(token=token, claims=CLAIMS),
                 env={"KS_SENTRY_DSN": sentry_service.dsn, "KS_AUTH_TOKEN_KEY": AUTH_KEY,
                      "KS_COMMIT_ID": "4f2a9c1"})
    events = sentry_service.events()
    values = {e["exception"]["values"][-1]["value"] for e in events}
    assert values == {"model failed", "preprocessing failed"}

    for event in events:
        assert event["release"] == "4f2a9c1"
        assert event["tags"]["error-type"] == "internal-error"
    for body in sentry_service.bodies():
        assert token not in body
        for part in token.split("."):
            assert part not in body
        assert "claim-marker-5d1e" not in body

    reported = next(e for e in events if e["exception"]["values"][-1]["value"] == "preprocessing failed")
    assert reported["contexts"]["request_scope"] == {
        "user_email": "ada@example.org", "user_id": "user-7", "project_id": 3, "logrocket_url": ""}
    # The failing endpoint's frame is reported without its local variables (its scope among them).
    failed = next(e for e in events if e["exception"]["values"][-1]["value"] == "model failed")
    frames = failed["exception"]["values"][-1]["stacktrace"]["frames"]
    assert any(f["function"] == "boom" for f in frames)
    assert not any("vars" in f for f in frames)
