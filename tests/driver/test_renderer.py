"""The record renderer: one record per record-id family, the length-dependent
layouts, short and long records, the error code, late binding of the
decoders, and the device reads that fetch and render a record."""

import io
import traceback
import types

import pytest
from hypothesis import given, strategies as st

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support.ports import FakePort, epg, frame
from tests.support.zones import local

STAMP = bytes.fromhex("00F15365")  # 11/14/2023 10:13:20 PM UTC
DATE = "11/14/2023 10:13:20 PM"


def rec(record_id, payload=b"", length=18):
    """Byte 0, the stamp, the id, the payload, zero-filled or cut to `length`."""
    body = b"\xaa" + STAMP + bytes([record_id]) + payload
    return body.ljust(length, b"\x00")[:length]


def labelled(line):
    """The showstamp form of an unlabelled line: the first two fields get their labels."""
    return "Timestamp," + line.replace(",", ",RecordId,", 1)


def render(hub, record, *args, **kwargs):
    return hub._IlvexHub__parseHistory(record, *args, **kwargs)


# (name, record, line with showstamp false) on a UTC host.
RECORDS = [
    # Set Stimulation; the strength only in an 11-byte record.
    ("stimulation", rec(1, b"\x00\x01\x00\x01"),
     f"{DATE},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,"),
    ("stimulation-11", rec(1, b"\x01\x02\x01\x02\x2a", 11),
     f"{DATE},Set Stimulation,Source,BT,Channel,2,OldValue,On,NewValue,Unknown,Strength,42,"),
    ("stimulation-10", rec(1, b"\x01\x02\x01\x00", 10),
     f"{DATE},Set Stimulation,Source,BT,Channel,2,OldValue,On,NewValue,Off,"),
    ("stimulation-12", rec(1, b"\x01\x02\x01\x00\x2a\x2b", 12),
     f"{DATE},Set Stimulation,Source,BT,Channel,2,OldValue,On,NewValue,Off,"),
    ("stimulation-18-strength-byte", rec(1, b"\x00\x01\x00\x01\x2a"),
     f"{DATE},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,"),
    ("strength", rec(2, b"\x01\x02\x0a\x14"),
     f"{DATE},Set Strength,Source,BT,Channel,2,OldValue,10,NewValue,20,"),
    ("coverage", rec(3, b"\x00\x01\x01\x02\xff\xff"),
     f"{DATE},Set Coverage,Source,EPG,Channel,1,OldValue,513,NewValue,65535,"),
    ("rate-unknown-source", rec(4, b"\x02\x03\x05\xff"),
     f"{DATE},Set Rate,Source,Unknown,Channel,3,OldValue,5,NewValue,255,"),
    ("cycle-on", rec(5, b"\x01" + b"\xff" * 4 + b"\x10\x27\x00\x00"),
     f"{DATE},Set Cycle On,Source,BT,OldValue,4294967295,NewValue,10000,"),
    ("cycle-off", rec(6, b"\x00" + b"\x00" * 4 + b"\xff" * 4),
     f"{DATE},Set Cycle Off,Source,EPG,OldValue,0,NewValue,4294967295,"),
    ("set-time", rec(8, b"\x00\x00\x00\x00" + STAMP),
     f"{DATE},Set Time,OldValue,01/01/1970 12:00:00 AM,NewValue,{DATE},"),
    ("impedance-negative", rec(9, b"\x01\xff\xff\xff\xff"), f"{DATE},Impedance Event,Channel,1,Impedance,-1,"),
    ("impedance", rec(9, b"\x02\xee\x02\x00\x00"), f"{DATE},Impedance Event,Channel,2,Impedance,750,"),
    ("earpiece-cleared", rec(10, b"\x05\x03"), f"{DATE},Earpiece Change,Value,Cleared,"),
    ("earpiece-equal", rec(10, b"\x04\x04"), f"{DATE},Earpiece Change,Value,Shown,"),
    ("earpiece-shown", rec(10, b"\x03\x05"), f"{DATE},Earpiece Change,Value,Shown,"),
    ("power", rec(11, b"\x00\x07"), f"{DATE},Set Power Enable,OldValue,Off,NewValue,On,"),
    ("fault", rec(12, b"\xc8"), f"{DATE},Fault,Value,200,"),
    ("startup", rec(13, b"ABC123\x01\x02\x03\x02\x00\x05"),
     f"{DATE},System Startup,Serial,ABC123,Firmware,1.2.3,Hardware,2.0.5,"),
    ("startup-odd-serial", rec(13, b"A\xffB\x00\xc3\xa9\xff\x0a\xfe\x00\x01\x02"),
     f"{DATE},System Startup,Serial,AB\x00\u00e9,Firmware,255.10.254,Hardware,0.1.2,"),
    ("startup-serial-unchanged", rec(13, b" A\r\nB \x01\x02\x03\x02\x00\x05"),
     f"{DATE},System Startup,Serial, A\r\nB ,Firmware,1.2.3,Hardware,2.0.5,"),
    ("bluetooth", rec(14, b"\x00\x02"), f"{DATE},Bluetooth State,OldValue,Disconnected,NewValue,Connected,"),
    ("bluetooth-255", rec(14, b"\x01\xff"), f"{DATE},Bluetooth State,OldValue,Advertising,NewValue,Connected,"),
    # Programming State: a channel only in a 9-byte record.
    ("programming-9", rec(15, b"\x03\x00\x01", 9),
     f"{DATE},Programming State,Channel,3,OldValue,Off,NewValue,On,"),
    ("programming-18", rec(15, b"\x03\x00\x01"), f"{DATE},Programming State,OldValue,On,NewValue,Off,"),
    ("programming-8", rec(15, b"\x00\x05", 8), f"{DATE},Programming State,OldValue,Off,NewValue,On,"),
    ("programming-7", rec(15, b"\x05", 7), f"{DATE},Programming State,OldValue,On,NewValue,Off,"),
    ("user-timer", rec(17, b"\x00\x01\x02"),
     f"{DATE},UserTimer,Source,EPG,OldValue,Running,NewValue,Paused,"),
    ("user-timer-canceling", rec(17, b"\x01\x00\x07"),
     f"{DATE},UserTimer,Source,BT,OldValue,Off,NewValue,Canceling,"),
    ("ramp-type", rec(20, b"\x01\x00\x00\x00\x02\x00\x00\x00"),
     f"{DATE},Ramp Type,OldValue,Fixed Time,NewValue,Fixed Step,"),
    ("ramp-type-unknown", rec(20, b"\x03\x00\x00\x00\xff\xff\xff\xff"),
     f"{DATE},Ramp Type,OldValue,Unknown,NewValue,Unknown,"),
    ("sham-channel", rec(25, b"\x01\x00\x00\x00\x02\x00\x00\x00"),
     f"{DATE},Sham Channel,OldValue,Inner Sham Enabled,NewValue,Outer Sham Enabled,"),
    ("trigger-mode", rec(26, b"\x03\x00\x00\x00\x00\x00\x00\x00"),
     f"{DATE},Trigger Mode,OldValue,Both Triggers Enabled,NewValue,Default,"),
    ("trigger-mode-high-bytes", rec(26, b"\x01\x00\x00\x01\x00\x00\x00\x00"),
     f"{DATE},Trigger Mode,OldValue,Unknown,NewValue,Default,"),
    ("fixed-ramp-up", rec(21, b"\xe8\x03\x00\x00\xff\xff\xff\xff"),
     f"{DATE},Fixed Ramp Up,OldValue,1000,NewValue,-1,"),
    ("ramp-down", rec(22, b"\xff\xff\xff\x7f\x00\x00\x00\x80"),
     f"{DATE},Ramp Down,OldValue,2147483647,NewValue,-2147483648,"),
    ("lock-time", rec(23, b"\x01\x00\x00\x00\x02\x00\x00\x00"), f"{DATE},Lock Time,OldValue,1,NewValue,2,"),
    ("dim-time", rec(24, b"\x00" * 8), f"{DATE},Dim Time,OldValue,0,NewValue,0,"),
    ("sleep", rec(29, b"\x00\x00\x00\x00\x00\x01\x00\x00"), f"{DATE},Sleep,OldValue,Off,NewValue,On,"),
    ("log-trigger", rec(30, b"\xff\xff\xff\xff\x00\x00\x00\x00"), f"{DATE},Log Trigger,OldValue,On,NewValue,Off,"),
    # Trigger: one section per channel whose flag bit changed.
    ("trigger-a", rec(31, b"\x01\x00\xee\x02\x00\x00\x05\x00\x00\x00\x09\x09"),
     f"{DATE},Trigger,OldValue,A On,NewValue,A Off,Impedance,750,"),
    ("trigger-equal", rec(31, b"\x03\x03\xee\x02\x00\x00\x05\x00\x00\x00"), f"{DATE},Trigger,"),
    ("trigger-both", rec(31, b"\x03\x00\x01\x00\x00\x00\xff\xff\xff\xff"),
     f"{DATE},Trigger,OldValue,A On,NewValue,A Off,Impedance,1,OldValue,B On,NewValue,B Off,Impedance,-1,"),
    ("trigger-b", rec(31, b"\x00\x06\x01\x00\x00\x00\x02\x00\x00\x00"),
     f"{DATE},Trigger,OldValue,B Off,NewValue,B On,Impedance,2,"),
    ("trigger-high-bits", rec(31, b"\xf0\x0c\x01\x00\x00\x00\x02\x00\x00\x00"), f"{DATE},Trigger,"),
    ("pulse", rec(32, b"\x00\x00\x00\x00\x05\x00\x00\x00"),
     f"{DATE},Pulse Negative,OldValue,Positive Lead,NewValue,Negative Lead,"),
    ("error-notification", rec(118, b"\x00\x01"), f"{DATE},Error Notification,OldValue,Off,NewValue,On,"),
    ("sham", rec(119, b"\x02\x00"), f"{DATE},Sham,OldValue,On,NewValue,Off,"),
    ("earpiece-disconnect", rec(126, b"\x02\x01\x00"), f"{DATE},Earpiece Disconnect,Channel,2,Value,Cleared,"),
    ("timer-set", rec(127, b"\xff\xff\xff\x7f"), f"{DATE},User Timer Set,Value,2147483647,"),
    ("timer-set-negative", rec(127, b"\xfe\xff\xff\xff"), f"{DATE},User Timer Set,Value,-2,"),
    # Ids without a payload, known or not, whatever their payload bytes hold.
    ("log-reset", rec(7, b"\xff" * 12), f"{DATE},Log Reset,"),
    ("cycle-state", rec(27, b"\xff" * 12), f"{DATE},Set Cycle State,"),
    ("shutdown", rec(28, b"\x01" * 12), f"{DATE},Shutdown,"),
    *[(f"unknown-{i}", rec(i, b"\xff" * 12), f"{DATE},Unknown,") for i in (0, 16, 18, 19, 33, 117, 128, 255)],
    # FF-filled records: the stamp is the last u32 second.
    ("ff-stimulation", b"\xff" * 5 + b"\x01" + b"\xff" * 12,
     "02/07/2106 06:28:15 AM,Set Stimulation,Source,Unknown,Channel,255,OldValue,Unknown,NewValue,Unknown,"),
    ("ff-unknown", b"\xff" * 18, "02/07/2106 06:28:15 AM,Unknown,"),
    # Short records: missing fields read as zero (a partial int as the bytes present).
    ("empty", b"", "01/01/1970 12:00:00 AM,Unknown,"),
    ("one-byte", b"\x07", "01/01/1970 12:00:00 AM,Unknown,"),
    ("partial-stamp", b"\x00\x10\x0e", "01/01/1970 01:00:00 AM,Unknown,"),
    ("no-id", b"\x00" + STAMP, f"{DATE},Unknown,"),
    ("strength-no-payload", rec(2, length=6), f"{DATE},Set Strength,Source,EPG,Channel,0,OldValue,0,NewValue,0,"),
    ("coverage-partial", rec(3, b"\x01\x02\x01", 9), f"{DATE},Set Coverage,Source,BT,Channel,2,OldValue,1,NewValue,0,"),
    ("cycle-partial", rec(5, b"\x01\xff\xff", 9), f"{DATE},Set Cycle On,Source,BT,OldValue,65535,NewValue,0,"),
    ("set-time-partial", rec(8, b"\x10\x0e", 8),
     f"{DATE},Set Time,OldValue,01/01/1970 01:00:00 AM,NewValue,01/01/1970 12:00:00 AM,"),
    ("impedance-one-byte", rec(9, b"\x01\xff", 8), f"{DATE},Impedance Event,Channel,1,Impedance,-1,"),
    ("impedance-three-bytes", rec(9, b"\x01\xff\xff\x7f", 10), f"{DATE},Impedance Event,Channel,1,Impedance,8388607,"),
    ("ramp-down-two-bytes", rec(22, b"\xff\x7f", 8), f"{DATE},Ramp Down,OldValue,32767,NewValue,0,"),
    ("ramp-down-short-new", rec(22, b"\x01\x00\x00\x00\x80", 11), f"{DATE},Ramp Down,OldValue,1,NewValue,-128,"),
    ("mode-short", rec(25, b"\x02", 7), f"{DATE},Sham Channel,OldValue,Outer Sham Enabled,NewValue,Default,"),
    ("startup-short", rec(13, b"ABC", 9), f"{DATE},System Startup,Serial,ABC,Firmware,0.0.0,Hardware,0.0.0,"),
    ("startup-partial-version", rec(13, b"ABCDEF\x04\x05", 14),
     f"{DATE},System Startup,Serial,ABCDEF,Firmware,4.5.0,Hardware,0.0.0,"),
    ("trigger-short", rec(31, b"\x01\x00\xee", 9), f"{DATE},Trigger,OldValue,A On,NewValue,A Off,Impedance,-18,"),
    ("trigger-flags-only", rec(31, b"\x02", 7), f"{DATE},Trigger,OldValue,B On,NewValue,B Off,Impedance,0,"),
    ("user-timer-short", rec(17, b"\x01", 7), f"{DATE},UserTimer,Source,BT,OldValue,Off,NewValue,Off,"),
    # Long records: bytes after the layout are ignored.
    ("long", rec(12, b"\x09" + b"\xff" * 20, 40), f"{DATE},Fault,Value,9,"),
    ("stimulation-long", rec(1, b"\x00\x01\x00\x01\x2a", 30),
     f"{DATE},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,"),
]


