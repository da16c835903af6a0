"""The field decoders of a history record: their tables, the byte-string
reading, the date rendering, and their errors."""

import datetime
import locale
import os
import time

import pytest

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support.zones import local


def decoder(hub, name):
    return getattr(hub, "_IlvexHub__" + name)


RECORD_TYPES = {
    1: "Set Stimulation,", 2: "Set Strength,", 3: "Set Coverage,", 4: "Set Rate,",
    5: "Set Cycle On,", 6: "Set Cycle Off,", 7: "Log Reset,", 8: "Set Time,",
    9: "Impedance Event,", 10: "Earpiece Change,", 11: "Set Power Enable,", 12: "Fault,",
    13: "System Startup,", 14: "Bluetooth State,", 15: "Programming State,", 17: "UserTimer,",
    20: "Ramp Type,", 21: "Fixed Ramp Up,", 22: "Ramp Down,", 23: "Lock Time,",
    24: "Dim Time,", 25: "Sham Channel,", 26: "Trigger Mode,", 27: "Set Cycle State,",
    28: "Shutdown,", 29: "Sleep,", 30: "Log Trigger,", 31: "Trigger,",
    32: "Pulse Negative,", 118: "Error Notification,", 119: "Sham,", 126: "Earpiece Disconnect,",
    127: "User Timer Set,",
}
UNKNOWN_IDS = [0, 16, 18, 19, 33, 117, 120, 125, 128, 255, -1, 2**70]


# -- record type -----------------------------------------------------------------

@pytest.mark.parametrize("record_id, text", sorted(RECORD_TYPES.items()) + [(i, "Unknown,") for i in UNKNOWN_IDS])
def test_record_type_table(hub, record_id, text):
    parse = decoder(hub, "parseRecordId")
    assert parse(record_id) == "RecordId," + text
    assert parse(record_id, True) == "RecordId," + text
    assert parse(record_id, False) == text


@pytest.mark.parametrize(
    "showstamp, labelled",
    [(True, True), (1, True), (1.0, True), (False, False), (0, False), (None, False), ("yes", False),
     (2, False), ("True", False)],
)
def test_showstamp_counts_only_when_equal_to_true(hub, showstamp, labelled):
    prefix = "RecordId," if labelled else ""
    assert decoder(hub, "parseRecordId")(16, showstamp) == prefix + "Unknown,"
    assert decoder(hub, "parseRecordId")(1, showstamp=showstamp) == prefix + "Set Stimulation,"


@pytest.mark.parametrize("record_id, text", [(True, "Set Stimulation,"), (2.0, "Set Strength,"),
                                             ("1", "Unknown,"), (None, "Unknown,"), (b"\x01", "Unknown,")])
def test_record_ids_compare_by_host_equality(hub, record_id, text):
    assert decoder(hub, "parseRecordId")(record_id, False) == text


# -- byte-string fields ------------------------------------------------------------

@pytest.mark.parametrize(
    "field, text",
    [(b"\x00", "EPG,"), (b"\x01", "BT,"), (b"\x02", "Unknown,"), (b"\xff", "Unknown,"), (b"", "EPG,"),
     (b"\x01\x00", "BT,"), (b"\x00\x01", "Unknown,"), (b"\x01" + bytes(9), "BT,"), (b"\x00" * 8 + b"\x01", "Unknown,")],
)
def test_source_table(hub, field, text):
    assert decoder(hub, "parseSource")(field) == "Source," + text


@pytest.mark.parametrize("field, text", [(b"\x00", "Off,"), (b"\x01", "On,"), (b"\x02", "Unknown,"),
                                         (b"", "Off,"), (b"\x01\x01", "Unknown,")])
def test_stimulation_table(hub, field, text):
    assert decoder(hub, "parseStimulation")("OldValue", field) == "OldValue," + text
    assert decoder(hub, "parseStimulation")("NewValue", field) == "NewValue," + text


# Little-endian, unsigned, of the field's own length.
UNSIGNED_FIELDS = [
    (b"", 0), (b"\x07", 7), (b"\xff", 255), (b"\x01\x02", 513), (b"\xff\xff", 65535),
    (b"\xff\xff\xff\xff", 4294967295), (b"\x00\xf1\x53\x65", 1700000000),
    (b"\xff" * 8, 2**64 - 1), (b"\x01" + bytes(8), 1), (b"\x00" * 8 + b"\x01", 2**64), (b"\xff" * 12, 2**96 - 1),
]


@pytest.mark.parametrize("field, value", UNSIGNED_FIELDS)
def test_channel_and_stamp_read_unsigned_little_endian(hub, field, value):
    assert decoder(hub, "parseChannel")(field) == f"Channel,{value},"
    assert decoder(hub, "parseStamp")(field) == str(value)


@pytest.mark.parametrize("name", ["parseAmplitude", "parseCoverage", "parseRate", "parseCycle"])
@pytest.mark.parametrize("field, value", UNSIGNED_FIELDS)
def test_value_decoders(hub, name, field, value):
    assert decoder(hub, name)("NewValue", field) == f"NewValue,{value},"
    assert decoder(hub, name)(header="OldValue", record=field) == f"OldValue,{value},"


