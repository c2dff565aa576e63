"""The one policy for settings: unset or blank takes the default, a wrong value is one line
naming the variable, the value and what is expected; never a silent default."""
import io
import json
import subprocess
import sys
import textwrap

import pytest

import served
from kshared import env

ROOT = served.ROOT


def read(reader, value, *args, **kwargs):
    environ = {} if value is None else {"X": value}
    return reader("X", *args, environ=environ, **kwargs)


@pytest.mark.parametrize("reader, args, value, expected", [
    (env.whole, (4,), None, 4),
    (env.whole, (4,), "  ", 4),
    (env.whole, (4,), " 12 ", 12),
    (env.whole, (None,), None, None),
    (env.whole, (2,), "0", "X must be a whole number of at least 1, not '0'"),
    (env.whole, (2,), "abc", "X must be a whole number of at least 1, not 'abc'"),
    (env.whole, (2,), "2.5", "X must be a whole number of at least 1, not '2.5'"),
    (env.whole, (2,), "0x10", "X must be a whole number of at least 1, not '0x10'"),
    (env.whole, (2, 0), "0", 0),
    (env.whole, (2, 0, 3), "4", "X must be a whole number from 0 to 3, not '4'"),
    (env.size, (10,), "1048576", 1048576),
    (env.size, (10,), "1M", "X must be a number of bytes of at least 1, not '1M'"),
    (env.rate, (1000,), "500", 500),
    (env.rate, (1000,), "1.5", "X must be a rate in bytes per second of at least 1, not '1.5'"),
    (env.port, (8000,), "8080", 8080),
    (env.port, (8000,), "65536", "X must be a port number from 1 to 65535, not '65536'"),
    (env.port, (8000,), "0", "X must be a port number from 1 to 65535, not '0'"),
    (env.seconds, (5.0,), "0.25", 0.25),
    (env.seconds, (5.0,), "0", "X must be a number of seconds greater than 0, not '0'"),
    (env.seconds, (5.0,), "-3", "X must be a number of seconds greater than 0, not '-3'"),
    (env.seconds, (5.0,), "inf", "X must be a number of seconds greater than 0, not 'inf'"),
    (env.seconds, (5.0,), "nan", "X must be a number of seconds greater than 0, not 'nan'"),
    (env.seconds, (5.0,), "5s", "X must be a number of seconds greater than 0, not '5s'"),
    (env.seconds, (10.0, 0.0, None, False), "0", 0.0),
    (env.seconds, (10.0, 1.0, 60.0), "61", "X must be a number of seconds from 1 to 60, not '61'"),
    (env.flag, (), None, False),
    (env.flag, (True,), "", True),
    (env.flag, (), "YES", True),
    (env.flag, (True,), "off", False),
    (env.flag, (), "maybe", "X must be one of 1, true, yes, on, 0, false, no, off, not 'maybe'"),
    (env.log_level, (), None, "INFO"),
    (env.log_level, (), "debug", "DEBUG"),
    (env.log_level, (), "LOUD", "X must be one of CRITICAL, ERROR, WARNING, INFO, DEBUG, not 'LOUD'"),
    (env.names, (["a"],), None, ["a"]),
    (env.names, (["a"],), " b, ,c ", ["b", "c"]),
    (env.text, ("d",), "  v  ", "v"),
    (env.text, ("d",), " ", "d"),
])
def test_readers(reader, args, value, expected):
    if isinstance(expected, str) and expected.startswith("X must be"):
        with pytest.raises(env.SettingError) as caught:
            read(reader, value, *args)
        assert str(caught.value) == expected
        assert (caught.value.name, caught.value.value) == ("X", value.strip())
    else:
        assert read(reader, value, *args) == expected


def test_readers_take_the_environment_at_call_time(monkeypatch):
    monkeypatch.setenv("KSHARED_TEST_X", "7")
    assert env.whole("KSHARED_TEST_X", 1) == 7
    monkeypatch.setenv("KSHARED_TEST_X", "x")
    with pytest.raises(env.SettingError):
        env.whole("KSHARED_TEST_X", 1)


def test_exit_on_error_is_one_line_and_status_2():
    @env.exit_on_error(program="prog")
    def entry(fail):
        if fail:
            env.whole("X", 1, environ={"X": "abc"})
        return "ran"

    assert entry(False) == "ran"
    stream = io.StringIO()
    sys_stderr, sys.stderr = sys.stderr, stream
    try:
        with pytest.raises(SystemExit) as caught:
            entry(True)
    finally:
        sys.stderr = sys_stderr
    assert caught.value.code == 2
    assert stream.getvalue() == "prog: X must be a whole number of at least 1, not 'abc'\n"


def test_exit_on_error_lets_other_errors_through():
    @env.exit_on_error
    def entry():
        raise ValueError("not a setting")

    with pytest.raises(ValueError, match="not a setting"):
        entry()


def test_the_shared_package_imports_none_of_the_programs_nor_their_frameworks(tmp_path):
    # The backend and the front-end server import it: it must not drag TensorFlow (and its
    # TF_USE_LEGACY_KERAS) or Django into a process that has no use for them.
    snippet = textwrap.dedent("""
        import importlib, json, os, pkgutil, sys
        import kshared
        for info in pkgutil.iter_modules(kshared.__path__):
            importlib.import_module("kshared." + info.name)
        frameworks = ("tensorflow", "keras", "tf_keras", "django", "rest_framework", "numpy", "kestrova",
                      "tamsel", "static_file_server")
        print(json.dumps({"shared": sorted(n for n in sys.modules if n.startswith("kshared.")),
                          "frameworks": sorted(n for n in sys.modules if n.split(".")[0] in frameworks),
                          "legacy_keras": os.environ.get("TF_USE_LEGACY_KERAS")}))
    """)
    # Not inherited from this process, which has loaded the kernel and so set the variable.
    environment = served.clean_environment(tmp_path)
    environment.pop("TF_USE_LEGACY_KERAS", None)
    proc = subprocess.run([sys.executable, "-c", snippet], cwd=ROOT, env=environment, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    loaded = json.loads(proc.stdout)
    assert {"kshared.env", "kshared.jsonbody", "kshared.logs", "kshared.version"} <= set(loaded["shared"])
    assert loaded["frameworks"] == [] and loaded["legacy_keras"] is None