@pytest.mark.parametrize("name, record, line", RECORDS, ids=[r[0] for r in RECORDS])
def test_records_render_to_their_lines(hub, utc, name, record, line):
    assert render(hub, record, False) == line
    assert render(hub, record, showstamp=False) == line
    assert render(hub, record) == labelled(line)
    assert render(hub, record, True) == labelled(line)


def test_the_examples_of_the_record_format(hub, utc):
    record = bytes.fromhex("00 00F15365 01 00010001") + bytes(8)
    assert render(hub, record) == (
        "Timestamp,11/14/2023 10:13:20 PM,RecordId,Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,")
    assert render(hub, record, False) == (
        "11/14/2023 10:13:20 PM,Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,")
    startup = bytes.fromhex("00 00F15365 0D 414243313233 010203 020005")
    assert render(hub, startup).endswith(",Serial,ABC123,Firmware,1.2.3,Hardware,2.0.5,")
    trigger = bytes.fromhex("00 00F15365 1F 01 00 EE020000 00000000 0000")
    assert render(hub, trigger).endswith(",Trigger,OldValue,A On,NewValue,A Off,Impedance,750,")
    assert render(hub, b"") == "Timestamp,01/01/1970 12:00:00 AM,RecordId,Unknown,"


def test_the_set_time_dates_are_labelled_whatever_showstamp_is(hub, zone):
    record = rec(8, (1710054000).to_bytes(4, "little") + (1730613600).to_bytes(4, "little"))
    payload = f"Set Time,OldValue,{local(1710054000)},NewValue,{local(1730613600)},"
    assert render(hub, record, False) == f"{local(1700000000)},{payload}"
    assert render(hub, record) == f"Timestamp,{local(1700000000)},RecordId,{payload}"


