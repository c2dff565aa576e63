"""The native functions and classes every plug-in is made of behave as Python's own do."""
import functools
import inspect
import pickle
import weakref

import pytest

from kestrova.request_scope import RequestScope
from tamsel.utils.collections import PresizedIterator


def test_methods_carry_python_metadata():
    push = RequestScope.__dict__["push"]
    assert (push.__name__, push.__qualname__, push.__module__) == ("push", "RequestScope.push", "kestrova.request_scope")
    assert push.__doc__ is None
    assert PresizedIterator.__init__.__qualname__ == "PresizedIterator.__init__"


def test_methods_bind_like_functions():
    scope = RequestScope(a=1)
    bound = scope.push
    assert bound.__self__ is scope and bound.__func__ is RequestScope.__dict__["push"]
    assert RequestScope.push(scope, b=2) == {"a": 1, "b": 2}
    assert RequestScope.from_flask_request.__self__ is RequestScope


def test_functions_pickle_by_reference_and_take_weak_references():
    push = RequestScope.__dict__["push"]
    assert pickle.loads(pickle.dumps(push)) is push
    assert weakref.ref(push)() is push


def test_functions_accept_introspection_metadata():
    push = RequestScope.__dict__["push"]
    sig = inspect.Signature([inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
                             inspect.Parameter("additions", inspect.Parameter.VAR_KEYWORD)])
    try:
        push.__signature__ = sig
        assert inspect.signature(push) == sig

        @functools.wraps(push)
        def wrapper(*args, **kwargs):
            return push(*args, **kwargs)

        assert wrapper.__qualname__ == "RequestScope.push" and wrapper.__wrapped__ is push
    finally:
        del push.__signature__


def test_argument_errors_do_not_repeat_the_arguments():
    # A scope carries its caller's token; a wrong call must not copy it into the error text.
    scope = RequestScope(auth_token_raw="secret-token")
    with pytest.raises(TypeError) as info:
        scope.push("positional")
    assert "secret-token" not in str(info.value)
    assert "RequestScope.push()" in str(info.value)


def test_a_failed_load_raises_what_failed(fresh_python):
    # As an import of Python source does: the error itself, not a wrapper around it.
    proc = fresh_python("""
        import os
        os.environ["KS_RENDER_LOG_LEVEL"] = "verbose"
        try:
            import kestrova.coreServer
        except Exception as e:
            print(type(e).__name__, e.__cause__, "kestrova.coreServer" in __import__("sys").modules)
    """)
    assert proc.stdout.split() == ["ValueError", "None", "False"]
