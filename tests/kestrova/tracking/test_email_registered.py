import datetime as real_datetime
import types

import pytest

from kestrova.request_scope import RequestScope
from kestrova.tracking import email_registered

KEYS = ["email", "user_id", "Version", "$time", "Session ID", "Number of GPUs", "Number of CPUs", "OS"]


@pytest.fixture
def machine(stub):
    return stub(email_registered, get_tool_version="3.1", get_gpu_count=2, get_cpu_count=16, get_system="Linux")


@pytest.fixture
def frozen_time(monkeypatch):
    """Makes the module's `datetime` answer fixed UTC times, one per call, in order."""
    times = []

    class FixedDateTime:
        @staticmethod
        def utcnow():
            return times.pop(0)

    monkeypatch.setattr(email_registered, "datetime", types.SimpleNamespace(datetime=FixedDateTime))
    return times


def test_payload_from_the_scope_and_the_machine(tracker, scope, machine, frozen_time):
    frozen_time.append(real_datetime.datetime(2024, 3, 5, 6, 7, 8, 90))

    assert email_registered.send_email_registered(tracker, scope) is None

    name, sent_scope, payload = tracker.only_event()
    assert name == "email_registered" and sent_scope is scope
    assert list(payload.items()) == [("email", "ada@example.org"), ("user_id", "u-1"), ("Version", "3.1"),
                                     ("$time", "2024-03-05T06:07:08.000090"), ("Session ID", ""),
                                     ("Number of GPUs", 2), ("Number of CPUs", 16), ("OS", "Linux")]
    # The machine is asked in key order.
    assert [c[0] for c in machine] == ["get_tool_version", "get_gpu_count", "get_cpu_count", "get_system"]


def test_whole_seconds_have_no_fraction(tracker, machine, frozen_time):
    frozen_time.append(real_datetime.datetime(2024, 1, 2, 3, 4, 5))
    email_registered.send_email_registered(tracker, RequestScope())
    assert tracker.only_event()[2]["$time"] == "2024-01-02T03:04:05"


def test_an_empty_scope_sends_none_for_the_user(tracker, machine):
    empty = RequestScope()
    email_registered.send_email_registered(request_scope=empty, tracker=tracker)
    name, sent_scope, payload = tracker.only_event()
    assert sent_scope is empty and empty == {}
    assert (payload["email"], payload["user_id"], payload["Session ID"]) == (None, None, "")
    assert list(payload) == KEYS


def test_the_scope_is_read_through_get_only(tracker, machine):
    reads = []

    class Scope(dict):
        def get(self, key):
            reads.append(key)
            return super().get(key)

        def __getitem__(self, key):
            raise AssertionError("item access")

    email_registered.send_email_registered(tracker, Scope(user_email="e@x", auth_token_raw="secret"))
    assert reads == ["user_email", "user_id"]
    assert "secret" not in tracker.only_event()[2].values()


def test_real_time_and_machine_facts(tracker, scope):
    before = real_datetime.datetime.utcnow()
    email_registered.send_email_registered(tracker, scope)
    after = real_datetime.datetime.utcnow()
    payload = tracker.only_event()[2]
    sent = real_datetime.datetime.fromisoformat(payload["$time"])
    assert sent.tzinfo is None and before <= sent <= after
    assert payload["Number of GPUs"] == 0  # no GPU on this machine
    assert payload["Number of CPUs"] >= 1 and payload["OS"]