@pytest.mark.parametrize("seconds", [0, 1700000000, 1710053999, 1710054000, 1730613599, 1730617200, 2**32 - 1])
def test_the_event_time_is_host_local(hub, zone, seconds):
    record = b"\x00" + seconds.to_bytes(4, "little") + b"\x07"
    assert render(hub, record, False) == f"{local(seconds)},Log Reset,"


@pytest.mark.parametrize("showstamp, labels", [(1, True), (1.0, True), (0, False), (None, False), ("yes", False)])
def test_showstamp_selects_the_labels_only_when_equal_to_true(hub, utc, showstamp, labels):
    record = rec(12, b"\x05")
    line = f"{DATE},Fault,Value,5,"
    assert render(hub, record, showstamp) == (labelled(line) if labels else line)


@pytest.mark.parametrize("record", [bytearray(rec(2, b"\x01\x02\x03\x04")), memoryview(rec(2, b"\x01\x02\x03\x04"))])
def test_bytes_like_records_render_like_bytes(hub, utc, record):
    assert render(hub, record, False) == render(hub, bytes(record), False)


# -- the error code and bad records ------------------------------------------------

@pytest.mark.parametrize("record", [False, 144, "text", 1.5, object()])
def test_a_record_that_is_not_bytes_fails_after_clearing_lasterror(hub, port, record):
    hub.lasterror = 144
    with pytest.raises(TypeError) as info:
        render(hub, record)
    assert hub.lasterror == 0
    assert port.calls == []
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "QuorvelLinkHub.IlvexHub.__parseHistory"


