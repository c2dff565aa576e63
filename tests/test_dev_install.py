"""The install of the pinned dependencies (`tools/dev_install.py`): what it says when it is
interrupted, and that a later install says only what it changes."""
import os
import signal
import subprocess
import sys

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
