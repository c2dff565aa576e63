"""The kernel as a child process on 127.0.0.1, with a fake backend on loopback: what it refuses
before reading, datasets it must not wait on or cannot read, a hung backend, slow connections,
bodiless GETs and the lines it logs for refusals. Where the tests run as root, the kernel runs
without root's power to read every file, as an installation's own user would."""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

import served

pytestmark = pytest.mark.xdist_group("served_kernel")

MiB = 1024 * 1024
BODY_LIMIT = 256 * 1024
CSV = "review,spam\n" + "".join(f"word{i} and more {i % 3},{['spam', 'ham'][i % 2]}\n" for i in range(12))


def settings(dataset_id, padding=""):
    return {"datasetId": dataset_id, "padding": padding, "featureSpecs": {
        "review": {"iotype": "input", "datatype": "text", "preprocessing": {}},
        "spam": {"iotype": "target", "datatype": "binary", "preprocessing": {}},
    }}


def timed(call):
    started = time.monotonic()
    result = call()
    return time.monotonic() - started, result


def log_lines(kernel, text):
    return [line for line in kernel.output().splitlines() if text in line]


@pytest.fixture(scope="module")
def backend():
    from conftest import RecordingServer

    server = RecordingServer()
    yield server
    server.close()


def without_file_privileges():
    """What to run a command under so that it may not read every file, as an installation's own
    user may not: [] when these tests are not root, root without the capabilities that override
    file permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) when they are; None when neither can
    be had."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
    try:
        subprocess.run(prefix + ["true"], check=True, capture_output=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return prefix


UNPRIVILEGED = without_file_privileges()


@pytest.fixture(scope="module")
def kernel(tmp_path_factory, backend):
    tmp = tmp_path_factory.mktemp("kernel")
    command = None if UNPRIVILEGED is None else UNPRIVILEGED + [sys.executable, "-m", "kestrova.local_kernel"]
    with served.Kernel(tmp, backend.url + "/api", command=command, KS_ALLOWED_HOSTS="127.0.0.1",
                       KS_MAX_REQUEST_BYTES=BODY_LIMIT, KS_LOG_REPEAT_SECONDS=3, KS_TAMSEL_TIMEOUT=10,
                       KS_CHANNEL_TIMEOUT=3) as k:
        yield k


# Refused before reading: the answer comes after the head; the body is never read.

def send_until_answered(port, head, body_block, give_up=4 * MiB):
    """Sends `head`, then `body_block` after `body_block`, each only once the kernel has had time
    to read the last, until it answers or `give_up` bytes are sent: what is sent before the
    answer bounds what the kernel read. (status line, answer body, body bytes sent)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(head)
        sent = 0
        while sent < give_up:
            readable, _, _ = select.select([sock], [], [], 0.1 if sent else 2.0)
            if readable:
                break
            try:
                sock.sendall(body_block)
            except OSError:
                break  # the kernel closed the connection: what it was meant to do
            sent += len(body_block)
        answer = b""
        try:
            while b"\r\n\r\n" not in answer or len(answer) < answer.index(b"\r\n\r\n") + 4 + _length(answer):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            pass
    head_text, _, body = answer.partition(b"\r\n\r\n")
    return head_text.split(b"\r\n")[0].decode(), body, sent


def _length(answer):
    for line in answer.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def chunk(size):
    return f"{size:x}\r\n".encode() + b"x" * size + b"\r\n"


@pytest.mark.parametrize("what, headers, chunked, status", [
    ("no token, 1000 MiB declared", {}, False, "401"),
    ("no token, chunked", {}, True, "401"),
    ("wrong token, 1000 MiB declared", {"X-Tamsel-Token": "not-it"}, False, "401"),
    ("foreign host, 1000 MiB declared", {"X-Tamsel-Token": served.TOKEN, "Host": "evil.example"}, False, "400"),
    ("token, 1000 MiB declared", {"X-Tamsel-Token": served.TOKEN}, False, "413"),
    ("token, chunked past the limit", {"X-Tamsel-Token": served.TOKEN}, True, "413"),
])
def test_refused_before_the_body_is_read(kernel, what, headers, chunked, status):
    fields = {"Host": f"127.0.0.1:{kernel.port}", "Content-Type": "application/json", **headers}
    if chunked:
        fields["Transfer-Encoding"] = "chunked"
        block = chunk(64 * 1024)
    else:
        fields["Content-Length"] = str(1000 * MiB)
        block = b"x" * (64 * 1024)
    head = ("POST /datasets/preprocessing HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items())
            + "\r\n").encode()
    _, written_before = kernel.io()
    line, body, sent = send_until_answered(kernel.port, head, block)
    _, written = kernel.io()
    assert line.split()[1:2] == [status], (what, line, body, sent)
    assert set(json.loads(body)) == {"error"}
    assert sent < MiB, (what, sent)
    assert written - written_before < MiB, (what, written - written_before)
    status_, answer, _ = kernel.request("GET", "/health")
    assert status_ == 200


