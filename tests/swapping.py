"""What the removal tests make of a file system: deep trees, chains of links, and a child
process that swaps a folder for a link to an outside copy of it while removals run.

Import it by its plain name from a test (`from swapping import Swapper`).
"""
import os
import subprocess
import sys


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
                                      str(self.removals), "1" if refill else "0"])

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
