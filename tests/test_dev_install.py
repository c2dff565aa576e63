"""The install of the pinned dependencies (`tools/dev_install.py`): what it says when it is
interrupted, and that a later install says only what it changes."""
import os
import signal
import subprocess
import sys

import pytest

import served
from tools import dev_install

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_an_interrupted_install_is_one_line_saying_how_it_is_finished(tmp_path):
    install = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "dev_install.py"), "install",
                                str(tmp_path / "venv")], cwd=tmp_path, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               env=served.clean_environment(tmp_path))
    try:
        first = install.stdout.readline()
        assert first == f"creating the virtual environment {tmp_path / 'venv'}\n"
        # Ctrl-C in a terminal: SIGINT to the whole foreground group, as here.
        os.killpg(install.pid, signal.SIGINT)
        out, err = install.communicate(timeout=60)
    finally:
        if install.poll() is None:
            os.killpg(install.pid, signal.SIGKILL)
            install.wait()
    assert install.returncode == 130
    assert (out, err) == ("", "install interrupted: the next `make run` or `make test` finishes it\n")


def test_a_later_install_shows_what_it_changes_and_not_what_it_leaves(capfd):
    dev_install.run(sys.executable, "-c", "print('Requirement already satisfied: six in ./venv (1.17.0)'); "
                                          "print('Collecting numpy==2.0.2'); print('Successfully installed numpy-2.0.2')",
                    quiet_unchanged=True)
    assert capfd.readouterr().out == "Collecting numpy==2.0.2\nSuccessfully installed numpy-2.0.2\n"


@pytest.mark.parametrize("implementation, version, problem", [
    ("CPython", (3, 11, 7), None),
    ("CPython", (3, 11, 0), None),
    ("CPython", (3, 12, 1), "CPython 3.11 is required, and /usr/bin/python3 is CPython 3.12.1: install CPython 3.11, "
                            "or name its interpreter with PYTHON= (`make run PYTHON=python3.11`)"),
    ("CPython", (3, 10, 12), "and /usr/bin/python3 is CPython 3.10.12"),
    ("PyPy", (3, 11, 11), "and /usr/bin/python3 is PyPy 3.11.11"),
])
def test_the_interpreter_is_checked_first(implementation, version, problem):
    found = dev_install.python_problem(implementation, version, "/usr/bin/python3")
    assert found == problem if problem is None else problem in found


# The install as another interpreter would run it: one that says it is 3.10 (3.11's tomllib is not
# there for it to load first).
OLDER_INTERPRETER = """
import runpy, sys
sys.version_info = (3, 10, 12, "final", 0)
sys.modules["tomllib"] = None
sys.argv = [sys.argv[1], "install", sys.argv[2]]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_an_install_by_another_interpreter_is_one_line_and_makes_nothing(tmp_path):
    done = subprocess.run([sys.executable, "-c", OLDER_INTERPRETER, os.path.join(ROOT, "tools", "dev_install.py"),
                           str(tmp_path / "venv")], cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=served.clean_environment(tmp_path), timeout=60)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr == (f"CPython 3.11 is required, and {sys.executable} is CPython 3.10.12: install CPython 3.11, "
                           "or name its interpreter with PYTHON= (`make run PYTHON=python3.11`)\n")
    assert list(tmp_path.iterdir()) == []
