"""The guardian process (quorvel-guardian) and its client, without a
session: a program in a child process opens the virtual hub's port
exclusively, starts a guardian, connects and stimulates, then dies, hangs
or freezes in one of the ways below. The virtual hub's log, its clock set
by the program's first request, says when each stop came."""

import errno
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
import serial
from QuorvelLinkHub import IlvexHub

from quorvel_link import GuardianError
from quorvel_link.lifecycle.guardian import Guardian, guardian_binary

from tests.lifecycle.guardian_programs import (  # noqa: F401 (fixtures)
    EARLY, GAP, LATE, DURATION, WATCHDOG, _missing_binaries, frames, gap, guardian_requests, hub, needs_binaries, now,
    own_port, program, requests, start_here, wait_gone)
from tests.support.ports import FakePort
from tests.support.programs import opens_as_nobody
from tests.support.virtual_hub import channel_states

pytestmark = needs_binaries()


def test_the_guardian_sends_the_frames_the_driver_writes(frames):
    port = FakePort(replies=[frames["stop-1"][1], frames["stop-2"][1], frames["disconnect"][1]])
    hub = IlvexHub()
    hub.ser = port
    assert (hub.StopStimulation(1), hub.StopStimulation(2), hub.Disconnect()) == (True, True, True)
    assert port.writes == [frames[name][0] for name in ("stop-1", "stop-2", "disconnect")]


@pytest.mark.parametrize("args, said", [
    ([], "--pid is required"),
    (["--pid", "2", "--port-fd", "1", "--control-fd", "4", "--lock-fd", "5"], "--port-fd: expected a whole number from 3"),
    (["--pid", "2", "--port-fd", "997", "--control-fd", "998", "--lock-fd", "999"], "descriptor 997 is not open"),
    (["--pid", "2", "--frame-gap", "soon"], "--frame-gap: expected seconds"),
    (["--pid", "0"], "--pid: expected a whole number from 1"),
    (["--pid", "2", "--stop-group", "staff"], "--stop-group: expected a whole number"),  # a group id, not a name
])
def test_bad_arguments_end_with_status_2_and_say_which(args, said):
    done = subprocess.run([guardian_binary(), *args], capture_output=True, text=True)
    assert done.returncode == 2
    assert said in done.stderr


# -- the program is gone -----------------------------------------------------------------

# (how, the body after both channels started, how the test ends it: "kill" SIGKILL,
# "group" SIGKILL to its process group; None: the program ends itself and says when)
GONE = [
    ("SIGKILL", "time.sleep(60)\n", "kill"),
    ("os._exit", "say(end=now())\nos._exit(3)\n", None),
    # The program is another one now: its end of the control socket closed on exec.
    ("os.execv", """
        say(end=now())
        os.execv(sys.executable, [sys.executable, "-c", "import time; time.sleep(60)"])
     """, None),
    ("a forked child keeps the socket", """
        if os.fork() == 0:
            time.sleep(60)
            os._exit(0)
        time.sleep(60)
     """, "kill"),
    ("its descriptors closed, then a normal exit", """
        os.closerange(3, out)  # all but the pipe it speaks on
        os.closerange(out + 1, 1 << 16)
        say(closed=guardian.close(), end=now())
        sys.exit(0)
     """, None),
    ("its process group killed", "time.sleep(60)\n", "group"),
    ("started with stdin and stdout closed", "time.sleep(60)\n", "kill"),
    ("started with all three standard streams closed", "time.sleep(60)\n", "kill"),
]
CLOSED = {"started with stdin and stdout closed": "0<&- 1>&-",
          "started with all three standard streams closed": "0<&- 1>&- 2>&-"}


