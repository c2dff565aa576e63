"""The filters that keep the programs' output readable, on real loggers and the one format."""
import io
import logging
import re
import sys

import pytest

from kshared import env
from kshared import logs as log_filters


@pytest.fixture
def logger():
    """A logger of its own printing in the one format; (logger, the text printed so far)."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter(log_filters.FORMAT))
    log = logging.getLogger("test.log_filters")
    log.propagate, log.level, log.handlers, log.filters = False, logging.DEBUG, [handler], []
    yield log, lambda: stream.getvalue().splitlines()
    log.handlers, log.filters = [], []


def test_a_repeated_warning_is_let_through_once_per_interval(logger, monkeypatch):
    log, lines = logger
    now = [100.0]
    monkeypatch.setattr(log_filters.time, "monotonic", lambda: now[0])
    log.addFilter(log_filters.RepeatLimit(10))
    for depth in range(1, 6):
        log.warning("Task queue depth is %d", depth)
    log.warning("another message")
    now[0] += 10
    log.warning("Task queue depth is %d", 7)
    log.warning("Task queue depth is %d", 8)
    messages = [line.split(" - ", 3)[3] for line in lines()]
    assert messages == ["Task queue depth is 1", "another message", "Task queue depth is 7 (4 more like it held back)"]


def test_no_interval_lets_everything_through(logger):
    log, lines = logger
    log.addFilter(log_filters.RepeatLimit(0))
    for depth in range(3):
        log.warning("Task queue depth is %d", depth)
    assert len(lines()) == 3


def test_a_caller_s_mistake_is_one_warning_line(logger):
    log, lines = logger
    log.addFilter(log_filters.OneLineWarning())
    try:
        raise ValueError("Invalid HTTP_HOST header: 'elsewhere'")
    except ValueError as e:
        log.error(str(e), exc_info=e)
    [line] = lines()
    assert " - WARNING - test.log_filters:" in line and line.endswith("Invalid HTTP_HOST header: 'elsewhere'")


@pytest.mark.parametrize("value, seconds", [(None, 10.0), ("", 10.0), ("2.5", 2.5), ("0", 0.0)])
def test_repeat_seconds(value, seconds):
    assert log_filters.repeat_seconds("X", {} if value is None else {"X": value}) == seconds


@pytest.mark.parametrize("value", ["-1", "often", "nan"])
def test_a_wrong_repeat_interval_is_not_the_default(value):
    # It was once taken silently as 10 s: a typo looked like a working setting.
    with pytest.raises(env.SettingError, match=f"^X must be a number of seconds of at least 0, not '{value}'$"):
        log_filters.repeat_seconds("X", {"X": value})


LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - paragraph:\d+ - "


@pytest.mark.parametrize("level, message, lines", [
    # A library's notice written as a paragraph: every line in the format, blank lines dropped.
    (logging.WARNING, "You're running the worker with superuser privileges: this\nis absolutely not recommended!\n\n"
                      "Please specify a different user using the --uid option.\n",
     ["You're running the worker with superuser privileges: this", "is absolutely not recommended!",
      "Please specify a different user using the --uid option."]),
    (logging.ERROR, "first\nsecond", ["first", "second"]),
    # A table logged at INFO (a data frame's head) too: no line of it reads as another record.
    (logging.INFO, "a table\n| x |", ["a table", "| x |"]),
    (logging.INFO, "a\n2026-01-01 00:00:00,000 - WARNING - x:1 - b", ["a", "2026-01-01 00:00:00,000 - WARNING - x:1 - b"]),
])
def test_warnings_keep_the_format_on_every_line(level, message, lines):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(log_filters.LineFormatter())
    record = logging.getLogger("paragraph").makeRecord("paragraph", level, __file__, 7, message, None, None)
    handler.emit(record)
    written = stream.getvalue()[:-1].split("\n")
    assert len(written) == len(lines), written
    for line, expected in zip(written, lines):
        if expected is None:
            assert not re.match(LINE, line)
        else:
            assert re.fullmatch(LINE + re.escape(expected), line, re.S), line


def test_a_traceback_follows_the_last_line_of_a_warning():
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(log_filters.LineFormatter())
    try:
        raise ValueError("boom")
    except ValueError:
        record = logging.getLogger("paragraph").makeRecord("paragraph", logging.ERROR, __file__, 7, "a\nb", None,
                                                           sys.exc_info())
    handler.emit(record)
    written = stream.getvalue().splitlines()
    assert re.fullmatch(LINE + "a", written[0]) and re.fullmatch(LINE + "b", written[1])
    assert written[2] == "Traceback (most recent call last):" and written[-1] == "ValueError: boom"


@pytest.mark.parametrize("text, expected", [
    ("/data/set/cells ünï.csv", "/data/set/cells ünï.csv"),
    ("", ""),
    ("/d/x.csv\n2026-01-01 00:00:00,000 - WARNING - x:1 - forged", "/d/x.csv\\n2026-01-01 00:00:00,000 - WARNING - x:1 - forged"),
    ("a\r\nb\0c\x1b[2Jd\x7fe\x85f\u2028g\ud800h\ti", "a\\r\\nb\\x00c\\x1b[2Jd\\x7fe\\x85f\\u2028g\\ud800h\\ti"),
    ("C:\\data\\x.csv", "C:\\data\\x.csv"),
    ("x" * 201, "x" * 200 + "..."),
    ("\n" * 300, "\\n" * 200 + "..."),
    (7, "7"),
], ids=["plain", "empty", "newline", "controls", "backslashes", "long", "long newlines", "number"])
def test_shown_text_is_one_short_line(text, expected):
    shown = log_filters.shown(text)
    assert ascii(shown) == ascii(expected)  # a failure's report must be encodable
    assert shown.isprintable()
    shown.encode("utf-8")  # no lone surrogate left to fail the handler's encoding


def test_a_record_of_a_native_module_borrows_no_line(tmp_path, monkeypatch):
    """A plug-in logs from C++: logging can only find the Python line that called into it, the same
    line for whatever the plug-in says. Its records name the plug-in and line 0."""
    import platform

    from static_file_server import site_starter

    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(log_filters.LineFormatter())
    native, python = logging.getLogger("static_file_server.site_starter"), logging.getLogger("kshared.env")
    for log in (native, python):
        monkeypatch.setattr(log, "handlers", [handler])
        monkeypatch.setattr(log, "propagate", False)
        monkeypatch.setattr(log, "level", logging.INFO)
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    monkeypatch.setenv("PATH", str(tmp_path))  # no browser opener: the plug-in warns
    monkeypatch.delenv("KS_FILE_SERVING_TOKEN", raising=False)
    site_starter.launch()
    python.warning("a Python module's own line")
    line = sys._getframe().f_lineno - 1
    native_line, python_line = stream.getvalue().splitlines()
    assert " - WARNING - static_file_server.site_starter:0 - no browser could be opened" in native_line
    assert python_line.endswith(f" - WARNING - kshared.env:{line} - a Python module's own line")
