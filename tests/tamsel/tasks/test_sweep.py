"""The worker's sweep against a removal that keeps failing: a real worker on a real Redis, the
sweep run every second over a removed project whose folder holds an immutable file. The failure
is logged in full once, then in one line per sweep naming the folder."""
import os
import re
import subprocess

import pytest

import served

SWEEPS = 3
PROJECT = 5


@pytest.fixture
def immutable_folder(tmp_path):
    """(root, upload folder of project 5): a file in it that no one may remove, and one that goes."""
    if os.geteuid() != 0:
        pytest.skip("immutable files (chattr +i) need root on this machine")
    root = os.path.realpath(tmp_path / "uploads")
    upload = os.path.join(root, str(PROJECT), "upload")
    os.makedirs(upload)
    kept = os.path.join(upload, "kept")
    open(kept, "w").close()
    open(os.path.join(upload, "gone"), "w").close()
    done = subprocess.run(["chattr", "+i", kept], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"no immutable files here (chattr +i): {done.stderr.decode(errors='replace').strip()}")
    try:
        yield root, upload
    finally:
        subprocess.run(["chattr", "-i", kept], capture_output=True)


def test_a_removal_that_keeps_failing_is_logged_in_full_once(tmp_path, immutable_folder):
    root, upload = immutable_folder
    tmp = os.path.realpath(tmp_path)
    (tmp_path / "redis").mkdir()
    outcome = re.compile(r"Task delete_path\[[-0-9a-f]+\] raised unexpected: |failed again")
    with served.Redis(tmp_path / "redis") as redis:
        worker = served.Worker(tmp_path, redis.url, TAMSEL_IS_CONTAINERIZED="1", TAMSEL_FILE_UPLOAD_ROOT=root,
                               TAMSEL_SWEEP_SECONDS="1", KS_REMOVAL_GUARD=tmp)
        served.projects_removed(worker, [PROJECT])
        with worker:
            served.wait_until(lambda: len(outcome.findall(worker.output())) >= SWEEPS + 1, 60,
                              f"{SWEEPS + 1} sweeps' removals", detail=lambda: worker.output()[-3000:])
        log = worker.output()
    lines = log.splitlines()
    runs = [line for line in lines if outcome.search(line)]
    again = [line for line in runs if "failed again" in line]
    print(f"{len(runs)} removals of the folder; tracebacks {log.count('Traceback')}; one-line repeats {len(again)}")
    assert os.listdir(upload) == ["kept"]
    # In full at the first failure: the failed task's line, then its traceback.
    assert log.count("Traceback (most recent call last):") == 1, log[-3000:]
    assert "raised unexpected" in runs[0] and lines[lines.index(runs[0]) + 1].startswith("Traceback")
    # Then one line for each sweep's run, naming the folder and what went wrong.
    assert len(again) == len(runs) - 1 >= SWEEPS
    assert all(" ERROR " in line and upload in line and "Operation not permitted" in line for line in again), again