@pytest.mark.parametrize("how, body, ending", GONE, ids=[g[0] for g in GONE])
def test_when_the_program_is_gone_both_channels_stop_and_the_hub_disconnects(hub, program, frames, how, body,
                                                                              ending):
    p = program("""
        start(1)
        start(2)
        low = [os.readlink(f"/proc/self/fd/{n}") for n in (0, 1, 2) if os.path.exists(f"/proc/self/fd/{n}")]
        kept = {n: os.readlink(f"/proc/{guardian.pid}/fd/{n}") for n in (0, 1, 2)}
        say(began=began, guardian=guardian.pid, port=ser.fileno(), low=low, kept=kept,
            stderr=os.readlink("/proc/self/fd/2") if sys.stderr else "/dev/null")
    """, body, closed=CLOSED.get(how, ""))
    info = p.said()
    guardian = info["guardian"]
    # Its standard streams: nothing of the program's but its stderr, if it had one (without one,
    # number 2 is a pipe of pyserial's).
    assert info["kept"] == {"0": "/dev/null", "1": "/dev/null", "2": info["stderr"]}
    if how in CLOSED:
        assert info["port"] == 0  # the port took the number of the closed stdin
        # None of the guardian's descriptors (its socket, its memory file) in 0-2, where prints would go.
        assert not [name for name in info["low"] if name.startswith("socket:") or "memfd:" in name]
    if ending == "group":
        # Neither a kill by the interpreter's name nor one of the program's group reaches it,
        # nor what a terminal sends.
        assert Path(f"/proc/{guardian}/comm").read_text() == "quorvel-guardia\n"
        assert os.getsid(guardian) == guardian != os.getsid(p.pid)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            os.kill(guardian, number)
    if ending is None:
        info.update(p.said())
        end = info["end"]
    else:
        end = now()
        if ending == "group":
            os.killpg(p.pid, signal.SIGKILL)
        else:
            p.proc.kill()
    wait_gone(guardian)
    sent = guardian_requests(hub, info["began"], frames)
    assert [what for _, what in sent] == ["stop-1", "stop-2", "disconnect"]
    assert all(end - EARLY <= t <= end + LATE for t, _ in sent), (end, sent)
    said = p.log.read_text()
    assert "the program ended without closing its session with stimulator 123456" in said
    assert "both channels stopped and the hub told to disconnect" in said
    if how == "its descriptors closed, then a normal exit":
        assert info["closed"] is False  # the close could not reach the guardian, and did not end it
    assert channel_states(hub) == (0, 0)


# -- bounds while the program lives ----------------------------------------------------------

# (what the program does once channel 1 is started with a duration, whether the test
# must wake it with SIGCONT)
HANGING = [
    ("sleeping", f"time.sleep({DURATION} + 1.5)\n", False),
    ("frozen by SIGSTOP", "os.kill(os.getpid(), signal.SIGSTOP)\n", True),
    ("stuck inside an exchange", f"with guardian.hold():\n    time.sleep({DURATION} + 1.5)\n", False),
    # (just before the guardian acts: the hub still holds the half frame then)
    ("frozen with half a frame written", """
        with guardian.hold():
            time.sleep(deadline + 0.05 - now())
            os.write(ser.fileno(), b"#!E")
            os.kill(os.getpid(), signal.SIGSTOP)
     """, True),
]


def wait_for_request(vh, began, frames, name, timeout=10):
    end = time.monotonic() + timeout
    while not any(what == name for _, what in guardian_requests(vh, began, frames)):
        assert time.monotonic() < end, f"no {name} within {timeout} s"
        time.sleep(0.02)


@pytest.mark.parametrize("how, body, frozen", HANGING, ids=[h[0] for h in HANGING])
def test_a_duration_runs_out_while_the_program_cannot_stop_it(hub, program, frames, how, body, frozen):
    p = program(f"""
        deadline = start(1, {DURATION})
        start(2)
        say(began=began, deadline=deadline)
    """, body, """
        events = acted()
        say(events=events, states=states(), closed=guardian.close())
    """)
    info = p.said()
    if frozen:
        wait_for_request(hub, info["began"], frames, "stop-1")
        os.kill(p.pid, signal.SIGCONT)
    info.update(p.said())
    assert info["events"] == [["acting", [], "duration", False], ["acted", [1], "duration", True]]
    assert info["states"] == [0, 1]  # only the channel with the duration stopped
    got = requests(hub, info["began"], frames)
    # The program's connect and two starts, the guardian's one stop (taken whole the first
    # time; no disconnect), the program's two reads.
    assert len(got) == 6 and got[3][1] == "stop-1", got
    deadline = info["deadline"]
    assert deadline - EARLY <= got[3][0] <= deadline + LATE, (deadline, got)
    assert info["closed"] is True
    assert p.finish() == 0
    said = p.log.read_text()
    assert "channel 1 stopped" in said and "sending it again" not in said


