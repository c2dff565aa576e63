"""`make run`: the whole system in the foreground, on loopback, each program as its own process.

The programs are the entries of the Procfile at the repository's root. honcho runs them, each in
a process group of its own, prefixes every line they print with the program's name, and on
Ctrl-C or SIGTERM stops them all (SIGTERM to every group, SIGKILL to what is left after five
seconds); when one program ends, it stops the others too.

Before that, this script prepares what the programs share:

- the data folder: TAMSEL_DATA_DIR, by default ~/.tamsel (the backend's), open to its owner only
  (an existing folder that others can read is closed to them, and the output says so);
- the installation's access token, made once into <data folder>/access_token (readable by the
  user only) and handed to every program that checks or sends it; it is never printed;
- the ports: KS_REDIS_PORT, KS_BACKEND_PORT, KS_KERNEL_PORT and KS_FRONTEND_PORT. One that is set
  must be free; one that is not takes its default (6379, 8000, 5001, 8080) or, when something
  already listens there, a free port, which the output names;
- server mode: TAMSEL_IS_CONTAINERIZED or KS_IS_CONTAINERIZED, passed to the backend and the
  front-end alike.
"""
import os
import re
import secrets
import socket
import stat
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROCFILE = os.path.join(ROOT, "Procfile")
LOOPBACK = "127.0.0.1"

TOKEN_FILE = "access_token"
# What this script writes: 43 URL-safe characters (32 random bytes). Being URL-safe matters, the
# launcher puts the token into the front-end's address as it is.
TOKEN_PATTERN = re.compile(r"[A-Za-z0-9_-]{43}")

# The port each program listens on, by the variable that carries it, and its default.
PORTS = {
    "redis": ("KS_REDIS_PORT", 6379),
    "backend": ("KS_BACKEND_PORT", 8000),
    "kernel": ("KS_KERNEL_PORT", 5001),
    "frontend": ("KS_FRONTEND_PORT", 8080),
}


class SetupError(Exception):
    """Something the user has to put right before the system can start."""


def say(message):
    print(f"run: {message}", flush=True)


def data_folder(env):
    folder = env.get("TAMSEL_DATA_DIR") or os.path.join("~", ".tamsel")
    return os.path.abspath(os.path.expanduser(folder))


def private_data_folder(folder):
    """Makes the data folder for its owner alone, or closes an existing one that others can open.

    It holds the database, the projects' files and the token: nothing another user should read."""
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        if not os.path.isdir(folder):
            raise SetupError(f"{folder} is not a folder")
        if stat.S_IMODE(os.stat(folder).st_mode) & 0o077:
            os.chmod(folder, 0o700)
            say(f"{folder} was open to other users; it is now its owner's only")
    except OSError as e:
        raise SetupError(f"cannot make {folder} private: {e.strerror}") from None


