"""Running the programs: each in a session and process group of its own, their lines on one
printer, all stopped together, and none outliving the runner.

What stops the system: Ctrl-C, SIGTERM or SIGHUP to the runner; its terminal hanging up, or a
write to its own output failing (whoever leads the terminal's session: a `make` that leads it
never passes the hangup on); or one program ending by itself. Every group then gets SIGTERM,
and SIGKILL after the stop time.

What ends the programs when the runner is killed outright: the guard of `groups`, as for the
programs the tests start.
"""
import datetime
import os
import queue
import select
import signal
import socket
import stat
import subprocess
import threading
import time

import psutil

from tools.runner.groups import Guard
from tools.runner.lines import adapter
from tools.runner.prepare import LOOPBACK, port_is_free

STOP_SIGNALS = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}
# Noted beside the signals: the terminal hung up, or the runner's output can no longer be written.
LOST_OUTPUT = "lost output"
SYSTEM = "system"
# How a program ends when the runner's SIGTERM asks it to: by the signal, with 0, or with the
# status a shell gives for it.
ASKED_ENDS = (-signal.SIGTERM, 0, 128 + signal.SIGTERM)
PROBE_SECONDS = 0.2


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def terminal_fds():
    """The runner's own ends that tell of a lost terminal or reader: those on a terminal (a
    hangup), and its output when that is a pipe (its reader gone). An input pipe that ends is no
    hangup."""
    found = []
    for fd in (0, 1, 2):
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            continue
        if os.isatty(fd) or (fd != 0 and stat.S_ISFIFO(mode)):
            found.append(fd)
    return found


def answers(program):
    """Whether the program listens on its port: it accepts a connection, and the listener is one of
    its own processes, not whatever took the port before it could."""
    try:
        socket.create_connection((LOOPBACK, program.port), timeout=1).close()
    except OSError:
        return False
    try:
        leader = psutil.Process(program.process.pid)
        for process in [leader] + leader.children(recursive=True):
            if any(c.status == psutil.CONN_LISTEN and c.laddr.port == program.port
                   for c in process.net_connections(kind="tcp")):
                return True
    except psutil.Error:
        pass
    return False


class Program:
    def __init__(self, name, command, colour, port=None):
        self.name = name
        self.command = command
        self.colour = colour
        self.port = port
        self.process = None
        self.returncode = None
        self.reader = None
        self.killed = False  # sent SIGKILL at a stop