@pytest.mark.parametrize("field", [bytearray(b"\x01\x02"), memoryview(b"\x01\x02"), [1, 2]])
def test_byte_fields_follow_int_from_bytes(hub, field):
    assert decoder(hub, "parseCoverage")("OldValue", field) == "OldValue,513,"
    assert decoder(hub, "parseStamp")(field) == "513"


class Label(str):
    pass


@pytest.mark.parametrize("header, text", [("Zählwert", "Zählwert,5,"), (Label("OldValue"), "OldValue,5,"), ("", ",5,")])
def test_headers_are_concatenated_as_text(hub, header, text):
    assert decoder(hub, "parseRate")(header, b"\x05") == text


@pytest.mark.parametrize("header", [5, None, b"OldValue"])
def test_a_header_that_is_not_text_fails(hub, header):
    with pytest.raises(TypeError):
        decoder(hub, "parseRate")(header, b"\x05")
    with pytest.raises(TypeError):
        decoder(hub, "parseStimulation")(header, b"\x01")


BYTE_DECODERS = [
    ("parseSource", ()), ("parseChannel", ()), ("parseStamp", ()), ("parseStimulation", ("OldValue",)),
    ("parseAmplitude", ("OldValue",)), ("parseCoverage", ("OldValue",)), ("parseRate", ("OldValue",)),
    ("parseCycle", ("OldValue",)), ("parseStampValue", ("Timestamp",)),
]


@pytest.mark.parametrize("name, before", BYTE_DECODERS)
@pytest.mark.parametrize("field", [False, 144, "ab", None, 1.5])
def test_a_field_that_is_not_bytes_fails_with_type_error(hub, port, name, before, field):
    hub.lasterror = 7
    with pytest.raises(TypeError):
        decoder(hub, name)(*before, field)
    assert hub.lasterror == 7
    assert port.calls == []


# -- integer fields --------------------------------------------------------------

@pytest.mark.parametrize(
    "value, text",
    [(0, "Disconnected,"), (1, "Advertising,"), (2, "Connected,"), (255, "Connected,"), (-1, "Connected,"),
     (2**80, "Connected,"), (True, "Advertising,"), (0.0, "Disconnected,"), ("0", "Connected,")],
)
def test_link_state_table(hub, value, text):
    assert decoder(hub, "btState")(value) == text


@pytest.mark.parametrize(
    "value, text",
    [(0, "Off,"), (1, "Running,"), (2, "Paused,"), (3, "Canceling,"), (99, "Canceling,"), (-1, "Canceling,"),
     (False, "Off,"), (2.0, "Paused,")],
)
def test_timer_table(hub, value, text):
    assert decoder(hub, "timerState")(value) == text


MODES = {
    20: ["Default,", "Fixed Time,", "Fixed Step,", "Unknown,"],
    25: ["Default,", "Inner Sham Enabled,", "Outer Sham Enabled,", "Both Sham Enabled,"],
    26: ["Default,", "Inner Trigger Enabled,", "Outer Trigger Enabled,", "Both Triggers Enabled,"],
}


@pytest.mark.parametrize("record_id", sorted(MODES))
@pytest.mark.parametrize("value", [0, 1, 2, 3, 4, -1, 2**31 - 1, -(2**31)])
def test_mode_table(hub, record_id, value):
    expected = MODES[record_id][value] if 0 <= value <= 3 else "Unknown,"
    assert decoder(hub, "rampMode")(value, record_id) == expected
    assert decoder(hub, "rampMode")(recordId=record_id, val=value) == expected


@pytest.mark.parametrize("record_id", [0, 21, 24, 27, None])
def test_mode_of_a_record_without_modes_is_unknown(hub, record_id):
    assert decoder(hub, "rampMode")(1, record_id) == "Unknown,"


# -- dates ----------------------------------------------------------------------------

# Around both 2024 DST changes in the US, the epoch, noon and midnight, the end of u32.
STAMPS = [0, 1, 43200, 1700000000, 1710054000, 1710053999, 1710054000 + 3600, 1730613600, 1730613599,
          1730617200, 1752537600, 2**31, 2**32 - 1]


@pytest.mark.parametrize("seconds", STAMPS)
def test_stamp_value_is_the_host_local_rendering(hub, zone, seconds):
    field = seconds.to_bytes(4, "little")
    parse = decoder(hub, "parseStampValue")
    assert parse("Timestamp", field) == f"Timestamp,{local(seconds)},"
    assert parse("OldValue", field, True) == f"OldValue,{local(seconds)},"
    assert parse("Timestamp", field, False) == f"{local(seconds)},"
    assert parse("Timestamp", field, "yes") == f"{local(seconds)},"
    assert parse("Timestamp", field, 1) == f"Timestamp,{local(seconds)},"


