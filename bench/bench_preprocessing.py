"""The preprocessing road and a status poll, each against its floor, measured in one run.

1. The road on a CSV of 100,000 rows (one text column, one binary column): from the start
   request to the first poll that answers "complete", over HTTP to the kernel served by waitress,
   the dataset's record coming from a backend on 127.0.0.1. Its floor is the same work called
   directly in Python: the CSV read with pandas and `DataLoader.compute_metadata`, with no
   session, store, task, progress reports or HTTP. Target: at most 1.3 times the floor.
2. A status poll over HTTP under waitress: median latency of the kernel's poll route against a
   bare Flask route served by the same server, over one kept-alive connection each.
   Target: at most 1.2 times the bare route.

Each measurement alternates the two sides, so that both share the machine's state; the road is
compared by its best round, the poll by medians.
"""
import http.client
import json
import logging
import os
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import flask  # noqa: E402
import pandas as pd  # noqa: E402
import waitress  # noqa: E402

from kestrova.api.base import create_app  # noqa: E402
from kestrova.api.services import KernelServices  # noqa: E402
from kestrova.data.base import DataLoader  # noqa: E402
from kestrova.data.settings import DatasetSettings  # noqa: E402
from kestrova.tamsel_client import TamselClient  # noqa: E402
from kestrova.tracking.tracker import EventTracker  # noqa: E402

ROWS = 100_000
ROAD_ROUNDS = 3
POLLS = 2000
POLL_INTERVAL = 0.05
WORDS = ("good", "bad", "food", "service", "slow", "quick", "friendly", "rude", "cheap", "fresh", "cold", "warm")
SETTINGS = {"datasetId": 1, "featureSpecs": {
    "review": {"iotype": "input", "datatype": "text"},
    "spam": {"iotype": "target", "datatype": "binary"},
}}


def write_csv(path):
    rows = [f"{WORDS[i % 12]} {WORDS[(i * 7) % 12]} {WORDS[(i * 5) % 12]} word{i % 5000},{['spam', 'ham'][i % 2]}"
            for i in range(ROWS)]
    with open(path, "w") as f:
        f.write("review,spam\n" + "\n".join(rows) + "\n")


class Backend:
    """The backend's dataset route on 127.0.0.1: every dataset id is the one CSV file."""

    def __init__(self, location):
        body = None

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                payload = json.dumps({"dataset_id": 1, "name": "bench", "location": location,
                                      "is_kestrova_sourced": False}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        del body
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}/api"
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


class Served:
    def __init__(self, app):
        self._server = waitress.create_server(app, host="127.0.0.1", port=0, threads=4)
        self.port = self._server.effective_port
        threading.Thread(target=self._server.run, daemon=True).start()
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def request(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        response = self.connection.getresponse()
        return response.status, json.loads(response.read())

    def close(self):
        self.connection.close()
        self._server.close()


def road_once(kernel, round_no):
    # Distinct settings per round: a new session, never one that is already complete.
    settings = dict(SETTINGS, datasetId=round_no + 1)
    start = time.perf_counter()
    status, answer = kernel.request("POST", "/datasets/preprocessing", {"datasetSettings": settings})
    assert status == 202, answer
    session_id = answer["preprocessing_session_id"]
    while True:
        status, poll = kernel.request("GET", f"/datasets/preprocessing/{session_id}")
        if poll["is_complete"]:
            return time.perf_counter() - start
        assert poll["status_message"] != "failed", poll["error"]
        time.sleep(POLL_INTERVAL)


def floor_once(path):
    start = time.perf_counter()
    df = pd.read_csv(path)
    DataLoader.compute_metadata(df, DatasetSettings.from_dict(SETTINGS))
    return time.perf_counter() - start


def bench_road(path):
    backend = Backend(path)
    services = KernelServices(tamsel=TamselClient(base_url=backend.url),
                              event_tracker=EventTracker(endpoint="", project_token=""), max_workers=2)
    kernel = Served(create_app(services=services))
    try:
        floor_once(path)  # warm-up: TensorFlow's first dataset, the tokenizer's imports
        road, floor = [], []
        for round_no in range(ROAD_ROUNDS):
            road.append(road_once(kernel, round_no))
            floor.append(floor_once(path))
    finally:
        kernel.close()
        services.shutdown()
        backend.close()
    return min(road), min(floor)


def bench_poll():
    services = KernelServices(tamsel=TamselClient(base_url="http://127.0.0.1:9/api"),
                              event_tracker=EventTracker(endpoint="", project_token=""), max_workers=1)
    services.prep_results.set_results("s1", "complete", metadata={"m": 1})
    kernel = Served(create_app(services=services))

    bare_app = flask.Flask("bare")

    @bare_app.get("/datasets/preprocessing/<session_id>")
    def bare(session_id):
        return flask.jsonify(status_message="complete", is_present=True, is_complete=True, error=None)

    bare = Served(bare_app)
    try:
        kernel_times, bare_times = [], []
        for _ in range(100):  # warm-up
            kernel.request("GET", "/datasets/preprocessing/s1")
            bare.request("GET", "/datasets/preprocessing/s1")
        for _ in range(POLLS):
            for served, times in ((kernel, kernel_times), (bare, bare_times)):
                start = time.perf_counter()
                status, answer = served.request("GET", "/datasets/preprocessing/s1")
                times.append(time.perf_counter() - start)
                assert status == 200 and answer["is_complete"] is True
    finally:
        kernel.close()
        bare.close()
        services.shutdown()
    return statistics.median(kernel_times), statistics.median(bare_times)


def main():
    logging.disable(logging.WARNING)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reviews.csv")
        write_csv(path)
        road, floor = bench_road(path)
    print(f"preprocessing road, {ROWS} rows: {road:.3f} s; floor (read + metadata in Python): {floor:.3f} s; "
          f"ratio {road / floor:.2f} (target <= 1.30)")
    kernel, bare = bench_poll()
    print(f"status poll over HTTP: median {kernel * 1e6:.0f} us; bare Flask route: {bare * 1e6:.0f} us; "
          f"ratio {kernel / bare:.2f} (target <= 1.20)")


if __name__ == "__main__":
    main()
