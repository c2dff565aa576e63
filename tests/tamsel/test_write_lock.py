"""The process-wide lock the backend's writers queue behind: taken in the order it was asked for."""
import threading

import served
from tamsel.guards import FairLock


def queue_up(lock, count, timeouts=None):
    """`count` threads asking for `lock` one after the other while it is held; the order in which
    they got it, and whether each did."""
    order, got = [], {}
    threads = []
    for n in range(count):
        timeout = (timeouts or {}).get(n, 30)

        def take(n=n, timeout=timeout):
            got[n] = lock.acquire(timeout)
            if got[n]:
                order.append(n)
                lock.release()

        threads.append(threading.Thread(target=take))
        threads[-1].start()
        # The next one asks only once this one waits in the queue.
        served.wait_until(lambda: lock._next == n + 2, 10, f"thread {n} in the queue")
    return threads, order, got


def test_writers_get_the_lock_in_the_order_they_asked():
    lock = FairLock()
    assert lock.acquire(1)
    threads, order, got = queue_up(lock, 12)
    lock.release()
    for thread in threads:
        thread.join(30)
    assert order == list(range(12))


def test_a_writer_that_gave_up_loses_its_turn_and_holds_up_no_one():
    lock = FairLock()
    assert lock.acquire(1)
    threads, order, got = queue_up(lock, 3, timeouts={1: 0.2})
    threads[1].join(30)  # gave up while the lock was still held
    lock.release()
    for thread in threads:
        thread.join(30)
    assert (order, got) == ([0, 2], {0: True, 1: False, 2: True})
    assert lock.acquire(0.5)  # and the lock is free again
