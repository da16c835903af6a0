"""Connecting, disconnecting and reading the hub's status, key and version
through the public operations."""

import traceback

import pytest
import serial

from QuorvelLinkHub import IlvexHub

from tests.support.ports import epg

SERIAL = "123456"
CONNECT = b"#!A123456$^"
DISCONNECT = b"#!D$^"
CLOCK = b"#!E\x15\x00\x9a\x75\x68$^"  # stands in for the clock command


# -- the pass-through operations ------------------------------------------------

FORWARDS = [
    # (public, args, private stored name)
    ("Connect", (SERIAL,), "_IlvexHub__connect"),
    ("Disconnect", (), "_IlvexHub__disconnect"),
    ("ReadStatus", (), "_IlvexHub__readStatus"),
    ("ReadKey", (), "_IlvexHub__readKey"),
    ("WriteKey", ("K3Y",), "_IlvexHub__writeKey"),
    ("ReadHubVersion", (), "_IlvexHub__sendVersion"),
]


@pytest.mark.parametrize("public, args, private", FORWARDS)
def test_public_operations_return_the_private_result_unchanged(hub, port, public, args, private):
    result = object()
    seen = []

    def replacement(*a):
        seen.append(a)
        return result

    setattr(hub, private, replacement)
    hub.lasterror = 7
    assert getattr(hub, public)(*args) is result
    assert seen == [args]
    assert port.calls == []
    assert hub.lasterror == 7  # they never write it themselves


@pytest.mark.parametrize(
    "public, args, reply, result, written",
    [
        ("Connect", (SERIAL,), b"1", True, CONNECT),
        ("Connect", (SERIAL,), b"0", False, CONNECT),
        ("Disconnect", (), b"1", True, DISCONNECT),
        ("Disconnect", (), b"", False, DISCONNECT),
        ("WriteKey", ("K3Y",), b"1", True, b"#!IK3Y$^"),
        ("ReadStatus", (), b"\x00\x81", b"\x00\x81", b"#!G$^"),
        ("ReadKey", (), bytes(range(21)), bytes(range(21)), b"#!H$^"),
        ("ReadHubVersion", (), b"1\x00\x02\x05\x01\x09", b"\x00\x02\x05\x01\x09", b"#!V$^"),
    ],
)
def test_public_operations_on_the_line(hub, port, public, args, reply, result, written):
    port.replies = [reply]
    assert getattr(hub, public)(*args) == result
    assert port.writes == [written]


@pytest.mark.parametrize("public, args", [("Connect", (SERIAL,)), ("Disconnect", ()), ("WriteKey", ("K",)),
                                          ("ReadHubVersion", ())])
def test_requests_raise_on_a_closed_port(closed_hub, public, args):
    with pytest.raises(Exception) as info:
        getattr(closed_hub, public)(*args)
    assert type(info.value) is Exception and info.value.args == ("Error", "Serial Port is not open")
    assert closed_hub.ser.writes == []


@pytest.mark.parametrize("public", ["ReadStatus", "ReadKey"])
def test_reads_give_144_on_a_closed_port(closed_hub, public):
    assert getattr(closed_hub, public)() == 144
    assert closed_hub.GetLastError() == "Serial Connection Not Open"


def test_errors_pass_through_with_an_entry_for_each_method(closed_hub):
    with pytest.raises(Exception) as info:
        closed_hub.Disconnect()
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["QuorvelLinkHub.IlvexHub.Disconnect", "QuorvelLinkHub.IlvexHub.__disconnect"]


def test_api_version_needs_no_port():
    hub = IlvexHub()  # a real, never opened port
    assert hub.ReadAPIVersion() == "0.0.24"
    assert hub.lasterror == 0


def test_api_version_is_read_through_the_object(hub, port):
    hub.VERSION = "9.9.9"
    assert hub.ReadAPIVersion() == "9.9.9"
    assert port.calls == []


# -- ConnectSync ----------------------------------------------------------------------

def clock_setter(hub, result):
    """Stands in for SetSystemCurrentTime: writes a clock frame, answers `result`."""
    calls = []

    def set_time():
        calls.append(())
        hub.ser.write(CLOCK)
        return result

    hub.SetSystemCurrentTime = set_time
    return calls


@pytest.mark.parametrize(
    "connect_answer, clock_result, result, written",
    [
        # the connect failed: nothing else is sent
        (b"0", None, False, [CONNECT]),
        (b"", None, False, [CONNECT]),
        # connected and the clock is set
        (b"1", True, True, [CONNECT, CLOCK]),
        # connected, the clock command failed: the hub is told to disconnect
        (b"1", False, False, [CONNECT, CLOCK, DISCONNECT]),
        # connected, the clock command found the port closed: 144, no disconnect
        (b"1", 144, 144, [CONNECT, CLOCK]),
    ],
)
def test_connect_sync(hub, port, connect_answer, clock_result, result, written):
    calls = clock_setter(hub, clock_result)
    port.replies = [connect_answer, b"", b"1"]  # connect, clock, disconnect
    out = hub.ConnectSync(SERIAL)
    assert out == result and type(out) is type(result)
    assert port.writes == written
    assert len(calls) == (0 if connect_answer != b"1" else 1)


