import collections
import contextlib
import json
import math
import threading
import time
import types

import GPUtil
import psutil
import pytest

from served import wait_until
from kestrova import hardware
from kestrova.hardware import HardwareStats

VirtualMemory = collections.namedtuple("VirtualMemory", "total available percent used free")


class FakePsutil:
    """psutil with scripted answers; each `cpu_percent` call is timed."""

    def __init__(self, cpu=12.5, mem=42.0):
        self.cpu = cpu
        self.mem = mem
        self.cpu_calls = []
        self.gate = None  # a threading.Event that cpu_percent waits on, when set

    def cpu_percent(self):
        if self.gate is not None:
            assert self.gate.wait(10)
        self.cpu_calls.append(time.monotonic())
        return self.cpu

    def virtual_memory(self):
        return VirtualMemory(100, 58, self.mem, 42, 58)


def gpus(*loads):
    return [types.SimpleNamespace(load=load) for load in loads]


class FakeGPUtil:
    def __init__(self, answer=()):
        self.answer = answer

    def getGPUs(self):
        answer = self.answer() if callable(self.answer) else self.answer
        if isinstance(answer, BaseException):
            raise answer
        return list(answer)


class RecordingThread(threading.Thread):
    """threading.Thread that remembers which sampler it runs for."""
    by_sampler = {}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.target = kwargs["target"]
        RecordingThread.by_sampler[id(self.target.__self__)] = self


def sampler_thread(stats):
    return RecordingThread.by_sampler[id(stats)]


@pytest.fixture
def samplers(monkeypatch):
    """Makes samplers whose threads are ended (through the sleep's own error) when the test is
    over; `samplers.errors` collects what ended the threads."""
    made = []
    ns = types.SimpleNamespace(errors=[], gate=None)
    monkeypatch.setattr(hardware, "threading", types.SimpleNamespace(Thread=RecordingThread))

    @contextlib.contextmanager
    def catching():
        # pytest installs its own hook for each phase of a test, so ours is set where needed.
        previous = threading.excepthook
        threading.excepthook = lambda args: ns.errors.append(args.exc_value)
        try:
            yield ns.errors
        finally:
            threading.excepthook = previous

    def make(*args, **kwargs):
        stats = HardwareStats(*args, **kwargs)
        made.append((stats, sampler_thread(stats)))
        return stats

    ns.make = make
    ns.catching = catching
    yield ns
    with catching():
        for stats, _ in made:
            stats._refresh_interval = -1
        if ns.gate is not None:
            ns.gate.set()
        for _, thread in made:
            thread.join(10)
            assert not thread.is_alive()
    RecordingThread.by_sampler.clear()


@pytest.fixture
def machine(monkeypatch, samplers):
    """psutil and GPUtil substituted in the module (its functions look them up at call time)."""
    ns = types.SimpleNamespace(psutil=FakePsutil(), gputil=FakeGPUtil(), catching=samplers.catching,
                               sampler=samplers.make)
    monkeypatch.setattr(hardware, "psutil", ns.psutil)
    monkeypatch.setattr(hardware, "GPUtil", ns.gputil)

    def hold_first_cycle():
        samplers.gate = ns.psutil.gate = threading.Event()
        return samplers.gate

    ns.hold_first_cycle = hold_first_cycle
    return ns


class TestModule:
    def test_imports_and_class_shape(self):
        # (Checked without the fixtures, which substitute some of these.)
        assert (hardware.time, hardware.threading, hardware.psutil, hardware.GPUtil, hardware.math) == (
            time, threading, psutil, GPUtil, math)
        assert [name for name in vars(hardware) if not name.startswith("__")] == [
            "time", "threading", "psutil", "GPUtil", "math", "HardwareStats"]
        assert HardwareStats.__bases__ == (object,)
        assert HardwareStats.__doc__ is None
        assert HardwareStats.__module__ == "kestrova.hardware"


class TestSampling:
    def test_attributes_read_zero_until_the_first_cycle(self, machine):
        gate = machine.hold_first_cycle()
        stats = machine.sampler(refresh_interval=0.05)
        time.sleep(0.05)
        assert (stats.cpu_usage, stats.gpu_usage, stats.mem_usage) == (0, 0, 0)
        assert all(type(v) is int for v in (stats.cpu_usage, stats.gpu_usage, stats.mem_usage))
        assert stats._refresh_interval == 0.05
        gate.set()
        wait_until(lambda: stats.mem_usage == 42.0, 10, "the first cycle", interval=0.005)
        assert (stats.cpu_usage, stats.gpu_usage) == (12.5, "")

    def test_thread_is_a_daemon_running_the_sampler(self, machine):
        stats = machine.sampler(0.05)
        thread = sampler_thread(stats)
        assert thread.daemon and thread.is_alive()
        assert thread.target == stats._worker

    def test_default_interval_is_three_seconds(self, machine):
        machine.hold_first_cycle()
        assert machine.sampler()._refresh_interval == 3

    def test_cycles_are_spaced_by_the_interval_read_afresh(self, machine):
        stats = machine.sampler(0.05)
        wait_until(lambda: len(machine.psutil.cpu_calls) >= 5, 10, "five cycles", interval=0.005)
        calls = list(machine.psutil.cpu_calls)
        assert all(b - a >= 0.045 for a, b in zip(calls, calls[1:]))
        # The first cycle runs at once; the next ones follow the interval.
        machine.psutil.cpu = 99.0
        wait_until(lambda: stats.cpu_usage == 99.0, 10, "the new CPU load", interval=0.005)
        stats._refresh_interval = 1.0
        time.sleep(0.2)
        settled = len(machine.psutil.cpu_calls)
        time.sleep(0.2)
        assert len(machine.psutil.cpu_calls) == settled

    def test_two_samplers_have_a_thread_each(self, machine):
        a, b = machine.sampler(0.05), machine.sampler(0.05)
        assert sampler_thread(a) is not sampler_thread(b)

    def test_negative_interval_ends_the_thread_after_one_cycle(self, machine):
        with machine.catching() as errors:
            stats = machine.sampler(refresh_interval=-1)
            thread = sampler_thread(stats)
            thread.join(10)
        assert not thread.is_alive()
        assert (stats.cpu_usage, stats.gpu_usage, stats.mem_usage) == (12.5, "", 42.0)
        assert len(machine.psutil.cpu_calls) == 1
        assert [type(e) for e in errors] == [ValueError]

    def test_a_failing_step_ends_the_thread_and_keeps_the_last_values(self, machine):
        answers = iter([gpus(0.5), gpus("not a number")])
        machine.gputil.answer = lambda: next(answers)
        machine.hold_first_cycle()
        with machine.catching() as errors:
            stats = machine.sampler(0.02)
            thread = sampler_thread(stats)
            machine.psutil.gate.set()
            wait_until(lambda: stats.gpu_usage == 50.0, 10, "the first GPU load", interval=0.005)
            machine.psutil.cpu, machine.psutil.mem = 77.0, 88.0
            thread.join(10)
        assert not thread.is_alive()
        # The failing cycle had already replaced the CPU load; GPU and memory keep cycle one's.
        assert (stats.cpu_usage, stats.gpu_usage, stats.mem_usage) == (77.0, 50.0, 42.0)
        assert [type(e) for e in errors] == [TypeError]