# Datasets read under limits.

@pytest.fixture(scope="module")
def datasets(backend, tmp_path_factory):
    """Dataset ids of the backend, each with a kind of location."""
    folder = tmp_path_factory.mktemp("datasets")
    good = folder / "good.csv"
    good.write_text(CSV)
    fifo = folder / "fifo.csv"
    os.mkfifo(fifo)
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    records = {
        1: {"location": str(good)},
        2: {"location": f"http://127.0.0.1:{silent.getsockname()[1]}/data.csv"},
        3: {"location": str(fifo)},
        4: {"location": str(folder / "missing.csv")},
        5: {},
        6: {"location": None},
        7: {"location": str(folder)},
    }
    for dataset_id, record in records.items():
        backend.respond("GET", f"/api/datasets/{dataset_id}/",
                        json={"name": f"set {dataset_id}", "is_kestrova_sourced": False, **record})
    yield
    silent.close()


@pytest.mark.parametrize("dataset_id, status, type_", [
    (1, 200, None),
    (2, 400, "DatasetLocationError"),  # an address that never answers
    (3, 400, "DatasetLocationError"),  # a FIFO no one writes to
    (7, 400, "IsADirectoryError"),  # a folder
    (4, 404, "FileNotFoundError"),
    (5, 502, "KeyError"),  # no location in the record: the backend's fault
    (6, 502, "AttributeError"),
])
def test_datatypes_of_datasets_that_cannot_be_read(kernel, datasets, dataset_id, status, type_):
    got, answer, _ = kernel.request("GET", f"/datasets/{dataset_id}/datatypes", timeout=20)
    assert got == status, answer
    if type_ is None:
        assert set(answer) == {"review", "spam"}
    else:
        assert set(answer) == {"message", "details", "type"} and answer["type"] == type_


@pytest.fixture
def unreadable(backend, tmp_path):
    """Dataset ids of the backend whose files the kernel cannot read, by kind."""
    good = tmp_path / "good.csv"
    good.write_text(CSV)
    forbidden = tmp_path / "forbidden.csv"
    forbidden.write_text(CSV)
    forbidden.chmod(0)
    loop = tmp_path / "loop.csv"
    loop.symlink_to(loop)
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(tmp_path / "socket.csv"))
    master, follower = os.openpty()
    locations = {
        "no permission": str(forbidden),
        "link loop": str(loop),
        "socket": str(tmp_path / "socket.csv"),
        "terminal": "/dev/tty",
        "pty": os.ttyname(follower),
        "file URL": "file://" + str(good),
    }
    ids = {}
    for n, (kind, location) in enumerate(locations.items()):
        ids[kind] = 100 + n
        backend.respond("GET", f"/api/datasets/{100 + n}/",
                        json={"name": kind, "is_kestrova_sourced": False, "location": location})
    yield ids, master
    listening.close()
    os.close(follower)
    try:
        os.close(master)
    except OSError:
        pass  # the test closed it


@pytest.mark.parametrize("kind, status, type_", [
    ("no permission", 403, "PermissionError"),
    ("link loop", 400, "OSError"),
    ("socket", 400, "DatasetLocationError"),
    ("terminal", 400, "DatasetLocationError"),  # /dev/tty, looked at and never opened
    ("pty", 400, "DatasetLocationError"),
    ("file URL", 200, None),
])
def test_datatypes_of_files_the_kernel_cannot_read(kernel, unreadable, kind, status, type_):
    if kind == "no permission" and UNPRIVILEGED is None:
        pytest.skip("root here, and no way to run the kernel without its power to read every file")
    ids, master = unreadable
    got, answer, _ = kernel.request("GET", f"/datasets/{ids[kind]}/datatypes", timeout=20)
    assert got == status, answer
    if type_ is None:
        assert set(answer) == {"review", "spam"}
    else:
        assert set(answer) == {"message", "details", "type"} and answer["type"] == type_
    if kind == "pty":
        # A terminal that was looked at is not the kernel's: its hang-up ends nothing.
        os.close(master)
        assert kernel.request("GET", "/health", timeout=10)[0] == 200
        assert kernel.proc.poll() is None


