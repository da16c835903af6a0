"""The hub object: construction, port handling and error codes."""

import pytest
import serial

from QuorvelLinkHub import IlvexHub

from tests.support.ports import FakePort, epg


def test_a_new_object():
    hub = IlvexHub()
    assert type(hub.ser) is serial.Serial
    assert not hub.ser.isOpen()
    assert (hub.ser.port, hub.ser.baudrate, hub.ser.timeout) == ("/dev/ttyUSB0", 115200, 3)
    assert hub.lasterror == 0
    assert hub.GetLastError() == "None"
    assert set(vars(hub)) == {"ser", "lasterror"}


def test_constructor_uses_the_serial_class_at_call_time(monkeypatch):
    import QuorvelLinkHub

    made = []

    class Recorder(FakePort):
        def __setattr__(self, name, value):
            made.append((name, value))
            super().__setattr__(name, value)

    monkeypatch.setattr(QuorvelLinkHub, "serial", type("serial", (), {"Serial": Recorder}))
    hub = IlvexHub()
    assert type(hub.ser) is Recorder
    settings = [m for m in made if m[0] in ("port", "baudrate", "timeout")]
    assert settings[-3:] == [("port", "/dev/ttyUSB0"), ("baudrate", 115200), ("timeout", 3)]


@pytest.mark.parametrize(
    "code, text",
    [
        (0, "None"),
        (128, "Bad Command"),
        (129, "Bad Parameter"),
        (130, "Parameter Out Of Range"),
        (131, "Command Unable To Be Completed"),
        (132, "Device In Incorrect State"),
        (133, "None"),
        (1, "None"),
        (144, "Serial Connection Not Open"),
        (145, "Bad History Record"),
        (144.0, "Serial Connection Not Open"),
        (True, "None"),
        ("144", "None"),
    ],
)
def test_get_last_error(hub, code, text):
    hub.lasterror = code
    assert hub.GetLastError() == text
    assert hub.lasterror is code


def test_open_and_close_go_to_the_port(hub, port):
    port.is_open = False
    assert hub.Open() is None
    assert hub.Close() is None
    assert port.names == ["open", "close"]
    assert hub.lasterror == 0


def test_set_port_only_renames(hub, port):
    hub.lasterror = 7
    for value in ("/dev/ttyACM1", 5, None):
        assert hub.SetPort(value) is True
        assert port.port is value
    assert port.calls == []
    assert hub.lasterror == 7


def test_open_failure_reaches_the_caller_and_keeps_lasterror():
    hub = IlvexHub()
    hub.lasterror = 5
    hub.SetPort("/dev/does-not-exist-qlh")
    with pytest.raises(serial.SerialException) as info:
        hub.Open()
    assert info.value.errno == 2
    assert hub.lasterror == 5


def test_error_codes_after_exchanges(hub, closed_hub, port):
    closed_hub._IlvexHub__sendCommand(b"\x10", 0, "")
    assert closed_hub.lasterror == 144
    assert closed_hub.GetLastError() == "Serial Connection Not Open"
    port.replies = [epg(0x10, 3)]
    assert hub._IlvexHub__sendCommand(b"\x10", 0, "") is False
    assert hub.lasterror == 0
    assert hub.GetLastError() == "None"


def test_a_replaced_port_takes_effect_at_once(hub, port):
    other = FakePort(replies=[epg(0x10)])
    hub.ser = other
    assert hub._IlvexHub__sendCommand(b"\x10", 0, "") is True
    assert port.calls == []
    assert other.writes == [b"#!E\x10$^"]