@pytest.mark.parametrize("pings", [True, False], ids=["pinging", "silent"])
def test_the_watchdog_stops_both_channels_only_when_the_program_falls_silent(hub, program, frames, pings):
    p = program(f"""
        guardian.watchdog({WATCHDOG})
        start(1)
        start(2)
        last = now()
        say(began=began, last=last)
        if {pings}:
            while now() < last + 5 * {WATCHDOG}:
                guardian.alive()
                time.sleep({WATCHDOG} / 5)
            events = guardian.check()
        else:
            events = acted()
        say(events=events, states=states(), closed=guardian.close())
    """)
    info = p.said()
    info.update(p.said())
    sent = guardian_requests(hub, info["began"], frames)
    if pings:
        assert info["events"] == [] and info["states"] == [1, 1] and sent == []
    else:
        assert info["events"] == [["acting", [], "watchdog", False], ["acted", [1, 2], "watchdog", True]]
        assert info["states"] == [0, 0]
        assert [what for _, what in sent] == ["stop-1", "stop-2"]
        bark = info["last"] + WATCHDOG
        assert all(bark - EARLY <= t <= bark + LATE for t, _ in sent), (bark, sent)
    assert info["closed"] is True
    assert p.finish() == 0


# -- the port, the hub, the guardian itself -------------------------------------------------

TAKER = """
import json, sys, time
import serial
from QuorvelLinkHub import IlvexHub
port, number = sys.argv[1:3]
print("trying", flush=True)
while True:
    try:
        ser = serial.Serial(port, 115200, timeout=0.5, exclusive=True)
        break
    except serial.SerialException:
        time.sleep(0.001)
got = time.clock_gettime(time.CLOCK_BOOTTIME)
hub = IlvexHub()
hub.ser = ser
hub.Connect(number)
print(json.dumps({"got": got, "states": [hub.ReadStimulationState(1), hub.ReadStimulationState(2)]}), flush=True)
time.sleep(1.0)  # a write of the guardian's from now on would be in the log
"""


LOG_TICK = 0.001  # the resolution of the virtual hub's log, in seconds


