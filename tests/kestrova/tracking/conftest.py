"""Fixtures of the usage-event tests: a tracker that records, stubs for the payload functions."""
import pytest

from kestrova.request_scope import RequestScope


class RecordingTracker:
    """Records every `emit` call; answers a value of its own (the events must ignore it)."""

    def __init__(self):
        self.calls = []

    def emit(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "emit's own answer"

    def only_event(self):
        """The one event emitted, as (name, scope, payload); fails unless exactly one, positional."""
        assert len(self.calls) == 1, self.calls
        args, kwargs = self.calls[0]
        assert kwargs == {} and len(args) == 3
        return args


@pytest.fixture
def tracker():
    return RecordingTracker()


@pytest.fixture
def scope():
    return RequestScope(auth_token={"email": "ada@example.org", "sub": "u-1"}, auth_token_raw="raw.jwt.token",
                        user_email="ada@example.org", user_id="u-1", project_id=7)


@pytest.fixture
def stub(monkeypatch):
    """`stub(module, name=result, ...)` replaces payload functions bound in an event module.

    A result that is an exception is raised. Returns the shared list of calls, in call order,
    as (name, args, kwargs).
    """
    calls = []

    def install(module, **results):
        for name, result in results.items():
            def fake(*args, _name=name, _result=result, **kwargs):
                calls.append((_name, args, kwargs))
                if isinstance(_result, BaseException):
                    raise _result
                return _result
            monkeypatch.setattr(module, name, fake)
        return calls

    return install
