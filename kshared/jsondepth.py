"""The one check of a parsed JSON body: how deeply it nests, and whether its text is Unicode.

JSON's escapes can spell a lone surrogate ("\\ud800"), which Python's parser turns into a `str`
that no encoder downstream (a UTF-8 answer, SQLite, a log file) can write. Depth is bounded because
every reader after the parser (serializers, copies, comparisons) may recurse.

The kernel and the backend word their answers differently; both take the text of `BodyError`.
"""


class BodyError(ValueError):
    """A parsed body the programs do not take; its text says why, for the caller."""


class TooDeep(BodyError):
    def __init__(self, max_depth):
        self.max_depth = max_depth
        super().__init__(f"The request body is nested deeper than {max_depth} levels")


class NotUnicode(BodyError):
    def __init__(self):
        super().__init__("The request body holds text that is not valid Unicode")


def check(value, max_depth):
    """Raises `TooDeep` when the arrays and objects of `value` nest deeper than `max_depth` (the
    outermost is level 1), `NotUnicode` for a key or text that is not valid Unicode. Walked
    without recursion; scalars other than text are never put on the stack."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            _check_text(item)
            continue
        if not isinstance(item, (dict, list)):
            continue
        if depth > max_depth:
            raise TooDeep(max_depth)
        if isinstance(item, dict):
            for key, entry in item.items():
                _check_text(key)
                if isinstance(entry, (str, dict, list)):
                    stack.append((entry, depth + 1))
        else:
            stack.extend((entry, depth + 1) for entry in item if isinstance(entry, (str, dict, list)))


def _check_text(text):
    # Keys of a parsed body are text; a caller's own dictionary may hold others.
    if not isinstance(text, str) or text.isascii():
        return
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise NotUnicode() from None


def parse(loads, max_depth):
    """`loads()`'s value, checked. A parser that runs out of stack on a deep body says so as
    `TooDeep` too."""
    try:
        value = loads()
    except RecursionError:
        raise TooDeep(max_depth) from None
    check(value, max_depth)
    return value
