"""What the guardian tests share: a program in a child process that opens
the virtual hub's port exclusively, starts a guardian, connects and
stimulates, then dies, hangs or freezes as a test says; the virtual hub's
log, its clock set by the program's first request, says when each request
came."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import serial

from quorvel_link.hubsim import find_hubsim
from quorvel_link.lifecycle.guardian import Guardian, guardian_binary

from tests.support.timing import within

def _missing():
    """What of the guardian and the virtual hub is not built, in words ("" when both are)."""
    there = {"quorvel-hubsim": find_hubsim() is not None, "quorvel-guardian": os.access(guardian_binary(), os.X_OK)}
    return " and ".join(name for name, built in there.items() if not built)


def needs_binaries():
    """Marks for tests that run the guardian and the virtual hub. A build
    without them fails those tests (CI must not pass by skipping them), unless
    QLH_ALLOW_MISSING_BINARIES is set, which skips them instead."""
    if not _missing():
        return []
    if os.environ.get("QLH_ALLOW_MISSING_BINARIES"):
        return [pytest.mark.skip(reason=_missing() + " not built")]
    return [pytest.mark.usefixtures("_missing_binaries")]


@pytest.fixture(scope="session")  # before any fixture that runs them
def _missing_binaries():
    pytest.fail(_missing() + " not built (make install builds them; QLH_ALLOW_MISSING_BINARIES=1 skips these "
                "tests instead)")


def now():
    """Seconds of CLOCK_BOOTTIME: the clock of the deadlines the guardian holds."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


GAP = 0.2  # the virtual hub's frame gap, in seconds, and the guardian's
LATE = GAP + 0.5  # the latest a stop may come after its bound
EARLY = 0.2  # the earliest before it
DURATION = 1.0
WATCHDOG = 0.5

PROLOGUE = """
import json, os, signal, sys, time
import serial
from QuorvelLinkHub import IlvexHub
from quorvel_link import GuardianError
from quorvel_link.lifecycle.guardian import Guardian

port, number, log, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)

def say(**what):
    os.write(out, (json.dumps(what) + "\\n").encode())

ser = serial.Serial(port, 115200, timeout=0.5, exclusive=True)
hub = IlvexHub()
hub.ser = ser
guardian = Guardian.start(ser.fileno(), port=port, serial=number, frame_gap={gap}, timeout=0.5, log_path=log)
guardian.wait_ready()
began = now()
with guardian.hold():
    assert hub.Connect(number) is True

def start(channel, duration=None):
    deadline = None if duration is None else now() + duration
    guardian.started(channel, deadline)
    with guardian.hold():
        assert hub.StartStimulation(channel) is True
    return deadline

def acted(limit=10):
    events, end = [], time.monotonic() + limit
    while not any(e[0] == "acted" for e in events) and time.monotonic() < end:
        events += guardian.check()
        time.sleep(0.01)
    return events

def states():
    with guardian.hold():
        return hub.ReadStimulationState(1), hub.ReadStimulationState(2)
"""


class Program:
    """A program running PROLOGUE and a body; it speaks JSON lines on a pipe
    of its own (its standard streams may be closed)."""

    def __init__(self, argv, tmp_path, stderr=subprocess.PIPE, **popen):
        self.log = tmp_path / "guardian.log"
        self._said, out = os.pipe()
        self.proc = subprocess.Popen([*argv, str(out)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=stderr, pass_fds=(out,), start_new_session=True, **popen)
        os.close(out)
        self.pid = self.proc.pid
        self.lines = []  # its standard error (the guardian's lines), once it has finished
        self._buffer = b""

    def said(self, timeout=20):
        """The next JSON line of the program."""
        end = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = end - time.monotonic()
            ready = left > 0 and select.select([self._said], [], [], left)[0]
            chunk = os.read(self._said, 65536) if ready else b""
            if not chunk:
                self.proc.kill()
                pytest.fail(f"the program said nothing more within {timeout} s; its stderr: "
                            + self.proc.communicate()[1].decode(errors="replace"))
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def finish(self, timeout=20):
        """Waits for the end of the program and of everything that shares its
        standard error (the guardian); its exit status."""
        self.lines = self.proc.communicate(timeout=timeout)[1].decode(errors="replace").splitlines()
        return self.proc.returncode

    def close(self):
        os.close(self._said)
        if self.proc.stderr:
            self.proc.stderr.close()


@pytest.fixture
def gap():
    """The frame gap of the virtual hub and of the program's guardian, in seconds."""
    return GAP


@pytest.fixture
def hub(virtual_hub_factory, gap):
    with within(120, "the test"):
        yield virtual_hub_factory("--frame-gap-ms", int(gap * 1000))


@pytest.fixture
def program(hub, tmp_path, gap):
    """program(*pieces, closed="", wrap=(), **popen) -> Program running
    PROLOGUE and the pieces (each dedented) on `hub`, under the command
    `wrap` (e.g. unshare) when given; its process group is killed after the
    test and its guardian waited for."""
    started = []

    def run(*pieces, closed="", wrap=(), **popen):
        body = "".join(textwrap.dedent(piece) for piece in pieces)
        script = tmp_path / f"program{len(started)}.py"
        script.write_text(PROLOGUE.format(gap=gap) + body)
        argv = [sys.executable, str(script), hub.port, hub.serial, str(tmp_path / "guardian.log")]
        if closed:  # e.g. "0<&- 1>&-", as cron leaves it: the port then takes number 0
            argv = ["sh", "-c", f'exec "$@" {closed}', "sh", *argv]
        started.append(Program([*wrap, *argv], tmp_path, **popen))
        return started[-1]

    yield run
    for p in started:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.proc.wait()
        p.close()


def wait_gone(pid, timeout=15):
    """Waits until process `pid` (not necessarily a child) has ended."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        assert select.select([fd], [], [], timeout)[0], f"process {pid} still runs after {timeout} s"
    finally:
        os.close(fd)


@pytest.fixture(scope="module")
def frames():
    """name -> (frame, expected answer), as the guardian prints them."""
    out = subprocess.run([guardian_binary(), "--print-frames"], capture_output=True, text=True, check=True).stdout
    return {name: (bytes.fromhex(frame), bytes.fromhex(answer))
            for name, frame, answer in (line.split() for line in out.splitlines())}


def requests(vh, began, frames):
    """(now(), name or the bytes) of every request the virtual hub
    got; its clock set by the program's connect, sent at `began`."""
    rows = []
    for line in vh.log_text().splitlines():
        if line[11:15].strip() == "rx":
            rows.append((float(line[:10]), bytes.fromhex(line[16:].split("  ")[0])))
    names = {frame: name for name, (frame, _) in frames.items()}
    offset = began - rows[0][0]
    return [(t + offset, names.get(data, data)) for t, data in rows]


def guardian_requests(vh, began, frames):
    return [(t, what) for t, what in requests(vh, began, frames) if isinstance(what, str)]


@pytest.fixture
def own_port(hub):
    """The virtual hub's port, opened exclusively by the test itself."""
    ser = serial.Serial(hub.port, 115200, timeout=0.5, exclusive=True)
    yield ser
    ser.close()


def start_here(ser, hub, log, gap=GAP):
    """A guardian of this process for the port `ser`, logging to `log`."""
    return Guardian.start(ser.fileno(), port=hub.port, serial=hub.serial, frame_gap=gap, timeout=0.5,
                          log_path=str(log))
