"""Requests per second of the served backend with N worker processes against one, in one run.

The backend is started as `make run` starts it (the Procfile's command: migrations, then gunicorn
with the backend's configuration), on a free loopback port with a data folder of its own holding
100 projects with 3 notebooks and 2 models each. 64 clients (in several processes, so that the
clients' own interpreter is not the bottleneck) list `projects/` over and over for a fixed time;
each answer is checked. N = min(cores, 4). Target: N workers serve at least 0.5 x N times the
requests per second of one worker.
"""
import http.client
import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import served  # noqa: E402  (the tests' harness for served programs)

CLIENTS = 64
CLIENT_PROCESSES = 8
SECONDS = 6.0
WARM_UP = 1.0
PROJECTS = 100
PATH = "/api/projects/"


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def populate(tmp):
    """The data folder's database, made in a child so that this process never opens it."""
    script = f"""
import django
django.setup()
from django.core.management import call_command
from tamsel.api.models import FileLink, Model, Notebook, Project
call_command("migrate", verbosity=0)
projects = Project.all_objects.bulk_create(Project(name=f"project {{i}}", owner="any") for i in range({PROJECTS}))
links = FileLink.objects.bulk_create(FileLink(resource_locator=f"/p/{{i}}/{{j}}.ipynb") for i in range({PROJECTS})
                                     for j in range(3))
Notebook.all_objects.bulk_create(Notebook(project=projects[k // 3], filelink=link, name=f"nb {{k}}")
                                 for k, link in enumerate(links))
Model.all_objects.bulk_create(Model(project=p, name=f"m{{j}}") for p in projects for j in range(2))
"""
    home = tmp / "home"
    home.mkdir(exist_ok=True)
    (tmp / "data").mkdir(mode=0o700, exist_ok=True)
    subprocess.run([sys.executable, "-c", script], cwd=ROOT, check=True,
                   env=served.clean_environment(home, TAMSEL_DATA_DIR=tmp / "data", TAMSEL_SERVICE_TOKEN=served.TOKEN,
                                                DJANGO_SETTINGS_MODULE="tamsel.settings"))


def get(port, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", PATH, headers={"X-Tamsel-Token": served.TOKEN})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def serve(tmp, workers):
    """The backend as the Procfile starts it, with `workers` workers, once it answers."""
    backend = served.Backend(tmp, TAMSEL_WEB_WORKERS=workers, TAMSEL_IS_CONTAINERIZED="0", TAMSEL_TASKS_EAGER="0")
    backend.log = tmp / f"backend-{workers}.log"
    backend.start()
    time.sleep(1.0)  # every worker booted
    return backend


def client_process(port, threads, start_at, stop_at, expected, results):
    counts, failures, latencies = [0] * threads, [0] * threads, [[] for _ in range(threads)]

    def client(i):
        while time.time() < start_at:
            time.sleep(0.001)
        while True:
            began = time.time()
            if began >= stop_at:
                return
            try:
                status, body = get(port)
                ok = status == 200 and len(body) == expected
            except OSError:
                ok = False
            if began >= start_at + WARM_UP:
                if ok:
                    counts[i] += 1
                    latencies[i].append(time.time() - began)
                else:
                    failures[i] += 1

    pool = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    results.put((sum(counts), sum(failures), [x for per in latencies for x in per]))


def load(port, expected):
    """(requests per second, failures, p50, p99) of CLIENTS clients for SECONDS after a warm-up."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.time() + 0.5
    stop_at = start_at + WARM_UP + SECONDS
    per_process = CLIENTS // CLIENT_PROCESSES
    processes = [context.Process(target=client_process, args=(port, per_process, start_at, stop_at, expected, results))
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


def measure(tmp, workers):
    backend = serve(tmp, workers)
    try:
        status, body = get(backend.port)
        assert status == 200 and body.count(b'"project_id"') == PROJECTS, status
        return load(backend.port, len(body))
    finally:
        backend.stop(timeout=30)


def main():
    n = min(cores(), 4)
    with tempfile.TemporaryDirectory(prefix="bench-scaling-") as tmp:
        tmp = pathlib.Path(tmp)
        populate(tmp)
        figures = {workers: measure(tmp, workers) for workers in (1, n)}
    load_average = os.getloadavg()
    print(f"GET {PATH} ({PROJECTS} projects) by {CLIENTS} concurrent clients for {SECONDS:g} s; "
          f"{cores()} cores, load average {load_average[0]:.1f} when done")
    for workers, (rate, failures, p50, p99) in figures.items():
        print(f"  {workers} worker{'s' if workers > 1 else ' '}  {rate:8.1f} requests/s   p50 {p50 * 1000:6.1f} ms   "
              f"p99 {p99 * 1000:7.1f} ms   failed {failures}")
    ratio = figures[n][0] / figures[1][0]
    target = 0.5 * n
    print(f"  N = {n}: {ratio:.2f}x the requests/s of one worker (target >= {target:g}x)")
    print("target met" if ratio >= target else "target MISSED")


if __name__ == "__main__":
    main()
