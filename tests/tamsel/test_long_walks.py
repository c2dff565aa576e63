"""Long walks over folders (the worker's removal, the listing of a model's files) leave the
interpreter to the process's other threads while they make only system calls, and let signal
handlers run on the way: a handler that raises stops the walk, which lets go of every folder it
held."""
import gc
import os
import signal
import threading
import time

import pytest
import served

from tamsel.api import tasks
from tamsel.files.models import model_folder

FOLDERS, PER_FOLDER = 20, 1000

WALKS = {
    "removal": tasks._rm_rf,
    "listing": model_folder.get_contents,
}


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """FOLDERS folders of PER_FOLDER empty files each."""
    monkeypatch.setenv("KS_REMOVAL_GUARD", os.path.realpath(tmp_path))
    top = tmp_path / "tree"
    for i in range(FOLDERS):
        folder = top / f"d{i}"
        folder.mkdir(parents=True)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for j in range(PER_FOLDER):
                os.close(os.open(f"f{j}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
    return str(top)


def files_in(top):
    return sum(len(files) for _, _, files in os.walk(top))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("walk", WALKS)
def test_other_threads_run_while_a_walk_runs(tree, walk):
    ticks = []
    stop = threading.Event()

    def other():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=other)
    thread.start()
    # The listing makes a Python object per file, and the collector's passes over the test
    # process's whole heap would stall the other thread as well: they are not the walk's.
    gc.disable()
    try:
        served.wait_until(lambda: len(ticks) > 2, 30, "the other thread to start")
        start = time.monotonic()
        WALKS[walk](tree)
        end = time.monotonic()
    finally:
        gc.enable()
        stop.set()
        thread.join()
    # The longest the other thread waited while the walk ran: the whole walk, when it holds the
    # interpreter throughout.
    moments = [start] + [t for t in ticks if start < t < end] + [end]
    stall = max(b - a for a, b in zip(moments, moments[1:]))
    print(f"{walk}: the other thread stalled {stall:.3f} s of the {end - start:.3f} s walk")
    assert stall < (end - start) / 2, f"the other thread stalled {stall:.3f} s of the {end - start:.3f} s walk"


class Stop(Exception):
    pass


@pytest.mark.parametrize("walk", WALKS)
def test_a_raising_signal_handler_runs_mid_walk_and_stops_it(tree, walk):
    # The handler counts the descriptors open when it runs: during the walk the walk's own
    # folders are among them, after it they are not.
    before = open_descriptors()
    seen = []

    def handler(signum, frame):
        seen.append(open_descriptors())
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    # A handler that runs inside a finalizer (a collection the listing's visitor set off) has its
    # exception printed and dropped, as Python does: no collection while the walk runs.
    gc.disable()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Stop):
            WALKS[walk](tree)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable()
    assert seen and seen[0] > before, f"the handler ran after the walk ({seen} descriptors open, {before} before)"
    assert open_descriptors() == before
    if walk == "removal":
        assert 0 < files_in(tree) < FOLDERS * PER_FOLDER
        assert tasks._rm_rf(tree) is True and not os.path.exists(tree)