def test_a_growing_file_is_read_as_it_stood_when_opened(kernel, backend, tmp_path):
    """A writer keeps the file ahead of what the kernel has read: read to its end, it would be
    read until the writer gives up at CAP bytes."""
    ahead, cap = 4 * MiB, 48 * MiB
    path = tmp_path / "growing.csv"
    path.write_text(CSV)
    backend.respond("GET", "/api/datasets/120/",
                    json={"name": "growing", "is_kestrova_sourced": False, "location": str(path)})
    block = "".join(f"more words {i} and {i % 7},{['spam', 'ham'][i % 2]}\n" for i in range(40_000)).encode()
    answered = threading.Event()
    written = [path.stat().st_size]
    read_before, _ = kernel.io()

    def write():
        with open(path, "ab") as f:
            while not answered.is_set() and written[0] < cap:
                if written[0] - (kernel.io()[0] - read_before) < ahead:
                    f.write(block)
                    f.flush()
                    written[0] += len(block)
                else:
                    answered.wait(0.002)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        elapsed, (status, answer, _) = timed(lambda: kernel.request("GET", "/datasets/120/datatypes", timeout=120))
    finally:
        answered.set()
        writer.join(30)
    assert status == 200 and set(answer) == {"review", "spam"}, answer
    assert written[0] < cap, "the kernel read on past the size its file had when opened"
    assert elapsed < 30


# A GET without a body is a request without a body, whatever its Content-Type.

@pytest.mark.parametrize("content_type", [None, "application/json", "application/json; charset=utf-8",
                                          "text/plain", "application/x-www-form-urlencoded"])
@pytest.mark.parametrize("path", ["/health", "/datasets/preprocessing/unknown-session"])
def test_a_get_without_a_body(kernel, content_type, path):
    headers = {"Content-Type": content_type} if content_type else {}
    status, answer, _ = kernel.request("GET", path, headers=headers)
    assert status == 200, answer


def test_a_get_with_a_body_that_is_not_json_is_still_refused(kernel):
    status, answer, _ = kernel.request("GET", "/datasets/preprocessing/x", raw=b"{nope",
                                       headers={"Content-Type": "application/json"})
    assert status == 400 and answer == {"error": "The request body is not valid JSON"}


# Slow connections.

def test_health_answers_with_200_slow_connections_open(kernel):
    slow = []
    try:
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", kernel.port), timeout=10)
            sock.sendall(b"GET /health HTTP/1.1\r\nHo")
            slow.append(sock)
        for sock in slow:  # a byte more: each is alive, none has finished its head
            sock.sendall(b"s")
        latencies = [timed(lambda: kernel.request("GET", "/health", timeout=10))[0] for _ in range(5)]
    finally:
        for sock in slow:
            sock.close()
    assert max(latencies) < 1.0, latencies


def test_a_head_sent_a_byte_at_a_time_is_cut_off(kernel):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", kernel.port), timeout=0.5) as sock:
        sock.sendall(b"GET /health HTTP/1.1\r\n")
        closed = False
        while not closed and time.monotonic() - started < 30:
            try:
                sock.sendall(b"X")
                closed = sock.recv(1024) == b""
            except socket.timeout:
                pass
            except OSError:
                closed = True
    # KS_CHANNEL_TIMEOUT is 3 s; looked at every second.
    assert closed and time.monotonic() - started < 15


# Refusals are logged: one warning line each, without the token; bursts summarised.

def test_refusals_are_logged_once_each_without_the_token(tmp_path, hung_backend):
    with served.Kernel(tmp_path, hung_backend.url + "/api", KS_ALLOWED_HOSTS="127.0.0.1", KS_LOG_REPEAT_SECONDS=2,
                       KS_MAX_WAITING_TASKS=1, KS_TASK_WORKERS=1, KS_TAMSEL_TIMEOUT=30) as kernel:
        check_refusal_lines(kernel)


