"""Stimulation stopped however the program ends: SIGTERM and SIGHUP (sent
to a child process, at rest, in the middle of an exchange, during an
export), the program's own handlers, SIGKILL, os._exit, a crash and half a
frame left on the line (the guardian), daemon threads at exit, and a second
program on the same port."""

import errno
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import quorvel_link
import quorvel_link.lifecycle.signals
from quorvel_link import PortError, Stimulator
from quorvel_link.hubsim import find_hubsim

from tests.support import ROOT
from tests.support.programs import default_signals, opens_as_nobody, signals_at_default, stopped_within
from tests.support.timing import within
from tests.support.virtual_hub import channel_states

pytestmark = [pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built"),
              pytest.mark.skipif(os.name != "posix", reason="POSIX signals and the guardian")]

GAP = 0.3  # the virtual hub's frame gap here, in seconds
SOURCE = str(Path(quorvel_link.__file__).parent.parent)

PROLOGUE = """
import os, signal, sys, threading, time
from quorvel_link import PortError, Stimulator
port, serial, log, path = sys.argv[1:5]
"""

SESSION = """
stim = Stimulator(port, serial, timeout={timeout}, frame_gap={gap}, guardian_log=log{options})
stim.set_amplitude(1, 5)
stim.set_amplitude(2, 7)
stim.start(1)
stim.start(2)
print("stimulating", flush=True)
"""


@pytest.fixture
def hub(virtual_hub_factory):
    with within(120, "the test"):
        yield lambda *options: virtual_hub_factory("--frame-gap-ms", int(GAP * 1000), *options)


