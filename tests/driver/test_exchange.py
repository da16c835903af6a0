"""The exchange primitives, step by step against the fake port."""

import types

import pytest

from tests.support.ports import FakePort, ReplyPort, epg

DIRECT = "_IlvexHub__sendCommandDirect"
COMMAND = "_IlvexHub__sendCommand"
TOGGLE = "_IlvexHub__toggleChannel"
SEND = "_IlvexHub__send_command"

GOOD_STEPS = ["isOpen", "write", "read", "flushOutput", "flush"]
BAD_STEPS = ["isOpen", "write", "read", "flushOutput"]  # no flush on a bad reply


def call(hub, name, cmd, size):
    if name == DIRECT:
        return getattr(hub, name)(cmd, size)
    return getattr(hub, name)(cmd, size, "")


@pytest.mark.parametrize(
    "cmd, size, reply, direct, command",
    [
        # the reply is right: data bytes / the status decides
        (b"\x10\x01\x05", 0, epg(0x10), b"", True),
        (b"\x10", 0, epg(0x10, 3), b"", False),
        (b"\x20\x01", 1, epg(0x20, 5, b"\x07"), b"\x07", False),
        (b"\x21\x01", 2, epg(0x21, 0, b"\x34\x12"), b"\x34\x12", True),
        (b"\x26", 18, epg(0x26, 0, bytes(range(18))), bytes(range(18)), True),
        # size 255: no length check
        (b"\x26", 255, epg(0x26, 0, b"\x01\x02\x03\x04"), b"\x01\x02\x03\x04", True),
        (b"\x26", 255, epg(0x26, 1), b"", False),
    ],
)
def test_good_replies(hub, port, cmd, size, reply, direct, command):
    port.replies = [reply]
    assert call(hub, DIRECT, cmd, size) == direct
    assert port.names == GOOD_STEPS
    assert port.calls[1] == ("write", b"#!E" + cmd + b"$^")
    assert port.calls[2] == ("read", size + 2)
    port.clear()
    port.replies = [reply]
    assert call(hub, COMMAND, cmd, size) is command
    assert port.names == GOOD_STEPS
    assert hub.lasterror == 0


@pytest.mark.parametrize(
    "cmd, size, reply",
    [
        (b"\x10", 0, b""),  # silent
        (b"\x10", 0, b"\x10"),  # short
        (b"\x20\x01", 1, epg(0x20)),  # short by the data byte
        (b"\x10", 0, epg(0x11)),  # wrong echo
        (b"\x20\x01", 1, epg(0x10, 0, b"\x05")),  # wrong echo, right length
        (b"\x26", 255, b""),  # variable size, nothing
        (b"\x26", 255, epg(0x27, 0, b"\x01")),  # variable size, wrong echo
    ],
)
@pytest.mark.parametrize("name", [DIRECT, COMMAND])
def test_bad_replies_return_false_without_flush(hub, port, name, cmd, size, reply):
    hub.lasterror = 99
    port.replies = [reply]
    assert call(hub, name, cmd, size) is False
    assert port.names == BAD_STEPS
    assert hub.lasterror == 0


def test_one_byte_variable_reply(hub, port):
    port.replies = [b"\x26"]
    assert hub._IlvexHub__sendCommandDirect(b"\x26", 255) == b""
    port.replies = [b"\x26"]
    assert hub._IlvexHub__sendCommand(b"\x26", 255, "") is False


@pytest.mark.parametrize("name", [DIRECT, COMMAND, TOGGLE])
def test_closed_port_gives_144_and_writes_nothing(closed_hub, name):
    cmd = "A" if name == TOGGLE else b"\x10"
    assert call(closed_hub, name, cmd, 0) == 144
    assert type(call(closed_hub, name, cmd, 0)) is int
    assert closed_hub.lasterror == 144
    assert closed_hub.ser.names == ["isOpen"] * 2


def test_late_bytes_stay_for_the_next_exchange(hub, port):
    # An over-long answer: the extra byte is the first the next read sees.
    port.replies = [epg(0x10) + b"\x11", b"\x00"]
    assert hub._IlvexHub__sendCommand(b"\x10", 0, "") is True
    assert hub._IlvexHub__sendCommand(b"\x11", 0, "") is True
    assert port.input == b""


def test_the_response_argument_is_not_used(hub, port):
    port.replies = [epg(0x10)]
    assert hub._IlvexHub__sendCommand(b"\x10", 0, object()) is True


def test_non_bytes_commands_fail_by_the_hosts_rules(hub, port):
    with pytest.raises(TypeError):
        hub._IlvexHub__sendCommand("\x10", 0, "")
    assert port.names == ["isOpen"]
    port.clear()
    port.replies = [epg(0x10)]
    assert hub._IlvexHub__sendCommand(bytearray(b"\x10"), 0, "") is True
    assert port.writes == [b"#!E\x10$^"]


def test_serial_errors_leave_lasterror_cleared(hub):
    class Broken(FakePort):
        def write(self, data):
            raise OSError("gone")

    hub.ser = Broken()
    hub.lasterror = 144
    with pytest.raises(OSError, match="gone"):
        hub._IlvexHub__sendCommand(b"\x10", 0, "")
    assert hub.lasterror == 0


# -- __toggleChannel -----------------------------------------------------------

@pytest.mark.parametrize(
    "reply, result",
    [(b"A\x00", True), (b"A\x05", False)],
)
def test_toggle_channel(hub, port, reply, result):
    port.replies = [reply]
    assert hub._IlvexHub__toggleChannel("AB", 0, "") is result
    assert port.names == GOOD_STEPS
    assert port.writes == [b"#!FAB$^"]


