"""The hub's own requests against the fake port: the frames they write, the
calls they make in order, and how they answer a silent, short, garbled or
closed link."""

import inspect
import traceback

import pytest
import serial

from QuorvelLinkHub import IlvexHub

CLOSED = ("Error", "Serial Port is not open")


# -- the one-character answer: connect, disconnect, key, toggle ----------------

ANSWER_REQUESTS = [
    # (stored name, args after self, frame written)
    ("_IlvexHub__connect", ("123456",), b"#!A123456$^"),
    ("_IlvexHub__disconnect", (), b"#!D$^"),
    ("_IlvexHub__writeKey", ("K3Y-01",), b"#!IK3Y-01$^"),
    ("_IlvexHub__sendToggle", ("T1",), b"#!FT1$^"),
]
ANSWER_STEPS = ["flushOutput", "isOpen", "write", "read", "flushOutput"]


@pytest.mark.parametrize(
    "answer, result, left",
    [
        (b"1", True, b""),
        (b"0", False, b""),
        (b"", False, b""),  # silent hub
        (b"\n", False, b""),  # white space only
        (b"1\r\n", True, b"\r\n"),  # the rest waits for the next exchange
        (b" 1", False, b"1"),  # only one byte is read
        (b"2", False, b""),
    ],
)
@pytest.mark.parametrize("stored, args, sent", ANSWER_REQUESTS)
def test_answer_requests(hub, port, stored, args, sent, answer, result, left):
    hub.lasterror = 99
    port.replies = [answer]
    assert getattr(hub, stored)(*args) is result
    assert port.names == ANSWER_STEPS
    assert port.calls[2:4] == [("write", sent), ("read", 1)]
    assert bytes(port.input) == left
    assert hub.lasterror == 0


def test_connect_with_six_digits_writes_eleven_bytes(hub, port):
    port.replies = [b"\x31"]
    assert hub._IlvexHub__connect("004217") is True
    assert port.writes == [b"#!A004217$^"]
    assert len(port.writes[0]) == 11


def test_text_payloads_go_out_as_utf8(hub, port):
    port.replies = [b"1"]
    assert hub._IlvexHub__writeKey("clé") is True
    assert port.writes == [b"#!Icl\xc3\xa9$^"]


@pytest.mark.parametrize("stored, args, sent", ANSWER_REQUESTS)
def test_answer_requests_frame_through_send_command(hub, port, stored, args, sent):
    # Replaced on the instance, the framing method is the one used.
    seen = []

    def send(command):
        seen.append(command)
        return "1"

    hub._IlvexHub__send_command = send
    assert getattr(hub, stored)(*args) is True
    assert seen == [sent.decode()]
    assert port.names == ["flushOutput", "isOpen", "flushOutput"]


@pytest.mark.parametrize("answer, result", [("1", True), (1, False), ("1 ", False), (None, False)])
def test_answer_is_compared_with_the_text_1(hub, port, answer, result):
    hub._IlvexHub__send_command = lambda command: answer
    assert hub._IlvexHub__disconnect() is result


@pytest.mark.parametrize("stored, args, sent", ANSWER_REQUESTS)
def test_answer_requests_raise_on_a_closed_port(closed_hub, stored, args, sent):
    closed_hub.lasterror = 144
    with pytest.raises(Exception) as info:
        getattr(closed_hub, stored)(*args)
    assert type(info.value) is Exception
    assert info.value.args == CLOSED
    # Output is discarded before the check; nothing is written.
    assert closed_hub.ser.names == ["flushOutput", "isOpen"]
    assert closed_hub.lasterror == 0  # cleared, never 144


@pytest.mark.parametrize("stored, args, sent", ANSWER_REQUESTS)
def test_a_port_that_refuses_flush_output_speaks_first(strict_closed_hub, stored, args, sent):
    with pytest.raises(serial.PortNotOpenError):
        getattr(strict_closed_hub, stored)(*args)
    assert strict_closed_hub.ser.names == ["flushOutput"]
    assert strict_closed_hub.lasterror == 0


@pytest.mark.parametrize("stored, args, sent", ANSWER_REQUESTS)
def test_answer_requests_fail_on_a_non_utf8_answer(hub, port, stored, args, sent):
    port.replies = [b"\xff"]
    with pytest.raises(UnicodeDecodeError):
        getattr(hub, stored)(*args)
    assert port.names == ["flushOutput", "isOpen", "write", "read"]


@pytest.mark.parametrize("stored", ["_IlvexHub__connect", "_IlvexHub__writeKey", "_IlvexHub__sendToggle"])
@pytest.mark.parametrize("payload", [123456, b"123456", None])
def test_non_text_payloads_fail_before_anything_is_written(hub, port, stored, payload):
    with pytest.raises(TypeError):
        getattr(hub, stored)(payload)
    assert port.writes == []