def child(vh, tmp_path, body, *, before="", options="", timeout=0.5):
    """A program that opens a session on `vh`, starts both channels and
    then runs `body`; returns it once it has said it is stimulating."""
    script = tmp_path / "program.py"
    script.write_text(PROLOGUE + textwrap.dedent(before) + SESSION.format(gap=GAP, options=options, timeout=timeout)
                      + textwrap.dedent(body))
    env = {**os.environ, "PYTHONPATH": SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")}
    proc = subprocess.Popen([sys.executable, str(script), vh.port, vh.serial, str(tmp_path / "guardian.log"),
                             str(tmp_path / "history.csv")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True,
                            preexec_fn=default_signals)
    line = proc.stdout.readline()
    if line != b"stimulating\n":
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the program did not start stimulating: {line + out!r} {err.decode()}")
    return proc


def finish(proc, timeout=30):
    """Waits for the program and for everything holding its stderr (the
    guardian): (exit status, stdout, stderr)."""
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


def in_turn(vh):
    """Whether every request the virtual hub got was answered before the
    next one came (no frame cut into another exchange)."""
    kinds = [line.split()[1] for line in vh.log_text().splitlines() if line.split()[1:2] in (["rx"], ["tx"])]
    return all(a != b for a, b in zip(kinds, kinds[1:]))


# -- SIGTERM and SIGHUP ----------------------------------------------------------

# At rest: short sleeps. The signal may come before a sleep has begun (the
# program has just said it is stimulating), and its handler runs at the next
# check for signals between bytecodes; CPython 3.14 and later check at fewer
# places, so one long sleep could begin after the signal came and run to its
# end first.
BODIES = {
    "at rest": "while True:\n    time.sleep(0.1)\n",
    "inside an exchange": "while True:\n    stim.amplitude(1)\n",
    "during an export": "while True:\n    stim.export(path)\n",
}


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=lambda n: n.name)
@pytest.mark.parametrize("where", BODIES)
def test_a_signal_stops_both_channels_and_ends_with_its_status(hub, tmp_path, number, where):
    # A relay latency puts most of the time inside exchanges.
    vh = hub("--latency-ms", 40, "--records", 300)
    proc = child(vh, tmp_path, BODIES[where])
    proc.send_signal(number)
    status, out, err = finish(proc)
    assert status == -number
    assert f"{number.name}: stopping stimulation and closing 1 session" in err
    assert in_turn(vh)
    assert channel_states(vh) == (0, 0)
    assert not (tmp_path / "guardian.log").exists()  # a clean close: nothing for the guardian to do
    assert not list(tmp_path.glob(".history.csv.*")) or where == "during an export"


# (what the program had for SIGTERM before its session, the outcome)
PREVIOUS = [
    ("its own handler", """
        def own(number, frame):
            print(f"own handler; the layer's is gone: {signal.getsignal(number) is own}", file=sys.stderr,
                  flush=True)
            sys.exit(7)
        signal.signal(signal.SIGTERM, own)
     """, "", signal.SIGTERM, 7, "own handler; the layer's is gone: True"),
    ("ignored", """
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
     """, "", signal.SIGHUP, 0, "survived"),
    ("opted out", "", ", handle_signals=False", signal.SIGTERM, -signal.SIGTERM,
     "both channels stopped and the hub told to disconnect"),
]


@pytest.mark.parametrize("name, before, options, number, status, said", PREVIOUS, ids=[p[0] for p in PREVIOUS])
def test_the_programs_own_handling_of_a_signal_comes_after_the_stop(hub, tmp_path, name, before, options,
                                                                    number, status, said):
    vh = hub()
    proc = child(vh, tmp_path, """
        for _ in range(40):
            time.sleep(0.05)
        print("survived", file=sys.stderr, flush=True)
        stim.close()
    """, before=before, options=options)
    proc.send_signal(number)
    got, out, err = finish(proc)
    assert got == status
    assert said in err
    if name == "its own handler":
        assert err.index("stopping stimulation") < err.index("own handler")
    assert channel_states(vh) == (0, 0)


def test_the_layers_handlers_come_and_go_with_the_sessions(hub):
    first, second = hub(), hub()
    with signals_at_default():  # as in a program started from a terminal (the runner may ignore SIGHUP)
        own = {number: signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)}
        one = Stimulator(first.port, first.serial, timeout=0.5)
        two = Stimulator(second.port, second.serial, timeout=0.5)
        assert sorted(quorvel_link.lifecycle.signals.installed()) == [signal.SIGHUP, signal.SIGTERM]
        one.close()
        assert all(signal.getsignal(number) is not handler for number, handler in own.items())
        two.close()
        assert all(signal.getsignal(number) is handler for number, handler in own.items())
        assert quorvel_link.lifecycle.signals.installed() == {}


# -- the guardian: the program vanishes --------------------------------------------

VANISHING = [
    # (how, body of the program, its exit status; None: killed from outside)
    ("SIGKILL", "time.sleep(60)\n", -signal.SIGKILL),
    ("os._exit", "os._exit(3)\n", 3),
    # (a sanitizer build turns the crash into an abort)
    ("a crash", "import ctypes\nctypes.string_at(0)\n", (-signal.SIGSEGV, -signal.SIGABRT)),
    # (half a frame is only ever left by a program that dies inside an exchange)
    ("half a frame, then os._exit", "with stim._line.exchange('dying'):\n"
                                    "    stim._line.wire.inner.write(b'#!E\\x10\\x01')\n    os._exit(3)\n", 3),
    ("SIGKILL in an exchange", "while True:\n    stim.amplitude(1)\n", -signal.SIGKILL),
    ("the process group killed", "time.sleep(60)\n", -signal.SIGKILL),
]


@pytest.mark.parametrize("how, body, status", VANISHING, ids=[v[0] for v in VANISHING])
def test_the_guardian_stops_both_channels_when_the_program_vanishes(hub, tmp_path, how, body, status):
    vh = hub("--latency-ms", 20)
    proc = child(vh, tmp_path, body)
    if how == "the process group killed":
        os.killpg(proc.pid, signal.SIGINT)  # what Ctrl+C sends to the group, then the kill
        os.killpg(proc.pid, signal.SIGKILL)
    elif status == -signal.SIGKILL:
        proc.kill()
    got, out, err = finish(proc)
    assert got in (status if isinstance(status, tuple) else (status,))
    said = (tmp_path / "guardian.log").read_text()
    assert "the program ended without closing its session with stimulator 123456" in said
    assert "both channels stopped and the hub told to disconnect" in said
    assert "sending it again" not in said  # each frame taken whole: a half frame was dropped first
    assert "both channels stopped" in err  # also on the program's stderr
    assert channel_states(vh) == (0, 0)


