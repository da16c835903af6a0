"""No answer taken for another request's, and the amplitude ceiling holds:
answers that come late (by 1.2, 2 and 5 timeouts) to every kind of
request, stray bytes before an answer, and the virtual hub's faults; then
sessions used from several threads at once (a poller beside an export, a
stop from another thread in the middle of one)."""

import threading
import time

import pytest

from QuorvelLinkHub import IlvexHub
from quorvel_link import (
    BadAnswerError, BoundStoppedError, GuardianWarning, IncompleteHistoryError, NoAnswerError, SafetyLimitError,
    Stimulator, StimulatorError,
)
from quorvel_link.hubsim import find_hubsim, read_history_file

from tests.support.timing import within

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

TIMEOUT = 0.3
CEILING = 40
HIGH, LOW = 100, 10  # channel 1 set above the ceiling outside the session, channel 2 below
BATTERY = 87
HUB_VERSION = bytes([1, 3, 0, 0x12, 0x01])
RECORDS = 6


@pytest.fixture
def hub(virtual_hub_factory, tmp_path):
    """hub(*options) -> a virtual hub with RECORDS history records; its
    records as dumped are ``hub.history``."""
    dump = tmp_path / "history.txt"

    def start(*options):
        vh = virtual_hub_factory("--records", RECORDS, "--dump-history", dump, *options)
        start.history = read_history_file(dump)
        return vh

    with within(90, "the test"):
        yield start


def set_outside(vh, amplitudes):
    """Sets the channels' amplitudes through a driver of its own, as another
    program would have done before the session."""
    raw = IlvexHub()
    raw.SetPort(vh.port)
    raw.Open()
    raw.ser.timeout = 1
    try:
        assert raw.Connect(vh.serial) is True
        for channel, value in amplitudes.items():
            assert raw.SetAmplitude(channel, value) is True
    finally:
        raw.Close()


def ceiling_session(vh):
    set_outside(vh, {1: HIGH, 2: LOW})
    return Stimulator(vh.port, vh.serial, timeout=TIMEOUT, max_amplitude=CEILING)


def values_are_right_or_refused(stim, history):
    """What comes after a doubtful answer: channel 1 is never started above
    the ceiling, and every value read is the true one (a typed error is
    allowed, a wrong value never)."""
    with pytest.raises(SafetyLimitError):
        stim.start(1)
    checks = [
        (lambda: stim.amplitude(1), HIGH),
        (lambda: stim.battery(), BATTERY),
        (lambda: stim.amplitude(2), LOW),
        (lambda: stim.hub_version(), HUB_VERSION),
        (lambda: stim.stimulating(1), False),
        (lambda: [record.raw for record in stim.history()], history),
        (lambda: stim.history_count(), RECORDS),
        (lambda: stim.device_info().serial, stim.serial),
    ]
    for read, right in checks:
        assert read() == right
    with pytest.raises(SafetyLimitError):
        stim.start(1)
    stim.start(2)  # below the ceiling: allowed
    assert (stim.stimulating(1), stim.stimulating(2)) == (False, True)


# (target of the fault, the request that gets the late answer; it raises or
# gives its true value, never another's)
LATE_AT = [
    ("0x20@1", lambda s: s.amplitude(2), LOW),
    ("0x10@3", lambda s: s.set_amplitude(2, LOW), None),  # the first two set the amplitudes outside
    ("0x29@1", lambda s: s.clock(), None),
    ("0x27@1", lambda s: s.history_count(), RECORDS),
    ("0x26@1", lambda s: list(s.history()), None),
    ("0x26@4", lambda s: list(s.history()), None),
    ("0x03@3", lambda s: s.stimulating(2), False),  # the first two: the ceiling's check at open
    ("B@1", lambda s: s.battery(), BATTERY),
    ("V@1", lambda s: s.hub_version(), HUB_VERSION),
    ("G@1", lambda s: s.hub_status(), None),
]