def test_connect_sync_discards_the_disconnect_result(hub, port):
    clock_setter(hub, False)
    port.replies = [b"1", b"", b"0"]  # the hub refuses to disconnect
    assert hub.ConnectSync(SERIAL) is False
    assert port.writes == [CONNECT, CLOCK, DISCONNECT]


@pytest.mark.parametrize(
    "connected, clock_result, disconnects",
    [
        (1, True, False),  # 1 equals True: the clock is set
        (True, 0, True),  # 0 equals False: disconnect
        (True, None, False),
        (True, 1, False),
        ("1", None, None),  # a text is not True: stop after the connect
    ],
)
def test_connect_sync_compares_by_equality(hub, port, connected, clock_result, disconnects):
    steps = []
    hub._IlvexHub__connect = lambda serial: steps.append("connect") or connected
    hub.SetSystemCurrentTime = lambda: steps.append("clock") or clock_result
    hub.Disconnect = lambda: steps.append("disconnect") or "ignored"
    result = hub.ConnectSync(SERIAL)
    if disconnects is None:
        assert steps == ["connect"] and result == connected
        return
    assert steps == ["connect", "clock"] + (["disconnect"] if disconnects else [])
    assert result is clock_result


def test_connect_sync_uses_the_methods_of_the_object(hub, port):
    seen = []
    hub._IlvexHub__connect = lambda serial: seen.append(("connect", serial)) or True
    hub.SetSystemCurrentTime = lambda: seen.append(("clock",)) or False
    hub.Disconnect = lambda: seen.append(("disconnect",))
    assert hub.ConnectSync("777777") is False
    assert seen == [("connect", "777777"), ("clock",), ("disconnect",)]
    assert port.calls == []


@pytest.mark.parametrize("failing", ["connect", "clock", "disconnect"])
def test_connect_sync_stops_where_an_error_is_raised(hub, port, failing):
    steps = []

    def step(name, result):
        def run(*args):
            steps.append(name)
            if name == failing:
                raise OSError(name)
            return result
        return run

    hub._IlvexHub__connect = step("connect", True)
    hub.SetSystemCurrentTime = step("clock", False)
    hub.Disconnect = step("disconnect", True)
    with pytest.raises(OSError, match=failing):
        hub.ConnectSync(SERIAL)
    assert steps[-1] == failing


def test_connect_sync_on_a_closed_port_raises(closed_hub):
    clock_setter(closed_hub, True)
    with pytest.raises(Exception) as info:
        closed_hub.ConnectSync(SERIAL)
    assert info.value.args == ("Error", "Serial Port is not open")
    assert closed_hub.ser.writes == []


@pytest.mark.skipif("SetSystemCurrentTime" not in vars(IlvexHub), reason="the clock command is not built yet")
@pytest.mark.parametrize("status, result, disconnects", [(0, True, False), (3, False, True)])
def test_connect_sync_with_the_real_clock_command(hub, port, status, result, disconnects):
    port.replies = [b"1", epg(0x15, status), b"1"]
    assert hub.ConnectSync(SERIAL) is result
    assert port.writes[0] == CONNECT
    clock = port.writes[1]
    assert clock[:4] == b"#!E\x15" and clock[-2:] == b"$^" and len(clock) == 10
    assert port.writes[2:] == ([DISCONNECT] if disconnects else [])


# -- against a real, never opened pyserial port ------------------------------------

@pytest.mark.parametrize(
    "public, args, outcome",
    [
        ("Connect", (SERIAL,), serial.PortNotOpenError),  # its flushOutput refuses first
        ("Disconnect", (), serial.PortNotOpenError),
        ("WriteKey", ("K",), serial.PortNotOpenError),
        ("ReadHubVersion", (), Exception),
        ("ReadStatus", (), 144),
        ("ReadKey", (), 144),
        ("ReadSerial", (), 144),
        ("ReadBattery", (), 144),
    ],
)
def test_on_a_real_closed_port(public, args, outcome):
    hub = IlvexHub()
    if isinstance(outcome, int):
        assert getattr(hub, public)(*args) == outcome
        assert hub.lasterror == 144
        return
    with pytest.raises(outcome) as info:
        getattr(hub, public)(*args)
    if outcome is Exception:
        assert type(info.value) is Exception and info.value.args == ("Error", "Serial Port is not open")
