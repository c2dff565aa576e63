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
import threading
import time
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


def client_process(port, project, threads, start_at, stop_at, results):
    counts, failures, latencies = [0] * threads, [0] * threads, [[] for _ in range(threads)]

    def one(i, method, path, body):
        began = time.time()
        try:
            status, answer = write(port, method, path, body)
        except OSError:
            status, answer = 0, b""
        if began >= start_at + WARM_UP and time.time() < stop_at:
            if status in (200, 201):
                counts[i] += 1
                latencies[i].append(time.time() - began)
            else:
                failures[i] += 1
        return status, answer

    def client(i):
        while time.time() < start_at:
            time.sleep(0.001)
        n = 0
        while time.time() < stop_at:
            n += 1
            status, answer = one(i, "POST", "/api/datasets/", {"project": project, "name": f"d{i}.{n}"})
            if status == 201:
                one(i, "PATCH", f"/api/datasets/{json.loads(answer)['dataset_id']}/", {"name": f"r{i}.{n}"})
            one(i, "PATCH", f"/api/projects/{project}/", {"name": f"p{i}.{n}"})

    pool = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    results.put((sum(counts), sum(failures), [x for per in latencies for x in per]))


def load(port, project):
    """(writes per second, failures, p50, p99) of CLIENTS clients for SECONDS after a warm-up."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + 0.5
    stop_at = start_at + WARM_UP + SECONDS
    per_process = CLIENTS // CLIENT_PROCESSES
    processes = [context.Process(target=client_process, args=(port, project, per_process, start_at, stop_at, results))
                 for _ in range(CLIENT_PROCESSES)]
    for process in processes:
        process.start()
    gathered = [results.get() for _ in processes]
    for process in processes:
        process.join()
    done = sum(g[0] for g in gathered)
    failures = sum(g[1] for g in gathered)
    latencies = sorted(x for g in gathered for x in g[2]) or [float("nan")]
    return done / SECONDS, failures, latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]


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