def test_errors_of_send_command_pass_through_with_both_entries(hub, port):
    port.replies = [b"\xff"]
    with pytest.raises(UnicodeDecodeError) as info:
        hub._IlvexHub__connect("123456")
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__) if e.name.startswith("QuorvelLinkHub.")]
    assert names == ["QuorvelLinkHub.IlvexHub.__connect", "QuorvelLinkHub.IlvexHub.__send_command"]


# -- raw reads: status and key ----------------------------------------------------

RAW_REQUESTS = [
    # (stored name, frame, bytes read)
    ("_IlvexHub__readStatus", b"#!G$^", 2),
    ("_IlvexHub__readKey", b"#!H$^", 21),
]


@pytest.mark.parametrize("stored, sent, size", RAW_REQUESTS)
@pytest.mark.parametrize("kind", ["whole", "short", "silent", "long"])
def test_raw_requests(hub, port, stored, sent, size, kind):
    full = bytes((0xF0 + i) % 256 for i in range(size))  # not text: passed on as is
    answer = {"whole": full, "short": full[:1], "silent": b"", "long": full + b"\x00\x01"}[kind]
    hub.lasterror = 99
    port.replies = [answer]
    result = getattr(hub, stored)()
    assert type(result) is bytes
    assert result == answer[:size]
    assert port.calls == [("isOpen",), ("write", sent), ("read", size), ("flushOutput",), ("flush",)]
    assert bytes(port.input) == answer[size:]
    assert hub.lasterror == 0


@pytest.mark.parametrize("fixture", ["closed_hub", "strict_closed_hub"])
@pytest.mark.parametrize("stored", ["_IlvexHub__readStatus", "_IlvexHub__readKey", "_IlvexHub__key"])
def test_raw_requests_give_144_on_a_closed_port(request, fixture, stored):
    hub = request.getfixturevalue(fixture)
    result = getattr(hub, stored)()
    assert result == 144 and type(result) is int
    assert hub.lasterror == 144
    assert hub.ser.names == ["isOpen"]


# -- the unframed key request ---------------------------------------------------------

@pytest.mark.parametrize("answer", [b"", b"\x08\xff", bytes(range(100)), bytes(range(100)) + b"++"])
def test_key_request(hub, port, answer):
    hub.lasterror = 99
    port.replies = [answer]
    assert hub._IlvexHub__key() == answer[:100]
    # No frame and no flushes.
    assert port.calls == [("isOpen",), ("write", b"\x08"), ("read", 100)]
    assert bytes(port.input) == answer[100:]
    assert hub.lasterror == 0


# -- the characteristic read ---------------------------------------------------

UUID = "00002A25-0000-1000-8000-00805F9B34FB"


@pytest.mark.parametrize(
    "size, answer, text, left",
    [
        (6, b"ABC123", "ABC123", b""),
        (6, b"ABCD  ", "ABCD", b""),
        (6, b"\tAB\r\n", "AB", b""),
        (6, b"", "", b""),  # silent
        (11, b"Quorvel", "Quorvel", b""),  # short
        (6, b"ABC12345", "ABC123", b"45"),  # long: the rest stays
        (6, "Zürich".encode(), "Züric", b"h"),  # counted in bytes, not characters
    ],
)
def test_read_characteristic(hub, port, size, answer, text, left):
    hub.lasterror = 99
    port.replies = [answer]
    result = hub._IlvexHub__readDICharacteristic2(UUID, size)
    assert type(result) is str and result == text
    assert port.calls == [("isOpen",), ("write", b"#!B" + UUID.encode() + b"$^"), ("read", size), ("flushOutput",)]
    assert bytes(port.input) == left
    assert hub.lasterror == 0


@pytest.mark.parametrize(
    "size, answer, left",
    [
        (4, b"\xff\xfe\x00\x01", b""),  # not UTF-8 at all
        (4, "abcé".encode(), b"\xa9"),  # a two-byte character cut by the count
    ],
)
def test_read_characteristic_fails_on_bytes_that_are_not_utf8(hub, port, size, answer, left):
    port.replies = [answer]
    with pytest.raises(UnicodeDecodeError):
        hub._IlvexHub__readDICharacteristic2(UUID, size)
    assert port.names == ["isOpen", "write", "read"]
    assert bytes(port.input) == left