@pytest.mark.parametrize(
    "field, text",
    [(b"\x00\x00\x00\x00", "01/01/1970 12:00:00 AM"), (b"\xff\xff\xff\xff", "02/07/2106 06:28:15 AM"),
     (b"\x00\xf1\x53\x65", "11/14/2023 10:13:20 PM"), ((43200).to_bytes(4, "little"), "01/01/1970 12:00:00 PM"),
     ((86400).to_bytes(4, "little"), "01/02/1970 12:00:00 AM"), (b"", "01/01/1970 12:00:00 AM"),
     (b"\x00\x9a\x75\x68", "07/15/2025 12:00:00 AM")],
)
def test_stamp_value_examples_on_a_utc_host(hub, utc, field, text):
    assert decoder(hub, "parseStampValue")("Timestamp", field, False) == text + ","
    assert decoder(hub, "parseStampValue")("Timestamp", field) == "Timestamp," + text + ","


def test_a_date_the_host_cannot_convert_fails_with_the_host_error(hub, utc):
    with pytest.raises(Exception) as expected:
        datetime.datetime.fromtimestamp(2**64 - 1)
    for showstamp in (True, False):
        with pytest.raises(type(expected.value)):
            decoder(hub, "parseStampValue")("Timestamp", b"\xff" * 8, showstamp)


# A zone database zone that counts leap seconds: the platform gives second 60
# for them, which the host's datetime renders as 59.
LEAP_ZONE = "right/UTC"
LEAP_SECOND = 1483228826  # 12/31/2016 23:59:60 in that zone


@pytest.mark.skipif(not os.path.exists("/usr/share/zoneinfo/" + LEAP_ZONE), reason="no leap-second zone")
def test_dates_render_as_the_host_renders_them_around_a_leap_second(hub, monkeypatch):
    monkeypatch.setenv("TZ", LEAP_ZONE)
    time.tzset()
    try:
        for seconds in range(LEAP_SECOND - 2, LEAP_SECOND + 3):
            field = seconds.to_bytes(4, "little")
            assert decoder(hub, "parseStampValue")("T", field, False) == local(seconds) + ","
    finally:
        monkeypatch.undo()
        time.tzset()


def test_dates_follow_the_locale_as_the_host_does(hub, utc):
    old = locale.setlocale(locale.LC_TIME)
    try:
        for name in ["C.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8"]:
            try:
                locale.setlocale(locale.LC_TIME, name)
            except locale.Error:
                continue
            for seconds in (0, 43200, 1700000000):
                field = seconds.to_bytes(4, "little")
                assert decoder(hub, "parseStampValue")("T", field) == "T," + local(seconds) + ","
    finally:
        locale.setlocale(locale.LC_TIME, old)


def test_stamp_value_uses_the_module_datetime_at_call_time(hub, monkeypatch):
    class Fixed(datetime.datetime):
        @classmethod
        def fromtimestamp(cls, seconds):
            return datetime.datetime(2001, 2, 3, 16, 5, 6)

    monkeypatch.setattr(QuorvelLinkHub, "datetime", Fixed)
    assert decoder(hub, "parseStampValue")("Timestamp", b"\x01\x00\x00\x00") == "Timestamp,02/03/2001 04:05:06 PM,"


def test_a_non_ascii_date_text_is_kept(hub, monkeypatch):
    class Moment:
        def strftime(self, fmt):
            return "date\u00e9"

    class Clock:
        @staticmethod
        def fromtimestamp(seconds):
            return Moment()

    monkeypatch.setattr(QuorvelLinkHub, "datetime", Clock)
    assert decoder(hub, "parseStampValue")("Zeit", b"") == "Zeit,date\u00e9,"
    assert decoder(hub, "parseStampValue")("Zeit", b"", False) == "date\u00e9,"


# -- purity ------------------------------------------------------------------------------

def test_decoders_touch_neither_port_nor_lasterror(hub, port):
    hub.lasterror = 144
    calls = [
        ("btState", (1,)), ("timerState", (1,)), ("rampMode", (1, 20)), ("parseStamp", (b"\x01",)),
        ("parseRecordId", (1,)), ("parseSource", (b"\x01",)), ("parseChannel", (b"\x01",)),
        ("parseStimulation", ("OldValue", b"\x01")), ("parseAmplitude", ("OldValue", b"\x01")),
        ("parseCoverage", ("OldValue", b"\x01")), ("parseRate", ("OldValue", b"\x01")),
        ("parseCycle", ("OldValue", b"\x01")), ("parseStampValue", ("Timestamp", b"\x01")),
    ]
    for name, args in calls:
        assert isinstance(decoder(hub, name)(*args), str)
    assert hub.lasterror == 144
    assert port.calls == []


def test_the_four_value_decoders_are_separate_methods_with_their_own_names():
    names = ["__parseAmplitude", "__parseCoverage", "__parseRate", "__parseCycle"]
    methods = [vars(IlvexHub)["_IlvexHub" + n] for n in names]
    assert [m.__name__ for m in methods] == names
    assert len({id(m) for m in methods}) == 4
