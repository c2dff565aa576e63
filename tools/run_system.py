"""`make run`: the whole system in the foreground, on loopback, each program as its own process.

    tools/run_system.py [PROCFILE]

The programs are the entries of the Procfile (by default the one at the repository's root). Each
runs in a session and process group of its own; its lines are printed prefixed with the time and
its name. Ctrl-C, SIGTERM or SIGHUP (a closed terminal) stop them all: SIGTERM to every group,
SIGKILL to what is left after KS_STOP_SECONDS (5); such a stop exits 0. When one program ends by
itself, the others are stopped too and the exit status is non-zero. A program also gets SIGTERM
when this runner dies without stopping it (Linux).

Before that, this script prepares what the programs share, in this order:

- the data folder: TAMSEL_DATA_DIR, by default ~/.tamsel (the backend's), open to its owner only
  (an existing folder that others can read is closed to them, and the output says so). One system
  runs per data folder: a second runner finds the first one's lock and exits, starting nothing;
- the ports: KS_REDIS_PORT, KS_BACKEND_PORT, KS_KERNEL_PORT and KS_FRONTEND_PORT. One that is set
  must be free; one that is not takes its default (6379, 8000, 5001, 8080) or, when something
  already listens there, a free port, which the output names. Nothing is written before the
  ports are settled;
- the installation's access token, made once into <data folder>/access_token (readable by the
  user only) and handed to every program that checks or sends it; it is never printed;
- server mode: TAMSEL_IS_CONTAINERIZED or KS_IS_CONTAINERIZED, passed to the backend and the
  front-end alike.
"""
import datetime
import fcntl
import json
import os
import queue
import re
import secrets
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROCFILE = os.path.join(ROOT, "Procfile")
LOOPBACK = "127.0.0.1"

TOKEN_FILE = "access_token"
# Held (flock) by the running system's runner; holds its pid and ports for a second runner to name.
LOCK_FILE = "run.lock"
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
    # Where the user reads it: the launcher names the file when it cannot open a browser.
    env["KS_FILE_SERVING_TOKEN_FILE"] = os.path.join(folder, TOKEN_FILE)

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



# -- one system per data folder ------------------------------------------------------------------

class AlreadyRunning(Exception):
    """The data folder's system is running: its runner's pid and ports, as its lock file holds them."""

    def __init__(self, folder, holder):
        pid = holder.get("pid", "unknown")
        ports = holder.get("ports") or {}
        where = ", ".join(f"{name} on {LOOPBACK}:{port}" for name, port in ports.items())
        super().__init__(f"already running (runner pid {pid})" + (f": {where}" if where else "")
                         + f"; data folder {folder}")


def _holder(fd):
    try:
        return json.loads(os.pread(fd, 4096, 0) or b"{}")
    except (OSError, ValueError):
        return {}