def check_refusal_lines(kernel):
    marker = f"/log-check-{time.monotonic_ns()}"
    kernel.request("GET", marker + "/a", token=None)
    kernel.request("GET", marker + "/b", token="a-wrong-token-value")
    kernel.request("GET", marker + "/c", headers={"Host": "evil.example"})
    served.wait_until(lambda: len(log_lines(kernel, marker)) >= 3, 10, "three refusal lines")
    lines = log_lines(kernel, marker)
    assert len(lines) == 3, lines
    assert all(" - WARNING - kestrova.api.refusals:" in line for line in lines), lines
    assert "without the kernel's access token" in lines[0] and "with a wrong" in lines[1]
    assert "'evil.example'" in lines[2]

    # A full queue: one session takes the worker (the backend hangs), one waits, one is refused.
    for n in range(3):
        kernel.request("POST", "/datasets/preprocessing", {"datasetSettings": settings(1, padding=str(n))})
    served.wait_until(lambda: log_lines(kernel, "Refused POST /datasets/preprocessing"), 10, "the queue's line")
    (line,) = log_lines(kernel, "Refused POST /datasets/preprocessing")
    assert " - WARNING - kestrova.api.refusals:" in line and "tasks are already waiting" in line

    # A burst: one line, then, after the interval, one line saying how many were held back.
    time.sleep(2.1)
    burst = f"/burst-{time.monotonic_ns()}"
    for _ in range(20):
        kernel.request("GET", burst, token="wrong")
    time.sleep(2.1)
    kernel.request("GET", burst, token="wrong")
    served.wait_until(lambda: any("more like it held back" in line for line in log_lines(kernel, burst)), 10,
                      "the summary of the burst")
    lines = log_lines(kernel, burst)
    assert len(lines) == 2 and "(19 more like it held back)" in lines[1], lines
    output = kernel.output()
    assert "a-wrong-token-value" not in output and served.TOKEN not in output


# A hung backend: the kernel keeps answering, waiting sessions fail together, bytes are bounded.

@pytest.fixture
def hung_backend():
    from conftest import RecordingServer

    release = threading.Event()
    server = RecordingServer()

    def hang(request):
        release.wait(120)
        return 503, {}, b""

    server.respond("GET", "/api/datasets/1/", handler=hang)
    yield server
    release.set()
    server.close()


def test_a_hung_backend_leaves_the_kernel_answering(tmp_path, hung_backend):
    timeout = 6
    with served.Kernel(tmp_path, hung_backend.url + "/api", KS_TAMSEL_TIMEOUT=timeout, KS_TASK_WORKERS=2,
                       KS_MAX_WAITING_BYTES=MiB) as kernel:
        # Every datatypes call that may run waits on the backend; one more is refused at once.
        calls = [threading.Thread(target=kernel.request, args=("GET", "/datasets/1/datatypes"), daemon=True)
                 for _ in range(4)]
        for call in calls:
            call.start()
        served.wait_until(lambda: len(hung_backend.requests) >= 4, 30, "four datatypes calls at the backend")
        elapsed, (status, answer, headers) = timed(lambda: kernel.request("GET", "/datasets/1/datatypes"))
        assert status == 503 and headers.get("Retry-After") and elapsed < 1.0, (status, answer)

        # Sessions: two take the workers and wait on the backend, three wait for a worker with
        # 300 KiB of settings each; a fourth would pass the byte bound.
        started = time.monotonic()
        sessions = []
        for n in range(5):
            status, answer, _ = kernel.request("POST", "/datasets/preprocessing",
                                               {"datasetSettings": settings(1, padding=f"{n}" * (300 * 1024))})
            assert status == 202, answer
            sessions.append(answer["preprocessing_session_id"])
        status, answer, headers = kernel.request("POST", "/datasets/preprocessing",
                                                 {"datasetSettings": settings(1, padding="x" * (300 * 1024))})
        assert status == 503 and headers.get("Retry-After"), answer

        latencies = []
        for _ in range(10):
            latencies.append(timed(lambda: kernel.request("GET", "/health", timeout=10))[0])
            latencies.append(timed(lambda: kernel.request("GET", f"/datasets/preprocessing/{sessions[-1]}",
                                                          timeout=10))[0])
        assert max(latencies) < 1.0, latencies

        def failed():
            answers = [kernel.request("GET", f"/datasets/preprocessing/{s}")[1] for s in sessions]
            return all(a["error"] for a in answers)

        served.wait_until(failed, 6 * timeout, "every session to fail", interval=0.2)
        # All with the first deadline, not two workers' deadline after another.
        assert time.monotonic() - started < 2 * timeout
        for call in calls:
            call.join(30)
