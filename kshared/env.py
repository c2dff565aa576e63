"""Settings read from the environment, under one policy.

An unset or blank variable takes the default. A value that is set must be right: anything else
raises `SettingError`, whose text is one line naming the variable, the value and what is
expected, for example

    TAMSEL_MAX_JSON_DEPTH must be a whole number of at least 1, not 'abc'

No reader falls back to its default for a bad value. A program's entry point runs under
`exit_on_error`, which turns the error into that one line on standard error and status 2.

Every reader takes `environ` (default `os.environ`, read at call time), so a test or a runner
can check a prepared environment without touching its own.
"""
import functools
import math
import os
import sys

TRUE_WORDS = ("1", "true", "yes", "on")
FALSE_WORDS = ("0", "false", "no", "off")
LOG_LEVELS = ("CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG")


class SettingError(ValueError):
    """A variable of the environment holds a value its setting cannot take."""

    def __init__(self, name, value, expected):
        self.name, self.value, self.expected = name, value, expected
        super().__init__(f"{name} must be {expected}, not {value!r}")


def _raw(name, environ):
    value = (os.environ if environ is None else environ).get(name)
    if value is None or value.strip() == "":
        return None
    return value.strip()


def text(name, default=None, environ=None):
    """The variable's text, stripped of surrounding white space."""
    value = _raw(name, environ)
    return default if value is None else value


def flag(name, default=False, environ=None):
    """A yes/no switch: 1, true, yes, on or 0, false, no, off (any case)."""
    value = _raw(name, environ)
    if value is None:
        return default
    word = value.lower()
    if word in TRUE_WORDS:
        return True
    if word in FALSE_WORDS:
        return False
    raise SettingError(name, value, "one of " + ", ".join(TRUE_WORDS + FALSE_WORDS))


def names(name, default=(), environ=None):
    """A comma-separated list; empty items are dropped."""
    value = _raw(name, environ)
    if value is None:
        return list(default)
    return [item.strip() for item in value.split(",") if item.strip()]


def _range_words(minimum, maximum):
    if maximum is None:
        return f"of at least {minimum}"
    return f"from {minimum} to {maximum}"


def whole(name, default, minimum=1, maximum=None, environ=None, what="a whole number"):
    """A whole number within [minimum, maximum] (maximum None: no upper bound)."""
    value = _raw(name, environ)
    if value is None:
        return default
    expected = f"{what} {_range_words(minimum, maximum)}"
    try:
        number = int(value, 10)
    except ValueError:
        raise SettingError(name, value, expected) from None
    if number < minimum or (maximum is not None and number > maximum):
        raise SettingError(name, value, expected)
    return number


def size(name, default, minimum=1, maximum=None, environ=None):
    """A number of bytes."""
    return whole(name, default, minimum, maximum, environ, what="a number of bytes")


def rate(name, default, minimum=1, environ=None):
    """A rate in bytes per second."""
    return whole(name, default, minimum, None, environ, what="a rate in bytes per second")


def port(name, default, environ=None):
    """A TCP port number."""
    return whole(name, default, 1, 65535, environ, what="a port number")


def seconds(name, default, minimum=0.0, maximum=None, positive=True, environ=None):
    """A time in seconds, fractions allowed. `positive`: more than `minimum`; else at least it."""
    value = _raw(name, environ)
    if value is None:
        return default
    if maximum is not None:
        expected = f"a number of seconds from {minimum:g} to {maximum:g}"
    elif positive:
        expected = f"a number of seconds greater than {minimum:g}"
    else:
        expected = f"a number of seconds of at least {minimum:g}"
    try:
        number = float(value)
    except ValueError:
        raise SettingError(name, value, expected) from None
    if not math.isfinite(number):
        raise SettingError(name, value, expected)
    low_ok = number > minimum if (positive and maximum is None) else number >= minimum
    if not low_ok or (maximum is not None and number > maximum):
        raise SettingError(name, value, expected)
    return number


def choice(name, default, choices, environ=None, upper=False):
    """One word of `choices` (compared in upper case when `upper`)."""
    value = _raw(name, environ)
    if value is None:
        return default
    word = value.upper() if upper else value
    if word not in choices:
        raise SettingError(name, value, "one of " + ", ".join(choices))
    return word


def log_level(name, default="INFO", environ=None):
    """A logging level name (DEBUG, INFO, WARNING, ERROR, CRITICAL; any case)."""
    return choice(name, default, LOG_LEVELS, environ, upper=True)


def report(error, program=None, stream=None):
    """Writes the one line of a setting error."""
    stream = sys.stderr if stream is None else stream
    prefix = f"{program}: " if program else ""
    stream.write(f"{prefix}{error}\n")
    stream.flush()


def exit_on_error(func=None, *, program=None):
    """Runs an entry point; a `SettingError` on the way ends the process with its one line and
    status 2 instead of a traceback. Usable as `@exit_on_error` or `exit_on_error(program=...)`."""
    if func is None:
        return functools.partial(exit_on_error, program=program)

    @functools.wraps(func)
    def run(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except SettingError as error:
            report(error, program)
            raise SystemExit(2) from None

    return run
