"""Bounded stimulation, each case in a child process against the virtual
hub: a duration per start and a watchdog, for a sleeping, a frozen
(SIGSTOP), a deadlocked and a busy-reading program. Stimulation stops
within the bound plus the frame gap plus 0.5 s and never more than 0.2 s
early (timed on the virtual hub's own clock, from the start it received to
the stop), a program that shows it is alive stimulates on, and a program
reading while the guardian acts never gets a wrong value."""

import os
import signal
import threading
import time

import pytest

from quorvel_link import ArgumentError, BoundStoppedError, Stimulator
from quorvel_link.hubsim import find_hubsim

from quorvel_link.lifecycle import clock
from quorvel_link.lifecycle.bounds import Bounds

from tests.support import programs
from tests.support.programs import first_after, hub_events
from tests.support.timing import within

pytestmark = [pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built"),
              pytest.mark.skipif(os.name != "posix", reason="POSIX processes and the guardian")]

GAP = 0.3  # the virtual hub's frame gap here, in seconds
BOUND = 1.0  # the duration, or the watchdog's interval
START = "START_STIMULATION 01"
STOP = "STOP_STIMULATION 01"

ONE_CHANNEL = """
stim = Stimulator(port, serial, timeout=1.0, frame_gap={gap}, guardian_log=log{options})
stim.set_amplitude(1, 5)
stim.start(1{start})
say("stimulating")
"""

# How the program behaves once it stimulates.
BEHAVIOURS = {
    "sleeping": "time.sleep(30)\n",
    "frozen": "os.kill(os.getpid(), signal.SIGSTOP)\ntime.sleep(30)\n",
    # The new guardian of a reconnect holds the bounds whole: the running
    # channel's deadline as well as the watchdog.
    "frozen after a reconnect": "stim.reconnect()\nos.kill(os.getpid(), signal.SIGSTOP)\ntime.sleep(30)\n",
    "deadlocked holding the port": """
        stuck = threading.Lock()
        stuck.acquire()
        with stim._line.turn():
            stuck.acquire()
    """,
    "deadlocked inside an exchange": """
        stuck = threading.Lock()
        stuck.acquire()
        with stim._line.exchange("stuck"):
            stuck.acquire()
    """,
    "busy reading": """
        while True:
            try:
                value = stim.amplitude(1)
            except StimulatorError as e:
                say(f"error {type(e).__name__}")
                continue
            if value != 5:
                say(f"wrong {value}")
    """,
}


@pytest.fixture
def hub(virtual_hub_factory):
    with within(120, "the test"):
        yield lambda *options: virtual_hub_factory("--frame-gap-ms", int(GAP * 1000), *options)


