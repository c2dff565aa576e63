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
    assert proc.stdout.split() == ["SettingError", "None", "False"]


# -- Python's own argument binding, and introspection of the result ----------------------------

from unittest import mock  # noqa: E402
import logging  # noqa: E402
import traceback  # noqa: E402
import types  # noqa: E402

from kestrova import boot_setup  # noqa: E402
from kestrova.resources import datasets, models  # noqa: E402
from kestrova.resources.datasets import DatasetAccess  # noqa: E402
from kestrova.resources.framework_support import TensorflowSupportAccess  # noqa: E402
from kestrova.resources.models import ModelAccess  # noqa: E402


# The same parameters written in Python: the reference for signatures and binding errors.
class Reference:
    def push(self, **additions): pass
    def get_graph_spec(self, request_scope, model_id, default_settings=None): pass
    def get_data_loader(self, df, settings, metadata, num_repeats=None): pass
    def set_sentry_tag(tag, value): pass


NATIVE = {
    "push": RequestScope.push,
    "get_graph_spec": ModelAccess.get_graph_spec,
    "get_data_loader": DatasetAccess.get_data_loader,
    "set_sentry_tag": boot_setup.set_sentry_tag,
}


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e).replace(fn.__qualname__ + "()", "f()")
    return "bound"


@pytest.mark.parametrize("name", sorted(NATIVE))
def test_signature_is_the_declared_one(name):
    native, reference = NATIVE[name], getattr(Reference, name)
    assert str(inspect.signature(native)) == str(inspect.signature(reference))
    assert inspect.isfunction(native) and isinstance(native, types.FunctionType)
    assert native.__defaults__ == reference.__defaults__


def test_signatures_of_class_and_static_methods():
    assert str(inspect.signature(RequestScope.from_flask_request)) == "(request)"
    assert str(inspect.signature(DatasetAccess.parse_settings)) == "(settings_dict)"
    assert str(inspect.signature(DatasetAccess(None).get_name)) == "(request_scope, dataset_id)"


@pytest.mark.parametrize("name, args, kwargs", [
    ("get_graph_spec", (), {}),
    ("get_graph_spec", ("s",), {}),
    ("get_graph_spec", ("s", "scope"), {}),
    ("get_graph_spec", ("s", 1, 2, 3, 4), {}),
    ("get_graph_spec", ("s", 1), {"model_id": 2, "model": 3}),
    ("get_graph_spec", ("s", 1, 2), {"model_id": 2}),
    ("get_graph_spec", ("s", 1, 2, 3, 4), {"nope": 1}),
    ("get_data_loader", ("s",), {"num_repeats": 1}),
    ("push", (), {}),
    ("push", ("s", "positional"), {}),
    ("push", ("s",), {"self": 1}),
    ("set_sentry_tag", (), {"value": 1}),
    ("set_sentry_tag", (1, 2, 3), {}),
    ("set_sentry_tag", (1,), {"tag": 1, "value": 2}),
])
def test_binding_errors_are_pythons(name, args, kwargs):
    native, reference = NATIVE[name], getattr(Reference, name)
    expected = outcome(reference, args, kwargs)
    assert expected != "bound"
    assert outcome(native, args, kwargs) == expected


def test_keywords_bind_as_in_python():
    scope = RequestScope(a=1)
    # `self` by keyword, and keywords that are not parameters going to **kwargs.
    assert RequestScope.push(self=scope, b=2) == {"a": 1, "b": 2}
    with pytest.raises(TypeError, match=r"push\(\) got multiple values for argument 'self'"):
        scope.push(self=1)


def test_autospec_checks_arities():
    instance = mock.create_autospec(ModelAccess)(None)
    instance.get_graph("scope", 1)
    with pytest.raises(TypeError):
        instance.get_graph("scope", 1, 2)
    with mock.patch.object(ModelAccess, "get_graph", autospec=True) as patched:
        ModelAccess(None).get_graph("scope", 1)
        patched.assert_called_once()
        with pytest.raises(TypeError):
            ModelAccess(None).get_graph("scope")


# -- Errors pass through as raised, with what Python would give them ----------------------------