@pytest.mark.parametrize(
    "cmd, size, reply, message",
    [
        ("A", 0, b"", "Incorrect Return Size 0"),
        ("A", 1, b"A\x00", "Incorrect Return Size 2"),
        ("A", 0, b"F\x00", "Incorrect Command Returned 70"),
        ("é", 0, b"\xc3\x00", None),  # echo is the first UTF-8 byte
    ],
)
def test_toggle_channel_raises_on_a_bad_reply(hub, port, cmd, size, reply, message):
    port.replies = [reply]
    if message is None:
        assert hub._IlvexHub__toggleChannel(cmd, size, "") is True
        assert port.writes == [b"#!F\xc3\xa9$^"]
        return
    with pytest.raises(Exception) as info:
        hub._IlvexHub__toggleChannel(cmd, size, "")
    assert type(info.value) is Exception
    assert info.value.args == ("Error", message)
    assert "flush" not in port.names


# -- __send_command ----------------------------------------------------------

@pytest.mark.parametrize(
    "answer, text",
    [(b"1", "1"), (b"", ""), (b"\n", ""), (b" ", ""), (b"\x1c", ""), (b"0", "0")],
)
def test_send_command(hub, port, answer, text):
    port.is_open = False  # not its business
    port.replies = [answer]
    assert hub._IlvexHub__send_command("#!D$^") == text
    assert port.calls == [("write", b"#!D$^"), ("read", 1)]
    assert hub.lasterror == 0


def test_send_command_asks_other_types_for_their_own_conversions(hub, port):
    class Frame(str):
        def encode(self, encoding):
            return b"<" + str(self).encode(encoding) + b">"

    class Answer(bytes):
        def decode(self, encoding):
            return " 1 \n"

    written = []
    hub.ser = types.SimpleNamespace(write=written.append, read=lambda size: Answer(b"x"))
    assert hub._IlvexHub__send_command(Frame("#!D$^")) == "1"
    assert written == [b"<#!D$^>"]


def test_send_command_fails_on_non_utf8(hub, port):
    port.replies = [b"\xff"]
    with pytest.raises(UnicodeDecodeError):
        hub._IlvexHub__send_command("#!D$^")


# -- the checks compare as the host's != and == do: they ask the objects ----------

NAN = float("nan")  # one object: the same NaN on both sides, yet never equal to itself


class NanCommand:
    """Joins like a byte string (to bytes, to text, to bytes after it), but
    every item it yields is the one NaN object."""

    def __init__(self, wire=b"\x10"):
        self.wire = wire

    def __radd__(self, other):  # b"#!E" + cmd, or "#!F" + cmd
        return NanCommand(other.encode() + self.wire) if isinstance(other, str) else other + self.wire

    def __add__(self, other):  # code + parameter bytes, payload + b"$^"
        return NanCommand(self.wire + bytes(other))

    def encode(self, encoding):
        return self

    def __bytes__(self):
        return self.wire

    def __len__(self):
        return len(self.wire)

    def __getitem__(self, index):
        return NAN


def nan_echo(hub, call):
    hub.ser = ReplyPort([NAN, 0])  # echo: the command's own NaN; status 0
    hub.EPG_START_STIMULATION = NanCommand()
    return call(hub)


@pytest.mark.parametrize(
    "call",
    [
        lambda hub: hub._IlvexHub__sendCommand(NanCommand(), 0, ""),
        lambda hub: hub._IlvexHub__sendCommandDirect(NanCommand(), 0),
        lambda hub: hub.StartStimulation(1),
    ],
    ids=["__sendCommand", "__sendCommandDirect", "StartStimulation"],
)
def test_an_echo_that_is_not_equal_to_itself_is_a_bad_reply(hub, call):
    assert nan_echo(hub, call) is False
    assert "flush" not in hub.ser.names


def test_toggle_channel_raises_on_an_echo_not_equal_to_itself(hub):
    with pytest.raises(Exception) as info:
        nan_echo(hub, lambda hub: hub._IlvexHub__toggleChannel(NanCommand(), 0, ""))
    assert type(info.value) is Exception
    assert info.value.args == ("Error", "Incorrect Command Returned nan")


@pytest.mark.parametrize("name", [COMMAND, TOGGLE])
def test_a_status_that_is_not_equal_to_zero_fails(hub, name):
    class Status:
        def __eq__(self, other):
            return False

    status = Status()
    hub.ser = ReplyPort([0x10, status])
    assert call(hub, name, b"\x10" if name == COMMAND else "\x10", 0) is False
    assert hub.ser.names == GOOD_STEPS


@pytest.mark.parametrize(
    "name, reply, expected",
    [
        # A mapping from positions to bytes answers reply[0] and reply[1] as the host's subscript does...
        (COMMAND, {0: 0x10, 1: 0}, True),
        (COMMAND, {0: 0x10, 1: 3}, False),
        (COMMAND, {0: 0x11, 1: 0}, False),
    ],
)
def test_reply_items_are_read_by_the_hosts_subscript(hub, name, reply, expected):
    hub.ser = ReplyPort(reply)
    assert call(hub, name, b"\x10", 0) is expected


def test_reply_data_is_sliced_by_the_hosts_subscript(hub):
    # ...and reply[2:] asks it for slice(2, None): a mapping has no such key.
    hub.ser = ReplyPort({0: 0x10, 1: 0})
    with pytest.raises(KeyError) as info:
        call(hub, DIRECT, b"\x10", 0)
    assert info.value.args == (slice(2, None),)


def test_a_reply_without_items_fails_in_the_hosts_words(hub):
    hub.ser = ReplyPort({0x10, 0})
    with pytest.raises(TypeError, match=r"^'set' object is not subscriptable$"):
        call(hub, COMMAND, b"\x10", 0)
