"""The kernel's in-memory message broker.

`publish(message)` hands one message dictionary to every current subscriber; a subscriber reads
its messages in order from its own queue. Messages stay in the kernel's memory.
"""
import queue
import threading


class Subscription:
    def __init__(self, broker):
        self._broker = broker
        self._queue = queue.SimpleQueue()

    def get(self, timeout=None):
        """The next message; queue.Empty after `timeout` seconds without one."""
        return self._queue.get(timeout=timeout)

    def get_nowait(self):
        return self._queue.get_nowait()

    def close(self):
        self._broker._unsubscribe(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MessageBroker:
    def __init__(self):
        self._lock = threading.Lock()
        self._subscriptions = []

    def subscribe(self):
        subscription = Subscription(self)
        with self._lock:
            self._subscriptions.append(subscription)
        return subscription

    def _unsubscribe(self, subscription):
        with self._lock:
            if subscription in self._subscriptions:
                self._subscriptions.remove(subscription)

    def publish(self, message):
        if not isinstance(message, dict):
            raise TypeError(f"A message is a dictionary, not {type(message).__name__}")
        with self._lock:
            subscriptions = list(self._subscriptions)
        for subscription in subscriptions:
            subscription._queue.put(message)
