"""The stimulator command set as a whole: the bytes every method sends, the
ways it fails, how it converts its parameters, and that codes and exchange
primitives are looked up through the object at call time."""

import traceback
import types

import pytest
import serial

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support.commands_cases import (
    ALL,
    READERS,
    WIDTHS,
    WRITERS,
    Reader,
    call,
    first_per_method,
    good_reply,
    sent,
    size_of,
)
from tests.support.ports import FakePort, epg


def case_id(case):
    return f"{case.method}{case.args!r}"


def steps(case, good=True):
    """The port calls of one exchange."""
    calls = [("isOpen",), ("write", sent(case.command)), ("read", size_of(case) + 2), ("flushOutput",)]
    return calls + [("flush",)] if good else calls


# -- the command bytes ---------------------------------------------------------


@pytest.mark.parametrize("case", WRITERS, ids=case_id)
def test_writers_send_their_command_and_return_true(hub, port, case):
    port.replies = [good_reply(case)]
    assert call(hub, case) is True
    assert port.calls == steps(case)
    assert hub.lasterror == 0


@pytest.mark.parametrize("case", READERS, ids=case_id)
def test_readers_send_their_command_and_return_the_value(hub, port, case):
    port.replies = [good_reply(case)]
    result = call(hub, case)
    assert result == case.value
    assert type(result) is type(case.value)
    assert port.calls == steps(case)
    assert hub.lasterror == 0


def test_every_command_method_is_covered():
    covered = {case.method for case in ALL}
    assert all(name in vars(IlvexHub) for name in covered)
    assert set(WIDTHS) <= covered


# -- failures of the exchange --------------------------------------------------

BAD_REPLIES = {
    "silent": lambda case: b"",
    "short": lambda case: good_reply(case)[:-1],
    "wrong echo": lambda case: bytes([case.command[0] ^ 0x80]) + good_reply(case)[1:],
}


@pytest.mark.parametrize("bad", BAD_REPLIES)
@pytest.mark.parametrize("case", first_per_method(ALL), ids=case_id)
def test_a_bad_reply(hub, port, case, bad):
    hub.lasterror = 144  # from an earlier call: the exchange clears it
    port.replies = [BAD_REPLIES[bad](case)]
    if isinstance(case, Reader):
        with pytest.raises(TypeError):
            call(hub, case)
    else:
        assert call(hub, case) is False
    assert port.calls == steps(case, good=False)
    assert hub.lasterror == 0


@pytest.mark.parametrize("case", first_per_method(ALL), ids=case_id)
def test_a_closed_port(closed_hub, case):
    if isinstance(case, Reader):
        with pytest.raises(TypeError):
            call(closed_hub, case)
    else:
        result = call(closed_hub, case)
        assert result == 144 and type(result) is int
    assert closed_hub.ser.calls == [("isOpen",)]
    assert closed_hub.lasterror == 144


@pytest.mark.parametrize("case", first_per_method(ALL), ids=case_id)
def test_a_non_zero_status_fails_writers_and_is_ignored_by_readers(hub, port, case):
    port.replies = [good_reply(case, status=5)]
    expected = case.value if isinstance(case, Reader) else False
    assert call(hub, case) == expected
    assert port.calls == steps(case)
    assert hub.lasterror == 0


@pytest.mark.parametrize("case", [WRITERS[0], READERS[0]], ids=case_id)
def test_port_errors_pass_through(hub, case):
    error = serial.SerialException("device vanished")

    class Port(FakePort):
        def read(self, size=1):
            raise error

    hub.ser = Port()
    with pytest.raises(serial.SerialException) as info:
        call(hub, case)
    assert info.value is error
    assert hub.lasterror == 0


# -- parameter conversion ------------------------------------------------------


def conversion_failures():
    for case in first_per_method(ALL):
        for index, width in enumerate(WIDTHS.get(case.method, ())):
            for value, error in [
                (1.0, AttributeError),
                ("1", AttributeError),
                (-1, OverflowError),
                (1 << (8 * width), OverflowError),
            ]:
                args = list(case.args)
                args[index] = value
                yield pytest.param(case, tuple(args), error, id=f"{case.method}{tuple(args)!r}")


@pytest.mark.parametrize("case, args, error", list(conversion_failures()))
def test_conversion_failures_send_nothing(hub, port, case, args, error):
    hub.lasterror = 144
    with pytest.raises(error) as info:
        call(hub, case, args)
    assert port.calls == []
    assert hub.lasterror == 144
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == "QuorvelLinkHub.IlvexHub." + case.method
    assert entry.filename.endswith(".cpp")


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("case", [c for c in first_per_method(ALL) if c.method in WIDTHS], ids=case_id)
def test_booleans_convert_as_integers(hub, port, flag, case):
    widths = WIDTHS[case.method]
    code = case.command[: len(case.command) - sum(widths)]
    port.replies = [good_reply(case)]
    call(hub, case, (flag,) * len(widths))
    assert port.writes == [sent(code + b"".join(int(flag).to_bytes(w, "little") for w in widths))]


def test_integer_subclasses_convert_by_their_own_to_bytes(hub, port):
    class Odd(int):
        def to_bytes(self, length, byteorder):
            return b"\x99" * length

    port.replies = [epg(0x11)]
    assert hub.SetPulseWidth(Odd(1), 300) is True
    assert port.writes == [sent(b"\x11\x99\x2c\x01")]


