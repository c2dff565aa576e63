import contextlib
import logging
import os
import pickle
import types

import pytest
import sentry_sdk
import sentry_sdk.utils

import kestrova.utils
from kestrova import boot_setup

class Tag(str):
    """A text whose str() is another text, as a version object's might be."""

    def __str__(self):
        return "release-" + super().__str__()


TESTING = "Error in getTestingStatistics"
TRAINING = "Error in getTrainingStatistics"


class FakeSentry:
    """The part of sentry_sdk that the module calls, recording each call in order."""

    def __init__(self, fail_tag=False):
        self.calls = []
        self.fail_tag = fail_tag
        fake = self

        class Utils(types.SimpleNamespace):
            def __setattr__(self, name, value):
                fake.calls.append(("utils", name, value))
                super().__setattr__(name, value)

        class Scope:
            def set_tag(self, *args, **kwargs):
                fake.calls.append(("set_tag", args, kwargs))
                if fake.fail_tag:
                    raise RuntimeError("scope broken")

        self.utils = Utils()
        self.scope = Scope()

    def init(self, *args, **kwargs):
        self.calls.append(("init", args, list(kwargs.items())))

    @contextlib.contextmanager
    def configure_scope(self):
        self.calls.append(("enter",))
        try:
            yield self.scope
        finally:
            self.calls.append(("exit",))

    def before_send(self):
        return self.calls[0][2][0][1]


@pytest.fixture
def fake_sentry(monkeypatch):
    fake = FakeSentry()
    monkeypatch.setattr(boot_setup, "sentry_sdk", fake)
    monkeypatch.delenv("KS_SENTRY_DSN", raising=False)
    return fake


def hint_for(msg):
    return {"log_record": logging.LogRecord("x", logging.ERROR, __file__, 1, msg, None, None)}


class TestModule:
    def test_imports_bound_at_load(self):
        assert boot_setup.os is os and boot_setup.logging is logging
        assert boot_setup.sentry_sdk is sentry_sdk
        # The library's submodule is loaded, and the name then belongs to the kernel utilities.
        assert boot_setup.utils is kestrova.utils
        assert sentry_sdk.utils.__name__ == "sentry_sdk.utils"
        assert boot_setup.logger is logging.getLogger("kestrova.boot_setup")
        assert [name for name in vars(boot_setup) if not name.startswith("__")] == [
            "os", "logging", "sentry_sdk", "utils", "logger", "setup_sentry", "set_sentry_tag"]

    def test_functions(self):
        for fn in (boot_setup.setup_sentry, boot_setup.set_sentry_tag):
            assert fn.__module__ == "kestrova.boot_setup"
            assert pickle.loads(pickle.dumps(fn)) is fn
        with pytest.raises(TypeError):
            boot_setup.set_sentry_tag("only-tag")
        with pytest.raises(TypeError):
            boot_setup.setup_sentry("a", "b")


class TestSetupSentry:
    @pytest.mark.parametrize("args, release", [
        ((), "None"),
        (("4f2a9c1",), "4f2a9c1"),
        ((1234,), "1234"),
        ((None,), "None"),
        ((Tag("4f2a9c1"),), "release-4f2a9c1"),
    ])
    def test_calls_in_order(self, fake_sentry, args, release):
        assert boot_setup.setup_sentry(*args) is None
        strip = fake_sentry.before_send()
        assert type(fake_sentry.calls[0][2][1][1]) is str
        assert fake_sentry.calls == [
            ("init", ("",), [("before_send", strip), ("release", release), ("max_value_length", 8192)]),
            ("enter",),
            ("set_tag", ("error-type", "internal-error"), {}),
            ("utils", "MAX_STRING_LENGTH", 8192),
            ("exit",),
        ]

    def test_commit_id_by_keyword(self, fake_sentry):
        boot_setup.setup_sentry(commit_id="abc")
        assert fake_sentry.calls[0][2][1] == ("release", "abc")

    def test_dsn_comes_from_the_environment(self, fake_sentry, monkeypatch):
        monkeypatch.setenv("KS_SENTRY_DSN", "https://0123456789abcdef0123456789abcdef@errors.invalid/7")
        boot_setup.setup_sentry()
        assert fake_sentry.calls[0][1] == ("https://0123456789abcdef0123456789abcdef@errors.invalid/7",)

    def test_each_call_makes_a_new_filter(self, fake_sentry):
        boot_setup.setup_sentry()
        first = fake_sentry.before_send()
        fake_sentry.calls.clear()
        boot_setup.setup_sentry()
        second = fake_sentry.before_send()
        assert first is not second
        assert second.__name__ == "strip_unimportant_errors"
        assert second.__qualname__ == "setup_sentry.<locals>.strip_unimportant_errors"
        assert second.__module__ == "kestrova.boot_setup"

    def test_error_in_the_scope_block_leaves_the_scope_first(self, fake_sentry):
        fake_sentry.fail_tag = True
        with pytest.raises(RuntimeError, match="scope broken"):
            boot_setup.setup_sentry()
        assert [c[0] for c in fake_sentry.calls] == ["init", "enter", "set_tag", "exit"]

    def test_set_sentry_tag(self, fake_sentry):
        assert boot_setup.set_sentry_tag(value="v", tag="t") is None
        assert fake_sentry.calls == [("enter",), ("set_tag", ("t", "v"), {}), ("exit",)]