@pytest.mark.parametrize("factor", [1.2, 2, 5])
@pytest.mark.parametrize("target, request_, right", LATE_AT, ids=[case[0] for case in LATE_AT])
def test_a_late_answer_is_never_taken_for_the_next_request(hub, target, request_, right, factor):
    late = int(TIMEOUT * factor * 1000)
    vh = hub("--fault", f"late={late}:{target}")
    with ceiling_session(vh) as stim:
        try:
            value = request_(stim)
        except (NoAnswerError, BadAnswerError, IncompleteHistoryError):
            pass
        else:
            if right is not None:
                assert value in (right, None) if target.startswith("0x27") else value == right
        values_are_right_or_refused(stim, hub.history)


def test_a_late_amplitude_answer_does_not_start_a_channel_above_the_ceiling(hub):
    # As a lab saw it: the answer to amplitude(2) late by 0.65 s with a
    # 0.5 s timeout, then start(1) with channel 1 above the ceiling.
    vh = hub("--fault", "late=650:0x20@1")
    set_outside(vh, {1: HIGH, 2: LOW})
    with Stimulator(vh.port, vh.serial, timeout=0.5, max_amplitude=CEILING) as stim:
        with pytest.raises(NoAnswerError):
            stim.amplitude(2)
        with pytest.raises(SafetyLimitError, match=f"1: its amplitude {HIGH} is above"):
            stim.start(1)
        assert stim.stimulating(1) is False


# The virtual hub's faults on the answers that gate the ceiling and on those
# without an echo (nothing in them says whose they are).
FAULTS = [
    "extra=2:0x20@1", "short:0x20@1", "wrong-echo:0x20@1", "silent:0x20@1",
    "extra=3:0x29@1", "short:0x29@1",
    "extra=1:B@1", "short:B@1", "silent:B@1",
    "extra=2:V@1", "short=2:V@1",
    "extra=18:0x27@1",
]


@pytest.mark.parametrize("fault", FAULTS)
def test_after_each_fault_only_true_values_come_back(hub, fault):
    vh = hub("--fault", fault)
    with ceiling_session(vh) as stim:
        for read in (lambda: stim.amplitude(2), lambda: stim.clock(), lambda: stim.battery(),
                     lambda: stim.hub_version(), lambda: stim.history_count()):
            try:
                read()
            except (NoAnswerError, BadAnswerError):
                pass
        values_are_right_or_refused(stim, hub.history)


class StrayPort:
    """Stands in for the session's port and puts `stray` before the
    answer to the next request written (bytes that come in after the
    request, e.g. noise or what is left of an answer no one waited for)."""

    def __init__(self, port):
        self._port = port
        self._stray = b""
        self.armed = b""

    def write(self, data):
        self._stray, self.armed = self.armed, b""
        return self._port.write(data)

    @property
    def in_waiting(self):
        return len(self._stray) + self._port.in_waiting

    def read(self, size=1):
        head, self._stray = self._stray[:size], self._stray[size:]
        return head + (self._port.read(size - len(head)) if size > len(head) else b"")

    def __getattr__(self, name):
        return getattr(self._port, name)

    def __setattr__(self, name, value):
        if name in ("_port", "_stray", "armed"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._port, name, value)


# The hub's answers at once, and a few ms after each request, as a device
# busy with other work gives them: stray bytes then come well before the
# real answer, past any watch of the line sized to its byte times.
@pytest.mark.parametrize("latency", [0, 5, 40], ids=["prompt", "hub-5ms", "hub-40ms"])
@pytest.mark.parametrize("stray", [b"\x2a", b"\x20\x00", b"1\x01\x03"])
@pytest.mark.parametrize("read, right", [
    (lambda s: s.battery(), BATTERY),
    (lambda s: s.amplitude(1), HIGH),
    (lambda s: s.hub_version(), HUB_VERSION),
    (lambda s: s.device_info().model, "QV20"),
], ids=["battery", "amplitude", "hub_version", "model"])
def test_stray_bytes_before_an_answer_never_give_a_wrong_value(hub, stray, read, right, latency):
    vh = hub("--latency-ms", latency) if latency else hub()
    with ceiling_session(vh) as stim:
        port = StrayPort(stim._line.wire.inner)
        object.__setattr__(stim._line.wire, "_wire_port", port)
        port.armed = stray
        try:
            assert read(stim) == right
        except (NoAnswerError, BadAnswerError):
            pass
        values_are_right_or_refused(stim, hub.history)


