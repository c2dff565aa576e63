"""Every number, time, switch and level the programs' settings modules read, given a wrong value:
the one error naming the variable, the value and what is expected, never a default taken in
silence. Each module runs afresh from its file, unregistered, so the loaded settings stay as
they are."""
import importlib.util
import os

import pytest

import served
from kshared import env

WHOLE = "a whole number of at least 1"
BYTES = "a number of bytes of at least 1"
SWITCH = "one of 1, true, yes, on, 0, false, no, off"
LEVEL = "one of CRITICAL, ERROR, WARNING, INFO, DEBUG"

CASES = [
    ("kestrova/settings.py", "KS_TASK_WORKERS", "four", WHOLE),
    ("kestrova/settings.py", "KS_MAX_SERVING_TTL", "1h", "a whole number of seconds of at least 1"),
    ("kestrova/settings.py", "KS_MAX_REQUEST_BYTES", "0", BYTES),
    ("kestrova/settings.py", "KS_MAX_JSON_DEPTH", "-3", WHOLE),
    ("kestrova/settings.py", "KS_MAX_WAITING_TASKS", "6.5", WHOLE),
    ("kestrova/settings.py", "KS_MAX_SESSION_BYTES", "512MiB", BYTES),
    ("tamsel/settings.py", "TAMSEL_IS_CONTAINERIZED", "maybe", SWITCH),
    ("tamsel/settings.py", "TAMSEL_OUTGOING_REQUEST_TIMEOUT", "0", "a number of seconds greater than 0"),
    ("tamsel/settings.py", "TAMSEL_CLONE_TIMEOUT", "10m", "a number of seconds greater than 0"),
    # A speed, once read (and refused) as a number of seconds.
    ("tamsel/settings.py", "TAMSEL_CLONE_LOW_SPEED_LIMIT", "1kB/s", "a rate in bytes per second of at least 1"),
    ("tamsel/settings.py", "TAMSEL_CLONE_LOW_SPEED_TIME", "-1", "a number of seconds greater than 0"),
    ("tamsel/settings.py", "TAMSEL_BROKER_PUBLISH_RETRIES", "-1", "a whole number of at least 0"),
    ("tamsel/settings.py", "TAMSEL_BROKER_TIMEOUT", "soon", "a number of seconds greater than 0"),
    # With the default time limit (30 s): no time left to put a write back.
    ("tamsel/settings.py", "TAMSEL_BROKER_TIMEOUT", "30", "a number of seconds greater than 0 and at most 29.5 "
     "(TAMSEL_REQUEST_TIMEOUT less 0.5 s for the put-back)"),
    ("tamsel/settings.py", "TAMSEL_SWEEP_SECONDS", "0", "a number of seconds greater than 0"),
    ("tamsel/settings.py", "TAMSEL_REQUEST_TIMEOUT", "30s", "a whole number of seconds of at least 1"),
    ("tamsel/settings.py", "TAMSEL_MAX_IDS", "lots", WHOLE),
    ("tamsel/settings.py", "TAMSEL_TASKS_EAGER", "2", SWITCH),
    ("tamsel/settings.py", "TAMSEL_DEBUG", "maybe", SWITCH),
    ("tamsel/settings.py", "TAMSEL_MAX_REQUEST_BYTES", "16M", BYTES),
    # Once "invalid literal for int() with base 10: 'abc'", naming nothing.
    ("tamsel/settings.py", "TAMSEL_MAX_JSON_DEPTH", "abc", WHOLE),
    ("tamsel/settings.py", "TAMSEL_DATABASE_BUSY_TIMEOUT", "nan", "a number of seconds greater than 0"),
    ("tamsel/settings.py", "TAMSEL_LOG_LEVEL", "LOUD", LEVEL),
    # Once taken as the default, 10 s, without a word.
    ("tamsel/settings.py", "TAMSEL_LOG_REPEAT_SECONDS", "often", "a number of seconds of at least 0"),
    ("static_file_server/settings.py", "KS_IS_CONTAINERIZED", "enterprise", SWITCH),
    ("static_file_server/settings.py", "KS_FRONTEND_LOG_LEVEL", "chatty", LEVEL),
    ("static_file_server/settings.py", "KS_LOG_REPEAT_SECONDS", "-5", "a number of seconds of at least 0"),
    ("tamsel/gunicorn_conf.py", "TAMSEL_WEB_WORKERS", "many", WHOLE),
    ("tamsel/gunicorn_conf.py", "TAMSEL_REQUEST_TIMEOUT", "2.5", "a whole number of seconds of at least 1"),
    ("tamsel/gunicorn_conf.py", "TAMSEL_SHUTDOWN_GRACE", "0", "a whole number of seconds of at least 1"),
    ("tamsel/gunicorn_conf.py", "KS_BACKEND_PORT", "http", "a port number from 1 to 65535"),
    ("tamsel/gunicorn_conf.py", "TAMSEL_REQUEST_READ_SECONDS", "-1", "a number of seconds greater than 0"),
    # Once lowered to 15 s without a word: the deadline must leave the time limit room to answer.
    ("tamsel/gunicorn_conf.py", "TAMSEL_REQUEST_READ_SECONDS", "20", "a number of seconds greater than 0 and at "
     "most 15 (half of TAMSEL_REQUEST_TIMEOUT)"),
]


def load(path):
    spec = importlib.util.spec_from_file_location("settings_probe", os.path.join(served.ROOT, path))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def clean(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name.startswith(("KS_", "TAMSEL_")):
            monkeypatch.delenv(name)
    monkeypatch.setenv("TAMSEL_DATA_DIR", str(tmp_path))
    return monkeypatch


@pytest.mark.parametrize("path, name, value, expected", CASES, ids=[f"{c[1]}={c[2]}" for c in CASES])
def test_a_wrong_value_is_named(clean, capsys, path, name, value, expected):
    clean.setenv(name, value)
    line = f"{name} must be {expected}, not {value!r}"
    if path.endswith("gunicorn_conf.py"):
        # gunicorn loads its configuration inside its own error handling: the file stops itself.
        with pytest.raises(SystemExit) as caught:
            load(path)
        assert (caught.value.code, capsys.readouterr().err) == (2, line + "\n")
    else:
        with pytest.raises(env.SettingError) as caught:
            load(path)
        assert str(caught.value) == line


@pytest.mark.parametrize("path", sorted({case[0] for case in CASES}))
def test_blank_values_take_the_defaults(clean, path):
    for case in CASES:
        if case[0] == path:
            clean.setenv(case[1], "  ")
    defaults = load(path)
    for case in CASES:
        clean.delenv(case[1], raising=False)
    unset = load(path)
    names = [n for n in vars(unset) if n.isupper() and n not in ("SECRET_KEY", "LOGGING", "REQUESTS")]
    assert {n: getattr(defaults, n) for n in names} == {n: getattr(unset, n) for n in names}


def test_the_clone_settings_keep_their_meaning(clean):
    clean.setenv("TAMSEL_CLONE_LOW_SPEED_LIMIT", "2500")
    clean.setenv("TAMSEL_CLONE_LOW_SPEED_TIME", "0.5")
    settings = load("tamsel/settings.py")
    # git counts whole seconds: half a second is one, not none.
    assert (settings.CLONE_LOW_SPEED_LIMIT, settings.CLONE_LOW_SPEED_TIME) == (2500, 1)
