"""Calls the module makes: the port's methods, module attributes, texts.

The module calls a callee's own vectorcall function and checks the result
as the host does; it reads `time_module.time` from the module's dictionary
while that is what the host would find; it encodes and decodes short ASCII
texts itself. Each test puts an object in the path where the host's own
behaviour differs from a plain one, and checks that the module's answer is
the host's.
"""

import builtins
import time
import traceback
import types

import pytest

import QuorvelLinkHub
from tests.support.ports import FakePort, epg, frame

_testcapi = pytest.importorskip("_testcapi")

CLOCK = 0x15


def host_error(callee):
    """The SystemError that the host raises for `callee()`."""
    with pytest.raises(SystemError) as caught:
        callee()
    return caught.value


FAULTY_CALLEES = [_testcapi.return_null_without_error, _testcapi.return_result_with_error]


@pytest.mark.parametrize("callee", FAULTY_CALLEES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("step", ["isOpen", "flushOutput", "flush"])  # the steps called with no argument
def test_a_faulty_port_method_gives_the_hosts_system_error(hub, callee, step):
    hub.ser = FakePort(replies=[epg(0x10)] * 3)
    hub.SetAmplitude(1, 20)  # warm
    expected = host_error(callee)
    setattr(hub.ser, step, lambda *args, _f=callee: _f())  # a Python wrapper: the host's path
    with pytest.raises(SystemError) as via_python:
        hub.SetAmplitude(1, 20)
    setattr(hub.ser, step, callee)  # the C function itself: the module's direct call
    with pytest.raises(SystemError) as direct:
        hub.SetAmplitude(1, 20)
    assert str(direct.value) == str(expected)
    assert type(direct.value.__cause__) is type(expected.__cause__)
    assert str(via_python.value) == str(expected)
    # The module is left in a usable state.
    hub.ser = FakePort(replies=[epg(0x10)])
    assert hub.SetAmplitude(1, 20) is True


def clock_frame(seconds):
    return frame("E", bytes([CLOCK]) + seconds.to_bytes(4, "little"))


@pytest.fixture
def clock_hub(hub, monkeypatch):
    """A hub whose clock command answers, and a restore of the time module."""
    hub.ser = FakePort(replies=[epg(CLOCK)] * 8)
    monkeypatch.setattr(QuorvelLinkHub, "time_module", time)
    hub.SetSystemCurrentTime()  # warm
    return hub


def test_the_time_modules_function_rebound_after_a_call_is_the_one_used(clock_hub, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1_000_000.9)
    assert clock_hub.SetSystemCurrentTime() is True
    assert clock_hub.ser.writes[-1] == clock_frame(1_000_000)
    monkeypatch.undo()
    clock_hub.SetSystemCurrentTime()
    assert clock_hub.ser.writes[-1] != clock_frame(1_000_000)


def module_with_getattr(seconds):
    m = types.ModuleType("clock")
    m.__getattr__ = lambda name: (lambda: seconds) if name == "time" else None
    return m


class ModuleWithProperty(types.ModuleType):
    @property
    def time(self):
        return lambda: 3_000_000


@pytest.mark.parametrize(
    "make, seconds",
    [
        (lambda: module_with_getattr(2_000_000), 2_000_000),  # the module's own __getattr__
        (lambda: ModuleWithProperty("clock"), 3_000_000),  # a module subclass: its type's attribute
    ],
    ids=["module __getattr__", "module subclass"],
)
def test_a_time_module_answers_the_way_the_host_asks_it(clock_hub, monkeypatch, make, seconds):
    monkeypatch.setattr(QuorvelLinkHub, "time_module", make())
    assert clock_hub.SetSystemCurrentTime() is True
    assert clock_hub.ser.writes[-1] == clock_frame(seconds)


def test_the_time_module_deleted_after_a_call_is_looked_up_in_builtins(clock_hub, monkeypatch):
    monkeypatch.delattr(QuorvelLinkHub, "time_module")
    with pytest.raises(NameError, match="name 'time_module' is not defined"):
        clock_hub.SetSystemCurrentTime()
    monkeypatch.setattr(builtins, "time_module", types.SimpleNamespace(time=lambda: 4_000_000), raising=False)
    assert clock_hub.SetSystemCurrentTime() is True
    assert clock_hub.ser.writes[-1] == clock_frame(4_000_000)


def test_a_time_attribute_deleted_from_a_module_gives_the_hosts_error(clock_hub, monkeypatch):
    m = types.ModuleType("clock")
    m.time = lambda: 5
    monkeypatch.setattr(QuorvelLinkHub, "time_module", m)
    clock_hub.SetSystemCurrentTime()
    del m.time
    with pytest.raises(AttributeError, match="module 'clock' has no attribute 'time'"):
        clock_hub.SetSystemCurrentTime()


@pytest.mark.parametrize(
    "serial, answer, result",
    [
        ("123456", b"1", True),
        ("12345\u00e9", b"1", True),  # not ASCII: the host's encoder
        ("123456", b"0", False),
        ("123456", b" ", False),  # stripped to ""
        ("123456", b"", False),
        ("123456", b"\xc3", UnicodeDecodeError),  # a lone lead byte
        ("123456", b"\x80", UnicodeDecodeError),
    ],
)
def test_the_connect_request_encodes_and_decodes_as_the_host(hub, serial, answer, result):
    hub.ser = FakePort(replies=[answer])
    if isinstance(result, type):
        with pytest.raises(result):
            hub._IlvexHub__connect(serial)
    else:
        assert hub._IlvexHub__connect(serial) is result
    assert hub.ser.writes[0] == frame("A", serial.encode("utf-8"))


def test_a_one_character_answer_is_the_hosts_shared_text(hub):
    hub.ser = FakePort(replies=[b"7"])
    answer = hub._IlvexHub__send_command("#!B$^")
    assert answer == "7" and answer is b"7".decode("utf-8") is chr(0x37)


class Broken(Exception):
    pass


@pytest.fixture
def broken_write(hub):
    """The hub's port raises Broken(data) from write; gives Broken."""

    def write(data):
        raise Broken(data)

    hub.ser.write = write
    return Broken


class Width(int):
    """An int whose to_bytes is its own: the command is joined by the host's rules."""

    def to_bytes(self, *args, **kwargs):
        return int(self).to_bytes(*args, **kwargs)


@pytest.mark.parametrize(
    "call, primitive",
    [
        (lambda hub: hub.SetAmplitude(1, 20), "__sendCommand"),
        (lambda hub: hub.SetAmplitude(Width(1), 20), "__sendCommand"),
        (lambda hub: hub.SetDimTimeMs(10000), "__sendCommand"),
        (lambda hub: hub.ReadAmplitude(1), "__sendCommandDirect"),
        (lambda hub: hub.ReadLockState(), "__sendCommandDirect"),
        (lambda hub: hub.GetHistoryEntry(), "__sendCommandDirect"),
    ],
    ids=["writer", "writer, int subclass", "setting writer", "reader", "setting reader", "history entry"],
)
def test_a_port_failure_inside_a_primitive_has_the_primitives_traceback_entry(broken_write, hub, call, primitive):
    with pytest.raises(broken_write) as info:
        call(hub)
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    caller = names.index("<lambda>")
    assert names[caller + 2 :] == ["QuorvelLinkHub.IlvexHub." + primitive, "write"]
    assert names[caller + 1].startswith("QuorvelLinkHub.IlvexHub.")


def test_frames_sent_one_after_another_each_carry_their_own_command(hub):
    """A port that keeps no reference to what it is given still gets each
    frame's own bytes and hash, whether the command repeats or changes."""
    seen, hashes = [], []

    def write(data):
        hashes.append(hash(data))
        seen.append(bytes(bytearray(data)))  # a copy
        return len(data)

    hub.ser = FakePort(replies=[epg(0x10)] * 12)
    hub.ser.write = write
    sequence = [(1, 20), (1, 20), (2, 30), (1, 20), (2, 30), (2, 30)]
    for channel, amplitude in sequence:
        hub.ser.feed(epg(0x10))
        assert hub.SetAmplitude(channel, amplitude) is True
    assert seen == [frame("E", bytes([0x10, c, a])) for c, a in sequence]
    assert hashes == [hash(f) for f in seen]
    kept = []
    hub.ser.write = kept.append  # a port that keeps every frame
    for channel, amplitude in sequence:
        hub.ser.feed(epg(0x10))
        hub.SetAmplitude(channel, amplitude)
    assert kept == seen


def test_records_read_one_after_another_each_keep_their_own_bytes(hub):
    """A record still held keeps its bytes. One that was let go may come back
    as the next record, with that record's bytes and hash (not the hash it
    had before)."""
    records = [bytes([n]) * 18 for n in (1, 1, 2, 3, 3, 4, 5)]
    held = []
    for i, record in enumerate(records):
        hub.ser.feed(epg(0x26, data=record))
        got = hub.GetHistoryEntry()
        assert got == record
        assert hash(got) == hash(bytes(bytearray(record)))
        if i % 2:
            held.append(got)
        del got
    assert held == records[1::2]


@pytest.mark.parametrize("serial", ["123456", "12345\u00e9"], ids=["ascii", "not ascii"])
def test_a_port_failure_inside_the_connect_request_has_each_methods_entry(broken_write, hub, serial):
    with pytest.raises(broken_write) as info:
        hub.ConnectSync(serial)
    assert info.value.args == (frame("A", serial.encode("utf-8")),)
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)][1:]
    assert names == ["QuorvelLinkHub.IlvexHub." + n for n in ("ConnectSync", "__connect", "__send_command")] + [
        "write"
    ]


def test_connect_requests_sent_one_after_another_each_carry_their_own_text(hub):
    seen = []
    hub.ser.write = lambda data: seen.append(bytes(bytearray(data))) or hub.ser.feed(b"1") or len(data)
    serials = ["123456", "123456", "654321", "123456", "1234567", "654321"]
    for serial in serials:
        assert hub._IlvexHub__connect(serial) is True
        assert hub._IlvexHub__disconnect() is True
    assert seen == [f for s in serials for f in (frame("A", s), frame("D"))]
