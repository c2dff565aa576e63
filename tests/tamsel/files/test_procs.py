import os
import pickle
import sys
import threading
import traceback

import pytest

from tamsel.files.utils import procs
from tamsel.files.utils.procs import run_on_main_thread

# A regression that waits for ever must fail the test, not hang the suite.
TIME_LIMIT = 60


def off_main_thread(fn, *args, **kwargs):
    """Runs run_on_main_thread(fn, ...) on a worker thread: (result, exception)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = run_on_main_thread(fn, *args, **kwargs)
        except BaseException as exc:  # noqa: B036 - exit requests come back too
            outcome["error"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    thread.join(TIME_LIMIT)
    assert not thread.is_alive(), "run_on_main_thread did not return"
    return outcome.get("result"), outcome.get("error")


def pid_and(*args, **kwargs):
    return os.getpid(), args, kwargs


def echo(value):
    return value


def fail_with_value_error(text):
    raise ValueError(text)


def ask_to_exit(code):
    sys.exit(code)


def die_silently(code):
    os._exit(code)


def unpicklable():
    return threading.Lock()


def test_module_shape():
    assert [k for k in vars(procs) if not k.startswith("__")] == [
        "Queue", "Process", "reraise", "pickling_support", "pickle", "sys", "_is_main_thread", "pass_through",
        "run_on_main_thread"]


def test_on_the_main_thread_the_callable_runs_in_place():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("the test runner is not on its main thread")
    assert procs._is_main_thread() is True
    assert run_on_main_thread(pid_and, 1, x=2) == (os.getpid(), (1,), {"x": 2})
    with pytest.raises(ValueError, match="here"):
        run_on_main_thread(fail_with_value_error, "here")


@pytest.mark.parametrize("value", ["text", [1, {"a": (2, 3)}], None, b"x" * (8 << 20)])
def test_results_come_back_from_a_child(value):
    result, error = off_main_thread(echo, value)
    assert error is None and result == value


def test_the_callable_runs_in_a_child_with_its_arguments():
    (pid, args, kwargs), error = off_main_thread(pid_and, 1, fn_kw="k")
    assert error is None and pid != os.getpid()
    assert (args, kwargs) == ((1,), {"fn_kw": "k"})


def test_an_exception_comes_back_with_the_childs_traceback():
    _, error = off_main_thread(fail_with_value_error, "bad value")
    assert type(error) is ValueError and error.args == ("bad value",)
    frames = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
    assert "fail_with_value_error" in frames


def test_an_exit_request_comes_back_as_such():
    _, error = off_main_thread(ask_to_exit, 3)
    assert type(error) is SystemExit and error.code == 3


@pytest.mark.parametrize("fn, args, code", [
    (die_silently, (7,), 7),
    (unpicklable, (), 1),
])
def test_a_child_that_ends_without_a_message_is_an_error(fn, args, code):
    _, error = off_main_thread(fn, *args)
    assert type(error) is RuntimeError
    assert f"exit code {code}" in str(error)


def send_five_and_fail(q, fn, args, kwargs):
    q.put(pickle.dumps(5))
    sys.exit(1)


def test_a_failure_without_an_exception_is_reported(monkeypatch):
    monkeypatch.setattr(procs, "pass_through", send_five_and_fail)
    _, error = off_main_thread(echo, 1)
    assert type(error) is Exception
    assert str(error) == "Internal Error: expected an exception but received 5."
