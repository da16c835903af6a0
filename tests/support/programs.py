"""Programs that open a session in a child process against the virtual hub,
for the tests of how sessions end and how stimulation is bounded. A
program says what it did in a file (its standard streams may be closed)."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quorvel_link

from tests.support.virtual_hub import channel_states

SOURCE = str(Path(quorvel_link.__file__).parent.parent)

#: The signals the tests send to their programs: at their default actions in
#: a program, whatever the test runner was started with.
TEST_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


def default_signals():
    """For ``preexec_fn`` of a program the tests send signals to: SIGHUP,
    SIGINT and SIGTERM at their default actions and not blocked, as in a
    program started from a terminal. A suite started under ``nohup`` (SIGHUP
    ignored) or in the background of a shell (SIGINT ignored) would
    otherwise hand that on, and the program would never see the signal."""
    for number in TEST_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, TEST_SIGNALS)


@contextlib.contextmanager
def signals_at_default():
    """The same in the test's own process, for the body (the dispositions
    the test runner had come back after it)."""
    before = {number: signal.getsignal(number) for number in TEST_SIGNALS}
    try:
        for number in TEST_SIGNALS:
            if number != signal.SIGINT:  # the runner's own KeyboardInterrupt stays
                signal.signal(number, signal.SIG_DFL)
        yield
    finally:
        for number, handler in before.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)

PROLOGUE = """
import multiprocessing, os, resource, signal, sys, threading, time
from pathlib import Path
from quorvel_link import BoundStoppedError, GuardianError, PortError, StimulatorError, Stimulator
port, serial, log, ready = sys.argv[1:5]
def say(text):
    with open(ready, "a") as f:
        f.write(text + "\\n")
"""

#: The session most programs open: both channels set and started.
SESSION = """
stim = Stimulator(port, serial, timeout=1.0, frame_gap={gap}, guardian_log=log{options})
stim.set_amplitude(1, 5)
stim.set_amplitude(2, 7)
stim.start(1)
stim.start(2)
say("stimulating")
"""


class Program:
    """A program that runs `session` (formatted with `gap` and `options`)
    and then `body`, in a process group of its own."""

    def __init__(self, vh, tmp_path, body, *, gap, session=SESSION, options="", shell="", extra=()):
        script = tmp_path / "program.py"
        script.write_text(PROLOGUE + session.format(gap=gap, options=options) + textwrap.dedent(body))
        self.said_path = tmp_path / "said.txt"
        self.log = tmp_path / "guardian.log"
        env = {**os.environ, "PYTHONPATH": SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")}
        argv = [sys.executable, str(script), vh.port, vh.serial, str(self.log), str(self.said_path), *extra]
        if shell:  # e.g. "<&- >&-": the program's standard streams closed
            argv = ["bash", "-c", 'exec "$@" ' + shell, "program", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True,
                                     preexec_fn=default_signals)

    def said(self):
        return self.said_path.read_text().splitlines() if self.said_path.exists() else []

    def wait_for(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(line.startswith(text) for line in self.said()):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        self.proc.kill()
        _, err = self.proc.communicate()
        pytest.fail(f"the program did not say {text!r}; it said {self.said()}; stderr: {err.decode()}")

    def logged(self, text, seconds=10):
        """Whether the guardian's log says `text` within `seconds` (it acts
        first and speaks after: its log may come after the port is free)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.log.exists() and text in self.log.read_text():
                return True
            time.sleep(0.02)
        return False

    def finish(self, timeout=30):
        _, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, err.decode()

    def end(self):
        """Kills the program if it still runs (its guardian then acts)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


def stopped_within(vh, seconds):
    """True once both channels are off within `seconds` (read once the port
    is free), else the last states read."""
    deadline = time.monotonic() + seconds
    states = None
    while time.monotonic() < deadline:
        try:
            states = channel_states(vh, exclusive=True)
        except Exception:  # the port still held
            time.sleep(0.05)
            continue
        if states == (0, 0):
            return True
        time.sleep(0.05)
    return states


def hub_events(vh):
    """(seconds, direction, text) of each line of the virtual hub's log."""
    events = []
    for line in vh.log_text().splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in ("rx", "tx"):
            events.append((float(parts[0]), parts[1], parts[2]))
    return events


def first_after(events, text, after=0.0):
    """The time of the first request received at or after `after` whose
    line contains `text`, or None."""
    return next((when for when, kind, what in events if kind == "rx" and when >= after and text in what), None)


def opens_as_nobody(device):
    """What a shell of the user nobody says when it opens `device` for
    reading and writing: "" when it could."""
    done = subprocess.run(["sh", "-c", 'exec 3<>"$1"', "sh", device], user=65534, group=65534, extra_groups=[],
                          capture_output=True, text=True, timeout=30)
    return "" if done.returncode == 0 else done.stderr
