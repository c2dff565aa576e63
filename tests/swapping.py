"""What the removal tests make of a file system: deep trees, chains of links, and a child
process that swaps a folder for a link to an outside copy of it while removals run.

Import it by its plain name from a test (`from swapping import Swapper`).
"""
import os
import subprocess
import sys

import served


def deep_tree(top, depth, name="d"):
    """`top`/d/d/.../d (`depth` folders below `top`) with a file at the bottom, made through
    descriptors: the path of the bottom is longer than one system call may take."""
    os.makedirs(top, exist_ok=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def link_chain(folder, length, target):
    """folder/l0 -> l1 -> ... -> l<length-1> -> `target`; answers the first link's path."""
    os.symlink(target, os.path.join(folder, f"l{length - 1}"))
    for i in range(length - 2, -1, -1):
        os.symlink(f"l{i + 1}", os.path.join(folder, f"l{i}"))
    return os.path.join(folder, "l0")


# Swaps `target` (the project's folder or its upload folder) with a link to the outside copy,
# which holds the same names, and back: an atomic exchange, so that the target is never missing.
# The outside copy's precious file is checked on every turn: each time it is gone, a line goes
# to `removals` and it is made again. With `refill`, what the removals take inside (a/b in the
# upload folder) is made again on every turn too, while the target is the real folder; a test
# that can make it again between its own requests does so instead, since made here it may land
# in the middle of a removal.
SWAPPER = """
import ctypes, os, sys
target, outside, precious, removals, refill = sys.argv[1:]
inner = os.path.join(target, "a", "b") if os.path.basename(target) == "upload" else os.path.join(target, "upload", "a", "b")
link = target + ".link"
os.symlink(outside, link)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def exchange():
    if libc.renameat2(AT_FDCWD, target.encode(), AT_FDCWD, link.encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
while True:
    if refill == "1":
        try:
            os.makedirs(inner, exist_ok=True)
        except OSError:  # a removal took it, or a parent, meanwhile
            pass
    exchange()
    exchange()
    if not os.path.exists(precious):
        with open(removals, "a") as f:
            f.write("x\\n")
        while not os.path.exists(precious):
            try:  # a removal may still be taking the outside copy apart
                os.makedirs(os.path.dirname(precious), exist_ok=True)
                open(precious, "w").close()
            except OSError:
                pass
"""


class Swapper:
    """The child process that swaps `target` for a link to `outside` and back, as fast as it can."""

    def __init__(self, tmp, target, outside, precious, refill=False):
        self.removals = tmp / f"removals-{os.path.basename(target)}"
        self.precious = precious
        self.proc = subprocess.Popen([sys.executable, "-c", SWAPPER, str(target), str(outside), str(precious),
                                      str(self.removals), "1" if refill else "0"],
                                     env=served.clean_environment(os.environ["HOME"]))

    def stop(self):
        """Stops it; answers how many times the outside copy was found removed."""
        ended = self.proc.poll()
        self.proc.kill()
        self.proc.wait()
        assert ended is None, f"the swapper ended early with status {ended}: the race was not run"
        count = len(self.removals.read_text().splitlines()) if self.removals.exists() else 0
        return count + (0 if os.path.exists(self.precious) else 1)


def outside_copy(tmp_path, with_upload):
    """An outside folder that looks like what the swapped folder holds, a precious file deep in it."""
    outside = tmp_path / ("outside-project" if with_upload else "outside-upload")
    inner = outside / "upload" / "a" / "b" if with_upload else outside / "a" / "b"
    inner.mkdir(parents=True)
    (inner / "precious").write_text("x")
    return outside, inner / "precious"


# Run first in a child of its own mount namespace: the namespace's mounts are made private (so
# nothing done here reaches the machine's), the test's folder becomes a mount of its own, and every
# other mount that is writable is made read-only for this namespace alone (MS_BIND with
# MS_REMOUNT changes the mount, never the file system under it). A removal that strays from the
# test's folder then fails instead of reaching the machine. Exit status 77 says why it could not
# be had.
SEAL = r"""
import ctypes, os, re, sys
def _seal(tmp):
    libc = ctypes.CDLL(None, use_errno=True)
    # Typed, so that a path goes as bytes: a str would go as wide characters, which the kernel
    # reads as another path ("/" for most).
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
    MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
    MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
    def mount(source, target, flags):
        if libc.mount(source and os.fsencode(source), os.fsencode(target), None, flags, None) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), target)
    def inside(path):
        return path == tmp or path.startswith(tmp + "/")
    before = os.stat(tmp)
    try:
        mount(None, "/", MS_REC | MS_PRIVATE)
        mount(tmp, tmp, MS_BIND)
    except OSError as err:
        print(f"no private mount namespace here: {err}", file=sys.stderr)
        sys.exit(77)
    after = os.stat(tmp)
    if (after.st_dev, after.st_ino) != (before.st_dev, before.st_ino):
        sys.exit(f"the test's folder {tmp} is not itself after its bind mount: stopped before anything ran")
    with open("/proc/self/mountinfo", "rb") as f:  # a mount point's blanks and the like come as \ooo
        points = [os.fsdecode(re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), line.split()[4]))
                  for line in f]
    for point in points:
        if inside(point) or not os.path.isdir(point):
            continue
        flags = os.statvfs(point).f_flag
        if flags & os.ST_RDONLY:
            continue
        kept = flags & (os.ST_NOSUID | os.ST_NODEV | os.ST_NOEXEC)
        try:
            mount(None, point, MS_REMOUNT | MS_BIND | MS_RDONLY | kept)
        except OSError:
            pass
    writable = [p for p in points if not inside(p) and os.path.isdir(p) and not os.statvfs(p).f_flag & os.ST_RDONLY]
    if writable:
        print(f"these mounts stay writable in a private namespace: {writable}", file=sys.stderr)
        sys.exit(77)
_seal(os.path.realpath(sys.argv[1]))
del _seal
"""


def run_sealed(tmp, script, *args, env=None, timeout=120):
    """Runs the Python text `script` with `tmp` and then `args` as its arguments, in a child where every
    mount but `tmp` is read-only (see SEAL), with the clean environment of the served programs
    (HOME in `tmp`). Answers the CompletedProcess; skips the test, with the reason, where no such
    child can be had (not root, or no private mount namespace)."""
    import pytest
    import served

    if os.geteuid() != 0:
        pytest.skip("a sealed mount namespace needs root (unshare -m) on this machine")
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    environment = served.clean_environment(home, **(env or {}))
    done = subprocess.run(["unshare", "-m", sys.executable, "-c", SEAL + script, os.path.realpath(tmp), *args],
                          env=environment, cwd=served.ROOT, capture_output=True, timeout=timeout)
    if done.returncode == 77 or (done.returncode != 0 and b"unshare:" in done.stderr[:200]):
        pytest.skip(f"no sealed mount namespace here: {done.stderr.decode(errors='replace').strip()}")
    return done
