"""A preprocessing start with 16 MiB of settings against `json.loads` of the same body.

The start is the kernel's whole answer to POST /datasets/preprocessing, served by the kernel's
own waitress server on 127.0.0.1 in this process: the body read, parsed and checked, the settings
validated and hashed, the session enqueued. Its workers have no backend to reach and fail their
sessions at once.

Two shapes of settings: many columns (the size in the structure) and one long text (the size in
one value). Prints the best round of each and the ratio; the target is at most 3.
"""
import http.client
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

os.environ.setdefault("KS_ACCESS_TOKEN", "bench-token")
os.environ.setdefault("KS_MAX_REQUEST_BYTES", str(32 * 1024 * 1024))

from conftest import WaitressThread  # noqa: E402

from kestrova.api import serving  # noqa: E402
from kestrova.api.base import create_app  # noqa: E402
from kestrova.api.services import KernelServices  # noqa: E402
from kestrova.tamsel_client import TamselClient  # noqa: E402
from kestrova.tracking.tracker import EventTracker  # noqa: E402

SIZE = 16 * 1024 * 1024
ROUNDS = 5
TARGET = 3.0


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def many_columns(seed):
    specs, size, n = {}, 0, 0
    while size < SIZE:
        name = f"column {seed} {n}"
        specs[name] = {"iotype": ["input", "target", "ignore"][n % 3], "datatype": "numerical",
                       "preprocessing": {"normalize": {"type": "standard"}, "note": "ünïcode"}}
        size += len(name) + 150
        n += 1
    return {"datasetId": 1, "featureSpecs": specs}


def one_long_text(seed):
    return {"datasetId": 1, "featureSpecs": {"x": {"iotype": "input", "datatype": "text"}},
            "note": f"{seed} " + "long text é " * (SIZE // 13)}


def post(port, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("POST", "/datasets/preprocessing", body=body,
                           headers={"Content-Type": "application/json", "X-Tamsel-Token": "bench-token"})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def main():
    services = KernelServices(tamsel=TamselClient(base_url=f"http://127.0.0.1:{closed_port()}/api", timeout=5),
                              event_tracker=EventTracker(endpoint="", project_token=""), max_workers=1)
    app = create_app(services=services)
    server = WaitressThread(app, create_server=serving.create_server, threads=8)
    worst = 0.0
    try:
        for shape in (many_columns, one_long_text):
            loads, starts = [], []
            for round_ in range(ROUNDS):
                body = json.dumps({"datasetSettings": shape(round_)}).encode()
                started = time.perf_counter()
                json.loads(body)
                loads.append(time.perf_counter() - started)
                started = time.perf_counter()
                status = post(server.port, body)
                starts.append(time.perf_counter() - started)
                assert status == 202, status
                services.task_executor.wait_idle(60)
            ratio = min(starts) / min(loads)
            worst = max(worst, ratio)
            print(f"{shape.__name__:14} {len(body) / 2**20:5.1f} MiB: json.loads {min(loads) * 1e3:7.1f} ms, "
                  f"start {min(starts) * 1e3:7.1f} ms, ratio {ratio:5.2f} (target <= {TARGET})")
    finally:
        server.close()
        services.shutdown()
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
