"""The backend's broker transport: kombu's Redis transport, with one deadline for a request.

A request that publishes a task must not wait on the broker longer than TAMSEL_BROKER_TIMEOUT in
all. Redis's own timeouts count each connection, read and write afresh, and a publish that fails
is retried on a new connection (with its own greeting and health check): against a broker that
accepts connections and answers nothing, the waits added up to several times the setting. Within
`deadline(seconds)`, every wait of this thread's broker connections ends by the one instant;
past it, a call fails at once with Redis's TimeoutError. Outside it (the worker's consuming, say)
the connections behave as Redis's own.
"""
import contextlib
import threading
import time

import redis
from kombu.transport import redis as kombu_redis

_ends = threading.local()


@contextlib.contextmanager
def deadline(seconds):
    """Broker calls of this thread within the block end `seconds` from now; an enclosing
    deadline holds over an inner one."""
    if getattr(_ends, "at", None) is not None:
        yield
        return
    _ends.at = time.monotonic() + seconds
    try:
        yield
    finally:
        _ends.at = None


def _left():
    """Seconds left to this thread's deadline, or None without one."""
    at = getattr(_ends, "at", None)
    if at is None:
        return None
    left = at - time.monotonic()
    if left <= 0:
        raise redis.exceptions.TimeoutError("The broker's deadline passed")
    return left


def _within(configured, left):
    return left if configured is None else min(configured, left)


class _Deadline:
    """Waits of a Redis connection bounded by the thread's deadline, when one is set."""

    def _connect(self):
        left = _left()
        if left is None:
            return super()._connect()
        configured = self.socket_connect_timeout
        self.socket_connect_timeout = _within(configured, left)
        try:
            return super()._connect()
        finally:
            self.socket_connect_timeout = configured

    @contextlib.contextmanager
    def _bounded(self):
        left = _left()
        if left is None or self._sock is None:
            # Without a socket, the call connects first, through _connect and this again.
            yield
            return
        self._sock.settimeout(_within(self.socket_timeout, left))
        try:
            yield
        finally:
            if self._sock is not None:
                self._sock.settimeout(self.socket_timeout)

    def send_packed_command(self, *args, **kwargs):
        with self._bounded():
            return super().send_packed_command(*args, **kwargs)

    def read_response(self, *args, **kwargs):
        with self._bounded():
            return super().read_response(*args, **kwargs)


class Connection(_Deadline, redis.Connection):
    pass


class SSLConnection(_Deadline, redis.SSLConnection):
    pass


class Channel(kombu_redis.Channel):
    connection_class = Connection
    connection_class_ssl = SSLConnection


class Transport(kombu_redis.Transport):
    Channel = Channel
