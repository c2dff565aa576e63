"""Removing a tree of 100,000 files through the descriptor walk against shutil.rmtree.

The removal is the one the folder views and the worker share, reached through the worker's
module (`_rm_rf`, from the root down, every component opened without following links). Each
round builds two identical trees (100 folders in 10 groups, 1,000 small files each) and removes
one with each; the best round of each counts. Target: at most 1.2 times shutil.rmtree's time.
"""
import gc
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")

from tamsel.api import tasks  # noqa: E402

FOLDERS = 100
FILES_PER_FOLDER = 1000
ROUNDS = 3
TARGET = 1.2


def make_tree(root):
    for i in range(FOLDERS):
        folder = os.path.join(root, f"group_{i // 10}", f"part_{i}")
        os.makedirs(folder)
        for j in range(FILES_PER_FOLDER):
            fd = os.open(os.path.join(folder, f"f_{j}"), os.O_WRONLY | os.O_CREAT, 0o644)
            if j % 10 == 0:
                os.write(fd, b"x" * 100)
            os.close(fd)


def timed(fn, path, times):
    gc.collect()
    start = time.perf_counter()
    fn(path)
    times.append(time.perf_counter() - start)
    assert not os.path.exists(path)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = os.path.realpath(tmp)
        ours, baseline = [], []
        for i in range(ROUNDS):
            a, b = os.path.join(tmp, f"a{i}"), os.path.join(tmp, f"b{i}")
            make_tree(a)
            make_tree(b)
            first, second = ((tasks._rm_rf, a, ours), (shutil.rmtree, b, baseline))[:: 1 if i % 2 else -1]
            timed(*first)
            timed(*second)
        ratio = min(ours) / min(baseline)
        print(f"removal of {FOLDERS * FILES_PER_FOLDER} files: descriptor walk {min(ours) * 1e3:.0f} ms, "
              f"shutil.rmtree {min(baseline) * 1e3:.0f} ms, ratio {ratio:.2f} (target <= {TARGET})")
        print("target met" if ratio <= TARGET else "target MISSED")


if __name__ == "__main__":
    main()