def test_no_other_program_gets_the_port_before_the_guardian_is_done(hub, program, frames, tmp_path):
    p = program("start(1)\nstart(2)\nsay(began=began, guardian=guardian.pid)\ntime.sleep(60)\n")
    info = p.said()
    (tmp_path / "taker.py").write_text(TAKER)
    taker = subprocess.Popen([sys.executable, str(tmp_path / "taker.py"), hub.port, hub.serial],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert taker.stdout.readline() == b"trying\n"
        p.proc.kill()
        out, err = taker.communicate(timeout=30)
    finally:
        taker.kill()
        taker.wait()
    got = json.loads(out)
    sent = guardian_requests(hub, info["began"], frames)
    assert [what for _, what in sent] == ["stop-1", "stop-2", "disconnect"]
    # The hub's log counts whole milliseconds from its own start: a time mapped from it (the
    # difference of two rounded readings) may be up to 1 ms late. A taker that got the port
    # before the guardian was done would have had it at the kill, well before the stops.
    assert all(t - LOG_TICK <= got["got"] for t, _ in sent), (got, sent)
    assert got["states"] == [0, 0]
    # The other program's three requests (connect, two reads) after the guardian's last, and nothing else.
    after = [what for _, what in requests(hub, info["began"], frames)][-4:]
    assert after[0] == "disconnect" and not [what for what in after[1:] if isinstance(what, str)]


@pytest.mark.skipif(os.geteuid() != 0, reason="the child gives up root to be another user")
@pytest.mark.parametrize("ending", ["kill", "exec"])
def test_once_the_guardian_is_done_any_user_may_open_the_port_again(hub, program, ending):
    # The session puts the terminal in exclusive mode; a pseudo-terminal keeps it after its last
    # close while the other side (the hub's) is open, and then only root could open it.
    os.chmod(hub.port, 0o666)
    p = program("""
        import fcntl, termios
        fcntl.ioctl(ser.fileno(), termios.TIOCEXCL)
        start(1)
        say(guardian=guardian.pid)
     """, "time.sleep(60)\n" if ending == "kill" else
        'os.execv(sys.executable, [sys.executable, "-c", "import time; time.sleep(60)"])\n')
    guardian = p.said()["guardian"]
    if ending == "kill":
        assert os.strerror(errno.EBUSY) in opens_as_nobody(hub.port)  # exclusive while the program holds it
        p.proc.kill()
    wait_gone(guardian)
    assert opens_as_nobody(hub.port) == ""
    assert channel_states(hub) == (0, 0)


def test_with_the_hub_unplugged_the_guardian_says_to_stop_it_on_the_stimulator(hub, program):
    p = program("start(1)\nsay(guardian=guardian.pid)\ntime.sleep(60)\n")
    guardian = p.said()["guardian"]
    hub.sim.proc.send_signal(signal.SIGTERM)  # the device is gone: the port hangs up
    hub.sim.proc.wait(10)
    p.proc.kill()
    wait_gone(guardian)
    p.finish()
    assert "stop it on the stimulator itself" in p.lines[-1]
    assert "stop it on the stimulator itself" in p.log.read_text().splitlines()[-1]


def test_near_the_open_files_limit_the_start_fails_plainly(program):
    p = program("""
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        top = max(int(n) for n in os.listdir("/proc/self/fd") if int(n) != out)  # no free number below
        before = sorted(os.listdir("/proc/self/fd"))
        outcomes = []
        for room in range(12):
            resource.setrlimit(resource.RLIMIT_NOFILE, (top + 1 + room, hard))
            try:
                extra = Guardian.start(ser.fileno(), port=port, serial=number, frame_gap=0.2, timeout=0.5,
                                       log_path=log)
            except GuardianError as e:
                outcome = str(e)
            else:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
                extra.wait_ready()
                outcome = extra.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            outcomes.append([outcome, sorted(os.listdir("/proc/self/fd")) == before])
        say(outcomes=outcomes)
        guardian.close()
    """)
    outcomes = p.said()["outcomes"]
    assert all(same for _, same in outcomes)  # nothing left open by a start that failed
    failed = [text for text, _ in outcomes if text is not True]
    assert outcomes[0][0] is not True and failed
    assert all("could not be started: too many open files" in text and "ulimit -n" in text for text in failed)
    assert outcomes[-1][0] is True  # with room enough it starts and closes cleanly
    assert p.finish() == 0


def test_a_clean_close_ends_the_guardian_with_the_port_free_and_nothing_sent(hub, own_port, tmp_path):
    guardian = start_here(own_port, hub, tmp_path / "guardian.log")
    guardian.wait_ready()
    guardian.started(1, now() + 60)
    own_port.close()  # the guardian's descriptor keeps the port, and its lock, until "bye"
    with pytest.raises(serial.SerialException):
        serial.Serial(hub.port, exclusive=True)
    assert guardian.close() is True
    serial.Serial(hub.port, exclusive=True).close()
    assert guardian.proc.returncode == 0
    assert not (tmp_path / "guardian.log").exists()
    assert "rx" not in hub.log_text()


@pytest.mark.parametrize("then, bye, sent", [
    ("close", True, []),
    ("let go", False, ["stop-1", "stop-2", "disconnect"]),  # as an exec right after the start does
    ("abandon", False, ["stop-1", "stop-2", "disconnect"]),  # as a reconnect that failed does
])
def test_what_the_program_does_before_its_guardian_has_read_a_word_is_heard(hub, own_port, tmp_path, frames,
                                                                            then, bye, sent):
    # No wait_ready: the guardian finds the names and this in its socket together when it begins.
    guardian = start_here(own_port, hub, tmp_path / "guardian.log")
    if then == "close":
        assert guardian.close() is bye
    elif then == "abandon":
        guardian.abandon(10)
    else:
        guardian.forget()
    guardian.proc.wait(10)  # it ended (the stops of an unconnected hub are not confirmed: status 1)
    if then == "abandon":  # the program lives on: the log does not say it ended
        assert "the program let go of its session with stimulator 123456" in (tmp_path / "guardian.log").read_text()
    own_port.close()
    serial.Serial(hub.port, exclusive=True).close()  # the guardian let go of the port
    if sent:  # each twice: an unconnected hub does not confirm them
        assert list(dict.fromkeys(what for _, what in guardian_requests(hub, 0, frames))) == sent
    else:
        assert "rx" not in hub.log_text()


def test_a_killed_guardian_is_noticed(hub, own_port, tmp_path):
    guardian = start_here(own_port, hub, tmp_path / "guardian.log")
    guardian.wait_ready()
    assert guardian.check() == []
    os.kill(guardian.pid, signal.SIGKILL)
    end = time.monotonic() + 10
    with pytest.raises(GuardianError, match=f"the guardian process {guardian.pid} is gone"):
        while time.monotonic() < end:
            guardian.check()
            time.sleep(0.01)
    with pytest.raises(GuardianError):
        guardian.started(1, None)
    assert guardian.close() is False
    guardian.proc.wait(5)


@pytest.mark.parametrize("binary, fails_in, said", [
    ("/nonexistent/quorvel-guardian", "start", "is missing or cannot be run"),
    ("/bin/false", "wait_ready", "exited with status 1"),
])
def test_a_guardian_that_cannot_start_is_an_error(hub, own_port, tmp_path, monkeypatch, binary, fails_in, said):
    monkeypatch.setenv("QLH_GUARDIAN", binary)
    with pytest.raises(GuardianError, match=said) as caught:
        start_here(own_port, hub, tmp_path / "guardian.log").wait_ready()
    assert "could not be started" in str(caught.value)
    assert (caught.traceback[-1].name == "start") == (fails_in == "start")


@pytest.mark.parametrize("faults, status, last", [
    ((), 0, "both channels stopped and the hub told to disconnect"),
    (("--fault", "silent:0x02"), 1, "not confirmed: stimulation may still be running"),
], ids=["stops answered", "stops unanswered"])
def test_a_program_gone_before_the_guardian_could_watch_it_is_acted_for(virtual_hub_factory, tmp_path, faults,
                                                                        status, last):
    # The pid names a live process that is not the guardian's parent: the program died before
    # pidfd_open, and its number went to another process.
    vh = virtual_hub_factory("--frame-gap-ms", int(GAP * 1000), "--connected", *faults)
    ser = serial.Serial(vh.port, 115200, exclusive=True)
    control, theirs = socket.socketpair()
    lock = os.memfd_create("lock")
    folder = os.open(tmp_path, os.O_PATH | os.O_DIRECTORY)
    control.sendall(b"log " + b"guardian.log".hex().encode() + b"\n")
    stranger = subprocess.Popen(["sleep", "30"])
    try:
        done = subprocess.run(
            [guardian_binary(), "--pid", str(stranger.pid), "--port-fd", str(ser.fileno()), "--control-fd",
             str(theirs.fileno()), "--lock-fd", str(lock), "--log-dir-fd", str(folder), "--serial", vh.serial,
             "--frame-gap", str(GAP), "--timeout", "0.5"],
            pass_fds=(ser.fileno(), theirs.fileno(), lock, folder), capture_output=True, text=True, timeout=30)
        with pytest.raises(BlockingIOError):
            control.recv(100, socket.MSG_DONTWAIT)  # no "ready": it never watched
    finally:
        stranger.kill()
        stranger.wait()
        for thing in (ser, control, theirs):
            thing.close()
        os.close(lock)
        os.close(folder)
    assert done.returncode == status
    said = done.stderr.splitlines()
    assert "the program ended without closing its session" in said[0]
    assert last in said[-1] and said[-1].endswith("stop it on the stimulator itself") == (status == 1)
    assert (tmp_path / "guardian.log").read_text().splitlines() == said
    assert stat.S_IMODE((tmp_path / "guardian.log").stat().st_mode) == 0o600