class Broken:
    """A collaborator whose every call raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        def fail(*args, **kwargs):
            raise self.error
        return fail


def test_a_callees_type_error_is_the_same_object():
    # A TypeError raised by another binding library carries its argument dump; it is not ours.
    error = TypeError("from_dict(): incompatible function arguments.\nInvoked with: {'a': 1}")
    error.detail = "kept"
    with mock.patch.object(models, "GraphSpec", Broken(error)):
        with pytest.raises(TypeError) as info:
            ModelAccess(None).get_graph_spec("scope", 1, default_settings={"a": 1})
    assert info.value is error and info.value.detail == "kept"


class FailingScope:
    """A reporting scope whose `set_tag` raises `error`, and whose exit then fails too."""

    def __init__(self, error):
        self.error = error

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        raise RuntimeError("exit failed")

    def set_tag(self, key, value):
        raise self.error


@pytest.mark.parametrize("road", ["failing log call", "failing __exit__"])
def test_errors_raised_while_handling_carry_the_context(monkeypatch, road):
    if road == "failing log call":
        first = ConnectionError("backend down")
        monkeypatch.setattr(models, "logger", Broken(RuntimeError("log failed")))
        call = lambda: ModelAccess(Broken(first)).get_graph("scope", 1)  # noqa: E731
    else:
        first = ValueError("tag refused")
        fake = types.SimpleNamespace(configure_scope=lambda: FailingScope(first))
        monkeypatch.setattr(boot_setup, "sentry_sdk", fake)
        call = lambda: boot_setup.set_sentry_tag("t", "v")  # noqa: E731
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value.__context__ is first


class Answering:
    """A backend client whose every operation answers `answer`."""

    def __init__(self, answer):
        self.answer = answer

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.answer


@pytest.mark.parametrize("call, function, message, error", [
    (lambda: DatasetAccess(Answering({"name": "x"})).get_location("scope", 1),
     "get_location", "Failed getting dataset location", "KeyError: 'location'"),
    (lambda: ModelAccess(Answering({"name": "x"})).get_graph("scope", 1),
     "get_graph", "Failed getting graphSettings for model 1", "KeyError: 'graphSettings'"),
    (lambda: TensorflowSupportAccess(Answering({})).set_tfhub_env_var("scope"),
     "set_tfhub_env_var", "Failed to set the tfhub environment variable.", "KeyError: 'tf_hub_cache_dir'"),
])
def test_errors_raised_in_native_code_are_logged_with_a_traceback(caplog, call, function, message, error):
    try:
        call()
    except KeyError as e:
        # The error raised on has the function's entry, once.
        names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
        assert names.count(function) == 1
    [record] = [r for r in caplog.records if r.getMessage() == message]
    text = logging.Formatter().format(record)
    assert "Traceback (most recent call last):" in text and f"in {function}" in text
    assert text.endswith(error)


def test_a_logged_errors_traceback_goes_through_every_native_function(caplog):
    # get_dataframe calls get_location; the error is logged by both, and raised once.
    class Backend:
        def get_dataset(self, request_scope, dataset_id):
            return {"location": 5}  # not text

    with pytest.raises(AttributeError) as info:
        DatasetAccess(Backend()).get_dataframe("scope", 1)
    outer = [r for r in caplog.records if r.getMessage() == "Failed getting dataframe"][0]
    assert [f.name for f in traceback.extract_tb(outer.exc_info[2])] == ["get_dataframe", "get_location"]
    assert [f.name for f in traceback.extract_tb(info.value.__traceback__)][-2:] == ["get_dataframe", "get_location"]


def test_deep_recursion_raises_recursion_error(fresh_python):
    # Each level calls back into a native method; the raised limit would let the C stack overflow.
    proc = fresh_python("""
        import sys, threading
        from kestrova.resources.models import ModelAccess

        class Looping(ModelAccess):
            def get_graph(self, request_scope, model_id):
                return self.get_graph_spec(request_scope, model_id)

        def recurse():
            try:
                Looping(None).get_graph(None, 1)
            except RecursionError:
                print("RecursionError")

        sys.setrecursionlimit(12000)
        recurse()
        threading.stack_size(1 << 20)
        thread = threading.Thread(target=recurse)
        thread.start()
        thread.join()
    """)
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]


# -- native generators and records against Python's own -----------------------------------------

import pickle as _pickle  # noqa: E402

from kestrova.caching.slim_cache import DoublyLinkedList, ListEntry, SlimCache  # noqa: E402
from kestrova.lwcore.results import LayerResults  # noqa: E402
from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel  # noqa: E402


def python_generator():
    yield ("code_error", "x")


class _OneSample:
    def batch(self, size):
        return iter([(1, 2)])

    def predict(self, input_):
        return input_, None


NATIVE_GENERATORS = {
    "errors": lambda: LayerResults({}, None, None, None, "x", None, None, False).errors,
    "stepwise run": lambda: LoadInferenceModel(_OneSample(), True, True).run_inference_stepwise(_OneSample()),
}


def thrown(gen, advance, exc):
    for _ in range(advance):
        next(gen, None)
    try:
        gen.throw(exc)
    except BaseException as e:
        return type(e), type(e.__cause__)
    return "no error"


@pytest.mark.parametrize("native", sorted(NATIVE_GENERATORS))
@pytest.mark.parametrize("advance, exc", [
    (0, StopIteration), (0, StopIteration("v")), (0, GeneratorExit), (0, KeyError),
    (3, StopIteration), (3, KeyError),
], ids=["unstarted StopIteration", "unstarted StopIteration()", "unstarted GeneratorExit", "unstarted KeyError",
        "ended StopIteration", "ended KeyError"])
def test_throw_outside_the_body_raises_what_python_raises(native, advance, exc):
    assert thrown(NATIVE_GENERATORS[native](), advance, exc) == thrown(python_generator(), advance, exc)


@pytest.mark.parametrize("protocol", range(_pickle.HIGHEST_PROTOCOL + 1))
def test_records_pickle_like_plain_classes_under_every_protocol(protocol):
    cache = SlimCache(max_size=3)
    cache.put("k\ud800", "v\x00")
    copy = _pickle.loads(_pickle.dumps(cache, protocol))
    assert type(copy) is SlimCache and copy.get("k\ud800") == "v\x00" and copy._max_size == 3
    entry = _pickle.loads(_pickle.dumps(ListEntry(1, [2]), protocol))
    assert type(entry) is ListEntry and (entry.key, entry.value, entry.prev, entry.next_) == (1, [2], None, None)
    assert type(_pickle.loads(_pickle.dumps(DoublyLinkedList(), protocol))) is DoublyLinkedList


def test_native_functions_show_the_collector_what_they_hold():
    import gc
    from kestrova.trainer.losses import dice_coefficient, weighted_crossentropy

    weights = [1.0]
    held = gc.get_referents(weighted_crossentropy(weights))
    assert any(type(r) is tuple and r and r[0] is weights for r in held)  # the captured values
    (eps,) = dice_coefficient.__defaults__
    assert any(r is eps for r in gc.get_referents(dice_coefficient))  # the defaults


@pytest.mark.parametrize("file", ["/data/\udcff\udcfe/base.py", "/nul\x00/base.py", None])
def test_a_missing_name_is_an_import_error_naming_the_module_file_whole(monkeypatch, file):
    lacking = types.ModuleType("kestrova.data.base")
    if file is not None:
        lacking.__file__ = file
    monkeypatch.setitem(__import__("sys").modules, "kestrova.data.base", lacking)
    with pytest.raises(ImportError) as caught:
        DatasetAccess(None).get_data_loader(None, None, None)
    where = f"({file})" if file is not None else "(unknown location)"
    assert str(caught.value) == f"cannot import name 'DataLoader' from 'kestrova.data.base' {where}"


def test_a_function_renamed_with_any_characters_still_raises_with_its_entry(fresh_python):
    # The traceback entry of a native function is made from its names: a lone surrogate has no
    # C string, and the entry must not need one (the old road crashed the process).
    proc = fresh_python("""
        import traceback
        from kestrova.testcore.strategies.factory import TestStrategyFactory
        from kestrova.utils import KernelError
        f = TestStrategyFactory.__dict__["make_results_strategy"]
        f.__name__ = f.__qualname__ = "odd\\ud800name"
        try:
            TestStrategyFactory().make_results_strategy("nope", 1)
        except KernelError as e:
            names = [entry.name for entry in traceback.extract_tb(e.__traceback__)]
            print(ascii(names[-1]), ascii(f.__code__.co_name), f.__code__.co_filename.endswith(".so"))
    """, check=False)
    assert proc.returncode == 0, proc.stderr[-1500:]
    assert proc.stdout.split()[-3:] == ["'odd\\ud800name'", "'odd\\ud800name'", "True"]


# -- imports made by native code at call time ----------------------------------------------------

from static_file_server import site_starter  # noqa: E402
from tamsel.files import paths  # noqa: E402


def _spying_import(seen):
    def spy(name, *args, **kwargs):
        seen.append(name)
        return __import__(name, *args, **kwargs)
    return spy


# Native functions that import a module (or take a builtin) when they run. A module's own code
# imports through its own built-ins, so the caller's must not matter: neither restricted ones
# nor an `__import__` of the caller's making.
CALLED_WITH_IMPORTS = {
    "the launcher's opener": (site_starter.get_start_command, ()),
    "a path refusal's message": (paths.PathNotAvailable, ("p\ud800\x00", 7)),
    "the home folder shortcut": (paths._resolve_dir, ("~/x", 1)),
}


@pytest.mark.parametrize("case", CALLED_WITH_IMPORTS, ids=list(CALLED_WITH_IMPORTS))
def test_imports_at_call_time_ignore_the_callers_builtins(case):
    function, args = CALLED_WITH_IMPORTS[case]
    expected = str(function(*args))
    seen = []
    for builtins in ({}, {"__import__": _spying_import(seen)}):
        namespace = {"__builtins__": builtins, "function": function, "args": args}
        exec("result = function(*args)", namespace)
        assert str(namespace["result"]) == expected
    assert seen == []