def access_token(folder):
    """The installation's token, made at the first call and read from its file afterwards."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, TOKEN_FILE)
    if not os.path.lexists(path):
        # Written in full under another name and linked into place: a second runner starting at
        # the same moment either wins or reads the complete file, never a partial one.
        fd, staging = tempfile.mkstemp(dir=folder, prefix=".access_token.")  # mode 0600
        try:
            with os.fdopen(fd, "w") as f:
                f.write(secrets.token_urlsafe(32) + "\n")
            try:
                os.link(staging, path)
            except FileExistsError:
                pass
        finally:
            os.unlink(staging)
        say(f"made the installation's access token in {path}")
    info = os.lstat(path)
    if not stat.S_ISREG(info.st_mode):
        raise SetupError(f"{path} is not a regular file; remove it to have a new token made")
    if info.st_mode & 0o077:
        os.chmod(path, 0o600)
        say(f"{path} was readable by others; it is now readable by its owner only")
    with open(path) as f:
        token = f.read().strip()
    if not TOKEN_PATTERN.fullmatch(token):
        raise SetupError(f"{path} does not hold a token of this system; remove it to have a new one made")
    return token


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        # As the servers do: a port left in TIME_WAIT by an earlier run counts as free.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((LOOPBACK, port))
        except OSError:
            return False
    return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def choose_ports(env, programs):
    """{variable: port} for the programs that listen."""
    ports = {}
    for program in programs:
        if program not in PORTS:
            continue
        variable, default = PORTS[program]
        given = env.get(variable, "").strip()
        if given:
            if not given.isdigit() or not 0 < int(given) < 65536:
                raise SetupError(f"{variable}={given!r} is not a port number")
            port = int(given)
            if not port_is_free(port):
                raise SetupError(f"port {port} ({variable}) is in use")
        elif port_is_free(default):
            port = default
        else:
            port = free_port()
            say(f"port {default} is in use: the {program} listens on port {port}")
        ports[variable] = port
    return ports


def _flag(value):
    return (value or "").strip().lower() in ("1", "true", "yes", "on")


def program_environment(env, folder, token, ports):
    """The environment every program starts with: the caller's, and what the system shares."""
    env = dict(env)
    bindir = os.path.dirname(sys.executable)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", os.defpath)
    env["PYTHONPATH"] = ROOT + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONUNBUFFERED"] = "1"  # lines reach the prefixed output as they are written
    # Each Django project names its own settings in the Procfile.
    env.pop("DJANGO_SETTINGS_MODULE", None)
    env["TAMSEL_DATA_DIR"] = folder
    env.update({variable: str(port) for variable, port in ports.items()})

    server_mode = _flag(env.get("TAMSEL_IS_CONTAINERIZED")) or _flag(env.get("KS_IS_CONTAINERIZED"))
    env["TAMSEL_IS_CONTAINERIZED"] = env["KS_IS_CONTAINERIZED"] = "1" if server_mode else "0"

    # One token: the backend checks it, the kernel and the front-end page send it.
    env["TAMSEL_SERVICE_TOKEN"] = env["KS_TAMSEL_TOKEN"] = env["KS_FILE_SERVING_TOKEN"] = token

    if "KS_BACKEND_PORT" in ports:
        env["KS_TAMSEL_URL"] = f"http://{LOOPBACK}:{ports['KS_BACKEND_PORT']}/api"
    if "KS_KERNEL_PORT" in ports:
        env["KS_KERNEL_URL"] = f"http://{LOOPBACK}:{ports['KS_KERNEL_PORT']}/"
        # The kernel serves callers that carry the token, under the names of this machine only.
        env["KS_ACCESS_TOKEN"] = token
        env["KS_ALLOWED_HOSTS"] = f"{LOOPBACK}:{ports['KS_KERNEL_PORT']},localhost:{ports['KS_KERNEL_PORT']}"
    if "KS_REDIS_PORT" in ports:
        env["TAMSEL_BROKER_URL"] = f"redis://:{token}@{LOOPBACK}:{ports['KS_REDIS_PORT']}/0"
        env["KS_REDIS_CONF"] = redis_config(folder, ports["KS_REDIS_PORT"], token)
    return env


def redis_config(folder, port, token):
    """The broker's configuration file: loopback, the token as its password, nothing kept on disk.

    In a file readable by the user only, since a command line is visible to every user."""
    redis_dir = os.path.join(folder, "redis")
    os.makedirs(redis_dir, mode=0o700, exist_ok=True)
    path = os.path.join(redis_dir, "redis.conf")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f'bind {LOOPBACK}\nport {port}\nprotected-mode yes\nrequirepass "{token}"\n'
                f'save ""\nappendonly no\ndir "{redis_dir}"\n')
    return path


def main():
    from honcho.environ import parse_procfile
    from honcho.manager import Manager
    from honcho.printer import Printer

    with open(PROCFILE) as f:
        programs = parse_procfile(f.read()).processes
    try:
        folder = data_folder(os.environ)
        private_data_folder(folder)
        token = access_token(folder)
        ports = choose_ports(os.environ, programs)
        env = program_environment(os.environ, folder, token, ports)
    except SetupError as e:
        say(str(e))
        return 2
    say(f"data folder {folder}; " + ", ".join(f"{name} on {LOOPBACK}:{env[PORTS[name][0]]}"
                                             for name in programs if name in PORTS))

    manager = Manager(Printer(sys.stdout))
    for name, command in programs.items():
        manager.add_process(name, command, env=env, cwd=ROOT)
    manager.loop()
    return manager.returncode


if __name__ == "__main__":
    sys.exit(main())
