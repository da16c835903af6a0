"""The stimulator's device-information strings and battery level, read
through the hub's characteristic request."""

import traceback

import pytest

DEVICE_INFO = [
    # (method, UUID, bytes read)
    ("ReadSerial", "00002A25-0000-1000-8000-00805F9B34FB", 6),
    ("ReadModel", "00002A24-0000-1000-8000-00805F9B34FB", 4),
    ("ReadManufacturer", "00002A29-0000-1000-8000-00805F9B34FB", 11),
    ("ReadFirmware", "00002A26-0000-1000-8000-00805F9B34FB", 8),
    ("ReadHardware", "00002A27-0000-1000-8000-00805F9B34FB", 8),
    ("ReadSoftware", "00002A28-0000-1000-8000-00805F9B34FB", 8),
]
BATTERY = b"#!B00002A19-0000-1000-8000-00805F9B34FB$^"


def request(uuid):
    return b"#!B" + uuid.encode() + b"$^"


# -- the information strings -----------------------------------------------------

@pytest.mark.parametrize("method, uuid, size", DEVICE_INFO)
@pytest.mark.parametrize(
    "answer_of, text_of",
    [
        (lambda n: b"Q" * n, lambda n: "Q" * n),  # fills the count
        (lambda n: b"V" + b" " * (n - 1), lambda n: "V"),  # padded with spaces
        (lambda n: b"\t1.0\r\n"[:n], lambda n: "1.0"),  # surrounded by white space
        (lambda n: b"ab", lambda n: "ab"),  # short: returned after the timeout
        (lambda n: b"", lambda n: ""),  # silent
    ],
    ids=["whole", "padded", "white space", "short", "silent"],
)
def test_information_reads(hub, port, method, uuid, size, answer_of, text_of):
    hub.lasterror = 99
    port.replies = [answer_of(size)]
    result = getattr(hub, method)()
    assert type(result) is str and result == text_of(size)
    assert port.calls == [("isOpen",), ("write", request(uuid)), ("read", size), ("flushOutput",)]
    assert hub.lasterror == 0


def test_read_serial_writes_41_bytes(hub, port):
    port.replies = [b"004217"]
    assert hub.ReadSerial() == "004217"
    assert port.writes == [b"#!B00002A25-0000-1000-8000-00805F9B34FB$^"]
    assert len(port.writes[0]) == 41


def test_a_longer_value_leaves_its_rest_for_the_next_exchange(hub, port):
    port.replies = [b"00421789", b"AB"]
    assert hub.ReadSerial() == "004217"
    assert bytes(port.input) == b"89"
    # The next exchange reads the two left-over bytes first.
    assert hub.ReadModel() == "89AB"
    assert port.input == b""


def test_manufacturer_shorter_than_the_count(hub, port):
    port.replies = [b"Quorvel"]
    assert hub.ReadManufacturer() == "Quorvel"
    assert port.calls[2] == ("read", 11)


@pytest.mark.parametrize("method, uuid, size", DEVICE_INFO)
def test_information_reads_go_through_the_characteristic_read(hub, port, method, uuid, size):
    seen = []
    result = object()
    hub._IlvexHub__readDICharacteristic2 = lambda u, s: seen.append((u, s)) or result
    assert getattr(hub, method)() is result
    assert seen == [(uuid, size)]
    assert type(seen[0][1]) is int
    assert port.calls == []


@pytest.mark.parametrize("method, uuid, size", DEVICE_INFO)
@pytest.mark.parametrize(
    "answer_of, left",
    [
        (lambda n: b"\xff" * n, b""),  # not UTF-8 at all
        # a two-byte character cut by the count: its second byte stays behind
        (lambda n: ("x" * (n - 1) + "é").encode(), b"\xa9"),
    ],
    ids=["invalid", "cut"],
)
def test_information_reads_fail_on_bytes_that_are_not_utf8(hub, port, method, uuid, size, answer_of, left):
    port.replies = [answer_of(size)]
    with pytest.raises(UnicodeDecodeError):
        getattr(hub, method)()
    assert port.names == ["isOpen", "write", "read"]
    assert bytes(port.input) == left


def test_a_decoding_error_has_an_entry_for_each_method(hub, port):
    port.replies = [b"\xff" * 6]
    with pytest.raises(UnicodeDecodeError) as info:
        hub.ReadSerial()
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__) if e.name.startswith("QuorvelLinkHub.")]
    assert names == ["QuorvelLinkHub.IlvexHub.ReadSerial", "QuorvelLinkHub.IlvexHub.__readDICharacteristic2"]


@pytest.mark.parametrize("fixture", ["closed_hub", "strict_closed_hub"])
@pytest.mark.parametrize("method, uuid, size", DEVICE_INFO)
def test_information_reads_give_144_on_a_closed_port(request, fixture, method, uuid, size):
    hub = request.getfixturevalue(fixture)
    result = getattr(hub, method)()
    assert result == 144 and type(result) is int
    assert hub.lasterror == 144
    assert hub.GetLastError() == "Serial Connection Not Open"
    assert hub.ser.names == ["isOpen"]


# -- the battery level ------------------------------------------------------------------

BATTERY_STEPS = [("isOpen",), ("write", BATTERY), ("read", 1), ("flushOutput",), ("flush",)]


@pytest.mark.parametrize(
    "answer, level, left",
    [
        (b"\x64", 100, b""),
        (b"\x0a", 10, b""),  # a line feed as text, but a number here
        (b"\x20", 32, b""),  # a space is not stripped
        (b"\x31", 49, b""),  # the byte's value, not the digit it shows
        (b"\x00", 0, b""),
        (b"\xff", 255, b""),  # not UTF-8, and no decoding
        (b"", -1, b""),  # silent
        (b"\x50\x51", 80, b"\x51"),  # one byte read; the rest stays
    ],
)
def test_read_battery(hub, port, answer, level, left):
    hub.lasterror = 99
    port.replies = [answer]
    result = hub.ReadBattery()
    assert result == level and type(result) is int
    assert port.calls == BATTERY_STEPS
    assert bytes(port.input) == left
    assert hub.lasterror == 0


def test_read_battery_reads_the_characteristic_itself(hub, port):
    def refuse(*args):
        raise AssertionError("not used")

    hub._IlvexHub__readDICharacteristic2 = refuse
    port.replies = [b"\x37"]
    assert hub.ReadBattery() == 0x37


@pytest.mark.parametrize("fixture", ["closed_hub", "strict_closed_hub"])
def test_read_battery_gives_144_on_a_closed_port(request, fixture):
    hub = request.getfixturevalue(fixture)
    result = hub.ReadBattery()
    assert result == 144 and type(result) is int
    assert hub.lasterror == 144
    # No flush on the closed port: a real one would refuse it.
    assert hub.ser.names == ["isOpen"]
