"""The test process's own start, apart from the shell it was started from: a pytest plugin that
pyproject.toml's addopts loads (`-p tools.sealed_session`) before any other plug-in reads a
setting (pytest-django imports the backend's settings before the first conftest.py is read).

- None of the developer's own settings (`TAMSEL_*`, `KS_*`, DJANGO_SETTINGS_MODULE) is seen by
  the tests, by the settings pytest-django loads, or by any program a test starts: a test that
  needs a setting sets it.
- Every program a test starts gets SIGINT and SIGTERM at their default dispositions, also when
  the tests themselves were started with them ignored (a background job of a script, `nohup`):
  the test process then catches them with a handler that does nothing, so that it still takes
  no notice of them, while an exec resets a caught signal to its default. xdist's workers learn
  it from IGNORED_VARIABLE and do the same.
"""
import os
import signal

SETTING_PREFIXES = ("TAMSEL_", "KS_")
IGNORED_VARIABLE = "TESTS_IGNORED_SIGNALS"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def developer_settings(environ):
    return [name for name in environ if name.startswith(SETTING_PREFIXES) or name == "DJANGO_SETTINGS_MODULE"]


def _take_no_notice(signum, frame):
    pass


def seal(environ=os.environ):
    for name in developer_settings(environ):
        del environ[name]
    ignored = {int(number) for number in environ.get(IGNORED_VARIABLE, "").split(",") if number}
    ignored |= {int(signum) for signum in STOP_SIGNALS if signal.getsignal(signum) == signal.SIG_IGN}
    for signum in sorted(ignored):
        signal.signal(signum, _take_no_notice)
    if ignored:
        environ[IGNORED_VARIABLE] = ",".join(map(str, sorted(ignored)))


seal()