# -- several threads on one session -------------------------------------------------

EXPORT_RECORDS = 1000


def test_a_poller_beside_an_export_gets_every_value_right(virtual_hub_factory, tmp_path):
    vh = virtual_hub_factory("--records", EXPORT_RECORDS, "--baud", 115200)
    levels, errors = [], []
    done = threading.Event()
    with Stimulator(vh.port, vh.serial, timeout=1.0) as stim:
        def poll():
            while not done.is_set():
                try:
                    levels.append(stim.battery())
                except StimulatorError as e:
                    errors.append(e)
                time.sleep(0.05)

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            result = stim.export(tmp_path / "history.csv")
        finally:
            done.set()
            poller.join(10)
    assert result.read == EXPORT_RECORDS and result.written == EXPORT_RECORDS
    assert len(levels) > 5 and set(levels) == {BATTERY}
    assert errors == []


def test_a_stop_from_another_thread_goes_between_two_records(virtual_hub_factory, tmp_path):
    vh = virtual_hub_factory("--records", EXPORT_RECORDS, "--baud", 115200)
    with Stimulator(vh.port, vh.serial, timeout=1.0) as stim:
        stim.set_amplitude(1, 5)
        stim.start(1)
        seen = {}

        def stop():
            seen["asked"] = stim.wire.count
            stim.stop_all()
            seen["stops"] = [e.number for e in stim.wire.since(seen["asked"]) if e.sent.startswith(b"#!E\x02")]

        stopper = threading.Thread(target=stop)

        def progress(read, announced):  # in the export's thread: the stop comes from a third one
            if read == 200:
                stopper.start()

        export = threading.Thread(target=lambda: seen.update(
            result=stim.export(tmp_path / "history.csv", progress=progress)))
        export.start()
        export.join(60)
        stopper.join(10)
        assert seen["result"].read == EXPORT_RECORDS
        # The stop of channel 1 went out right after the exchange under way.
        assert seen["stops"][0] <= seen["asked"] + 2
        assert (stim.stimulating(1), stim.stimulating(2)) == (False, False)


def test_turns_on_the_port_are_taken_in_order_and_a_stop_goes_first():
    from quorvel_link.lock import ExchangeLock

    lock = ExchangeLock()
    order = []
    waiting = []

    def turn(name, stop=False):
        with lock.hold(stop=stop):
            order.append(name)

    def queued(count):
        while len(lock._queue) + lock._stops < count:
            time.sleep(0.001)

    with lock.hold():
        order.append("greedy")
        poller = threading.Thread(target=turn, args=("poller",))
        poller.start()
        queued(1)
        greedy = threading.Thread(target=lambda: [turn("greedy") for _ in range(3)])
        greedy.start()
        queued(2)
        stopper = threading.Thread(target=turn, args=("stop", True))
        stopper.start()
        queued(3)
        waiting.append(len(lock._queue))
    for thread in (poller, greedy, stopper):
        thread.join(10)
    # The stop first; then the poller, which asked before the greedy thread's next turn.
    assert order == ["greedy", "stop", "poller", "greedy", "greedy", "greedy"]
    assert waiting == [2] and not lock._queue and lock.owner is None


def test_a_hub_disconnected_underneath_the_session_says_so(hub):
    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=TIMEOUT) as stim:
        assert stim._hub.Disconnect() is True  # as another program would have done
        with pytest.raises(StimulatorError, match=r"status 0x84 \(Device In Incorrect State\); the hub is not "
                                                  r"connected to the stimulator .*call reconnect\(\)"):
            stim.amplitude(1)
        stim.reconnect()
        assert stim.amplitude(1) == 0


# -- the driver underneath, only through the line ------------------------------------