class TestFilter:
    @pytest.fixture
    def strip(self, fake_sentry):
        boot_setup.setup_sentry()
        return fake_sentry.before_send()

    @pytest.mark.parametrize("msg, dropped", [
        (TESTING, True),
        (TRAINING, True),
        (TRAINING + ": %s", False),
        (TRAINING[:-1], False),
        (TESTING + " ", False),
        ("error in getTestingStatistics", False),
        ("Something else", False),
        (RuntimeError(TESTING), False),
    ])
    def test_drops_only_the_two_messages(self, strip, msg, dropped):
        event = {"level": "error"}
        assert strip(event, hint_for(msg)) is (None if dropped else event)

    def test_keeps_events_that_were_not_logged(self, strip):
        event = {"exception": {}}
        assert strip(event, {}) is event
        assert strip(event=event, hint={"exc_info": None}) is event

    def test_record_without_msg_is_an_error(self, strip):
        with pytest.raises(AttributeError):
            strip({}, {"log_record": object()})


class TestTokens:
    """No report leaves with a caller's token, whatever the event holds."""

    TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTcifQ.c2lnbmF0dXJl"

    @pytest.fixture
    def strip(self, fake_sentry):
        boot_setup.setup_sentry()
        return fake_sentry.before_send()

    @pytest.mark.parametrize("value, clean", [
        ({"auth_token_raw": TOKEN, "user_id": "u"}, {"auth_token_raw": "[Filtered]", "user_id": "u"}),
        ({"headers": {"Authorization": "Bearer " + TOKEN}}, {"headers": {"Authorization": "[Filtered]"}}),
        ({"env": [{"HTTP_AUTHORIZATION": "x", "auth_token": {"sub": "u"}}]},
         {"env": [{"HTTP_AUTHORIZATION": "[Filtered]", "auth_token": "[Filtered]"}]}),
        ({"message": "GET /x with {'Authorization': 'Bearer " + TOKEN + "'} failed"},
         {"message": "GET /x with {'Authorization': 'Bearer [Filtered]'} failed"}),
        ({"m": ("bearer  " + TOKEN + "\nBEARER " + TOKEN,)}, {"m": ("bearer  [Filtered]\nBEARER [Filtered]",)}),
        ({"m": "Bearer", "n": "a bearer: of news", "o": "unbearer x"},
         {"m": "Bearer", "n": "a bearer: of news", "o": "unbearer x"}),
        ({"exception": {"values": [{"stacktrace": {"frames": [{"function": "f", "vars": {"t": TOKEN}}]}}]}},
         {"exception": {"values": [{"stacktrace": {"frames": [{"function": "f"}]}}]}}),
        # paths decoded with surrogateescape, and NULs, next to a token: the rest stays as it was
        ({"message": "open /d/\udcff\x00.csv: Bearer " + TOKEN + " \ud800", "\udcffauthorization": "k",
          "Auth_Token\x00": "k", "AUTHORIZATION": "k"},
         {"message": "open /d/\udcff\x00.csv: Bearer [Filtered] \ud800", "\udcffauthorization": "k",
          "Auth_Token\x00": "k", "AUTHORIZATION": "[Filtered]"}),
    ])
    def test_filter_redacts_the_event_in_place(self, strip, value, clean):
        assert strip(value, {}) is value
        assert value == clean

    def test_a_backend_failure_is_reported_without_the_callers_token(self, fresh_python, sentry_service):
        # The HTTP library fails deep down, with the request's headers in its frames.
        snippet = """
            import logging, socket, sentry_sdk
            from kestrova import boot_setup, utils
            from kestrova.request_scope import RequestScope
            from kestrova.tamsel_client import TamselClient

            closed = socket.socket()
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
            closed.close()

            # Reporting set up by the kernel's utilities and sent by them, or set up here directly
            # and sent by the logging integration.
            kernel = ROAD == "kernel"
            utils.setup_sentry() if kernel else boot_setup.setup_sentry("4f2a9c1")
            scope = RequestScope(auth_token={"sub": "u"}, auth_token_raw=%r, user_id="u")
            try:
                TamselClient(base_url=f"http://127.0.0.1:{port}/api", timeout=5).get_dataset(scope, 7)
            except Exception as e:
                if kernel:
                    utils.send_ex_to_sentry(e, scope)
                else:
                    logging.getLogger("kestrova.dataset_gateway").exception("Failed getting dataset")
            sentry_sdk.flush(10)
        """ % self.TOKEN
        for road in ("kernel", "direct"):
            fresh_python(snippet.replace("ROAD", repr(road)), env={"KS_SENTRY_DSN": sentry_service.dsn})
        events = sentry_service.events()
        assert len(events) == 2
        assert all("could not be reached" in str(e["exception"]) for e in events)
        for body in sentry_service.bodies():
            for part in self.TOKEN.split("."):
                assert part not in body