def test_parameters_convert_in_parameter_order_whatever_the_keyword_order(hub, port):
    port.replies = [epg(0x11)]
    assert hub.SetPulseWidth(pw=300, channel=2) is True
    assert port.writes == [sent(b"\x11\x02\x2c\x01")]
    # The channel is converted first, so its error is the one raised.
    with pytest.raises(OverflowError):
        hub.SetAmplitude(amplitude=1.5, channel=300)
    with pytest.raises(AttributeError):
        hub.SetSham(message=256, sham=1.5)
    assert port.writes == [sent(b"\x11\x02\x2c\x01")]


# -- late binding: codes -------------------------------------------------------

REBOUND_CODES = [
    # (method, args, attribute, new code, command sent)
    ("SetAmplitude", (1, 20), "EPG_SET_AMPLITUDE", b"\x7f", b"\x7f\x01\x14"),
    ("StartStimulation", (4,), "EPG_START_STIMULATION", b"\x01\x02", b"\x01\x02\x04"),
    ("ReadPulseWidth", (1,), "EPG_READ_PULSE_WIDTH", b"\x31", b"\x31\x01"),
    ("ResetHistoryMarker", (), "EPG_RESET_HISTORY_MARKER", b"\x44", b"\x44"),
    ("SetSystemCurrentTime", (), "EPG_SET_SYSTEM_TIME", b"\x55", b"\x55\x00\x9a\x75\x68"),
    ("SetDimTimeMs", (1,), "EPG_SET_SETTING", b"\xe4", b"\xe4\x01\x01\x00\x00\x00"),
    ("SetDimTimeMs", (1,), "EPG_SUB_DIM", b"\x21", b"\xf4\x21\x01\x00\x00\x00"),
    ("ReadLockState", (), "EPG_READ_SETTING", b"\xe5", b"\xe5\x03"),
    ("ReadLockState", (), "EPG_SUB_LOCK_TIME", b"\x04", b"\xf5\x04"),
    ("SetSham", (1, 2), "EPG_SET_SHAM_MSG", bytearray(b"\xe2"), b"\xe2\x01\x02"),
]


def written(hub, method, args):
    """Runs the method against a port that answers nothing; returns what it wrote."""
    hub.ser = FakePort()
    try:
        getattr(hub, method)(*args)
    except TypeError:
        pass  # a reader given no data
    return hub.ser.writes


@pytest.mark.parametrize("method, args, attribute, code, command", REBOUND_CODES)
def test_a_code_rebound_on_one_object_changes_only_what_it_sends(
    monkeypatch, method, args, attribute, code, command
):
    monkeypatch.setattr(QuorvelLinkHub, "time_module", types.SimpleNamespace(time=lambda: 1752537600.5))
    rebound, other = IlvexHub(), IlvexHub()
    original = written(other, method, args)
    setattr(rebound, attribute, code)
    writes = written(rebound, method, args)
    assert writes == [sent(command)]
    assert written(other, method, args) == original != writes


def test_a_code_rebound_on_the_class_changes_every_object(monkeypatch):
    hubs = [IlvexHub(), IlvexHub()]
    monkeypatch.setattr(IlvexHub, "EPG_SUB_BRIGHTNESS", b"\x66")
    for hub in hubs:
        assert written(hub, "SetBrightness", (255,)) == [sent(b"\xf4\x66\xff\x00\x00\x00")]


def test_codes_join_by_the_hosts_addition(hub, port):
    hub.EPG_SET_FREQUENCY = "x"
    with pytest.raises(TypeError) as info:
        hub.SetFrequency(1, 2)
    with pytest.raises(TypeError) as host:
        "x" + (1).to_bytes(1, "little")
    assert str(info.value) == str(host.value)
    hub.EPG_SUB_TRIGGER = 7
    with pytest.raises(TypeError):
        hub.SetTrigger(1)
    assert port.calls == []


# -- late binding: exchange primitives -----------------------------------------


class Recorder:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.result


@pytest.mark.parametrize("case", first_per_method(WRITERS), ids=case_id)
def test_writers_use_the_objects_own_send_command(case):
    replaced, other = IlvexHub(), IlvexHub()
    replaced.ser, other.ser = FakePort(), FakePort([good_reply(case)])
    outcome = object()
    replaced._IlvexHub__sendCommand = Recorder(outcome)
    assert call(replaced, case) is outcome
    assert replaced._IlvexHub__sendCommand.calls == [(case.command, case.size, "")]
    assert replaced.ser.calls == []
    assert call(other, case) is True
    assert other.ser.writes == [sent(case.command)]


@pytest.mark.parametrize("case", first_per_method(READERS), ids=case_id)
def test_readers_use_the_objects_own_send_command_direct(case):
    replaced, other = IlvexHub(), IlvexHub()
    replaced.ser, other.ser = FakePort(), FakePort([good_reply(case)])
    replaced._IlvexHub__sendCommandDirect = Recorder(case.data)
    assert call(replaced, case) == case.value
    assert replaced._IlvexHub__sendCommandDirect.calls == [(case.command, len(case.data))]
    assert replaced.ser.calls == []
    assert call(other, case) == case.value
    assert other.ser.writes == [sent(case.command)]


def test_a_subclass_primitive_takes_effect():
    class Quiet(IlvexHub):
        def _IlvexHub__sendCommand(self, cmd, size, response):
            return ("quiet", cmd, size, response)

    hub = Quiet()
    hub.ser = FakePort()
    assert hub.SetAmplitude(1, 2) == ("quiet", b"\x10\x01\x02", 0, "")
    assert hub.SetTimerState(1) == ("quiet", b"\xf4\x0d\x01\x00\x00\x00", 0, "")
    assert hub.ser.calls == []
