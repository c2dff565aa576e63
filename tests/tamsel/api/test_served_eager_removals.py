"""The backend served without a worker (`TAMSEL_TASKS_EAGER=1`): a project's folder is removed in
the requesting process as the queue's worker would remove it, once the project's removal is
committed and the write lock let go. A removal that fails is logged as a failed task is; the
answer is what was committed.

Every backend here runs in server mode with its removals guarded to the test's own directory.
"""
import os
import pathlib
import re
import shlex
import subprocess
import threading
import time

import pytest
from swapping import Swapper, outside_copy

import served

pytestmark = pytest.mark.xdist_group("served_eager_removals")

FAILED_TASK = re.compile(r" ERROR - celery\.app\.trace:\d+ - Task delete_path\[[-0-9a-f]+\] raised unexpected: ")


def eager_backend(tmp, command=None, **env):
    return served.Backend(tmp, command, TAMSEL_TASKS_EAGER="1", TAMSEL_FILE_UPLOAD_ROOT=tmp / "uploads",
                          KS_REMOVAL_GUARD=os.path.realpath(tmp), **env)


def new_project(backend, name="p"):
    pid = served.created(backend, "/api/projects/", {"name": name, "owner": "any"})["project_id"]
    return pid, os.path.join(backend.upload_root, str(pid), "upload")


def tracebacks_are_failed_tasks(log):
    """Whether every traceback in `log` is that of a failed removal task (no server error)."""
    lines = log.splitlines()
    return all(i > 0 and FAILED_TASK.search(lines[i - 1]) for i, line in enumerate(lines) if line == "Traceback "
               "(most recent call last):")


# -- a removal that fails: logged, and the removal of the project stands ---------------------------

def immutable(path):
    done = subprocess.run(["chattr", "+i", path], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"no immutable files here (chattr +i): {done.stderr.decode(errors='replace').strip()}")


def in_a_mount_namespace():
    """The Procfile's backend, run in a mount namespace of its own, where the test binds a folder
    into a project's folder (nsenter) without the machine seeing it."""
    if os.geteuid() != 0:
        pytest.skip("a bind mount needs root (unshare -m) on this machine")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode(errors='replace').strip()}")
    backend = served.procfile_command("backend").replace("$KS_BACKEND_PORT", "{port}")
    return f"exec unshare -m --propagation private sh -c {shlex.quote(backend)}"


@pytest.mark.parametrize("kind", ["immutable file", "mount point"])
def test_a_removal_that_fails_leaves_the_project_removed_and_is_logged(tmp_path, kind):
    if os.geteuid() != 0:
        pytest.skip("immutable files and bind mounts need root on this machine")
    tmp = pathlib.Path(os.path.realpath(tmp_path))
    held = tmp / "held"
    (held / "models").mkdir(parents=True)
    (held / "models" / "precious").write_text("x")
    command = in_a_mount_namespace() if kind == "mount point" else None
    try:
        with eager_backend(tmp, command) as backend:
            pid, upload = new_project(backend)
            for name in ("a.csv", "b.csv"):
                pathlib.Path(upload, name).write_text("x\n")
            if kind == "immutable file":
                kept = os.path.join(upload, "kept")
                pathlib.Path(kept).write_text("x")
                immutable(kept)
            else:
                os.mkdir(os.path.join(upload, "m"))
                subprocess.run(["nsenter", "-t", str(backend.proc.pid), "-m", "mount", "--bind", str(held),
                                os.path.join(upload, "m")], check=True)
            status, answer, _ = backend.request("DELETE", f"/api/projects/{pid}/")
            after = backend.request("GET", f"/api/projects/{pid}/")[0]
            log = backend.output()
    finally:
        subprocess.run(["chattr", "-R", "-i", str(tmp)], capture_output=True)
    print(f"{kind}: DELETE {status} {answer!r}; the project then answers {after}")
    assert (status, after) == (204, 404), (answer, log[-3000:])
    # Removed as far as the removal could go; the immutable file, or the mount with all it holds, stays.
    left = sorted(os.listdir(upload))
    assert left == (["kept"] if kind == "immutable file" else ["m"])
    assert (held / "models" / "precious").read_text() == "x"
    failed = [line for line in log.splitlines() if FAILED_TASK.search(line)]
    assert len(failed) == 1 and ("Operation not permitted" if kind == "immutable file" else "mount point") in failed[0]
    assert tracebacks_are_failed_tasks(log), log[-3000:]
    assert " 500 " not in log and "Internal Server Error" not in log


# -- a large removal holds no writer back ----------------------------------------------------------

FILES = 60_000
SLOW_CREATE = 2.0