def test_rendering_clears_lasterror_and_never_sets_another_code(hub, port):
    for record in [b"", rec(1), b"\xff" * 18, rec(200)]:
        hub.lasterror = 145
        render(hub, record)
        assert hub.lasterror == 0
    assert port.calls == []


def test_a_failing_decoder_propagates_after_lasterror_was_cleared(hub):
    hub.lasterror = 144

    def broken(field):
        raise RuntimeError("decoder failed")

    hub._IlvexHub__parseSource = broken
    with pytest.raises(RuntimeError, match="decoder failed"):
        render(hub, rec(2))
    assert hub.lasterror == 0


# -- late binding ---------------------------------------------------------------------

def test_decoders_replaced_on_the_instance_are_used(hub, utc):
    seen = []

    def source(field):
        seen.append(("source", field))
        return "Source,Mine,"

    def rate(header, field):
        seen.append((header, field))
        return f"{header}=<{field.hex()}>,"

    hub._IlvexHub__parseSource = source
    hub._IlvexHub__parseRate = rate
    assert render(hub, rec(4, b"\x01\x02\x03\x04"), False) == (
        f"{DATE},Set Rate,Source,Mine,Channel,2,OldValue=<03>,NewValue=<04>,")
    assert seen == [("source", b"\x01"), ("OldValue", b"\x03"), ("NewValue", b"\x04")]
    # Other instances keep the class's decoders.
    assert render(IlvexHub(), rec(4, b"\x01\x02\x03\x04"), False).endswith(",Source,BT,Channel,2,OldValue,3,NewValue,4,")