def test_after_a_clean_close_the_guardian_has_ended(hub, tmp_path):
    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=0.5, guardian_log=tmp_path / "guardian.log") as stim:
        guardian = stim._line.guardian.proc
        assert guardian.poll() is None
    assert guardian.returncode == 0
    assert not (tmp_path / "guardian.log").exists()


# -- daemon threads at exit ------------------------------------------------------

DAEMONS = {
    "a daemon thread stimulating": """
        def work():
            while True:
                try:
                    stim.set_amplitude(1, 5)
                    stim.start(1)
                    stim.battery()
                except PortError:
                    return
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.1)
    """,
    "a daemon thread closing as the program ends": """
        def work():
            time.sleep(0.1)
            stim.close()
        threading.Thread(target=work, daemon=True).start()
        def poll():
            while True:
                stim.stimulating(2)
        threading.Thread(target=poll, daemon=True).start()
        time.sleep(0.1)
    """,
}
RUNS = 10


@pytest.mark.parametrize("case", DAEMONS)
def test_daemon_threads_at_exit_end_cleanly_with_the_channels_off(hub, tmp_path, case):
    vh = hub()
    for run in range(RUNS):
        proc = child(vh, tmp_path, DAEMONS[case])
        status, out, err = finish(proc)
        assert status == 0, f"run {run}: exit status {status}: {err}"
        assert channel_states(vh) == (0, 0), f"run {run}"
        assert not (tmp_path / "guardian.log").exists(), f"run {run}: the session was not closed"


# -- one program per port --------------------------------------------------------

def test_a_second_program_on_the_port_is_refused_and_the_first_goes_on(hub, tmp_path):
    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=0.5) as stim:
        stim.start(1)
        env = {**os.environ, "PYTHONPATH": SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")}
        other = subprocess.run([sys.executable, "-m", "quorvel_link", "--port", vh.port, "--serial", vh.serial,
                                "info"], capture_output=True, text=True, env=env, timeout=30)
        assert other.returncode == 3
        assert f"the serial port {vh.port} is in use by another program" in other.stderr
        assert "close it first" in other.stderr
        with pytest.raises(PortError, match="is in use by another program"):
            Stimulator(vh.port, vh.serial, timeout=0.5)
        assert stim.stimulating(1) is True  # untouched
    assert channel_states(vh) == (0, 0)


@pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0, reason="the child gives up root to be another user")
def test_while_a_session_holds_the_port_no_other_user_can_open_it_at_all(hub):
    """Not only programs that ask for the advisory lock: the terminal is
    in exclusive mode while the session holds it, and no longer after the
    clean close."""
    vh = hub()
    os.chmod(vh.port, 0o666)
    assert opens_as_nobody(vh.port) == ""
    with Stimulator(vh.port, vh.serial, timeout=0.5) as stim:
        stim.start(1)
        assert os.strerror(errno.EBUSY) in opens_as_nobody(vh.port)
        assert stim.stimulating(1) is True  # untouched
    assert opens_as_nobody(vh.port) == ""


# -- SIGTERM against a hub that has gone silent, or answers late -------------------

AWAKE = "time.sleep(60)\n"
SILENT = {
    "at rest": AWAKE,
    "inside an exchange": """
        while True:
            try:
                stim.amplitude(1)
            except StimulatorError:
                pass
    """,
    "inside reconnect()": """
        while True:
            try:
                stim.reconnect()
            except StimulatorError:
                pass
    """,
}
TIMEOUT = 0.5  # the programs' read timeout