def fill(folder, count, per_folder=1000):
    for start in range(0, count, per_folder):
        sub = os.path.join(folder, f"d{start // per_folder}")
        os.mkdir(sub)
        fd = os.open(sub, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for n in range(min(per_folder, count - start)):
                os.close(os.open(f"f{n}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)


def test_a_large_removal_runs_after_the_commit_and_holds_no_writer(tmp_path):
    """While a DELETE removes 60,000 files, another client creates projects: each create is
    answered at once, and some are answered after the removal was committed while the files were
    still being removed, which they could not be with the removal inside the write."""
    tmp = pathlib.Path(os.path.realpath(tmp_path))
    with eager_backend(tmp, TAMSEL_WEB_WORKERS="4") as backend:
        pid, upload = new_project(backend, "large")
        fill(upload, FILES)
        creates, during = [], []
        stop = threading.Event()

        def write():
            while not stop.is_set():
                removed = backend.request("GET", f"/api/projects/{pid}/")[0] == 404
                began = time.monotonic()
                status = backend.request("POST", "/api/projects/", {"name": "beside", "owner": "any"}, timeout=120)[0]
                creates.append((status, time.monotonic() - began))
                # Committed before the create was sent, and the files still there once it was answered.
                if removed and os.path.isdir(upload):
                    during.append(status)
                stop.wait(0.01)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            time.sleep(0.3)
            began = time.monotonic()
            status = backend.request("DELETE", f"/api/projects/{pid}/", timeout=120)[0]
            took = time.monotonic() - began
            time.sleep(0.3)
        finally:
            stop.set()
            writer.join()
        log = backend.output()
    slowest = max(t for _, t in creates)
    print(f"DELETE {status} in {took:.2f} s; creates {len(creates)}, answered "
          f"{sorted({s for s, _ in creates})}, slowest {slowest:.2f} s; answered during the removal {len(during)}")
    assert status == 204 and not os.path.exists(upload), log[-3000:]
    assert all(s == 201 for s, _ in creates) and slowest < SLOW_CREATE, creates
    assert during and all(s == 201 for s in during)
    assert "Traceback" not in log, log[-3000:]


# -- a folder swapped for a link while the project is removed ---------------------------------------

SWAP_TRIALS = 40


def stopped(swapper):
    """Stops the swapper; answers how many times the outside copy was found removed. A swapped
    upload folder that the removal took while it stood in place ends the swapper early (nothing is
    left to exchange): the race ran until then."""
    swapper.proc.kill()
    swapper.proc.wait()
    count = len(swapper.removals.read_text().splitlines()) if swapper.removals.exists() else 0
    return count + (0 if os.path.exists(swapper.precious) else 1)


@pytest.mark.parametrize("swapped", ["project folder", "upload folder"])
def test_a_project_delete_under_a_folder_swap_is_never_a_server_error(tmp_path, swapped):
    """While the project's folder, or its upload folder, is exchanged with a link to an outside
    copy and back, over and over, DELETE answers 204 and nothing outside is removed; a removal the
    swap makes fail is a failed task in the log."""
    tmp = pathlib.Path(os.path.realpath(tmp_path))
    statuses, removed = {}, 0
    with eager_backend(tmp) as backend:
        for n in range(SWAP_TRIALS):
            pid, upload = new_project(backend, f"swapped{n}")
            os.makedirs(os.path.join(upload, "a", "b"))
            pathlib.Path(upload, "data.csv").write_text("a\n1\n")
            folder = os.path.dirname(upload) if swapped == "project folder" else upload
            trial = tmp / f"swap{n}"
            trial.mkdir()
            outside, precious = outside_copy(trial, swapped == "project folder")
            swapper = Swapper(trial, folder, outside, precious)
            try:
                served.wait_until(lambda: os.path.lexists(folder + ".link"), 30, "the swapper to begin")
                status = backend.request("DELETE", f"/api/projects/{pid}/")[0]
                statuses[status] = statuses.get(status, 0) + 1
            finally:
                removed += stopped(swapper)
            if os.path.islink(folder):  # stopped between its two exchanges
                os.unlink(folder)
                os.rename(folder + ".link", folder)
            elif os.path.lexists(folder + ".link"):
                os.unlink(folder + ".link")
        log = backend.output()
    print(f"{swapped}: answers {statuses}; outside removals {removed}; failed removals "
          f"{len(FAILED_TASK.findall(log))}")
    assert (removed, statuses) == (0, {204: SWAP_TRIALS}), log[-3000:]
    assert tracebacks_are_failed_tasks(log), log[-3000:]


# -- a link standing for the project's folder --------------------------------------------------------

@pytest.mark.parametrize("kind", ["folder", "file"])
def test_a_link_in_place_of_the_projects_folder_is_never_followed(tmp_path, kind):
    """The upload folder made a link to something else in the project's own folder: the link is
    what the removal takes (a link to a file is removed itself; a link to a folder is left, and the
    removal fails), never what it leads to."""
    tmp = pathlib.Path(os.path.realpath(tmp_path))
    with eager_backend(tmp) as backend:
        pid, upload = new_project(backend)
        os.rmdir(upload)
        target = os.path.join(os.path.dirname(upload), "kept")
        if kind == "folder":
            os.mkdir(target)
            pathlib.Path(target, "precious").write_text("x")
        else:
            pathlib.Path(target).write_text("x")
        os.symlink(target, upload)
        status = backend.request("DELETE", f"/api/projects/{pid}/")[0]
        log = backend.output()
    failed = [line for line in log.splitlines() if FAILED_TASK.search(line)]
    assert status == 204, log[-3000:]
    if kind == "folder":
        assert os.path.islink(upload) and os.path.isfile(os.path.join(target, "precious"))
        assert len(failed) == 1 and "A symbolic link to a folder; the link is left in place" in failed[0]
    else:
        assert not os.path.lexists(upload) and os.path.isfile(target)
        assert failed == []
    assert tracebacks_are_failed_tasks(log), log[-3000:]