def test_every_decoder_of_the_payload_table_is_called_through_the_object(utc):
    calls = []

    class Spy(IlvexHub):
        pass

    names = ["parseStampValue", "parseRecordId", "parseSource", "parseChannel", "parseStimulation",
             "parseAmplitude", "parseCoverage", "parseRate", "parseCycle", "btState", "timerState", "rampMode"]
    for name in names:
        original = getattr(IlvexHub, "_IlvexHub__" + name)

        def spy(self, *args, _name=name, _original=original):
            calls.append((_name, args))
            return _original(self, *args)

        setattr(Spy, "_IlvexHub__" + name, spy)
    hub = Spy()
    hub.ser = FakePort()
    expected_calls = {
        1: ["parseSource", "parseChannel", "parseStimulation", "parseStimulation"],
        2: ["parseSource", "parseChannel", "parseAmplitude", "parseAmplitude"],
        3: ["parseSource", "parseChannel", "parseCoverage", "parseCoverage"],
        4: ["parseSource", "parseChannel", "parseRate", "parseRate"],
        5: ["parseSource", "parseCycle", "parseCycle"],
        8: ["parseStampValue", "parseStampValue"],
        9: ["parseChannel"],
        14: ["btState", "btState"],
        17: ["parseSource", "timerState", "timerState"],
        20: ["rampMode", "rampMode"],
        25: ["rampMode", "rampMode"],
        126: ["parseChannel"],
    }
    for record_id, names_called in expected_calls.items():
        calls.clear()
        line = render(hub, rec(record_id, bytes(range(1, 13))), False)
        assert line == render(IlvexHub(), rec(record_id, bytes(range(1, 13))), False)
        assert [c[0] for c in calls] == ["parseStampValue", "parseRecordId"] + names_called
    # The event time and the record id, with the renderer's own showstamp.
    calls.clear()
    render(hub, rec(20, b"\x01\x00\x00\x00\x02"), "x")
    assert calls == [("parseStampValue", ("Timestamp", STAMP, "x")), ("parseRecordId", (20, "x")),
                     ("rampMode", (1, 20)), ("rampMode", (2, 20))]
    # Set Time dates leave showstamp at its default.
    calls.clear()
    render(hub, rec(8, b"\x01\x00\x00\x00\x02\x00\x00\x00"), False)
    assert calls[2:] == [("parseStampValue", ("OldValue", b"\x01\x00\x00\x00")),
                         ("parseStampValue", ("NewValue", b"\x02\x00\x00\x00"))]


