"""The kernel's in-memory task executor, record cache, message broker and session stores."""
import logging
import threading

import pytest

from kestrova.caching.records import RecordCache
from kestrova.messaging import MessageBroker
from kestrova.resources.session_results import ServingResultsAccess, TestingResultsAccess
from kestrova.tasks import TaskExecutor, UnknownTaskError


class TestTaskExecutor:
    def test_runs_tasks_apart_with_a_bounded_pool(self):
        release = threading.Event()
        running, seen = [], []
        lock = threading.Lock()

        def task(n, tag=None):
            with lock:
                running.append(n)
                seen.append((n, tag, threading.current_thread().name))
            release.wait(5)
            with lock:
                running.remove(n)

        executor = TaskExecutor({"t": task}, max_workers=2)
        for n in range(5):
            executor.enqueue("t", n, tag="x")  # returns at once
        assert not executor.wait_idle(timeout=0.2)
        with lock:
            assert len(running) == 2
        release.set()
        assert executor.wait_idle(timeout=5)
        assert sorted(n for n, _, _ in seen) == list(range(5)) and executor.enqueued == 5
        assert all(tag == "x" and name.startswith("kernel-task") for _, tag, name in seen)
        executor.shutdown()

    def test_unknown_task_and_failing_task(self, caplog):
        def failing():
            raise RuntimeError("broken")

        executor = TaskExecutor({"failing": failing}, max_workers=1)
        with pytest.raises(UnknownTaskError, match="'nope'"):
            executor.enqueue("nope")
        assert executor.enqueued == 0
        executor.enqueue("failing")
        assert executor.wait_idle(timeout=5)
        (record,) = [r for r in caplog.records if r.name == "kestrova.tasks" and r.levelno == logging.ERROR]
        assert record.getMessage() == "Task failing failed" and record.exc_info[0] is RuntimeError
        executor.shutdown()


def test_record_cache_replaces_and_is_bounded():
    cache = RecordCache(max_size=2)
    cache.put("a", 1)
    cache.put("a", 2)
    assert cache.get("a") == 2 and "a" in cache and cache.size == len(cache) == 1
    cache.put("b", 1)
    cache.put("a", 3)  # written last: "b" is now the oldest
    cache.put("c", 1)
    assert "b" not in cache and cache.get("b") is None and {"a", "c"} == {k for k in "abc" if k in cache}


def test_broker_delivers_to_every_subscriber_in_order():
    broker = MessageBroker()
    first, second = broker.subscribe(), broker.subscribe()
    broker.publish({"n": 1})
    second.close()
    broker.publish({"n": 2})
    assert [first.get_nowait(), first.get_nowait()] == [{"n": 1}, {"n": 2}]
    assert second.get_nowait() == {"n": 1}
    with pytest.raises(TypeError):
        broker.publish("not a dict")


def test_session_stores():
    serving, testing = ServingResultsAccess(), TestingResultsAccess()
    a, b = serving.new_id("scope", "m1"), testing.new_id()
    assert a != serving.new_id("scope", "m1") and b != testing.new_id()
    assert serving.get_latest(a) is None and serving.get_served_zip(a) is None
    serving.set_latest(a, {"status": "serving"})
    serving.set_served_zip(a, "/tmp/m.zip")
    testing.set_latest(b, {"status": {"p": 1}, "results": {}})
    assert serving.get_latest(a) == {"status": "serving"} and serving.get_served_zip(a) == "/tmp/m.zip"
    assert testing.get_latest(b)["status"] == {"p": 1}