class System:
    """The Procfile's programs, each in a group of its own, their output on one printer.

    `ports` names the port of each program that listens; once all of them answer, `on_ready` is
    called and its answer, a line, is printed."""

    def __init__(self, programs, env, cwd, output, stop_seconds, ports=None, on_ready=None, environ=None):
        from honcho.colour import get_colours
        from honcho.printer import Printer

        ports = ports or {}
        colours = get_colours()
        self.programs = [Program(name, command, next(colours), ports.get(name))
                         for name, command in programs.items()]
        self.env = env
        # The user's own environment: what it asks to see of the programs' lines.
        self.environ = env if environ is None else environ
        self.cwd = cwd
        self.stop_seconds = stop_seconds
        self.on_ready = on_ready
        self.printer = Printer(output, width=max([len(SYSTEM)] + [len(name) for name in programs]))
        self.events = queue.Queue()
        self.signals = []
        self.failed = None  # the program that ended by itself first
        self.stopping = False
        self.is_ready = False
        self.output_lost = False
        self._losing = threading.Lock()

    def print(self, name, text, colour=None):
        from honcho.printer import Message
        try:
            self.printer.write(Message("line", text, datetime.datetime.now(), name, colour))
        except BlockingIOError:
            pass  # an output left non-blocking by another program, full for the moment: not lost
        except OSError:
            self.lose_output()

    def lose_output(self):
        """The terminal is gone (EIO, a hangup) or the reader of a pipe went away: as a hangup."""
        with self._losing:  # the terminal's watcher and a failed print may both notice it
            if self.output_lost:
                return
            self.output_lost = True
        # What is still buffered, and every later line, goes nowhere instead of failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        for fd in terminal_fds() + [1]:
            if fd != 0:
                os.dup2(devnull, fd)
        os.close(devnull)
        self.signals.append(LOST_OUTPUT)

    def _read(self, program):
        adapt = adapter(program.name, self.environ)
        for raw in iter(program.process.stdout.readline, b""):
            line = adapt(raw.decode("utf-8", "replace").rstrip("\r\n"))
            if line is not None:
                self.events.put(("line", program, line))
        program.process.stdout.close()
        self.events.put(("stop", program, program.process.wait()))

    def _watch_terminal(self, fds):
        poller = select.poll()
        for fd in fds:
            poller.register(fd, 0)  # hangups and errors are reported whatever is asked
        while not self.stopping:
            if poller.poll(PROBE_SECONDS * 1000):
                self.lose_output()
                return

    def _probe(self):
        waiting = [program for program in self.programs if program.port is not None and program.process]
        while waiting and not self.stopping:
            waiting = [program for program in waiting if not answers(program)]
            if waiting:
                time.sleep(PROBE_SECONDS)
        if not waiting:
            self.events.put(("ready", None, None))

    def _on_signal(self, signum, frame):
        # Only noted here: printing from a handler could land inside another print.
        self.signals.append(signum)

    def start(self, guard):
        prepare = guard.before_exec()
        for program in self.programs:
            try:
                program.process = subprocess.Popen(
                    program.command, shell=True, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                    preexec_fn=prepare)
            except OSError as e:
                self.print(SYSTEM, f"{program.name} could not start: {e}")
                program.returncode = 127
                self.failed = self.failed or program
                continue
            self.print(SYSTEM, f"{program.name} started (pid={program.process.pid})")
        # Threads start once every program runs: no process is forked while they run.
        for program in self.programs:
            if program.process is not None:
                program.reader = threading.Thread(target=self._read, args=(program,), daemon=True)
                program.reader.start()
        threading.Thread(target=self._watch_terminal, args=(terminal_fds(),), daemon=True).start()
        threading.Thread(target=self._probe, daemon=True).start()

    def _signal_all(self, signum, name):
        for program in self.programs:
            if program.process is not None and _group_alive(program.process.pid):
                if signum == signal.SIGKILL:
                    # The one stop that is news: a program that did not end when asked.
                    self.print(SYSTEM, f"sending {name} to {program.name} (pid {program.process.pid}): it did not "
                                       f"stop within {self.stop_seconds:g} s")
                    program.killed = True
                try:
                    os.killpg(program.process.pid, signum)
                except (ProcessLookupError, PermissionError):
                    pass

    def _all_gone(self):
        return all(program.process is None or (program.returncode is not None
                                                and not _group_alive(program.process.pid))
                   for program in self.programs)

    def _ended(self, program, returncode):
        program.returncode = returncode
        if self.stopping and returncode in ASKED_ENDS:
            # It ended as it was asked to: no failure to report.
            self.print(SYSTEM, f"{program.name} stopped")
        elif self.stopping and program.killed and returncode in (-signal.SIGKILL, 128 + signal.SIGKILL):
            self.print(SYSTEM, f"{program.name} stopped (killed)")
        else:
            self.print(SYSTEM, f"{program.name} stopped ({describe_status(returncode)})")
        if self.stopping:
            return
        self.failed = program
        # Its port held by something else once none of its processes is left.
        taken = (program.port is not None and not _group_alive(program.process.pid)
                 and not port_is_free(program.port))
        if taken:
            # Another start chose the same free port at the same moment, or something took it
            # since it was chosen: nothing is moved, everything named it already.
            self.print(SYSTEM, f"port {program.port} was taken by another program before the {program.name} "
                               f"could listen on it: stopping everything; start again")
        else:
            self.print(SYSTEM, f"{program.name} ended by itself: stopping the others")

    def run(self):
        """Runs the programs until a signal or until one ends; answers the exit status."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._on_signal)
        guard = Guard()
        try:
            self.start(guard)
            return self._supervise()
        finally:
            self.stopping = True
            guard.release()

    def _supervise(self):
        kill_at = give_up_at = None
        while True:
            try:
                kind, program, data = self.events.get(timeout=0.1)
            except queue.Empty:
                pass
            else:
                if kind == "line":
                    self.print(program.name, data, program.colour)
                elif kind == "stop":
                    self._ended(program, data)
                elif not self.stopping:
                    self.is_ready = True
                    line = self.on_ready() if self.on_ready else None
                    if line:
                        self.print(SYSTEM, line)
            if self.signals and kill_at is None:
                # Ctrl-C, `kill` and a closed terminal are one request: to stop. One line says so.
                cause = self.signals[0]
                self.print(SYSTEM, "output lost (terminal closed?): stopping" if cause == LOST_OUTPUT
                           else "stopping")
            if kill_at is None and (self.signals or self.failed):
                self.stopping = True
                self._signal_all(signal.SIGTERM, "SIGTERM")
                kill_at = time.monotonic() + self.stop_seconds
                give_up_at = kill_at + 10
            if kill_at is not None and time.monotonic() >= kill_at:
                self._signal_all(signal.SIGKILL, "SIGKILL")
                kill_at = float("inf")
            if self._all_gone() and self.events.empty():
                self.print(SYSTEM, "all stopped")
                break
            if give_up_at is not None and time.monotonic() > give_up_at:
                # A member of a group that its own parent never reaps: nothing more to send it.
                self.print(SYSTEM, "gave up waiting for the programs' processes to end")
                break
        return exit_status(self.failed)


def describe_status(returncode):
    """A program's end in words: its status, or the signal that ended it (never a negative code)."""
    if returncode is not None and returncode < 0:
        try:
            return f"ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"ended by signal {-returncode}"
    return f"status {returncode}"


def exit_status(failed):
    """0 for a stop that was asked for; for a program that ended by itself, its failure."""
    if failed is None:
        return 0
    code = failed.returncode
    if code is None or code == 0:
        return 1  # it was not asked to end: a failure even when it says otherwise
    return 128 - code if code < 0 else code
