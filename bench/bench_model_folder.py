"""Listing a model folder of 10,000 files against the same listing written in Python.

The baseline walks the tree with os.walk and asks os.path.getsize for every file, building the
same list of {"path", "size"} entries. Both run on one temporary tree, taking turns in every
round; the best round of each counts. Target: get_contents takes at most 1.2 times the
baseline's time.
"""
import gc
import os
import tempfile
import time

from tamsel.files.models.model_folder import get_contents

FOLDERS = 100
FILES_PER_FOLDER = 100
ROUNDS = 9
TARGET = 1.2


def python_listing(root):
    paths = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files]
    return [{"path": p, "size": os.path.getsize(p)} for p in paths]


def make_tree(root):
    for i in range(FOLDERS):
        folder = os.path.join(root, f"layer_{i // 10}", f"part_{i}")
        os.makedirs(folder)
        for j in range(FILES_PER_FOLDER):
            with open(os.path.join(folder, f"weights_{j}.bin"), "wb") as f:
                f.write(b"\0" * (j % 7))


def best(fn, root, times):
    gc.collect()
    start = time.perf_counter()
    fn(root)
    times.append(time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as root:
        make_tree(root)
        assert get_contents(root) == python_listing(root)
        ours, baseline = [], []
        for _ in range(ROUNDS):
            best(get_contents, root, ours)
            best(python_listing, root, baseline)
        ratio = min(ours) / min(baseline)
        print(f"model folder listing, {FOLDERS * FILES_PER_FOLDER} files: get_contents {min(ours) * 1e3:.1f} ms, "
              f"os.walk + os.path.getsize {min(baseline) * 1e3:.1f} ms, ratio {ratio:.2f} (target <= {TARGET})")
        print("target met" if ratio <= TARGET else "target MISSED")


if __name__ == "__main__":
    main()
