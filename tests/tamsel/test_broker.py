"""The broker's one deadline: a request's publishing, connecting and retries included, ends by it
however the broker spreads its slowness over the calls."""
import socket
import threading
import time

import pytest
from celery import Celery
from kombu.exceptions import OperationalError

from tamsel.broker import deadline

DEADLINE = 2.0
# Each answer comes this late: within Redis's own timeout for one call, past the deadline by the
# third. Publishing on a new connection takes more calls than that.
DELAY = 0.9


@pytest.fixture
def slow_broker():
    """redis://host:port of a server that answers every command of the Redis protocol, late."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    stop = threading.Event()

    def serve(client):
        with client:
            buffer = b""
            while not stop.is_set():
                try:
                    data = client.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buffer += data
                # One answer per command (an array of bulk strings, "*<n>\r\n..."), each late.
                while buffer.startswith(b"*") and b"\r\n" in buffer:
                    count = int(buffer[1:buffer.index(b"\r\n")])
                    parts = buffer.split(b"\r\n")
                    if len(parts) < 2 + 2 * count:
                        break
                    name = parts[2 + 1].upper() if count else b""
                    buffer = b"\r\n".join(parts[1 + 2 * count:])
                    if stop.wait(DELAY):
                        return
                    try:
                        client.sendall(b"+PONG\r\n" if name == b"PING" else b"+OK\r\n")
                    except OSError:
                        return

    def accept():
        while not stop.is_set():
            try:
                client, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(client,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    yield f"redis://127.0.0.1:{server.getsockname()[1]}/0"
    stop.set()
    server.close()


def test_publishing_ends_by_the_deadline_however_slow_each_answer(slow_broker):
    app = Celery("deadline", broker=slow_broker)
    # As the backend's settings configure it: each call may take up to the deadline on its own.
    app.conf.update(broker_transport="tamsel.broker:Transport",
                    broker_transport_options={"socket_timeout": DEADLINE, "socket_connect_timeout": DEADLINE,
                                              "max_retries": 2, "interval_start": 0, "interval_step": 0.2,
                                              "interval_max": 0.2},
                    task_publish_retry_policy={"max_retries": 2, "interval_start": 0, "interval_step": 0.2,
                                               "interval_max": 0.2})
    began = time.monotonic()
    with pytest.raises(OperationalError):
        with deadline(DEADLINE):
            app.send_task("delete_path", args=["/x"], queue="tamsel")
    took = time.monotonic() - began
    app.close()
    assert DEADLINE - 0.1 <= took < DEADLINE + 0.5, took