def stimulated_for(vh, seconds=BOUND + GAP + 5):
    """Seconds from the start the virtual hub received to the first stop
    after it (None when no stop came within `seconds`)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        events = hub_events(vh)
        began = first_after(events, START)
        ended = first_after(events, STOP, began) if began is not None else None
        if ended is not None:
            return ended - began
        time.sleep(0.05)
    return None


CASES = [(bound, name) for bound in ("duration", "watchdog") for name in BEHAVIOURS
         if not (bound == "watchdog" and name == "busy reading")]  # busy with the session: alive


@pytest.mark.parametrize("bound, behaviour", CASES, ids=[f"{b}, {n}" for b, n in CASES])
def test_stimulation_stops_within_the_bound(hub, tmp_path, bound, behaviour):
    vh = hub()
    options, start = (", watchdog=%g" % BOUND, "") if bound == "watchdog" else ("", ", duration=%g" % BOUND)
    program = programs.Program(vh, tmp_path, BEHAVIOURS[behaviour], gap=GAP, session=ONE_CHANNEL.replace("{start}", start),
                               options=options)
    try:
        program.wait_for("stimulating")
        took = stimulated_for(vh)
        assert took is not None, f"channel 1 was never stopped; the program said {program.said()}"
        assert BOUND - 0.2 <= took <= BOUND + GAP + 0.5
        assert not [line for line in program.said() if line.startswith("wrong")]
    finally:
        if program.proc.poll() is None:
            os.kill(program.proc.pid, signal.SIGCONT)
        program.end()


def test_a_program_that_shows_it_is_alive_stimulates_on(hub, tmp_path):
    vh = hub()
    body = """
        for _ in range(12):
            time.sleep(0.25)
            stim.alive()
        say(f"still {stim.stimulating(1)}")
        for _ in range(12):
            time.sleep(0.25)
            stim.battery()
        say(f"still {stim.stimulating(1)}")
    """
    program = programs.Program(vh, tmp_path, body, gap=GAP, session=ONE_CHANNEL.replace("{start}", ""),
                               options=", watchdog=%g" % BOUND)
    try:
        program.wait_for("still", 30)
        program.proc.wait(30)
        assert program.said()[-2:] == ["still True", "still True"]
        assert first_after(hub_events(vh), STOP) is None or program.proc.returncode == 0
    finally:
        program.end()


def test_a_program_frozen_while_reading_never_gets_a_wrong_value(hub, tmp_path):
    """Frozen in the middle of a read loop past its duration, then thawed:
    the guardian stopped the channel meanwhile, and the program learns it
    from a typed error, never from a value that belongs to the guardian's
    exchanges."""
    vh = hub("--latency-ms", 20)
    program = programs.Program(vh, tmp_path, """
        seen = set()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                value = stim.amplitude(1)
                on = stim.stimulating(1)
            except StimulatorError as e:
                kind = type(e).__name__
                if kind not in seen:
                    seen.add(kind)
                    say(f"error {kind}")
                continue
            if value != 5:
                say(f"wrong {value}")
            if not on:
                say("stopped")
                break
    """, gap=GAP, session=ONE_CHANNEL.replace("{start}", ", duration=%g" % BOUND))
    try:
        program.wait_for("stimulating")
        time.sleep(0.2)
        os.kill(program.proc.pid, signal.SIGSTOP)
        took = stimulated_for(vh)
        assert took is not None and BOUND - 0.2 <= took <= BOUND + GAP + 0.5
        os.kill(program.proc.pid, signal.SIGCONT)
        program.wait_for("stopped", 20)
        said = program.said()
        assert not [line for line in said if line.startswith("wrong")], said
        assert "error BoundStoppedError" in said, said
    finally:
        program.end()


def test_bounds_are_checked_before_anything_is_sent(virtual_hub_factory, tmp_path):
    vh = virtual_hub_factory()
    with Stimulator(vh.port, vh.serial, max_duration=5, guardian_log=tmp_path / "g.log") as stim:
        for duration in (0, -1, float("nan"), float("inf"), True, "5", 5.5):
            with pytest.raises(ArgumentError, match="duration"):
                stim.start(1, duration=duration)
        assert stim.stimulating(1) is False
    with pytest.raises(ArgumentError, match="watchdog"):
        Stimulator(vh.port, vh.serial, watchdog=0)


def test_the_sessions_own_timer_ends_a_duration_without_an_error(virtual_hub_factory, tmp_path):
    vh = virtual_hub_factory("--frame-gap-ms", int(GAP * 1000))
    with Stimulator(vh.port, vh.serial, frame_gap=GAP, guardian_log=tmp_path / "g.log") as stim:
        stim.start(1, duration=0.3)
        time.sleep(0.6)
        assert stim.stimulating(1) is False  # no BoundStoppedError: the program asked for it
        stim.start(2)
        assert stim.stimulating(2) is True


def test_a_watchdog_that_fired_is_said_once(virtual_hub_factory, tmp_path):
    vh = virtual_hub_factory("--frame-gap-ms", int(GAP * 1000))
    with Stimulator(vh.port, vh.serial, frame_gap=GAP, watchdog=0.3, guardian_log=tmp_path / "g.log") as stim:
        stim.start(1)
        time.sleep(0.8)
        with pytest.raises(BoundStoppedError, match="no sign of life") as info:
            stim.amplitude(1)
        assert info.value.channels == (1, 2) and info.value.reason == "watchdog"
        assert stim.stimulating(1) is False


# -- a channel already stimulating when the session opens ---------------------------

FOUND_ON = """
from QuorvelLinkHub import IlvexHub
raw = IlvexHub()
raw.SetPort(port)
raw.Open()
raw.ser.timeout = 1
assert raw.Connect(serial) is True and raw.SetAmplitude(1, 5) is True and raw.StartStimulation(1) is True
raw.Close()  # another program, gone, left channel 1 stimulating
stim = Stimulator(port, serial, timeout=1.0, frame_gap={gap}, guardian_log=log{options})
say("stimulating")
"""
FOUND = [(bound, behaviour) for bound in ("max_duration", "watchdog") for behaviour in ("sleeping", "frozen")]


@pytest.mark.parametrize("bound, behaviour", FOUND, ids=[f"{b}, {n}" for b, n in FOUND])
def test_a_channel_found_stimulating_at_open_is_bounded_from_then_on(hub, tmp_path, bound, behaviour):
    """Every bound applies to every channel that stimulates: one left on by
    another program is held to the session's max_duration and watchdog
    from the moment the session opened, by the timer and by the guardian."""
    vh = hub()
    program = programs.Program(vh, tmp_path, BEHAVIOURS[behaviour], gap=GAP, session=FOUND_ON,
                               options=f", {bound}={BOUND:g}")
    try:
        program.wait_for("stimulating")
        deadline = time.monotonic() + BOUND + GAP + 5
        while time.monotonic() < deadline:
            events = hub_events(vh)
            connects = [when for when, kind, what in events if kind == "rx" and "A connect" in what]
            stopped = first_after(events, STOP, connects[-1]) if len(connects) == 2 else None
            if stopped is not None:
                break
            time.sleep(0.05)
        assert stopped is not None, f"channel 1 was never stopped; the program said {program.said()}"
        assert BOUND - 0.2 <= stopped - connects[-1] <= BOUND + GAP + 0.5
    finally:
        if program.proc.poll() is None:
            os.kill(program.proc.pid, signal.SIGCONT)
        program.end()


# -- the timer across a suspend -------------------------------------------------------

@pytest.mark.parametrize("reason, watchdog, duration", [("duration", None, 3600.0), ("watchdog", 3600.0, None)])
def test_a_bound_that_ran_out_during_a_suspend_acts_at_resume(monkeypatch, reason, watchdog, duration):
    """A suspend stops every thread's wait from counting while the boot
    clock goes on: the timer, waiting in slices, looks again within one
    slice of the resume (here: the clock jumps an hour)."""
    suspended = [0.0]
    real = clock.now
    monkeypatch.setattr(clock, "now", lambda: real() + suspended[0])
    told = []
    acted = threading.Event()
    bounds = Bounds(lambda channels, why: (told.append((channels, why)), acted.set()), watchdog)
    try:
        bounds.started(1, duration)
        assert not acted.wait(2 * clock.SLICE)
        suspended[0] = 3600.0
        assert acted.wait(clock.SLICE + 1.0)
        assert told == [((1,) if reason == "duration" else (1, 2), reason)]
    finally:
        bounds.end()


def test_a_new_guardian_is_handed_the_bounds_whole():
    """A replacement guardian (or a reconnect's) hears the watchdog and
    every running channel with its deadline; a stop goes to both holders."""
    class Holder:
        def __init__(self):
            self.heard = []

        def __getattr__(self, name):
            return lambda *args: self.heard.append((name, *args))

    first = Holder()
    current = [first]
    bounds = Bounds(lambda channels, why: None, 30.0, guardian=lambda: current[0])
    try:
        one = bounds.started(1, 10.0)
        bounds.started(2, None)
        assert first.heard == [("started", 1, one), ("started", 2, None)]
        assert real_deadline(one, 10.0)
        current[0] = second = Holder()
        bounds.hand_to(second)
        assert second.heard == [("watchdog", 30.0), ("started", 1, one), ("started", 2, None)]
        bounds.stopped(2)
        bounds.alive()
        assert second.heard[3:] == [("stopped", 2), ("alive",)]
        assert bounds.running == (1,)
    finally:
        bounds.end()


def real_deadline(deadline, seconds):
    """Whether `deadline` is `seconds` from now on the boot clock."""
    return abs(deadline - (clock.now() + seconds)) < 1.0