@pytest.mark.parametrize("fixture", ["closed_hub", "strict_closed_hub"])
def test_read_characteristic_gives_144_on_a_closed_port(request, fixture):
    hub = request.getfixturevalue(fixture)
    assert hub._IlvexHub__readDICharacteristic2(UUID, 6) == 144
    assert hub.lasterror == 144
    assert hub.ser.names == ["isOpen"]


def test_read_characteristic_frames_any_text(hub, port):
    port.replies = [b"x"]
    assert hub._IlvexHub__readDICharacteristic2("é", 1) == "x"
    assert port.writes == [b"#!B\xc3\xa9$^"]
    with pytest.raises(TypeError):
        hub._IlvexHub__readDICharacteristic2(b"2A25", 1)
    assert port.writes == [b"#!B\xc3\xa9$^"]


# -- the version ---------------------------------------------------------------------

VERSION_STEPS = [("isOpen",), ("write", b"#!V$^"), ("read", 1), ("read", 5), ("flushOutput",), ("flush",)]


@pytest.mark.parametrize(
    "answer, version",
    [
        (b"1\x01\x02\x03\x04\x05", b"\x01\x02\x03\x04\x05"),
        (b"0\xff\xfe\x00\x10\x20", b"\xff\xfe\x00\x10\x20"),  # the first byte is dropped whatever it says
        (b"1\x01\x02", b"\x01\x02"),  # short
        (b"", b""),  # silent
        (b"\n12345", b"12345"),
    ],
)
def test_send_version(hub, port, answer, version):
    hub.lasterror = 7
    port.replies = [answer]
    result = hub._IlvexHub__sendVersion()
    assert type(result) is bytes and result == version
    assert port.calls == VERSION_STEPS
    assert hub.lasterror == 7  # neither cleared nor set


def test_send_version_leaves_extra_bytes_for_the_next_exchange(hub, port):
    port.replies = [b"1ABCDEFG"]
    assert hub._IlvexHub__sendVersion() == b"ABCDE"
    assert bytes(port.input) == b"FG"


def test_send_version_fails_on_a_non_utf8_first_byte(hub, port):
    port.replies = [b"\xff12345"]
    with pytest.raises(UnicodeDecodeError):
        hub._IlvexHub__sendVersion()
    assert port.names == ["isOpen", "write", "read"]


def test_send_version_sends_through_send_command(hub, port):
    seen = []
    hub._IlvexHub__send_command = lambda command: seen.append(command)
    port.feed(b"12345")
    assert hub._IlvexHub__sendVersion() == b"12345"
    assert seen == ["#!V$^"]
    assert port.names == ["isOpen", "read", "flushOutput", "flush"]


@pytest.mark.parametrize("fixture", ["closed_hub", "strict_closed_hub"])
def test_send_version_raises_on_a_closed_port(request, fixture):
    hub = request.getfixturevalue(fixture)
    hub.lasterror = 7
    with pytest.raises(Exception) as info:
        hub._IlvexHub__sendVersion()
    assert type(info.value) is Exception and info.value.args == CLOSED
    assert hub.ser.names == ["isOpen"]  # no flushOutput first
    assert hub.lasterror == 7


# -- the surface of these methods ------------------------------------------------

@pytest.mark.parametrize(
    "stored, signature",
    [
        ("_IlvexHub__key", "(self)"),
        ("_IlvexHub__connect", "(self, serialNumber)"),
        ("_IlvexHub__disconnect", "(self)"),
        ("_IlvexHub__readDICharacteristic2", "(self, uuid, size)"),
        ("_IlvexHub__readStatus", "(self)"),
        ("_IlvexHub__readKey", "(self)"),
        ("_IlvexHub__writeKey", "(self, cmd)"),
        ("_IlvexHub__sendToggle", "(self, cmd)"),
        ("_IlvexHub__sendVersion", "(self)"),
        ("Connect", "(self, serial)"),
        ("ConnectSync", "(self, serial)"),
        ("Disconnect", "(self)"),
        ("ReadStatus", "(self)"),
        ("ReadKey", "(self)"),
        ("WriteKey", "(self, key)"),
        ("ReadHubVersion", "(self)"),
        ("ReadAPIVersion", "(self)"),
        ("ReadSerial", "(self)"),
        ("ReadBattery", "(self)"),
    ],
)
def test_signatures(stored, signature):
    assert str(inspect.signature(vars(IlvexHub)[stored])) == signature


def test_parameters_bind_by_name(hub, port):
    port.replies = [b"1", b"ok"]
    assert hub._IlvexHub__connect(serialNumber="123456") is True
    assert hub._IlvexHub__readDICharacteristic2(size=2, uuid=UUID) == "ok"
    assert port.writes == [b"#!A123456$^", b"#!B" + UUID.encode() + b"$^"]
