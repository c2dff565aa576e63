"""The canonical JSON text, written natively: byte for byte what `json` writes, or left to it."""
import collections
import json
import random

import pytest

from kshared import jsontext


def json_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode()


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def random_value(rnd, depth=0):
    characters = ["a", "Z", " ", "\"", "\\", "\n", "\x01", "\x7f", "é", "ÿ", "\u0100", "\u2028", "中", "\U0001f600"]
    text = "".join(rnd.choice(characters) for _ in range(rnd.randrange(6)))
    kind = rnd.randrange(8 if depth < 5 else 5)
    if kind == 0:
        return rnd.choice([None, True, False, 0, -7, 10 ** 30, rnd.randrange(-10 ** 6, 10 ** 6)])
    if kind == 1:
        return rnd.choice([0.0, -0.0, 0.1, 1e16, 5e-324, 1.7976931348623157e308, rnd.uniform(-1e6, 1e6) * 10 ** rnd.randrange(-30, 30)])
    if kind in (2, 3, 4):
        return text
    if kind == 5:
        return [random_value(rnd, depth + 1) for _ in range(rnd.randrange(5))]
    return {"".join(rnd.choice(characters) for _ in range(rnd.randrange(4))): random_value(rnd, depth + 1)
            for _ in range(rnd.randrange(6))}


@pytest.mark.parametrize("value", [
    None, True, 0, -1, 10 ** 40, 1.5, -0.0, 1e300, 5e-324, "", "\x00\x1f\x7f\"\\/\b\f\n\r\t",
    "é ÿ \u0100 \u2028 \U0001f600", {"b": 1, "a": [1, {"é": 2, "e": 3, "É": None, "": []}]}, [], {},
    {"\U0001f600": 1, "\uffff": 2, "z": 3},  # sorted by code point, not by UTF-16 unit
    nested(150),
])
def test_canonical_is_what_json_writes(value):
    assert jsontext.canonical(value) == json_text(value)
    assert jsontext.is_plain(value)


def test_canonical_is_what_json_writes_for_random_values():
    rnd = random.Random(28)
    for _ in range(3000):
        value = random_value(rnd)
        assert jsontext.canonical(value) == json_text(value), value


cycle = []
cycle.append(cycle)


@pytest.mark.parametrize("value, plain", [
    (float("nan"), False),
    ([float("inf")], False),
    ({1: "a key that is not text"}, False),
    ((1, 2), False),
    (collections.OrderedDict(a=1), False),
    (type("Text", (str,), {})("x"), False),
    (nested(250), False),   # deeper than the native writer goes
    (cycle, False),
    ("\ud800", True),       # a lone surrogate: found in the writing only
    ({"a": ["\udfff"]}, True),
])
def test_what_canonical_leaves_to_json(value, plain):
    assert jsontext.canonical(value) is None
    assert jsontext.is_plain(value) is plain
