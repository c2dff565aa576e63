"""What the programs share, settled before any of them starts: the data folder, the installation's
access token, the ports, the broker's password for this run, and the environment built from them."""
import os
import re
import secrets
import socket
import stat
import sys
import tempfile

from kshared import env as settings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOOPBACK = "127.0.0.1"

TOKEN_FILE = "access_token"
# What this runner writes: 43 URL-safe characters (32 random bytes). Being URL-safe matters, the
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


def say(message, stream=None):
    """One line of the runner's own; a lost terminal is not an error here (the supervision notices it)."""
    try:
        print(f"run: {message}", file=stream or sys.stdout, flush=True)
    except OSError:
        pass


def data_folder(environ):
    folder = settings.text("TAMSEL_DATA_DIR", os.path.join("~", ".tamsel"), environ)
    return os.path.abspath(os.path.expanduser(folder))


def stop_seconds(environ):
    return settings.seconds("KS_STOP_SECONDS", 5.0, minimum=0, maximum=600, environ=environ)


def server_mode(environ):
    """TAMSEL_IS_CONTAINERIZED or KS_IS_CONTAINERIZED: the backend and the front-end alike."""
    return (settings.flag("TAMSEL_IS_CONTAINERIZED", False, environ)
            | settings.flag("KS_IS_CONTAINERIZED", False, environ))


def make_folder(folder):
    """Makes `folder` and its missing parents, for their owner only; answers those it made, the
    deepest last, so that a start that fails later can take them away again."""
    made = []
    missing = folder
    while not os.path.lexists(missing):
        made.append(missing)
        missing = os.path.dirname(missing)
    if not os.path.isdir(missing):
        raise not_a_folder(folder)
    made.reverse()
    try:
        for path in made:
            os.mkdir(path, 0o700)
    except OSError as e:
        remove_folders(made)
        raise SetupError(f"data folder {folder} cannot be made: {e.strerror} (TAMSEL_DATA_DIR)") from None
    return made


def not_a_folder(folder):
    """The error for a data folder that is, or lies below, something other than a folder."""
    existing = folder
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    return SetupError(f"data folder {folder}: {existing} is not a folder (TAMSEL_DATA_DIR)")


def remove_folders(made):
    for path in reversed(made):
        try:
            os.rmdir(path)
        except OSError:
            pass


def private_data_folder(folder):
    """Closes an existing data folder that others can open.

    It holds the database, the projects' files and the token: nothing another user should read."""
    try:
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


def planned_ports(environ, programs):
    """{variable: port} for the programs that listen, as set or by default, nothing probed: what
    the set-up checks read before any port is chosen."""
    return {PORTS[program][0]: settings.port(PORTS[program][0], PORTS[program][1], environ)
            for program in programs if program in PORTS}


def choose_ports(environ, programs, notes=None):
    """{variable: port} for the programs that listen. A port that is set must be free; a default
    in use is replaced by a free port, with a line that says so: added to `notes` when given (for
    the caller to say once the start is sure), said at once otherwise."""
    listening = [program for program in programs if program in PORTS]
    given = {program: settings.port(PORTS[program][0], None, environ) for program in listening}
    # Every port that is set first: a refusal is the start's one line, before any line of a move.
    for program in listening:
        variable, port = PORTS[program][0], given[program]
        if port is not None and not port_is_free(port):
            raise SetupError(f"port {port} ({variable}) is in use: choose another port, or unset "
                             f"{variable} to have a free one chosen")
    ports = {}
    for program in listening:
        variable, default = PORTS[program]
        port = given[program]
        if port is None:
            port = default if port_is_free(default) else free_port()
            if port != default:
                line = f"port {default} is in use: the {program} listens on port {port}"
                if notes is None:
                    say(line)
                else:
                    notes.append(line)
        ports[variable] = port
    return ports


