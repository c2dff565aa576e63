"""A project's removal against a broker that freezes and thaws: what the answer says is what
happens, and no writer waits on the broker past its deadline.

The backend is the one `make run` serves (the Procfile's gunicorn), with its queue worker and a
Redis of the test's own, which the test freezes (SIGSTOP) and thaws (SIGCONT). A publish that
timed out may still reach the queue when the broker thaws: the worker then holds a task for a
project whose removal was answered 503 and put back.
"""
import os
import pathlib
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from swapping import Swapper, outside_copy

import served

pytestmark = pytest.mark.xdist_group("served_removal_broker")

BROKER_TIMEOUT = 1.0
# What a write may take beyond the broker's deadline on a loaded machine.
MARGIN = 2.0
TRIALS = 20  # of each verb
WEB_WORKERS = 6

VERBS = {
    "DELETE": lambda n: None,
    "PATCH": lambda n: {"is_removed": True},
    "PUT": lambda n: {"name": f"p{n}", "owner": "any", "is_removed": True},
}


@pytest.fixture(scope="module")
def system(tmp_path_factory):
    """(backend, worker, redis, upload root): server mode, a broker deadline of 1 s for the
    backend; the worker keeps the default deadline, which its own waits on the queue need."""
    tmp = tmp_path_factory.mktemp("removal-broker")
    root = tmp / "uploads"
    (tmp / "redis").mkdir()
    with served.Redis(tmp / "redis") as redis, \
            served.Backend(tmp, TAMSEL_TASKS_EAGER="0", TAMSEL_BROKER_URL=redis.url, TAMSEL_FILE_UPLOAD_ROOT=root,
                           TAMSEL_BROKER_TIMEOUT=str(BROKER_TIMEOUT), TAMSEL_WEB_WORKERS=str(WEB_WORKERS)) as backend, \
            served.Worker(tmp, redis.url, TAMSEL_IS_CONTAINERIZED="1", TAMSEL_FILE_UPLOAD_ROOT=root,
                          KS_REMOVAL_GUARD=os.path.realpath(tmp)) as worker:
        yield backend, worker, redis, os.path.realpath(root)


def project_with_a_file(backend, root, name):
    status, project, _ = backend.request("POST", "/api/projects/", {"name": name, "owner": "any"})
    assert status == 201, project
    pid = project["project_id"]
    with open(os.path.join(root, str(pid), "upload", "data.csv"), "w") as f:
        f.write("a\n1\n")
    return pid


def timed(call):
    began = time.monotonic()
    status = call()[0]
    return status, time.monotonic() - began


def test_a_removal_answered_503_removes_nothing_when_the_broker_thaws(system):
    backend, worker, redis, root = system
    with ThreadPoolExecutor(WEB_WORKERS) as pool:
        trials = list(pool.map(lambda t: (t[0], project_with_a_file(backend, root, f"{t[0]}{t[1]}"), t[1]),
                               [(verb, n) for n in range(TRIALS) for verb in VERBS]))

    def remove(trial):
        verb, pid, n = trial
        return timed(lambda: backend.request(verb, f"/api/projects/{pid}/", VERBS[verb](n), timeout=120))

    def warm_up(_):
        # A removal while the broker answers leaves the web worker that served it connected to
        # the broker: its next publish is written to that connection before the broker is found
        # frozen, and is delivered when it thaws.
        pid = project_with_a_file(backend, root, "warm")
        assert backend.request("DELETE", f"/api/projects/{pid}/")[0] == 204

    removals, creates = [], []
    per_freeze = WEB_WORKERS - 1  # one web worker is left for the creates
    with ThreadPoolExecutor(2 * WEB_WORKERS) as pool:
        for first in range(0, len(trials), per_freeze):
            list(pool.map(warm_up, range(WEB_WORKERS + 2)))
            done = threading.Event()

            def create_meanwhile():
                # Paced: writers of several processes that never pause starve one another on the
                # database's lock, broker or not.
                while not done.wait(0.1):
                    creates.append(timed(lambda: backend.request("POST", "/api/projects/",
                                                                 {"name": "u", "owner": "any"}, timeout=120)))

            redis.pause()
            try:
                writer = threading.Thread(target=create_meanwhile)
                writer.start()
                try:
                    removals += pool.map(remove, trials[first:first + per_freeze])
                finally:
                    done.set()
                    writer.join()
            finally:
                redis.resume()

    # Whatever the thawed broker delivered is taken before a removal published now.
    marker = project_with_a_file(backend, root, "marker")
    assert backend.request("DELETE", f"/api/projects/{marker}/")[0] == 204
    served.wait_until(lambda: not os.path.exists(os.path.join(root, str(marker), "upload")), 90,
                      "the worker to take every task", detail=lambda: worker.output()[-3000:])

    lost, errors = [], []
    for (verb, pid, _), (status, _) in zip(trials, removals):
        if status >= 500 and status != 503:
            errors.append((verb, pid, status))
        live = backend.request("GET", f"/api/projects/{pid}/")[0]
        if (status == 503) != (live == 200):
            errors.append((verb, pid, status, live))
        if live == 200 and not os.path.isfile(os.path.join(root, str(pid), "upload", "data.csv")):
            lost.append((verb, pid))
    stalled = [(kind, round(took, 1)) for kind, timings in (("removal", removals), ("create", creates))
               for _, took in timings if took > BROKER_TIMEOUT + MARGIN]
    refused = worker.output().count("Refused to remove")
    print(f"lost folders {len(lost)} of {len(trials)}; stalled writers {len(stalled)} of "
          f"{len(removals) + len(creates)}; stale removals refused {refused}; "
          f"answers {sorted({s for s, _ in removals})}; errors {errors}")
    assert (lost, stalled, errors) == ([], [], [])
    assert {s for s, _ in removals} == {503} and all(s == 201 for s, _ in creates)


SWAP_TRIALS = 60


def test_a_project_delete_under_a_folder_swap_is_never_a_server_error(system):
    """While the project's folder is exchanged with a link and back, over and over, the DELETE
    resolves the folder's path: the answer is 2xx or 4xx, and nothing outside is removed."""
    backend, worker, _, root = system
    here = os.path.dirname(root)  # the worker's removals are guarded to it
    statuses, removed = {}, 0
    for n in range(SWAP_TRIALS):
        pid = project_with_a_file(backend, root, f"swapped{n}")
        folder = os.path.join(root, str(pid))
        trial = os.path.join(here, f"swap{n}")
        os.makedirs(trial)
        outside, precious = outside_copy(pathlib.Path(trial), True)
        swapper = Swapper(pathlib.Path(trial), folder, outside, precious)
        try:
            served.wait_until(lambda: os.path.lexists(folder + ".link"), 30, "the swapper to begin")
            status = backend.request("DELETE", f"/api/projects/{pid}/")[0]
            statuses[status] = statuses.get(status, 0) + 1
        finally:
            removed += swapper.stop()
        if os.path.islink(folder):  # stopped between its two exchanges
            os.unlink(folder)
            os.rename(folder + ".link", folder)
        else:
            os.unlink(folder + ".link")
    print(f"answers {statuses}; outside removals {removed}")
    assert (removed, [s for s in statuses if s >= 500]) == (0, [])
    assert "Traceback" not in backend.output()