def test_a_module_decoder_bound_under_another_name_does_its_own_work(hub, utc, monkeypatch):
    record = rec(4, b"\x01\x02\x03\x04")
    monkeypatch.setattr(IlvexHub, "_IlvexHub__parseSource", IlvexHub._IlvexHub__parseChannel)
    assert render(hub, record, False) == f"{DATE},Set Rate,Channel,1,Channel,2,OldValue,3,NewValue,4,"
    # One that takes other arguments fails as its call does, with its own entry.
    monkeypatch.setattr(IlvexHub, "_IlvexHub__parseSource", IlvexHub._IlvexHub__parseStimulation)
    with pytest.raises(TypeError, match=r"^__parseStimulation\(\) takes exactly 3 positional arguments \(2 given\)$") as info:
        render(hub, record, False)
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["QuorvelLinkHub.IlvexHub.__parseHistory", "QuorvelLinkHub.IlvexHub.__parseStimulation"]


def test_a_bytes_io_replaced_in_the_host_io_module_is_used(hub, utc, monkeypatch):
    opened = []
    host_bytes_io = io.BytesIO

    def bytes_io(record):
        opened.append(record)
        return host_bytes_io(record[:5] + b"\x07")

    monkeypatch.setattr(io, "BytesIO", bytes_io)
    record = rec(12, b"\x05")
    line = render(hub, record, False)
    monkeypatch.undo()
    assert line == f"{DATE},Log Reset,"
    assert opened == [record]


def test_a_decoder_result_is_joined_by_the_host_plus(hub, utc):
    hub._IlvexHub__parseChannel = lambda field: 5
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "int"\) to str'):
        render(hub, rec(9))

    hub._IlvexHub__parseChannel = lambda field: "Kanal,\u00fc,"
    assert render(hub, rec(9, b"\x01\x02"), False) == f"{DATE},Impedance Event,Kanal,\u00fc,Impedance,2,"

    class Tail:
        def __radd__(self, other):
            return other + "<tail>"

    hub._IlvexHub__parseChannel = lambda field: Tail()
    assert render(hub, rec(9, b"\x01\x02"), False) == f"{DATE},Impedance Event,<tail>Impedance,2,"


def test_the_record_is_read_through_the_module_io_at_call_time(hub, utc, monkeypatch):
    opened = []

    def bytes_io(record):
        opened.append(record)
        return io.BytesIO(record)

    monkeypatch.setattr(QuorvelLinkHub, "io", types.SimpleNamespace(BytesIO=bytes_io))
    record = rec(12, b"\x05")
    assert render(hub, record, False) == f"{DATE},Fault,Value,5,"
    assert opened == [record]


def test_the_event_time_uses_the_module_datetime_at_call_time(hub, monkeypatch):
    import datetime

    class Fixed(datetime.datetime):
        @classmethod
        def fromtimestamp(cls, seconds):
            return datetime.datetime(1999, 12, 31, 23, 59, 58)

    monkeypatch.setattr(QuorvelLinkHub, "datetime", Fixed)
    assert render(hub, rec(7), False) == "12/31/1999 11:59:58 PM,Log Reset,"


# -- the property: any bytes render, in the line's shape -------------------------------

REFERENCE_TYPES = {
    1: "Set Stimulation", 2: "Set Strength", 3: "Set Coverage", 4: "Set Rate", 5: "Set Cycle On",
    6: "Set Cycle Off", 7: "Log Reset", 8: "Set Time", 9: "Impedance Event", 10: "Earpiece Change",
    11: "Set Power Enable", 12: "Fault", 13: "System Startup", 14: "Bluetooth State", 15: "Programming State",
    17: "UserTimer", 20: "Ramp Type", 21: "Fixed Ramp Up", 22: "Ramp Down", 23: "Lock Time", 24: "Dim Time",
    25: "Sham Channel", 26: "Trigger Mode", 27: "Set Cycle State", 28: "Shutdown", 29: "Sleep",
    30: "Log Trigger", 31: "Trigger", 32: "Pulse Negative", 118: "Error Notification", 119: "Sham",
    126: "Earpiece Disconnect", 127: "User Timer Set",
}