def addresses(ports):
    """Where a user reaches the programs that serve HTTP, by program: as the lock file and the
    ready line name them."""
    found = {}
    if "KS_FRONTEND_PORT" in ports:
        # The name the launcher opens: the front-end page's own address.
        found["frontend"] = f"http://localhost:{ports['KS_FRONTEND_PORT']}/"
    if "KS_BACKEND_PORT" in ports:
        found["backend"] = f"http://{LOOPBACK}:{ports['KS_BACKEND_PORT']}/api/"
    if "KS_KERNEL_PORT" in ports:
        found["kernel"] = f"http://{LOOPBACK}:{ports['KS_KERNEL_PORT']}/"
    return found


def program_environment(environ, folder, token, ports, broker_password=None, write=True):
    """The environment every program starts with: the caller's, and what the system shares.

    The broker's password is this run's own (drawn here unless given): a program left over from
    an earlier run cannot join this run's broker, even on the same port. `write` False: the
    broker's configuration is named, not written (the environment the set-up checks read)."""
    env = dict(environ)
    bindir = os.path.dirname(sys.executable)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", os.defpath)
    env["PYTHONPATH"] = ROOT + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONUNBUFFERED"] = "1"  # lines reach the prefixed output as they are written
    # Each Django project names its own settings in the Procfile.
    env.pop("DJANGO_SETTINGS_MODULE", None)
    env["TAMSEL_DATA_DIR"] = folder
    env.update({variable: str(port) for variable, port in ports.items()})

    env["TAMSEL_IS_CONTAINERIZED"] = env["KS_IS_CONTAINERIZED"] = "1" if server_mode(environ) else "0"

    # One token: the backend checks it, the kernel and the front-end page send it.
    env["TAMSEL_SERVICE_TOKEN"] = env["KS_TAMSEL_TOKEN"] = env["KS_FILE_SERVING_TOKEN"] = token
    # Where the user reads it: the launcher names the file when it cannot open a browser.
    env["KS_FILE_SERVING_TOKEN_FILE"] = os.path.join(folder, TOKEN_FILE)
    # Keras keeps its configuration and downloads in the data folder, not in the home folder.
    env.setdefault("KERAS_HOME", os.path.join(folder, "keras"))

    if "KS_BACKEND_PORT" in ports:
        env["KS_TAMSEL_URL"] = f"http://{LOOPBACK}:{ports['KS_BACKEND_PORT']}/api"
    if "KS_KERNEL_PORT" in ports:
        env["KS_KERNEL_URL"] = f"http://{LOOPBACK}:{ports['KS_KERNEL_PORT']}/"
        # The kernel serves callers that carry the token, under the names of this machine only.
        env["KS_ACCESS_TOKEN"] = token
        env["KS_ALLOWED_HOSTS"] = f"{LOOPBACK}:{ports['KS_KERNEL_PORT']},localhost:{ports['KS_KERNEL_PORT']}"
    if "KS_REDIS_PORT" in ports:
        password = broker_password or secrets.token_urlsafe(32)
        env["TAMSEL_BROKER_URL"] = f"redis://:{password}@{LOOPBACK}:{ports['KS_REDIS_PORT']}/0"
        env["KS_REDIS_CONF"] = (redis_config(folder, ports["KS_REDIS_PORT"], password) if write
                                else redis_config_path(folder))
    return env


def redis_config_path(folder):
    return os.path.join(folder, "redis", "redis.conf")


def redis_config(folder, port, password):
    """The broker's configuration file: loopback, this run's password, nothing kept on disk.

    In a file readable by the user only, since a command line is visible to every user."""
    path = redis_config_path(folder)
    redis_dir = os.path.dirname(path)
    os.makedirs(redis_dir, mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    os.fchmod(fd, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f'bind {LOOPBACK}\nport {port}\nprotected-mode yes\nrequirepass "{password}"\n'
                f'save ""\nappendonly no\ndir "{redis_dir}"\n')
    return path


def remove_redis_config(path):
    """It holds the run's password and is written afresh at every start."""
    try:
        os.unlink(path)
        os.rmdir(os.path.dirname(path))
    except OSError:
        pass
