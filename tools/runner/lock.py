"""One system per data folder: the runner holds a lock on `<data folder>/run.lock` while it runs.

The file is also where the system says where it is: one JSON object,

    {"pid": 41234, "ports": {"redis": 6379, "backend": 8000, "kernel": 5001, "frontend": 8080},
     "addresses": {"frontend": "http://localhost:8080/", "backend": "http://127.0.0.1:8000/api/",
                   "kernel": "http://127.0.0.1:5001/"},
     "ready": false}

`ready` turns true once every program with a port answers. The lock is on an open file, so a
runner that was killed leaves nothing that blocks the next start.
"""
import errno
import fcntl
import json
import os
import time

from tools.runner.prepare import LOOPBACK, SetupError, make_folder, not_a_folder, remove_folders

LOCK_FILE = "run.lock"


class AlreadyRunning(Exception):
    """The data folder's system is running: its runner's pid, ports and front-end, as its lock file
    holds them, and how to start another system beside it."""

    def __init__(self, folder, holder):
        pid = holder.get("pid", "unknown")
        ports = holder.get("ports") or {}
        where = ", ".join(f"{name} on {LOOPBACK}:{port}" for name, port in ports.items())
        frontend = (holder.get("addresses") or {}).get("frontend")
        opens = f"; front-end {frontend_address(frontend, folder)}" if isinstance(frontend, str) else ""
        super().__init__(f"already running (runner pid {pid})" + (f": {where}" if where else "") + opens
                         + f"; data folder {folder} (another TAMSEL_DATA_DIR starts a second system)")


def frontend_address(address, folder):
    """The front-end's address with the installation's token, which opens the page: it is printed
    on the user's own terminal only. Without a readable token, the address as it is."""
    from tools.runner.prepare import TOKEN_FILE, TOKEN_PATTERN

    try:
        with open(os.path.join(folder, TOKEN_FILE)) as f:
            token = f.read(256).strip()
    except (OSError, UnicodeDecodeError):
        return address
    return f"{address}?token={token}" if TOKEN_PATTERN.fullmatch(token) else address


def read(folder):
    """What the lock file of the data folder holds; {} when there is none (or it is being written)."""
    try:
        with open(os.path.join(folder, LOCK_FILE), "rb") as f:
            return json.loads(f.read() or b"{}")
    except (OSError, ValueError):
        return {}


def left_behind(folder):
    """Whether a lock file is there, held by no one: its runner was killed. (Called once
    `check_not_running` found no runner holding it.)"""
    return os.path.lexists(os.path.join(folder, LOCK_FILE))


def _holder(fd):
    try:
        return json.loads(os.pread(fd, 65536, 0) or b"{}")
    except (OSError, ValueError):
        return {}


def _try_lock(fd, kind, path):
    # A runner that only looks (a shared lock for an instant) must not make a starting one fail.
    for _ in range(20):
        try:
            fcntl.flock(fd, kind | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            time.sleep(0.01)
        except OSError as e:
            # A file system without locks: one system per folder cannot be promised there.
            raise SetupError(f"{path} cannot be locked ({e.strerror})") from None
    return False


def check_not_running(folder):
    """Raises AlreadyRunning when the data folder's system runs; writes nothing."""
    path = os.path.join(folder, LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        return
    except NotADirectoryError:
        raise not_a_folder(folder) from None
    except OSError as e:
        raise SetupError(f"{path} cannot be read ({e.strerror}); remove it if no system runs") from None
    try:
        if not _try_lock(fd, fcntl.LOCK_SH, path):
            raise AlreadyRunning(folder, _holder(fd))
    finally:
        os.close(fd)


def _write(fd, record, width=0):
    data = json.dumps(record).encode()
    # Never shorter than what was there: a reader sees the old record or the new one, never a
    # file cut short between the two writes.
    data = data.ljust(width)
    os.pwrite(fd, data, 0)
    os.ftruncate(fd, len(data))
    return len(data)


class Lock:
    """The data folder's lock, held by this runner; made with the folder when that is missing.

    Nothing is left written when it cannot be taken: not the lock file, not the folders it made."""

    def __init__(self, folder, ports, addresses):
        self.folder = folder
        self.path = os.path.join(folder, LOCK_FILE)
        self.record = {"pid": os.getpid(), "ports": ports, "addresses": addresses, "ready": False}
        made = make_folder(folder)
        try:
            self.fd = self._take()
        except BaseException:
            remove_folders(made)
            raise
        self.width = _write(self.fd, self.record)

    def _take(self):
        while True:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            except OSError as e:
                if e.errno == errno.ELOOP:
                    reason = "a symbolic link"
                elif e.errno == errno.EISDIR:
                    reason = "a folder"
                else:
                    reason = e.strerror
                raise SetupError(f"{self.path} cannot be locked ({reason}); remove it if no system runs") from None
            try:
                locked = _try_lock(fd, fcntl.LOCK_EX, self.path)
            except SetupError:
                os.close(fd)
                self._remove_if_empty()
                raise
            if not locked:
                holder = _holder(fd)
                os.close(fd)
                raise AlreadyRunning(self.folder, holder)
            # A runner that stopped meanwhile removed the file it held: lock the one that is there.
            try:
                if os.stat(self.path, follow_symlinks=False).st_ino == os.fstat(fd).st_ino:
                    return fd
            except FileNotFoundError:
                pass
            os.close(fd)

    def _remove_if_empty(self):
        try:
            if os.stat(self.path).st_size == 0:
                os.unlink(self.path)
        except OSError:
            pass

    def ready(self):
        self.record["ready"] = True
        self.width = _write(self.fd, self.record, self.width)

    def release(self):
        # Removed while still held, so that no other runner can have locked this file meanwhile.
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        os.close(self.fd)
