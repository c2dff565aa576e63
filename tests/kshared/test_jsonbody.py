"""The one check of a parsed JSON body, as the kernel and the backend both use it."""
import json

import pytest

from kshared import jsonbody


def nested(depth, inner=1):
    value = inner
    for level in range(depth):
        value = [value] if level % 2 else {"k": value}
    return value


@pytest.mark.parametrize("value, max_depth, error", [
    (5, 1, None),
    ("text", 1, None),
    ({}, 1, None),
    (nested(3), 3, None),
    (nested(4), 3, jsonbody.TooDeep),
    (nested(4, "x"), 4, None),                         # text at the bottom adds no level
    ([1, [2, [3]]], 2, jsonbody.TooDeep),
    ({"a": [], "b": {"c": {}}}, 2, jsonbody.TooDeep),
    ("caf\u00e9 \U0001f600", 1, None),
    ("\ud800", 1, jsonbody.NotUnicode),
    ({"\udfff": 1}, 2, jsonbody.NotUnicode),          # a key
    ([{"a": ["ok", "\ud83d"]}], 5, jsonbody.NotUnicode),
    ({1: "x", None: True}, 1, None),                    # a caller's own dictionary
])
def test_check(value, max_depth, error):
    if error is None:
        jsonbody.check(value, max_depth)
    else:
        with pytest.raises(error):
            jsonbody.check(value, max_depth)


@pytest.mark.parametrize("value", [
    json.loads("1e400"),
    json.loads('{"a": [1.5, {"b": -1e400}]}'),
    [float("nan")],
    {"k": ["x", {"\u00e9": float("inf")}]},
])
def test_floats_that_are_not_finite_are_refused_when_asked(value):
    jsonbody.check(value, 10)  # the kernel takes them
    with pytest.raises(jsonbody.NotFinite, match="beyond the range of a float"):
        jsonbody.check(value, 10, finite=True)
    with pytest.raises(jsonbody.NotFinite):
        jsonbody.parse(lambda: value, 10, finite=True)


def test_finite_floats_pass_and_the_other_faults_still_come_first_in_their_place():
    jsonbody.check([1.5, -0.0, 1.7976931348623157e308, {"a": 5e-324}], 10, finite=True)
    with pytest.raises(jsonbody.TooDeep):
        jsonbody.check([[[float("inf")]]], 2, finite=True)


@pytest.mark.parametrize("value, max_depth, error", [
    ("\ud800", 1, None),
    ({"\udfff": ["\ud83d"]}, 2, None),
    # The depth is held all the same, wherever a lone surrogate stands.
    ({"a": "\ud800", "b": nested(4)}, 4, jsonbody.TooDeep),
    ([nested(4, "\udc80"), "\ud800"], 4, jsonbody.TooDeep),
])
def test_text_sent_on_as_json_may_hold_lone_surrogates(value, max_depth, error):
    if error is None:
        jsonbody.check(value, max_depth, unicode_only=False)
        assert jsonbody.parse(lambda: value, max_depth, unicode_only=False) is value
    else:
        with pytest.raises(error):
            jsonbody.check(value, max_depth, unicode_only=False)


def test_deep_bodies_need_no_recursion():
    # Deeper than the interpreter's recursion limit, built and checked without recursing.
    value = []
    for _ in range(50_000):
        value = [value]
    with pytest.raises(jsonbody.TooDeep, match="nested deeper than 64 levels"):
        jsonbody.check(value, 64)


def test_parse_turns_a_parser_out_of_stack_into_too_deep():
    with pytest.raises(jsonbody.TooDeep, match="^The request body is nested deeper than 9 levels$"):
        jsonbody.parse(lambda: json.loads("[" * 200_000 + "]" * 200_000), 9)
    assert jsonbody.parse(lambda: json.loads('{"a": [1]}'), 2) == {"a": [1]}