# The real library against a fake error-reporting service, each in a fresh interpreter: the
# library's set-up is process-wide.

REPORT = """
    import logging, sentry_sdk
    from kestrova import boot_setup

    boot_setup.setup_sentry("4f2a9c1")
    log = logging.getLogger("kestrova.trainer")
    log.error("Error in getTestingStatistics")
    log.error("Error in getTrainingStatistics")
    try:
        1 / 0
    except ZeroDivisionError:
        log.exception("Error in getTestingStatistics")
    log.error("Error in getTrainingStatistic")
    log.error("Error in getTrainingStatistics: %s", "no data")
    log.error("x" * 5000)
    log.error("y" * 9000)
    sentry_sdk.flush(10)
"""


def test_reports_reach_the_service_filtered_and_tagged(fresh_python, sentry_service):
    fresh_python(REPORT, env={"KS_SENTRY_DSN": sentry_service.dsn})
    events = sentry_service.events()
    messages = [e["logentry"]["message"] for e in events]
    assert messages[:2] == ["Error in getTrainingStatistic", "Error in getTrainingStatistics: %s"]
    # Strings are kept up to the raised limit, not the library's default of 1024.
    assert messages[2] == "x" * 5000
    assert len(messages[3]) == 8192 and messages[3].startswith("yyy")
    assert len(events) == 4
    for event in events:
        assert event["tags"]["error-type"] == "internal-error"
        assert event["release"] == "4f2a9c1"


def test_without_a_dsn_nothing_is_sent(fresh_python, sentry_service):
    # The library's own variable is not a way around the kernel's setting.
    snippet = REPORT + """
    client = sentry_sdk.Hub.current.client
    assert client.transport is None, client.transport
    assert client.options["release"] == "4f2a9c1"
    """
    fresh_python(snippet, env={"KS_SENTRY_DSN": None, "SENTRY_DSN": sentry_service.dsn})
    fresh_python(snippet, env={"KS_SENTRY_DSN": "", "SENTRY_DSN": sentry_service.dsn})
    assert sentry_service.bodies() == []


def test_setup_sets_process_wide_state(fresh_python):
    fresh_python("""
        import sentry_sdk, sentry_sdk.utils
        from kestrova import boot_setup

        boot_setup.setup_sentry()
        assert sentry_sdk.utils.MAX_STRING_LENGTH == 8192
        assert sentry_sdk.Hub.current.client.options["release"] == "None"
        with sentry_sdk.configure_scope() as scope:
            assert scope._tags == {"error-type": "internal-error"}
        boot_setup.set_sentry_tag("stage", "training")
        with sentry_sdk.configure_scope() as scope:
            assert scope._tags == {"error-type": "internal-error", "stage": "training"}
    """, env={"KS_SENTRY_DSN": None})


def test_the_filter_keeps_no_references(fake_sentry):
    import hostile
    boot_setup.setup_sentry()
    strip = fake_sentry.before_send()
    text = "path /\udcff Bearer abc.def"
    event = {"message": text, "\ud800": [text], "auth_token": "t"}
    assert hostile.leaked(lambda: strip(event, {}), strip, text, event) == [0, 0, 0]
