"""The kernel's in-memory task executor, record cache, message broker and session stores."""
import logging
import threading
import time

import pytest

from kestrova.api.services import KernelServices
from kestrova.caching.records import RecordCache, approximate_size
from kestrova.messaging import MessageBroker
from kestrova.resources.session_results import ServingResultsAccess, TestingResultsAccess
from kestrova.tasks import QueueFullError, TaskExecutor, UnknownTaskError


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

    def test_waiting_bytes_are_bounded_beside_the_count(self):
        release = threading.Event()
        executor = TaskExecutor({"t": lambda size: release.wait(5)}, max_workers=1, max_waiting=10,
                                max_waiting_bytes=1000, task_sizes={"t": lambda size: size})
        executor.enqueue("t", 900)  # runs at once: holds no waiting bytes
        deadline = time.monotonic() + 5
        while executor.waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        for size in (400, 600):
            executor.enqueue("t", size)
        assert (executor.waiting, executor.waiting_bytes) == (2, 1000)
        with pytest.raises(QueueFullError, match="1000 bytes"):
            executor.enqueue("t", 1)
        assert (executor.waiting, executor.waiting_bytes, executor.enqueued) == (2, 1000, 3)
        release.set()
        assert executor.wait_idle(timeout=5) and executor.waiting_bytes == 0
        # One task larger than the whole bound still runs when nothing else waits.
        executor.enqueue("t", 5000)
        assert executor.wait_idle(timeout=5)
        executor.shutdown()

    def test_arguments_wait_packed(self):
        ran, packed = [], []

        def unpack(args, kwargs):
            packed.append(args)
            return (args[0].decode() + "!",), kwargs

        executor = TaskExecutor({"t": ran.append}, max_workers=1,
                                task_packing={"t": (lambda args, kwargs: ((args[0].encode(),), kwargs), unpack)})
        executor.enqueue("t", "first")
        executor.enqueue("t", "second")
        assert executor.wait_idle(timeout=5)
        assert packed == [(b"first",), (b"second",)] and ran == ["first!", "second!"]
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

    def test_equal_work_enqueued_at_once_from_many_threads_runs_once(self):
        release = threading.Event()
        runs = []

        def task(key):
            runs.append(key)
            release.wait(5)

        executor = TaskExecutor({"t": task}, max_workers=2, max_waiting=50, task_keys={"t": lambda key: key})
        for attempt in range(20):
            barrier = threading.Barrier(8)
            outcomes = []

            def start(key=f"k{attempt}"):
                barrier.wait()
                outcomes.append(executor.enqueue("t", key))

            threads = [threading.Thread(target=start) for _ in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(5)
            assert sorted(outcomes) == [False] * 7 + [True]
        release.set()
        assert executor.wait_idle(5) and sorted(runs) == sorted(f"k{n}" for n in range(20))
        assert executor.enqueue("t", "k0")  # ended work may run again
        executor.shutdown()

    def test_waiting_tasks_are_bounded(self):
        release = threading.Event()
        executor = TaskExecutor({"t": lambda n: release.wait(5)}, max_workers=1, max_waiting=2)
        executor.enqueue("t", 0)
        assert executor.wait_idle(0.1) is False
        deadline = time.monotonic() + 5
        while executor.waiting:  # the first has left the queue for the worker
            assert time.monotonic() < deadline
            time.sleep(0.001)
        executor.enqueue("t", 1)
        executor.enqueue("t", 2)
        with pytest.raises(QueueFullError):
            executor.enqueue("t", 3)
        assert (executor.enqueued, executor.waiting) == (3, 2)
        release.set()
        assert executor.wait_idle(5) and executor.waiting == 0
        executor.enqueue("t", 4)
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


class TestSessionByteBudget:
    @staticmethod
    def cache(max_bytes):
        return RecordCache(max_bytes=max_bytes, is_final=lambda r: r["status"] == "done", size_of=lambda r: r["size"])

    def test_oldest_finished_records_go_first_and_running_ones_stay(self):
        cache = self.cache(100)
        cache.put("running", {"status": "busy", "size": 1000})  # not counted: still being written
        for key in "abc":
            cache.put(key, {"status": "done", "size": 40})
        assert [k for k in ("running", "a", "b", "c") if k in cache] == ["running", "b", "c"]
        cache.put("b", {"status": "busy", "size": 40})  # "b" runs again: no longer counted
        cache.put("d", {"status": "done", "size": 61})
        assert [k for k in "abcd" if k in cache] == ["b", "d"] and cache.final_bytes == 61
        cache.put("b", {"status": "done", "size": 40})  # finished after "d": "d" goes first
        assert [k for k in "bd" if k in cache] == ["b"]
        cache.put("e", {"status": "done", "size": 50})
        assert [k for k in "be" if k in cache] == ["b", "e"] and cache.final_bytes == 90
        cache.put("huge", {"status": "done", "size": 101})  # alone past the budget: nothing is kept of it
        assert "huge" not in cache and cache.final_bytes == 0 and "running" in cache

    def test_a_dropped_session_polls_as_not_present(self):
        services = KernelServices(tamsel=object(), event_tracker=object(), max_workers=1, max_session_bytes=35_000)
        vocabulary = {"tokenizer": "w" * 10_000}
        for session in ("s1", "s2", "s3"):
            services.prep_results.set_results(session, "complete", metadata=vocabulary if session != "s2" else
                                              {"tokenizer": "v" * 10_000})
        services.prep_results.set_results("s4", "failed", error={"message": "x" * 10_000})
        gateway = services.dataset_gateway
        assert gateway.get_preprocessing_status("s1") == ("Waiting for data...", False, False, None)
        assert [gateway.get_preprocessing_status(s)[:3] for s in ("s2", "s3")] == [("complete", True, True)] * 2
        assert gateway.get_preprocessing_status("s4")[:3] == ("failed", True, False)
        services.shutdown()


def test_approximate_size():
    text = "x" * 100_000
    assert 100_000 < approximate_size({"a": text, "b": [text, text]}) < 101_000  # one text, counted once
    deep = []
    for _ in range(100_000):
        deep = [deep]
    assert approximate_size(deep) > 100_000 * 56