def reference(record, showstamp):
    """The record format written out plainly, as the oracle of the property."""
    s = io.BytesIO(record)

    def u(n):
        return int.from_bytes(s.read(n), "little")

    def i32():
        return int.from_bytes(s.read(4), "little", signed=True)

    def on(v):
        return "On," if v else "Off,"

    def source():
        return "Source," + {0: "EPG,", 1: "BT,"}.get(u(1), "Unknown,")

    def channel():
        return f"Channel,{u(1)},"

    def stim():
        return {0: "Off,", 1: "On,"}.get(u(1), "Unknown,")

    def mode(v, rid):
        texts = {20: ["Default", "Fixed Time", "Fixed Step", "Unknown"],
                 25: ["Default", "Inner Sham Enabled", "Outer Sham Enabled", "Both Sham Enabled"],
                 26: ["Default", "Inner Trigger Enabled", "Outer Trigger Enabled", "Both Triggers Enabled"]}[rid]
        return (texts[v] if 0 <= v <= 3 else "Unknown") + ","

    s.read(1)
    out = ("Timestamp," if showstamp else "") + local(u(4)) + ","
    rid = u(1)
    out += ("RecordId," if showstamp else "") + REFERENCE_TYPES.get(rid, "Unknown") + ","
    if rid == 1:
        out += source() + channel() + "OldValue," + stim() + "NewValue," + stim()
        if len(record) == 11:
            out += f"Strength,{u(1)},"
    elif rid in (2, 4):
        out += source() + channel() + f"OldValue,{u(1)},NewValue,{u(1)},"
    elif rid == 3:
        out += source() + channel() + f"OldValue,{u(2)},NewValue,{u(2)},"
    elif rid in (5, 6):
        out += source() + f"OldValue,{u(4)},NewValue,{u(4)},"
    elif rid == 8:
        out += f"OldValue,{local(u(4))},NewValue,{local(u(4))},"
    elif rid == 9:
        out += channel() + f"Impedance,{i32()},"
    elif rid == 10:
        out += "Value," + ("Cleared," if u(1) > u(1) else "Shown,")
    elif rid in (11, 118, 119):
        out += "OldValue," + on(u(1)) + "NewValue," + on(u(1))
    elif rid == 12:
        out += f"Value,{u(1)},"
    elif rid == 13:
        out += "Serial," + s.read(6).decode("utf-8", "ignore") + ","
        out += "Firmware," + ".".join(str(u(1)) for _ in range(3)) + ","
        out += "Hardware," + ".".join(str(u(1)) for _ in range(3)) + ","
    elif rid == 14:
        bt = ["Disconnected,", "Advertising,"]
        old, new = u(1), u(1)
        out += "OldValue," + (bt[old] if old < 2 else "Connected,") + "NewValue," + (bt[new] if new < 2 else "Connected,")
    elif rid == 15:
        if len(record) == 9:
            out += channel()
        out += "OldValue," + on(u(1)) + "NewValue," + on(u(1))
    elif rid == 17:
        timer = ["Off,", "Running,", "Paused,"]
        out += source()
        old, new = u(1), u(1)
        out += "OldValue," + (timer[old] if old < 3 else "Canceling,")
        out += "NewValue," + (timer[new] if new < 3 else "Canceling,")
    elif rid in (20, 25, 26):
        out += "OldValue," + mode(i32(), rid) + "NewValue," + mode(i32(), rid)
    elif rid in (21, 22, 23, 24):
        out += f"OldValue,{i32()},NewValue,{i32()},"
    elif rid in (29, 30):
        out += "OldValue," + on(i32()) + "NewValue," + on(i32())
    elif rid == 31:
        old, new, imp_a, imp_b = u(1), u(1), i32(), i32()
        for bit, name, imp in ((1, "A", imp_a), (2, "B", imp_b)):
            if (old & bit) != (new & bit):
                out += f"OldValue,{name} {'On' if old & bit else 'Off'},"
                out += f"NewValue,{name} {'On' if new & bit else 'Off'},Impedance,{imp},"
    elif rid == 32:
        lead = ["Positive Lead,", "Negative Lead,"]
        out += "OldValue," + lead[i32() != 0] + "NewValue," + lead[i32() != 0]
    elif rid == 126:
        out += channel() + "Value," + ("Cleared," if u(1) > u(1) else "Shown,")
    elif rid == 127:
        out += f"Value,{i32()},"
    return out


known_ids = st.sampled_from(sorted(REFERENCE_TYPES) + [0, 16, 255])
records = st.one_of(
    st.binary(max_size=40),
    st.tuples(st.binary(min_size=5, max_size=5), known_ids, st.binary(max_size=14)).map(
        lambda t: t[0] + bytes([t[1]]) + t[2]),
)


@given(record=records, showstamp=st.booleans())
def test_any_bytes_render_in_the_line_shape(record, showstamp):
    hub = IlvexHub()
    hub.lasterror = 144
    line = hub._IlvexHub__parseHistory(record, showstamp)
    assert hub.lasterror == 0
    assert line == reference(record, showstamp)
    assert line.endswith(",")
    if record[5:6] != b"\x0d":  # only a startup record's serial text may carry line breaks
        assert "\n" not in line and "\r" not in line
    head = line.split(",")
    if showstamp:
        assert head[0] == "Timestamp" and head[2] == "RecordId"