class TestGpuLoad:
    @pytest.mark.parametrize("answer, expected", [
        (gpus(0.5, 0.25), 37.5),
        (gpus(0.5), 50.0),
        (gpus(1.0, 1.0), 100.0),
        (gpus(0.005), 1),
        (gpus(0.0), 1),
        (gpus(0.0, 0.0199), 1),
        (gpus(float("nan"), 0.5), 25.0),
        (gpus(float("nan")), 1),
        ([], ""),
        (RuntimeError("nvidia-smi failed"), ""),
        (OSError("no driver"), ""),
    ])
    def test_average_load_in_percent(self, machine, answer, expected):
        machine.gputil.answer = answer
        stats = machine.sampler(0.05)
        value = stats._get_gpu_usage()
        assert value == expected and type(value) is type(expected)
        wait_until(lambda: stats.mem_usage == 42.0, 10, "the first cycle", interval=0.005)
        assert stats.gpu_usage == expected

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
    def test_the_query_guard_takes_errors_not_interrupts(self, machine, interrupt):
        machine.hold_first_cycle()  # the sampler's own thread does not query meanwhile
        stats = machine.sampler(0.05)
        machine.gputil.answer = interrupt
        with pytest.raises(type(interrupt)):
            stats._get_gpu_usage()
        machine.gputil.answer = []

    def test_only_the_query_is_guarded(self, machine):
        machine.gputil.answer = gpus(None)
        with machine.catching() as errors:
            stats = machine.sampler(0.05)
            with pytest.raises(TypeError):
                stats._get_gpu_usage()
            sampler_thread(stats).join(10)
        assert [type(e) for e in errors] == [TypeError]


def test_real_psutil_on_a_machine_without_gpu(samplers):
    # This machine has no nvidia-smi: GPUtil answers no GPU, and the load reads "".
    stats = samplers.make(refresh_interval=0.05)
    wait_until(lambda: stats.mem_usage != 0, 10, "the first cycle", interval=0.005)
    assert isinstance(stats.cpu_usage, float) and 0 <= stats.cpu_usage <= 100
    assert isinstance(stats.mem_usage, float) and 0 < stats.mem_usage <= 100
    assert stats.gpu_usage == ""
    assert stats._get_mem_usage() == pytest.approx(psutil.virtual_memory().percent, abs=5)


def test_process_exits_cleanly_with_samplers_mid_cycle(fresh_python):
    # Samplers busy in a slow GPU query and sleeping on a short interval while the interpreter
    # shuts down: the process must end normally, every time.
    snippet = """
        import time, types
        from kestrova import hardware

        def getGPUs():
            time.sleep(0.01)
            return [types.SimpleNamespace(load=sum(range(20000)) and 0.5)]

        hardware.GPUtil = types.SimpleNamespace(getGPUs=getGPUs)
        samplers = [hardware.HardwareStats(0.001) for _ in range(6)]
        time.sleep(0.05)
        print("ok")
    """
    for _ in range(5):
        proc = fresh_python(snippet, check=False)
        # Nothing on standard error either: a sanitized build reports there a thread ended inside
        # its C++ frames.
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("interval", [60, 0.001])
def test_the_sampler_threads_are_stopped_and_joined_before_the_interpreter_ends(fresh_python, interval):
    # A daemon thread still running when the interpreter goes down is ended inside its C++ frames
    # (the sanitized build aborts there), so the last exit hook must find them all gone, however
    # long the interval they sleep, and soon after the program's end.
    snippet = f"""
        import atexit, json, threading, time

        ended = {{}}

        def report():  # registered first, so it runs after every hook of the module
            print(json.dumps({{"alive": [t.name for t in samplers if t.is_alive()],
                               "seconds": time.monotonic() - ended["at"]}}))

        atexit.register(report)
        from kestrova import hardware

        before = set(threading.enumerate())
        stats = [hardware.HardwareStats({interval!r}) for _ in range(3)]
        samplers = set(threading.enumerate()) - before
        while any(s.mem_usage == 0 for s in stats):
            time.sleep(0.01)
        ended["at"] = time.monotonic()
    """
    proc = fresh_python(snippet)
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["alive"] == [] and report["seconds"] < 4, proc.stdout