@pytest.mark.parametrize("where", SILENT)
def test_sigterm_ends_the_program_in_time_whatever_the_silent_hub_does(hub, tmp_path, where):
    """Once a stop has gone unanswered, the close sends its other stops
    without waiting and skips the disconnect: the program ends within one
    timeout + the frame gap + 1 s. The virtual hub is stopped (SIGSTOP):
    it reads nothing and answers nothing until it is let go again."""
    vh = hub()
    proc = child(vh, tmp_path, SILENT[where], before="from quorvel_link import StimulatorError\n")
    os.kill(vh.sim.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(TIMEOUT + 0.2)  # the program is waiting for an answer now (or asleep)
        took, (status, out, err) = sigterm(proc)
    finally:
        os.kill(vh.sim.proc.pid, signal.SIGCONT)
    assert status == -signal.SIGTERM, err
    assert took <= TIMEOUT + GAP + 1, err
    if where != "inside reconnect()":  # a reconnect that failed leaves the stops to its guardian
        assert within_log(vh, "STOP_STIMULATION 02")
        assert "D disconnect" not in vh.log_text(), "the disconnect waits for an answer: it is skipped"
        assert channel_states(vh) == (0, 0)


def test_sigterm_ends_the_program_in_time_when_every_answer_comes_late(hub, tmp_path):
    """Each stop and the disconnect answered just inside the timeout: the
    close keeps to one timeout from the signal, its last stop sent without
    waiting once that is spent."""
    timeout = 2.0
    late = [option for code in ("0x02", "D") for option in ("--fault", f"late={int(timeout * 950)}:{code}")]
    vh = hub(*late)
    proc = child(vh, tmp_path, AWAKE, timeout=timeout)
    took, (status, out, err) = sigterm(proc)
    assert status == -signal.SIGTERM, err
    assert took <= timeout + GAP + 1, err
    assert within_log(vh, "STOP_STIMULATION 02")
    assert stopped_within(vh, 10) is True  # read once the late answers are in


def sigterm(proc):
    """Sends SIGTERM: (seconds until the program ended, what finish() gives).
    The program's own end: a guardian left to stop the channels (after a
    reconnect that failed) may hold its stderr longer."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)
    took = time.monotonic() - sent
    return took, finish(proc)


def within_log(vh, text, seconds=5):
    """Whether `text` appears in the virtual hub's log within `seconds`
    (it reads what was written while it was stopped once it goes on)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in vh.log_text():
            return True
        time.sleep(0.05)
    return False


def test_every_test_the_guide_names_for_an_ending_exists():
    import re

    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    table = guide[guide.index("### Every way a session ends"):]
    named = set(re.findall(r"`(tests/\w+/test_\w+\.py)::(test_\w+)`", table))
    assert len(named) > 5
    for path, name in sorted(named):
        source = (ROOT / path).read_text(encoding="utf-8")
        assert f"def {name}(" in source, f"the guide names {path}::{name}, which does not exist"


def test_sigterm_to_the_tool_during_an_export_stops_and_keeps_the_old_file(hub, tmp_path):
    vh = hub("--records", 3000, "--baud", 115200)
    target = tmp_path / "history.csv"
    target.write_text("the old file\n")
    env = {**os.environ, "PYTHONPATH": SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")}
    tool = subprocess.Popen([sys.executable, "-m", "quorvel_link", "--port", vh.port, "--serial", vh.serial,
                             "export", "--all", str(target)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=default_signals)
    while "E READ_AVAILABLE_HISTORY_EVENT" not in vh.log_text():
        assert tool.poll() is None
    tool.send_signal(signal.SIGTERM)
    status, out, err = finish(tool)
    assert status == -signal.SIGTERM
    assert "SIGTERM: stopping stimulation and closing 1 session" in err
    assert target.read_text() == "the old file\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["history.csv"]
    assert in_turn(vh) and "D disconnect" in vh.log_text()
    assert channel_states(vh) == (0, 0)
