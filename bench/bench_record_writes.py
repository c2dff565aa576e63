"""Writes per second of the served backend under 64 concurrent writing clients.

The backend is started as `make run` starts it (the Procfile's command: migrations, then gunicorn
with the backend's configuration and its default number of workers), on a free loopback port with
a data folder of its own. 64 clients, in several processes so that the clients' own interpreter is
not the bottleneck, write for a fixed time: each round creates a dataset, renames it and renames
the project (three writes, each its own transaction). Every answer is checked; any 5xx is a
failure. Target: no write fails, and at least the 51 writes per second measured on 8 cores before
the writers were queued in order and the body was read outside the write lock.
"""
import http.client
import json
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import served  # noqa: E402

CLIENTS = 64
CLIENT_PROCESSES = 8
SECONDS = 10.0
WARM_UP = 1.0
BEFORE = 51.0  # writes per second on 8 cores, before


def write(port, method, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, path, body=json.dumps(body),
                           headers={"X-Tamsel-Token": served.TOKEN, "Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def writer(port, project, start_at, stop_at, n):
    """One client's rounds; (writes answered 2xx with their latencies, failures) after the warm-up."""
    done, failures = [], 0
    while time.time() < start_at:
        time.sleep(0.001)
    while time.time() < stop_at:
        round_ = [("POST", "/api/datasets/", {"project": project, "name": f"d{n}"}),
                  ("PATCH", f"/api/projects/{project}/", {"name": f"p{n}"})]
        while round_:
            method, path, body = round_.pop(0)
            began = time.time()
            try:
                status, answer = write(port, method, path, body)
            except OSError:
                status, answer = 0, b""
            if status == 201:
                round_.insert(0, ("PATCH", f"/api/datasets/{json.loads(answer)['dataset_id']}/", {"name": f"r{n}"}))
            if start_at + WARM_UP <= began and time.time() < stop_at:
                if status in (200, 201):
                    done.append(time.time() - began)
                else:
                    failures += 1
    return done, failures


def writers(port, project, start_at, stop_at, first):
    """CLIENTS // CLIENT_PROCESSES writers in threads of this process."""
    with ThreadPoolExecutor(CLIENTS // CLIENT_PROCESSES) as pool:
        runs = list(pool.map(lambda n: writer(port, project, start_at, stop_at, n),
                             range(first, first + CLIENTS // CLIENT_PROCESSES)))
    return [x for done, _ in runs for x in done], sum(failures for _, failures in runs)


def load(port, project):
    """(writes per second, failures, p50, p99) of CLIENTS clients for SECONDS after a warm-up."""
    start_at = time.time() + 1.0
    stop_at = start_at + WARM_UP + SECONDS
    share = CLIENTS // CLIENT_PROCESSES
    with multiprocessing.get_context("fork").Pool(CLIENT_PROCESSES) as pool:
        parts = pool.starmap(writers, [(port, project, start_at, stop_at, i * share) for i in range(CLIENT_PROCESSES)])
    latencies = sorted(x for done, _ in parts for x in done)
    failures = sum(f for _, f in parts)
    rate = len(latencies) / SECONDS
    latencies = latencies or [float("nan")]
    return rate, failures, latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]


def main():
    with tempfile.TemporaryDirectory(prefix="bench-writes-") as tmp:
        with served.Backend(Path(tmp), TAMSEL_TASKS_EAGER="1") as backend:
            status, project, _ = backend.request("POST", "/api/projects/", {"name": "bench", "owner": "any"})
            assert status == 201, project
            rate, failures, p50, p99 = load(backend.port, project["project_id"])
    print(f"writes (create, rename, rename project) by {CLIENTS} concurrent clients for {SECONDS:g} s; "
          f"{len(os.sched_getaffinity(0))} cores, "
          f"load average {os.getloadavg()[0]:.1f} when done")
    print(f"  {rate:8.1f} writes/s   p50 {p50 * 1000:7.1f} ms   p99 {p99 * 1000:8.1f} ms   failed {failures}")
    print(f"  before: {BEFORE:g} writes/s on 8 cores; now {rate / BEFORE:.2f}x")
    print("target met" if failures == 0 and rate >= BEFORE else "target MISSED")


if __name__ == "__main__":
    main()