# -- the device reads ---------------------------------------------------------------

def test_read_history_entry_fetches_18_bytes_and_renders_them_labelled(hub, port, utc):
    record = rec(2, b"\x01\x02\x03\x04")
    port.replies = [epg(0x26, 0, record)]
    assert hub.ReadHistoryEntry() == labelled(f"{DATE},Set Strength,Source,BT,Channel,2,OldValue,3,NewValue,4,")
    assert port.calls == [("isOpen",), ("write", frame("E", b"\x26")), ("read", 20), ("flushOutput",), ("flush",)]


def test_get_history_entry_returns_the_raw_record(hub, port):
    record = bytes(range(18))
    port.replies = [epg(0x26, 5, record)]  # the status is not looked at
    assert hub.GetHistoryEntry() == record
    assert port.writes == [frame("E", b"\x26")]


@pytest.mark.parametrize("reply", [b"", epg(0x26, 0, bytes(17)), epg(0x27, 0, bytes(18))])
def test_get_history_entry_gives_false_for_a_bad_reply(hub, port, reply):
    port.replies = [reply]
    assert hub.GetHistoryEntry() is False
    assert hub.lasterror == 0


def test_history_reads_on_a_closed_port(closed_hub):
    assert closed_hub.GetHistoryEntry() == 144
    assert closed_hub.lasterror == 144
    with pytest.raises(TypeError):
        closed_hub.ReadHistoryEntry()
    assert closed_hub.lasterror == 0  # the renderer cleared it before failing
    assert closed_hub.ser.writes == []


@pytest.mark.parametrize("reply", [b"", epg(0x26, 0, bytes(3))])
def test_read_history_entry_fails_on_a_bad_reply(hub, port, reply):
    port.replies = [reply]
    with pytest.raises(TypeError):
        hub.ReadHistoryEntry()
    assert hub.lasterror == 0


def test_the_history_command_code_is_read_through_the_object(hub, port, utc):
    hub.EPG_READ_AVAILABLE_HISTORY_EVENT = b"\x28"
    port.replies = [epg(0x28, 0, bytes(18)), epg(0x28, 0, bytes(18))]
    assert hub.GetHistoryEntry() == bytes(18)
    assert hub.ReadHistoryEntry().startswith("Timestamp,01/01/1970 12:00:00 AM,")
    assert port.writes == [frame("E", b"\x28")] * 2


def test_read_history_entry_renders_through_the_object(hub, port):
    port.replies = [epg(0x26, 0, bytes(18))]
    hub._IlvexHub__parseHistory = lambda record: ("rendered", record)
    assert hub.ReadHistoryEntry() == ("rendered", bytes(18))


def test_read_system_time(hub, port, utc):
    port.replies = [epg(0x29, 0, b"\x00\x9a\x75\x68")]
    assert hub.ReadSystemTime() == "Timestamp,07/15/2025 12:00:00 AM,"
    assert port.calls == [("isOpen",), ("write", frame("E", b"\x29")), ("read", 6), ("flushOutput",), ("flush",)]


@pytest.mark.parametrize("seconds", [0, 1710054000, 1730613600, 2**32 - 1])
def test_read_system_time_is_host_local(hub, port, zone, seconds):
    port.replies = [epg(0x29, 0, seconds.to_bytes(4, "little"))]
    assert hub.ReadSystemTime() == f"Timestamp,{local(seconds)},"


def test_read_system_time_failures(hub, port, closed_hub):
    with pytest.raises(TypeError):
        closed_hub.ReadSystemTime()
    assert closed_hub.lasterror == 144
    port.replies = [epg(0x29, 0, b"\x00")]
    with pytest.raises(TypeError):
        hub.ReadSystemTime()
    assert hub.lasterror == 0


def test_read_system_time_uses_the_code_and_decoder_of_the_object(hub, port):
    hub.EPG_READ_TIME = b"\x2a"
    port.replies = [epg(0x2A, 0, b"\x01\x02\x03\x04")]
    hub._IlvexHub__parseStampValue = lambda header, record: (header, record)
    assert hub.ReadSystemTime() == ("Timestamp", b"\x01\x02\x03\x04")
    assert port.writes == [frame("E", b"\x2a")]