def test_the_driver_is_reached_only_through_the_line_the_ceiling_and_the_bounds(hub):
    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=TIMEOUT, max_amplitude=CEILING, max_duration=0.5) as stim:
        assert not hasattr(stim, "hub")
        assert not any(hasattr(stim.wire, name) for name in ("write", "read", "inner"))  # the traffic only
        other = []
        with stim.unguarded_driver() as driver:
            poller = threading.Thread(target=lambda: other.append(stim.amplitude(1)))
            poller.start()
            with pytest.raises(SafetyLimitError, match=f"{CEILING + 1} is above"):
                driver.SetAmplitude(1, CEILING + 1)
            assert driver.SetAmplitude(1, CEILING) is True
            for hidden in ("ser", "_IlvexHub__sendCommandDirect"):
                with pytest.raises(AttributeError, match="not reachable"):
                    getattr(driver, hidden)
            assert driver.StartStimulation(1) is True
            time.sleep(0.1)
            assert other == []  # no other thread's exchange goes between
        poller.join(10)
        assert other == [CEILING]
        with pytest.raises(StimulatorError, match="after its with block"):
            driver.ReadSerial()
        time.sleep(0.8)
        assert stim.stimulating(1) is False  # bounded as start() bounds it: max_duration
        stim._hub.SetAmplitude(2, HIGH)  # underneath, as another program would
        with stim.unguarded_driver() as driver:
            with pytest.raises(SafetyLimitError, match=f"channel 2: its amplitude {HIGH} is above"):
                driver.StartStimulation(2)
        assert stim.stimulating(2) is False


# -- what the guardian did, said by the next call --------------------------------------

@pytest.mark.parametrize("confirmed", [True, False])
def test_a_stop_from_outside_is_said_once_with_its_reason(hub, monkeypatch, tmp_path, confirmed):
    """Another program asked the guardian for an emergency stop: it wrote
    its stops on the port, and the program hears it at its next call."""
    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=TIMEOUT, guardian_log=tmp_path / "g.log") as stim:
        stim.start(1)
        stim.start(2)
        guardian = stim._line.guardian
        check = guardian.check
        pending = [True]

        def with_an_outside_stop():
            news = check()
            if pending.pop() if pending else False:
                for channel in (1, 2):  # what the guardian writes
                    stim._hub.StopStimulation(channel)
                news = [*news, ("acted", (1, 2), "outside", confirmed)]
            return news

        monkeypatch.setattr(guardian, "check", with_an_outside_stop)
        with pytest.raises(BoundStoppedError) as info:
            stim.amplitude(1)
        error = info.value
        assert (error.reason, error.channels, error.confirmed, error.by) == ("outside", (1, 2), confirmed, "guardian")
        assert "stopped from outside" in str(error)
        assert ("not confirmed" in str(error)) is not confirmed
        assert (stim.stimulating(1), stim.stimulating(2)) == (False, False)  # said once; the true state
        stim.start(1)
        assert stim.stimulating(1) is True


def test_a_guardian_that_cannot_outlive_the_program_is_said_at_open(hub, monkeypatch, tmp_path):
    import quorvel_link.session

    lost = "this program is the first process of its container: when it ends, the guardian ends with it"
    monkeypatch.setattr(quorvel_link.session, "cannot_outlive", lambda: lost)
    vh = hub()
    with pytest.warns(GuardianWarning, match="first process of its container.*duration=.*stimulator's own"):
        stim = Stimulator(vh.port, vh.serial, timeout=TIMEOUT, guardian_log=tmp_path / "g.log")
    stim.close()


def test_the_emergency_stop_of_another_program_is_said_at_the_next_call(hub, tmp_path):
    """End to end: `quorvel-link stop` from another process, through the
    session's guardian."""
    import subprocess
    import sys

    vh = hub()
    with Stimulator(vh.port, vh.serial, timeout=TIMEOUT, frame_gap=0.3, guardian_log=tmp_path / "g.log") as stim:
        stim.start(1)
        done = subprocess.run([sys.executable, "-m", "quorvel_link", "--port", vh.port, "--serial", vh.serial,
                               "stop"], capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        with within(10, "the guardian's news"):
            while True:
                try:
                    stim.alive()
                    stim.battery()
                except BoundStoppedError as e:
                    assert (e.reason, e.channels, e.confirmed) == ("outside", (1, 2), True)
                    assert "stopped from outside" in str(e)
                    break
                time.sleep(0.05)
        assert (stim.stimulating(1), stim.stimulating(2)) == (False, False)