def _try_lock(fd, kind):
    # A runner that only looks (a shared lock for an instant) must not make a starting one fail.
    for _ in range(20):
        try:
            fcntl.flock(fd, kind | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            time.sleep(0.01)
    return False


def check_not_running(folder):
    """Raises AlreadyRunning when the data folder's system runs; writes nothing."""
    path = os.path.join(folder, LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as e:
        raise SetupError(f"{path} cannot be read ({e.strerror}); remove it if no system runs") from None
    try:
        if not _try_lock(fd, fcntl.LOCK_SH):
            raise AlreadyRunning(folder, _holder(fd))
    finally:
        os.close(fd)


def lock_data_folder(folder, ports):
    """Takes the data folder's lock for this runner; the lock ends with the runner, however it ends.

    The lock is on an open file, so a runner that was killed leaves nothing that blocks the next
    start. Answers the lock's file descriptor (not inherited by the programs)."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, LOCK_FILE)
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        except OSError as e:
            raise SetupError(f"{path} cannot be opened ({e.strerror}); remove it if no system runs") from None
        if not _try_lock(fd, fcntl.LOCK_EX):
            holder = _holder(fd)
            os.close(fd)
            raise AlreadyRunning(folder, holder)
        # A runner that stopped meanwhile removed the file it held: lock the one that is there.
        try:
            if os.stat(path, follow_symlinks=False).st_ino == os.fstat(fd).st_ino:
                break
        except FileNotFoundError:
            pass
        os.close(fd)
    os.ftruncate(fd, 0)
    os.pwrite(fd, json.dumps({"pid": os.getpid(), "ports": ports}).encode(), 0)
    return fd


def unlock_data_folder(folder, fd):
    # Removed while still held, so that no other runner can have locked this file meanwhile.
    try:
        os.unlink(os.path.join(folder, LOCK_FILE))
    except FileNotFoundError:
        pass
    os.close(fd)


# -- the programs' output ------------------------------------------------------------------------

LOG_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

# Redis's own log line, e.g. "4242:M 17 Dec 2026 12:25:56.056 * Ready to accept connections".
REDIS_LINE = re.compile(r"(\d+):[XCSM] (\d\d? \w{3} \d{4} \d\d:\d\d:\d\d)\.(\d{3}) ([.*#-]) (.*)")
REDIS_LEVELS = {".": "DEBUG", "-": "DEBUG", "*": "INFO", "#": "WARNING"}
# What its signal handler says, with the time in seconds: "4242:signal-handler (1797510588) Received SIGTERM ..."
REDIS_SIGNAL_LINE = re.compile(r"\d+:signal-handler \((\d+)\) (.*)")


def redis_line(line):
    """A line of the broker in the format the other programs log in; other lines as they are."""
    match = REDIS_SIGNAL_LINE.fullmatch(line)
    if match:
        moment = datetime.datetime.fromtimestamp(int(match.group(1)))
        return f"{moment.strftime(LOG_TIME_FORMAT)},000 - WARNING - redis:0 - {match.group(2)}"
    match = REDIS_LINE.fullmatch(line)
    if not match:
        return line
    _, moment, millis, level, message = match.groups()
    try:
        moment = datetime.datetime.strptime(moment, "%d %b %Y %H:%M:%S")
    except ValueError:
        return line
    # Redis names no source line: 0, as Python's logging does for a record of unknown origin.
    return f"{moment.strftime(LOG_TIME_FORMAT)},{millis} - {REDIS_LEVELS[level]} - redis:0 - {message}"


LINE_ADAPTERS = {"redis": redis_line}


# -- running the programs ------------------------------------------------------------------------

STOP_SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
SYSTEM = "system"
PR_SET_PDEATHSIG = 1


def _ender_with_runner():
    """A function run in each program's process before it starts: SIGTERM when the runner dies."""
    if not sys.platform.startswith("linux"):
        return None
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    runner = os.getpid()

    def end_with_runner():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != runner:  # the runner died before the line above
            os.kill(os.getpid(), signal.SIGTERM)

    return end_with_runner


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Program:
    def __init__(self, name, command, colour):
        self.name = name
        self.command = command
        self.colour = colour
        self.process = None
        self.returncode = None
        self.reader = None


class System:
    """The Procfile's programs, each in a group of its own, their output on one printer."""

    def __init__(self, programs, env, cwd, output, stop_seconds):
        from honcho.colour import get_colours
        from honcho.printer import Printer

        colours = get_colours()
        self.programs = [Program(name, command, next(colours)) for name, command in programs.items()]
        self.env = env
        self.cwd = cwd
        self.stop_seconds = stop_seconds
        self.printer = Printer(output, width=max([len(SYSTEM)] + [len(name) for name in programs]))
        self.events = queue.Queue()
        self.signals = []
        self.failed = None  # the program that ended by itself first

    def print(self, name, text, colour=None):
        from honcho.printer import Message
        try:
            self.printer.write(Message("line", text, datetime.datetime.now(), name, colour))
        except OSError:
            # The terminal is gone (EIO) or the reader of a pipe went away: keep stopping quietly.
            self.printer.output = open(os.devnull, "w")

    def _read(self, program):
        adapt = LINE_ADAPTERS.get(program.name)
        for raw in iter(program.process.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.events.put(("line", program, adapt(line) if adapt else line))
        program.process.stdout.close()
        self.events.put(("stop", program, program.process.wait()))

    def _on_signal(self, signum, frame):
        # Only noted here: printing from a handler could land inside another print.
        self.signals.append(signum)

    def start(self):
        ender = _ender_with_runner()
        for program in self.programs:
            try:
                program.process = subprocess.Popen(
                    program.command, shell=True, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                    preexec_fn=ender)
            except OSError as e:
                self.print(SYSTEM, f"{program.name} could not start: {e}")
                program.returncode = 127
                self.failed = self.failed or program
                continue
            self.print(SYSTEM, f"{program.name} started (pid={program.process.pid})")
        # Reading starts once every program runs: no process is forked while these threads run.
        for program in self.programs:
            if program.process is not None:
                program.reader = threading.Thread(target=self._read, args=(program,), daemon=True)
                program.reader.start()

    def _signal_all(self, signum, name):
        for program in self.programs:
            if program.process is not None and _group_alive(program.process.pid):
                self.print(SYSTEM, f"sending {name} to {program.name} (pid {program.process.pid})")
                try:
                    os.killpg(program.process.pid, signum)
                except (ProcessLookupError, PermissionError):
                    pass

    def _all_gone(self):
        return all(program.process is None or (program.returncode is not None
                                                and not _group_alive(program.process.pid))
                   for program in self.programs)

    def run(self):
        """Runs the programs until a signal or until one ends; answers the exit status."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._on_signal)
        self.start()
        kill_at = give_up_at = None
        while True:
            try:
                kind, program, data = self.events.get(timeout=0.1)
            except queue.Empty:
                pass
            else:
                if kind == "line":
                    self.print(program.name, data, program.colour)
                else:
                    program.returncode = data
                    self.print(SYSTEM, f"{program.name} stopped (rc={data})")
                    if kill_at is None:
                        self.print(SYSTEM, f"{program.name} ended by itself: stopping the others")
                        self.failed = program
            if self.signals and kill_at is None:
                self.print(SYSTEM, f"{STOP_SIGNALS[self.signals[0]]} received")
            if kill_at is None and (self.signals or self.failed):
                self._signal_all(signal.SIGTERM, "SIGTERM")
                kill_at = time.monotonic() + self.stop_seconds
                give_up_at = kill_at + 10
            if kill_at is not None and time.monotonic() >= kill_at:
                self._signal_all(signal.SIGKILL, "SIGKILL")
                kill_at = float("inf")
            if self._all_gone() and self.events.empty():
                break
            if give_up_at is not None and time.monotonic() > give_up_at:
                # A member of a group that its own parent never reaps: nothing more to send it.
                self.print(SYSTEM, "gave up waiting for the programs' processes to end")
                break
        return exit_status(self.failed)


def exit_status(failed):
    """0 for a stop that was asked for; for a program that ended by itself, its failure."""
    if failed is None:
        return 0
    code = failed.returncode
    if code is None or code == 0:
        return 1  # it was not asked to end: a failure even when it says otherwise
    return 128 - code if code < 0 else code


def stop_seconds(env):
    value = env.get("KS_STOP_SECONDS", "").strip()
    try:
        seconds = float(value) if value else 5.0
    except ValueError:
        raise SetupError(f"KS_STOP_SECONDS={value!r} is not a number of seconds") from None
    if not 0 <= seconds <= 600:
        raise SetupError(f"KS_STOP_SECONDS={value!r} is not between 0 and 600")
    return seconds


def main(argv=None):
    from honcho.environ import parse_procfile

    argv = sys.argv[1:] if argv is None else argv
    procfile = argv[0] if argv else PROCFILE
    with open(procfile) as f:
        programs = parse_procfile(f.read()).processes
    folder = data_folder(os.environ)
    try:
        # Nothing is written until it is known that this system can start.
        check_not_running(folder)
        seconds = stop_seconds(os.environ)
        ports = choose_ports(os.environ, programs)
        lock = lock_data_folder(folder, {name: ports[PORTS[name][0]] for name in programs if name in PORTS})
    except AlreadyRunning as e:
        say(str(e))
        return 1
    except SetupError as e:
        say(str(e))
        return 2
    redis_conf = None
    try:
        try:
            private_data_folder(folder)
            token = access_token(folder)
            env = program_environment(os.environ, folder, token, ports)
        except SetupError as e:
            say(str(e))
            return 2
        redis_conf = env.get("KS_REDIS_CONF")
        pid = os.getpid()
        say(f"runner pid {pid}: Ctrl-C or `kill {pid}` stops the system")
        say(f"data folder {folder}")
        say(", ".join(f"{name} on {LOOPBACK}:{env[PORTS[name][0]]}" for name in programs if name in PORTS))
        if "KS_FRONTEND_PORT" in ports:
            say(f"front-end: http://localhost:{ports['KS_FRONTEND_PORT']}/?token=<token>, the token being "
                f"the contents of {os.path.join(folder, TOKEN_FILE)}")
        return System(programs, env, ROOT, sys.stdout, seconds).run()
    finally:
        if redis_conf:
            # It holds the token and is written afresh at every start.
            try:
                os.unlink(redis_conf)
                os.rmdir(os.path.dirname(redis_conf))
            except OSError:
                pass
        unlock_data_folder(folder, lock)


if __name__ == "__main__":
    sys.exit(main())
