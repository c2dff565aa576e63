"""The one log line format of the system's programs, and the filters that keep their output readable.

Each program (kernel, backend, its worker, front-end server, launcher) logs as
`time - LEVEL - logger:line - message`; the filters are put on the loggers whose records would
otherwise drown the rest: a message that repeats for every request, or a caller's mistake logged
with a whole traceback.
"""
import importlib.machinery
import logging
import os
import sys
import threading
import time

from kshared import env

FORMAT = "%(asctime)s - %(levelname)s - %(name)s:%(lineno)d - %(message)s"

# Waitress warns on every request that has to wait for a free thread.
QUEUE_LOGGER = "waitress.queue"
# A request for a host name the server does not answer to: the caller's mistake, not the server's.
DISALLOWED_HOST_LOGGER = "django.security.DisallowedHost"
# At most one record of a kind let through per this many seconds, unless a setting says otherwise.
DEFAULT_REPEAT_SECONDS = 10.0


class RepeatLimit(logging.Filter):
    """Lets one record of a kind through per `interval` seconds; the next one let through says how
    many were held back. A kind is the logger and the message's template, not its arguments:
    "Task queue depth is 3" and "Task queue depth is 9" are one kind. `interval` 0: all pass."""

    MAX_KINDS = 1000

    def __init__(self, interval=DEFAULT_REPEAT_SECONDS):
        super().__init__()
        self.interval = float(interval)
        self._lock = threading.Lock()
        self._kinds = {}  # (logger, template) -> [when the last one was let through, held back since]

    def filter(self, record):
        if self.interval <= 0:
            return True
        key = (record.name, str(record.msg))
        now = time.monotonic()
        with self._lock:
            seen = self._kinds.get(key)
            if seen is not None and now - seen[0] < self.interval:
                seen[1] += 1
                return False
            held = seen[1] if seen is not None else 0
            if seen is None and len(self._kinds) >= self.MAX_KINDS:
                self._kinds.clear()
            self._kinds[key] = [now, 0]
        if held:
            # Appended to the template: no "%" in it, the record's arguments still fit.
            record.msg = f"{record.msg} ({held} more like it held back)"
        return True


class OneLineWarning(logging.Filter):
    """Makes a record one warning line: no traceback, whatever level it was logged at."""

    def filter(self, record):
        record.levelno, record.levelname = logging.WARNING, "WARNING"
        record.exc_info = record.exc_text = record.stack_info = None
        return True


class LineFormatter(logging.Formatter):
    """The one format, kept on every line of a record: a message of several lines (a library's
    notice written as a paragraph, a table at INFO) becomes as many lines in the format, its
    blank lines dropped, so that no line of it reads as another record or another program's. A
    traceback still follows the last line, as tracebacks do."""

    def __init__(self, fmt=FORMAT, datefmt=None, style="%", validate=True):
        super().__init__(fmt or FORMAT, datefmt, style, validate)

    def format(self, record):
        _native_origin(record)
        message = record.getMessage()
        if "\n" not in message.strip():
            return super().format(record)
        lines = [line for line in message.splitlines() if line.strip()]
        formatted = []
        for i, line in enumerate(lines):
            part = logging.makeLogRecord(record.__dict__)
            part.msg, part.args = line, None
            if i < len(lines) - 1:
                part.exc_info = part.exc_text = part.stack_info = None
            formatted.append(super().format(part))
        return "\n".join(formatted)


_NATIVE_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)


def _native_origin(record):
    """A record a plug-in (a module built from C++) logged with its own logger names that module and
    line 0: logging took the file and line of whatever Python code called into the plug-in, the
    same line for unrelated messages of different modules."""
    path = getattr(sys.modules.get(record.name), "__file__", None) or ""
    if path.endswith(_NATIVE_SUFFIXES) and record.pathname != path:
        record.pathname, record.filename, record.lineno = path, os.path.basename(path), 0
        record.module, record.funcName = record.name.rpartition(".")[2], None


def repeat_seconds(name, environ=None):
    """The interval of `RepeatLimit` from the setting `name`: seconds, 0 or more (0: all pass)."""
    return env.seconds(name, DEFAULT_REPEAT_SECONDS, positive=False, environ=environ)


def dict_config(level, repeat_interval):
    """Django's LOGGING for one of the system's Django projects: everything through the root
    logger in the one format (a server's own `basicConfig` is replaced), queue warnings limited,
    a bad Host one warning line."""
    return {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {"plain": {"()": LineFormatter}},
        "filters": {
            "repeat_limit": {"()": RepeatLimit, "interval": repeat_interval},
            "one_line_warning": {"()": OneLineWarning},
        },
        "handlers": {"console": {"class": "logging.StreamHandler", "formatter": "plain"}},
        "root": {"handlers": ["console"], "level": level},
        "loggers": {
            QUEUE_LOGGER: {"filters": ["repeat_limit"]},
            DISALLOWED_HOST_LOGGER: {"filters": ["one_line_warning"]},
        },
    }


# Text a record holds from a caller or a stored record is cut to this many characters.
SHOWN_LENGTH = 200


def shown(text, limit=SHOWN_LENGTH):
    """`text` (its `str`) as it may stand in a log line when a caller or a stored record wrote it:
    every character that does not print as itself (a line break, NUL, a terminal's escape, a lone
    surrogate) written as Python writes it in a string's repr, and what lies past `limit`
    characters cut, with "..." in its place. Ordinary text, accents and all, is left as it is."""
    text = str(text)
    cut = len(text) > limit
    if cut:
        text = text[:limit]
    if not text.isprintable():
        text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return text + "..." if cut else text
