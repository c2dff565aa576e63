"""The command line: `python -m tools.runner [PROCFILE]` (or `tools/run_system.py [PROCFILE]`).

Set-up first, writing nothing until it is known that the system can start (every program's
executable and settings, then its ports); then the programs. A set-up error is the one line said.
Exit status: 0 for a stop that was asked for, 1 when the data folder's system already runs,
2 for a set-up error (one line saying what to put right), a program's failure otherwise.
"""
import os
import sys

from kshared.env import SettingError
from tools.runner import checks, prepare
from tools.runner.lock import AlreadyRunning, Lock, check_not_running, left_behind
from tools.runner.prepare import PORTS, ROOT, TOKEN_FILE, SetupError, say
from tools.runner.supervise import System

PROCFILE = os.path.join(ROOT, "Procfile")
# How the ready line names the programs that serve HTTP, in the order a user needs them.
READY_NAMES = (("frontend", "front-end"), ("backend", "backend"), ("kernel", "kernel"))


def read_procfile(path):
    from honcho.environ import parse_procfile
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise SetupError(f"cannot read the Procfile {path}: {e.strerror}") from None
    try:
        return parse_procfile(text).processes
    except Exception as e:  # honcho says what is wrong with a line
        raise SetupError(f"{path}: {e}") from None


def ready_line(addresses, token=None):
    """The line that says the system is up: the front-end's address that opens it (with the
    token, as the user's own terminal may show it), then the others'."""
    named = [f"{label} {addresses[name]}" + (f"?token={token}" if name == "frontend" and token else "")
             for name, label in READY_NAMES if name in addresses]
    return "ready: " + ", ".join(named) if named else "ready"


# The token's stand-in in the environment the set-up checks read: the real one is made only
# once they pass.
CHECK_TOKEN = "0" * 43


def main(argv=None, environ=None):
    argv = sys.argv[1:] if argv is None else argv
    environ = os.environ if environ is None else environ
    try:
        # Nothing is written until it is known that this system can start.
        programs = read_procfile(argv[0] if argv else PROCFILE)
        folder = prepare.data_folder(environ)
        seconds = prepare.stop_seconds(environ)
        prepare.server_mode(environ)
        check_not_running(folder)
        # The programs' executables and settings before any port is probed: a set-up error is one
        # line, whatever holds the default ports.
        planned = prepare.program_environment(environ, folder, CHECK_TOKEN, prepare.planned_ports(environ, programs),
                                              write=False)
        checks.check_executables(programs, planned)
        checks.check_settings(programs, planned)
        moved = []
        ports = prepare.choose_ports(environ, programs, moved)
        by_program = {name: ports[PORTS[name][0]] for name in programs if name in PORTS}
        addresses = prepare.addresses(ports)
        killed = left_behind(folder) or os.path.lexists(prepare.redis_config_path(folder))
        lock = Lock(folder, by_program, addresses)
    except AlreadyRunning as e:
        say(str(e))
        return 1
    except (SetupError, SettingError) as e:
        say(str(e))
        return 2
    for line in moved:
        say(line)
    env = {}
    try:
        try:
            if killed:
                prepare.remove_redis_config(prepare.redis_config_path(folder))
                say("the last run was killed; its lock and broker configuration were removed")
            prepare.private_data_folder(folder)
            token = prepare.access_token(folder)
            env = prepare.program_environment(environ, folder, token, ports)
        except SetupError as e:
            say(str(e))
            return 2
        pid = os.getpid()
        say(f"runner pid {pid}: Ctrl-C or `kill {pid}` stops the system")
        say(f"data folder {folder}; where it runs: {lock.path}")
        say(", ".join(f"{name} on 127.0.0.1:{port}" for name, port in by_program.items()))
        if "frontend" in addresses:
            say(f"front-end: {addresses['frontend']}?token=<token>, the token being "
                f"the contents of {os.path.join(folder, TOKEN_FILE)}")

        def on_ready():
            lock.ready()
            return ready_line(addresses, token)

        return System(programs, env, ROOT, sys.stdout, seconds, by_program, on_ready, environ).run()
    finally:
        if env.get("KS_REDIS_CONF"):
            prepare.remove_redis_config(env["KS_REDIS_CONF"])
        lock.release()
