"""The one check of a parsed JSON body: how deeply it nests, and whether its text is Unicode.

JSON's escapes can spell a lone surrogate ("\\ud800"), which Python's parser turns into a `str`
that no encoder downstream (a UTF-8 answer, SQLite, a log file) can write. Depth is bounded because
every reader after the parser (serializers, copies, comparisons) may recurse.

The kernel and the backend word their answers differently; both take the text of `BodyError`.
"""
from kshared import jsontext


class BodyError(ValueError):
    """A parsed body the programs do not take; its text says why, for the caller."""


class TooDeep(BodyError):
    def __init__(self, max_depth):
        self.max_depth = max_depth
        super().__init__(f"The request body is nested deeper than {max_depth} levels")


class NotUnicode(BodyError):
    def __init__(self):
        super().__init__("The request body holds text that is not valid Unicode")


class NotFinite(BodyError):
    def __init__(self):
        super().__init__("The request body holds a number beyond the range of a float")


def check(value, max_depth, unicode_only=True, *, finite=False):
    """Raises `TooDeep` when the arrays and objects of `value` nest deeper than `max_depth` (the
    outermost is level 1), `NotUnicode` for a key or text that is not valid Unicode (unless not
    `unicode_only`: for text that is only sent on as JSON, which escapes it) and, with `finite`,
    `NotFinite` for a float that is infinite or NaN (what a number like 1e400 parses as). Walked
    natively and without recursion: a body of many small objects costs a fraction of its parse."""
    found = jsontext.fault(value, max_depth, unicode_only, finite=finite)
    if found == jsontext.TOO_DEEP:
        raise TooDeep(max_depth)
    if found == jsontext.NOT_UNICODE:
        raise NotUnicode()
    if found == jsontext.NOT_FINITE:
        raise NotFinite()


def parse(loads, max_depth, unicode_only=True, *, finite=False):
    """`loads()`'s value, checked. A parser that runs out of stack on a deep body says so as
    `TooDeep` too."""
    try:
        value = loads()
    except RecursionError:
        raise TooDeep(max_depth) from None
    check(value, max_depth, unicode_only, finite=finite)
    return value
