"""The layer results record: its errors, and equality over everything but the variables."""
import collections.abc
import types

import numpy as np
import pytest

import kestrova.lwcore.results as results
from kestrova.lwcore.results import LayerResults

FIELDS = ["sample", "out_shape", "variables", "columns", "code_error", "instantiation_error", "strategy_error",
          "trained"]


def record(**changes):
    fields = {
        "sample": {"output": np.arange(6.0).reshape(2, 3), "preview": np.zeros(3)},
        "out_shape": (2, 3), "variables": {"W": np.ones(2)}, "columns": ["a", "b"],
        "code_error": None, "instantiation_error": None, "strategy_error": None, "trained": False,
    }
    fields.update(changes)
    return LayerResults(**fields)


def test_module_and_class_shape():
    assert [n for n in vars(results) if not n.startswith("__")] == ["LayerResults"]
    assert LayerResults.__bases__ == (object,) and LayerResults.__doc__ is None
    assert LayerResults.__module__ == "kestrova.lwcore.results"
    assert [n for n in vars(LayerResults) if not n.startswith("__") or n in ("__init__", "__eq__")] == [
        "__init__", "has_errors", "errors", "__eq__"]
    with pytest.raises(TypeError, match="unhashable"):
        hash(record())


def test_constructor_stores_every_field_in_order():
    values = list(range(8))
    assert vars(LayerResults(*values)) == dict(zip(FIELDS, values))
    with pytest.raises(TypeError):
        LayerResults(*values[:7])
    with pytest.raises(TypeError):
        LayerResults(*values, extra=1)


@pytest.mark.parametrize("errors, has_errors, listed", [
    ((None, None, None), False, []),
    ((None, None, "strategy"), True, [("strategy_error", "strategy")]),
    (("code", "init", "strategy"), True,
     [("code_error", "code"), ("instantiation_error", "init"), ("strategy_error", "strategy")]),
    ((None, ValueError("x"), None), True, None),
    # false but not None: listed, yet no error in the record's eyes
    (("", 0, None), False, [("code_error", ""), ("instantiation_error", 0)]),
])
def test_errors(errors, has_errors, listed):
    r = record(code_error=errors[0], instantiation_error=errors[1], strategy_error=errors[2])
    assert r.has_errors is has_errors
    got = list(r.errors)
    if listed is not None:
        assert got == listed
    else:
        assert [name for name, _ in got] == ["instantiation_error"] and got[0][1] is errors[1]


def test_errors_is_a_new_lazy_generator_at_each_access():
    r = record()
    first, second = r.errors, r.errors
    assert first is not second and isinstance(first, collections.abc.Generator)
    assert first.__name__ == "errors" and first.__qualname__ == "LayerResults.errors"
    r.code_error = "set after the generator was made"
    assert list(first) == [("code_error", "set after the generator was made")]
    assert list(first) == []
    gen = r.errors
    assert next(gen) == ("code_error", "set after the generator was made")
    r.strategy_error = "late"
    assert list(gen) == [("strategy_error", "late")]


def test_a_field_that_is_gone_fails_while_iterating():
    r = record()
    gen = r.errors
    del r.instantiation_error
    with pytest.raises(AttributeError):
        list(gen)


@pytest.mark.parametrize("changes, equal", [
    ({}, True),
    ({"variables": "anything else"}, True),
    ({"sample": {"preview": np.zeros(3), "output": np.arange(6.0).reshape(2, 3)}}, True),
    ({"sample": {"output": np.arange(6.0).reshape(2, 3), "preview": np.array([0.0, 0.0, 1.0])}}, False),
    ({"sample": {"output": np.arange(6.0).reshape(2, 3)}}, False),
    ({"sample": {"output": np.arange(6.0).reshape(2, 3), "other": np.zeros(3)}}, False),
    ({"out_shape": (3, 2)}, False),
    ({"columns": ["a"]}, False),
    ({"trained": True}, False),
    ({"code_error": "e"}, False),
    ({"instantiation_error": "e"}, False),
    ({"strategy_error": "e"}, False),
])
def test_equality(changes, equal):
    assert (record() == record(**changes)) is equal
    assert (record(**changes) == record()) is equal
    assert (record() != record(**changes)) is not equal


def test_equality_takes_any_object_with_the_fields():
    other = types.SimpleNamespace(**{f: getattr(record(), f) for f in FIELDS})
    assert record() == other
    with pytest.raises(AttributeError):
        record() == None  # noqa: E711


def test_the_first_difference_decides_before_samples_are_compared():
    # plain numbers have no any(): reaching the sample comparison would fail
    assert not (record(sample={"a": 1}) == record(sample={"a": 1}, trained=True))
    with pytest.raises(AttributeError, match="any"):
        record(sample={"a": 1}) == record(sample={"a": 1})
