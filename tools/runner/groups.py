"""Programs in process groups of their own that end with the process that started them, however
it ends: the runner's programs, and those the tests start.

A program in a session of its own is out of reach of its starter's end: nothing signals its group
when the starter is killed outright. So each program's own process gets SIGKILL from the kernel
when the thread that started it ends (PR_SET_PDEATHSIG, kept across exec), and a guard, a process
apart in a session of its own, sends SIGKILL to each program's whole group once the starter is
gone, which reaches what a shell or a server started below it. Each program's process tells the
guard its group before it runs its command, so no group exists that the guard does not know.

The guard reads lines from a pipe whose only writer is the starter: "+pgid" (a group to end),
"-pgid" (a group that ended by itself: its number may be given to another), "done" (everything
ended: nothing to send). End of file without "done" means the starter died.

This file runs as the guard by its path (`python groups.py`): it imports nothing but the
standard library.
"""
import os
import signal
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1
DONE = b"done\n"
# What a program starts with, whatever its starter was started with: a starter run with SIGINT
# ignored (a background job of a script, `nohup`) must not pass that on, or Ctrl-C and a stop
# by signal reach nothing.
DEFAULT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Guard:
    """The guard of the programs this process starts: `Popen(..., start_new_session=True,
    preexec_fn=guard.before_exec())`; `forget(pid)` once a program's group is gone, and
    `release()` when this process ends them all itself."""

    def __init__(self):
        # Neither end is inherited by the programs' commands (the write end is close-on-exec).
        self.process = subprocess.Popen(
            [sys.executable, "-I", os.path.abspath(__file__)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, cwd="/", env={"PATH": os.defpath}, start_new_session=True)
        self.owner = os.getpid()
        self.fd = self.process.stdin.fileno()
        self._libc = None

    def before_exec(self):
        """What a program's process runs before its command: it tells the guard its group, asks
        for SIGKILL when the thread that started it ends, and takes the default dispositions of
        the stop signals."""
        if self._libc is None and sys.platform.startswith("linux"):
            import ctypes

            self._libc = ctypes.CDLL(None, use_errno=True)
        libc, fd, parent = self._libc, self.fd, os.getpid()

        def prepare():
            os.write(fd, f"+{os.getpid()}\n".encode())
            if libc is not None:
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:  # the starter died before the line above
                os.kill(os.getpid(), signal.SIGKILL)
            for signum in DEFAULT_SIGNALS:
                signal.signal(signum, signal.SIG_DFL)

        return prepare

    def forget(self, pgid):
        """The group `pgid` is gone: the guard must not kill another that gets its number."""
        try:
            os.write(self.fd, f"-{pgid}\n".encode())
        except OSError:
            pass

    def release(self):
        """Every program has ended: the guard ends without sending anything."""
        try:
            os.write(self.fd, DONE)
        except OSError:
            pass
        self.process.stdin.close()
        self.process.wait()


_own = None
_own_lock = threading.Lock()


def own_guard():
    """This process's guard, started at the first call (and again in a forked child, whose
    programs are its own)."""
    global _own
    with _own_lock:
        if _own is None or _own.owner != os.getpid():
            _own = Guard()
        return _own


def forget(pgid):
    """Tells this process's guard, when it has one, that the group `pgid` is gone."""
    if _own is not None and _own.owner == os.getpid():
        _own.forget(pgid)


def start_time(pid):
    """When the process `pid` started (in clock ticks since boot), or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def watch():
    """The guard itself: reads its pipe until the starter is gone, then ends the groups left."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(signum, signal.SIG_IGN)
    groups = {}  # group -> its leader's start time
    for line in sys.stdin.buffer:
        if line == DONE:
            return
        pgid = int(line[1:])
        if line.startswith(b"+"):
            groups[pgid] = start_time(pgid)
        else:
            groups.pop(pgid, None)
    for pgid, started in groups.items():
        # A group's number is not given to another process while the group has members; once it
        # has none, a new process may have it, and lead a group of its own that is not ours.
        leader = start_time(pgid)
        if leader is not None and leader != started:
            continue
        try:
            os.killpg(pgid, signal.SIGKILL)
        except OSError:
            pass


if __name__ == "__main__":
    watch()
