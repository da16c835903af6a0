"""The settings writers and readers: what the tables of test_commands do not
show."""

import pytest

from QuorvelLinkHub import IlvexHub

from tests.support.commands_cases import SETTING_READERS, SETTINGS, call, sent
from tests.support.ports import FakePort, epg

SETTING_ATTRIBUTES = {
    "SetShamState": "EPG_SUB_SHAMSTATE",
    "SetBrightness": "EPG_SUB_BRIGHTNESS",
    "SetDimTimeMs": "EPG_SUB_DIM",
    "SetLongDimTimeMs": "EPG_SUB_LONG_DIM",
    "SetLockTimeMs": "EPG_SUB_LOCK_TIME",
    "SetGreenLed": "EPG_SUB_GREEN_LED",
    "SetRedLed": "EPG_SUB_RED_LED",
    "SetAutoDecrement": "EPG_SUB_AUTO_DEC",
    "SetRampDownMs": "EPG_SUB_RAMPDOWN",
    "SetStepType": "EPG_SUB_STEPTYPE",
    "SetFixedStepMs": "EPG_SUB_FIXEDSTEP",
    "SetFixedTimeMs": "EPG_SUB_FIXEDTIMERAMP",
    "SetLinkAmp": "EPG_SUB_LINKAMP",
    "SetAmpMax": "EPG_SUB_AMPMAX",
    "SetAmpMin": "EPG_SUB_AMPMIN",
    "SetTriggerMode": "EPG_SUB_TRIGGER_MODE",
    "SetTrigger": "EPG_SUB_TRIGGER",
    "SetTimerMs": "EPG_SUB_TIMER_TIME",
    "SetTimerState": "EPG_SUB_TIMER_STATE",
    "SetCycleState": "EPG_SUB_CYCLE_MODE",
    "SetTriggerLog": "EPG_SUB_TRIGGER_LOG",
}


@pytest.mark.parametrize("method, sub", SETTINGS)
def test_each_writer_sends_its_own_sub_command_attribute(hub, port, method, sub):
    attribute = SETTING_ATTRIBUTES[method]
    assert getattr(IlvexHub, attribute) == bytes([sub])
    hub.ser = FakePort([epg(0xF4)])
    assert getattr(hub, method)(1) is True
    setattr(hub, attribute, b"\xaa")
    getattr(hub, method)(1)
    assert hub.ser.writes == [sent(bytes([0xF4, sub, 1, 0, 0, 0])), sent(b"\xf4\xaa\x01\x00\x00\x00")]


@pytest.mark.parametrize(
    "method, value, command",
    [
        ("SetDimTimeMs", 1000, b"\xf4\x01\xe8\x03\x00\x00"),
        ("SetBrightness", 255, b"\xf4\x00\xff\x00\x00\x00"),  # four bytes even for a small setting
        ("SetLongDimTimeMs", 1, b"\xf4\x02\x01\x00\x00\x00"),
        ("SetAmpMin", 0, b"\xf4\x16\x00\x00\x00\x00"),
        ("SetAmpMax", 2**32 - 1, b"\xf4\x15\xff\xff\xff\xff"),
        ("SetTimerState", 1, b"\xf4\x0d\x01\x00\x00\x00"),
    ],
)
def test_setting_values(hub, port, method, value, command):
    port.replies = [epg(0xF4)]
    assert getattr(hub, method)(value=value) is True
    assert port.writes == [sent(command)]


@pytest.mark.parametrize(
    "data, state",
    [
        (b"\x19\x00\x00\x00\x00", False),
        (b"\xff\x00\x00\x00\x00", False),  # the first data byte is not the value
        (b"\x19\x00\x01\x00\x00", True),
        (b"\x00\x01\x00\x00\x00", True),
        (b"\x00\x00\x00\x00\x80", True),
    ],
)
def test_cycle_state_is_a_boolean_of_the_value(hub, port, data, state):
    port.replies = [epg(0xF5, 0, data)]
    assert hub.ReadCycleState() is state


@pytest.mark.parametrize("method", ["ReadLockState", "ReadShamState"])
def test_setting_values_skip_the_first_data_byte(hub, port, method):
    port.replies = [epg(0xF5, 0, b"\xff\x01\x00\x00\x00")]
    assert getattr(hub, method)() == 1


def test_lock_state_reads_the_lock_time(hub, port):
    port.replies = [epg(0xF5, 0, b"\x03\x10\x27\x00\x00")]
    assert hub.ReadLockState() == 10000
    assert port.writes == [sent(b"\xf5\x03")]


@pytest.mark.parametrize("method", sorted({case.method for case in SETTING_READERS}))
def test_setting_readers_on_a_closed_port(closed_hub, method):
    with pytest.raises(TypeError, match=r"^'int' object is unsliceable$"):
        getattr(closed_hub, method)()
    assert closed_hub.lasterror == 144


@pytest.mark.parametrize("reply", [b"", epg(0xF5), epg(0xF4, 0, bytes(5))])
@pytest.mark.parametrize("method", sorted({case.method for case in SETTING_READERS}))
def test_setting_readers_on_a_bad_reply(hub, port, method, reply):
    port.replies = [reply]
    with pytest.raises(TypeError, match=r"^'bool' object is unsliceable$"):
        getattr(hub, method)()
    assert hub.lasterror == 0


@pytest.mark.parametrize("case", SETTING_READERS)
def test_setting_readers_take_data_bytes_one_to_four(case):
    hub = IlvexHub()
    # A replaced exchange may hand back more than five bytes.
    hub._IlvexHub__sendCommandDirect = lambda cmd, size: case.data + b"\xff\xff"
    assert call(hub, case) == case.value


def test_sham_message_round_trip(hub, port):
    port.replies = [epg(0xF2), epg(0xF1, 0, b"\x02\x01")]
    assert hub.SetSham(sham=1, message=2) is True
    assert hub.ReadShamMessage() == 258
    assert port.writes == [sent(b"\xf2\x01\x02"), sent(b"\xf1")]
