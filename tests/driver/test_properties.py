"""Property tests over everything that comes from outside the module: the
bytes a hub or stimulator answers with, the history records it delivers and
the arguments a host passes. Each is checked against a small model of the
documented behaviour: the result, or the exception, the port calls made and
the bytes left in the port's input.

Example counts come from the hypothesis profile (tests/conftest.py):
"default" under `make test`, "asan" (many more) under `make asan`."""

import contextlib
import datetime
import inspect
import io

import pytest
from hypothesis import event, given, settings, strategies as st

from QuorvelLinkHub import IlvexHub

from tests.support.class_order import CLASS_ORDER
from tests.support.commands_cases import ALL, WIDTHS, Reader, first_per_method, good_reply, sent, size_of
from tests.support.ports import FakePort, ReplyPort, epg, frame
from tests.support.reference import model_command, model_direct, model_public, model_toggle

SIZES = st.one_of(st.sampled_from([0, 1, 2, 4, 5, 18, 255]), st.integers(0, 300))
SENTINEL = 77  # a lasterror value that no operation stores

# Tests that draw the method from a table get five times the profile's
# examples, so that every row is hit many times.
TABLE = settings(max_examples=5 * settings().max_examples)


def new_hub():
    # Hypothesis runs many examples per test: a fresh object and port each.
    hub = IlvexHub()
    hub.ser = FakePort()
    return hub, hub.ser


@st.composite
def replies(draw, first=None, around=0):
    """Any bytes, but often starting like a good reply (the echo, then a zero
    status) and often close to the expected length, where the checks are."""
    head = b""
    if first is not None:
        status = draw(st.integers(0, 255))
        head = draw(st.sampled_from([b"", bytes([first]), bytes([first, 0]), bytes([first, status])]))
    tail = draw(st.one_of(st.binary(max_size=around + 4), st.binary(max_size=300)))
    return head + tail


# -- the documented algorithms (tests/support/reference.py) ------------------------------


def epg_steps(cmd, size, good):
    calls = [("isOpen",), ("write", b"#!E" + cmd + b"$^"), ("read", size + 2), ("flushOutput",)]
    return calls + [("flush",)] if good else calls


def outcome(fn, *args):
    """(result, None) or (None, exception) of fn(*args)."""
    try:
        return fn(*args), None
    except Exception as e:  # noqa: BLE001 - the model's documented errors
        return None, e


def outcome_name(expected):
    result, error = expected
    return type(error).__name__ if error is not None else f"-> {type(result).__name__}"


def assert_same_outcome(actual_fn, expected):
    result, error = expected
    if error is None:
        actual = actual_fn()
        assert actual == result
        assert type(actual) is type(result)
    else:
        with pytest.raises(type(error)) as info:
            actual_fn()
        assert type(info.value) is type(error)
        if type(error) is Exception:
            assert info.value.args == error.args


# -- replies of any bytes and length: the EPG primitives -------------------------


@given(data=st.data(), cmd=st.binary(min_size=1, max_size=16), size=SIZES)
def test_send_command_direct_on_any_reply(data, cmd, size):
    hub, port = new_hub()
    available = data.draw(replies(cmd[0], size + 2))
    hub.lasterror = SENTINEL
    port.feed(available)
    expected = model_direct(cmd, size, available)
    event("good reply" if expected is not False else "bad reply")
    result = hub._IlvexHub__sendCommandDirect(cmd, size)
    assert result == expected and type(result) is type(expected)
    assert port.calls == epg_steps(cmd, size, good=expected is not False)
    assert bytes(port.input) == available[size + 2:]  # nothing discarded
    assert hub.lasterror == 0


@given(data=st.data(), cmd=st.binary(min_size=1, max_size=16), size=SIZES)
def test_send_command_on_any_reply(data, cmd, size):
    hub, port = new_hub()
    available = data.draw(replies(cmd[0], size + 2))
    hub.lasterror = SENTINEL
    port.feed(available)
    result = hub._IlvexHub__sendCommand(cmd, size, "")
    assert result is model_command(cmd, size, available)
    # A variable-size reply too short for the status byte is bad as well.
    good = model_direct(cmd, size, available) is not False and len(available[: size + 2]) >= 2
    assert port.calls == epg_steps(cmd, size, good)
    assert bytes(port.input) == available[size + 2:]
    assert hub.lasterror == 0


@given(data=st.data(), cmd=st.text(min_size=1, max_size=8), size=SIZES)
def test_toggle_channel_on_any_reply(data, cmd, size):
    hub, port = new_hub()
    available = data.draw(replies(cmd.encode()[0], size + 2))
    port.feed(available)
    expected = outcome(model_toggle, cmd, size, available)
    assert_same_outcome(lambda: hub._IlvexHub__toggleChannel(cmd, size, ""), expected)
    assert port.writes == [("#!F" + cmd).encode() + b"$^"]
    assert ("flush" in port.names) == (expected[1] is None and len(available[: size + 2]) >= 2)
    assert bytes(port.input) == available[size + 2:]
    assert hub.lasterror == 0


@given(cmd=st.one_of(st.binary(min_size=1), st.text(min_size=1)), size=SIZES)
def test_primitives_on_a_closed_port(cmd, size):
    hub = IlvexHub()
    hub.ser = FakePort(is_open=False)
    if isinstance(cmd, bytes):
        assert hub._IlvexHub__sendCommandDirect(cmd, size) == 144
        assert hub._IlvexHub__sendCommand(cmd, size, "") == 144
    else:
        assert hub._IlvexHub__toggleChannel(cmd, size, "") == 144
    assert hub.lasterror == 144
    assert set(hub.ser.names) == {"isOpen"}


ODD_ANSWERS = st.one_of(
    st.binary(max_size=24).map(bytearray),
    st.binary(max_size=24).map(memoryview),
    st.lists(st.integers(0, 255), max_size=24),
    st.text(max_size=24),
    st.none(),
    st.integers(),
    st.floats(),
)
PRIMITIVE_CALLS = [
    lambda hub: hub._IlvexHub__sendCommandDirect(b"\x20\x01", 1),
    lambda hub: hub._IlvexHub__sendCommand(b"\x10\x01\x05", 0, ""),
    lambda hub: hub._IlvexHub__sendCommandDirect(b"\x26", 255),
    lambda hub: hub._IlvexHub__toggleChannel(" ", 0, ""),
    lambda hub: hub._IlvexHub__send_command("#!D$^"),
    lambda hub: hub.ReadAmplitude(1),
    lambda hub: hub.ReadLockState(),
    lambda hub: hub.ReadSerial(),
    lambda hub: hub.ReadBattery(),
    lambda hub: hub.ReadStatus(),
    lambda hub: hub.ReadHubVersion(),
    lambda hub: hub.Connect("1"),
]
LEAVE_LASTERROR = (PRIMITIVE_CALLS[4], PRIMITIVE_CALLS[10])  # __send_command, ReadHubVersion


@TABLE
@given(answer=ODD_ANSWERS, call=st.sampled_from(PRIMITIVE_CALLS))
def test_whatever_the_port_reads_back_nothing_crashes(answer, call):
    # A port is the host's object: its read may return any type. Byte
    # buffers of another kind act like bytes; anything else fails by the
    # host's own rules (a TypeError for len(), an IndexError, a decoding or
    # attribute error), as an exception and never a crash.
    hub = IlvexHub()
    hub.ser = ReplyPort(answer)
    hub.lasterror = SENTINEL
    try:
        result = call(hub)
    except Exception as e:  # noqa: BLE001 - any of the host's errors is fine; a crash is not
        event(type(e).__name__)
    else:
        event("-> " + type(result).__name__)
    # Cleared by the exchange (the two that leave it alone leave it alone).
    assert hub.lasterror in ((SENTINEL,) if call in LEAVE_LASTERROR else (0,))


@given(data=st.data(), cmd=st.binary(min_size=1, max_size=4), size=st.sampled_from([0, 1, 2, 4, 5, 18, 255]))
def test_byte_buffers_of_any_kind_read_back_like_bytes(data, cmd, size):
    available = data.draw(replies(cmd[0], size + 2))[: size + 2]
    expected = model_direct(cmd, size, available)
    for kind in (bytearray, memoryview):
        hub = IlvexHub()
        hub.ser = ReplyPort(kind(available))
        result = hub._IlvexHub__sendCommandDirect(cmd, size)
        assert (result is False) if expected is False else bytes(result) == expected
        hub.ser = ReplyPort(kind(available))
        assert hub._IlvexHub__sendCommand(cmd, size, "") is model_command(cmd, size, available)


# -- replies of any bytes and length: the public commands --------------------------

COMMANDS = first_per_method(ALL)


@TABLE
@given(data=st.data(), case=st.sampled_from(COMMANDS))
def test_command_methods_on_any_reply(data, case):
    hub, port = new_hub()
    available = data.draw(st.one_of(replies(case.command[0], size_of(case) + 2),
                                    st.just(good_reply(case)),
                                    st.builds(lambda s: good_reply(case, s), st.integers(0, 255))))
    hub.lasterror = SENTINEL
    port.feed(available)
    expected = model_public(case, available)
    event(("reader " if isinstance(case, Reader) else "writer ") + outcome_name(expected))
    assert_same_outcome(lambda: getattr(hub, case.method)(*case.args), expected)
    assert port.writes == [sent(case.command)]
    assert bytes(port.input) == available[size_of(case) + 2:]
    assert hub.lasterror == 0


# -- replies of any bytes and length: the hub's own requests ---------------------


def one_char(available):
    return available[:1].decode("utf-8").strip() == "1"


def characteristic(size):
    return lambda available: available[:size].decode("utf-8").strip()


def battery(available):
    return available[0] if available else -1


def version(available):
    available[:1].decode("utf-8")  # the answer byte: decoded, then dropped
    return available[1:6]


HUB_REQUESTS = [
    # (stored name, args, bytes written, model of the result, bytes consumed)
    ("Connect", ("123456",), [b"#!A123456$^"], one_char, 1),
    ("Disconnect", (), [b"#!D$^"], one_char, 1),
    ("WriteKey", ("K3Y",), [b"#!IK3Y$^"], one_char, 1),
    ("_IlvexHub__sendToggle", ("T",), [b"#!FT$^"], one_char, 1),
    ("_IlvexHub__send_command", ("#!D$^",), [b"#!D$^"], lambda a: a[:1].decode("utf-8").strip(), 1),
    ("ReadStatus", (), [b"#!G$^"], lambda a: a[:2], 2),
    ("ReadKey", (), [b"#!H$^"], lambda a: a[:21], 21),
    ("_IlvexHub__key", (), [b"\x08"], lambda a: a[:100], 100),
    ("ReadHubVersion", (), [b"#!V$^"], version, (6, 1)),  # (read in all, read before a decoding error)
    ("ReadSerial", (), [frame("B", "00002A25-0000-1000-8000-00805F9B34FB")], characteristic(6), 6),
    ("ReadModel", (), [frame("B", "00002A24-0000-1000-8000-00805F9B34FB")], characteristic(4), 4),
    ("ReadManufacturer", (), [frame("B", "00002A29-0000-1000-8000-00805F9B34FB")], characteristic(11), 11),
    ("ReadFirmware", (), [frame("B", "00002A26-0000-1000-8000-00805F9B34FB")], characteristic(8), 8),
    ("ReadHardware", (), [frame("B", "00002A27-0000-1000-8000-00805F9B34FB")], characteristic(8), 8),
    ("ReadSoftware", (), [frame("B", "00002A28-0000-1000-8000-00805F9B34FB")], characteristic(8), 8),
    ("ReadBattery", (), [frame("B", "00002A19-0000-1000-8000-00805F9B34FB")], battery, 1),
]

# Text-like answers: printable ASCII, white space, UTF-8 (whole and cut) and
# bytes that are not UTF-8 at all.
ANSWER_BYTES = st.one_of(
    st.binary(max_size=120),
    st.lists(st.sampled_from([b"1", b"0", b" ", b"\n", b"\x1c", b"A", b"\xc3\xa9", b"\xc3", b"\xff", b"\x00"]),
             max_size=30).map(b"".join),
)


@TABLE
@given(request=st.sampled_from(HUB_REQUESTS), available=ANSWER_BYTES)
def test_hub_requests_on_any_answer(request, available):
    stored, args, written, model, consumed = request
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    port.feed(available)
    expected = outcome(model, available)
    event(outcome_name(expected))
    assert_same_outcome(lambda: getattr(hub, stored)(*args), expected)
    assert port.writes == written
    if isinstance(consumed, tuple):
        consumed = consumed[0] if expected[1] is None else consumed[1]
    assert bytes(port.input) == available[consumed:]
    # The version request and __send_command leave lasterror alone; the
    # others clear it first.
    untouched = stored in ("ReadHubVersion", "_IlvexHub__send_command")
    assert hub.lasterror == (SENTINEL if untouched else 0)


@given(uuid=st.text(max_size=40), size=st.integers(0, 300), available=ANSWER_BYTES)
def test_characteristic_read_of_any_size(uuid, size, available):
    hub, port = new_hub()
    port.feed(available)
    assert_same_outcome(lambda: hub._IlvexHub__readDICharacteristic2(uuid, size),
                        outcome(characteristic(size), available))
    assert port.writes == [("#!B" + uuid + "$^").encode()]
    assert port.calls[2] == ("read", size)
    assert bytes(port.input) == available[size:]


# -- arguments of every kind -------------------------------------------------------

PUBLIC = [name for name in CLASS_ORDER if not name.startswith("_")]
CASES = {case.method: case for case in COMMANDS}
INT_METHODS = [name for name in PUBLIC if name in WIDTHS]
TEXT_METHODS = [name for name in ("Connect", "ConnectSync", "WriteKey") if name in PUBLIC]


def params(stored):
    return list(inspect.signature(vars(IlvexHub)[stored]).parameters)[1:]


def boundaries(width):
    top = 2 ** (8 * width)
    return [0, 1, top - 1, top, -1, True, False, 2.0, None, "1", b"\x01", 2**80]


def conversion_error(value, width):
    """The host's to_bytes(width, "little") error for value, or None."""
    if not isinstance(value, int):
        return AttributeError
    return None if 0 <= value < 2 ** (8 * width) else OverflowError


def expected_command(case, values):
    widths = WIDTHS[case.method]
    prefix = case.command[: len(case.command) - sum(widths)]
    return prefix + b"".join(int(v).to_bytes(w, "little") for v, w in zip(values, widths))


def check_integer_arguments(stored, values):
    case = CASES[stored]
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    errors = [conversion_error(v, w) for v, w in zip(values, WIDTHS[stored])]
    first = next((e for e in errors if e is not None), None)
    if first is not None:
        # Parameters convert in order: the first that does not fit decides.
        with pytest.raises(first):
            getattr(hub, stored)(*values)
        assert port.calls == []
        assert hub.lasterror == SENTINEL
        return first.__name__
    command = expected_command(case, values)
    port.replies = [good_reply(case._replace(command=command))]
    result = getattr(hub, stored)(*values)
    expected = case.value if isinstance(case, Reader) else True
    assert result == expected and type(result) is type(expected)
    assert port.writes == [sent(command)]
    assert hub.lasterror == 0
    return "sent"


@pytest.mark.parametrize(
    "stored, position, value",
    [(name, i, v) for name in INT_METHODS for i, w in enumerate(WIDTHS[name]) for v in boundaries(w)],
)
def test_every_integer_parameter_at_and_past_its_width(stored, position, value):
    values = [1] * len(WIDTHS[stored])
    values[position] = value
    check_integer_arguments(stored, values)


ANY_VALUE = st.one_of(
    st.integers(),
    st.integers(-1, 2**32),
    st.booleans(),
    st.floats(),
    st.none(),
    st.text(max_size=4),
    st.binary(max_size=4),
)


@TABLE
@given(data=st.data(), stored=st.sampled_from(INT_METHODS))
def test_integer_parameters_take_any_value(data, stored):
    values = [data.draw(st.one_of(ANY_VALUE, st.sampled_from(boundaries(w)))) for w in WIDTHS[stored]]
    event(check_integer_arguments(stored, values))


@given(stored=st.sampled_from(TEXT_METHODS), value=st.one_of(st.text(max_size=12), ANY_VALUE))
def test_text_parameters_take_any_value(stored, value):
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    letter = "I" if stored == "WriteKey" else "A"
    port.replies = [b"1", epg(0x15)]  # the connect, then the clock of ConnectSync
    if not isinstance(value, str):
        # The frame text is built by the host's `+`: TypeError, nothing sent.
        with pytest.raises(TypeError):
            getattr(hub, stored)(value)
        assert "write" not in port.names
        return
    assert getattr(hub, stored)(value) is True
    assert port.writes[0] == ("#!" + letter + value + "$^").encode()
    assert hub.lasterror == 0


@given(value=st.one_of(st.text(), ANY_VALUE))
def test_set_port_takes_any_value(value):
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    assert hub.SetPort(value) is True
    assert port.port is value
    assert port.calls == [] and hub.lasterror == SENTINEL


# -- binding: every public method, every way of calling it wrongly --------------------


def binding_errors(stored):
    name = stored
    if vars(IlvexHub)[stored].__text_signature__.endswith("*args)"):
        return [((), {"bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'")]
    ps = params(stored)
    n = len(ps) + 1
    s = "" if n == 1 else "s"
    cases = [
        ((0,) * n, {}, f"{name}() takes exactly {n} positional argument{s} ({n + 1} given)"),
        ((0,) * len(ps), {"bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'"),
    ]
    if ps:
        cases.append(((), {}, f"{name}() takes exactly {n} positional argument{s} (1 given)"))
        cases.append(((0,), {ps[0]: 0}, f"{name}() got multiple values for keyword argument '{ps[0]}'"))
    return cases


@pytest.mark.parametrize(
    "stored, args, kwargs, message",
    [(name, *case) for name in PUBLIC for case in binding_errors(name)],
)
def test_binding_errors_of_every_public_method(stored, args, kwargs, message):
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    before = dict(vars(hub))
    with pytest.raises(TypeError) as info:
        getattr(hub, stored)(*args, **kwargs)
    assert str(info.value) == message
    assert port.calls == []
    assert vars(hub) == before


# -- history records of any bytes and length ----------------------------------------

PARSE = "_IlvexHub__parseHistory"


def local_date(four_bytes):
    seconds = int.from_bytes(four_bytes, "little")
    return datetime.datetime.fromtimestamp(seconds).strftime("%m/%d/%Y %I:%M:%S %p")


RECORD_IDS = st.sampled_from([*range(0, 34), 117, 118, 119, 125, 126, 127, 128, 255])


@st.composite
def records(draw):
    """Any bytes; often with a known record id at offset 5 and of a length
    that one of the layouts tests (9, 11, 18) or close to one."""
    length = draw(st.one_of(st.integers(0, 40), st.sampled_from([5, 6, 8, 9, 10, 11, 12, 17, 18, 19])))
    record = bytearray(draw(st.binary(min_size=length, max_size=length)))
    if length > 5 and draw(st.booleans()):
        record[5] = draw(RECORD_IDS)
    return bytes(record)


@given(record=records())
def test_any_record_renders_as_one_line_of_pieces(record):
    hub, port = new_hub()
    hub.lasterror = SENTINEL
    labelled = getattr(hub, PARSE)(record)
    plain = getattr(hub, PARSE)(record, False)
    date = local_date(record[1:5])
    assert type(labelled) is str and type(plain) is str
    assert labelled.endswith(",") and plain.endswith(",")
    # The same pieces, with and without the two labels in front.
    assert plain.startswith(date + ",")
    rest = plain[len(date) + 1:]
    assert labelled == "Timestamp," + date + ",RecordId," + rest
    assert port.calls == [] and hub.lasterror == 0


@given(record=records(), tail=st.binary(min_size=1, max_size=20))
def test_bytes_past_the_layout_are_ignored(record, tail):
    hub, _ = new_hub()
    full = (record + bytes(18))[:18]
    assert getattr(hub, PARSE)(full + tail) == getattr(hub, PARSE)(full)


@given(record=records())
def test_a_record_renders_alike_from_any_byte_buffer(record):
    hub, _ = new_hub()
    expected = getattr(hub, PARSE)(record)
    assert getattr(hub, PARSE)(bytearray(record)) == expected
    assert getattr(hub, PARSE)(memoryview(record)) == expected


@given(value=st.one_of(st.booleans(), st.integers(), st.text(max_size=4), st.floats()))
def test_a_record_that_is_not_bytes_fails_with_type_error(value):
    # (None is no error: the host's io.BytesIO(None) is an empty stream.)
    hub, _ = new_hub()
    hub.lasterror = 144
    with pytest.raises(TypeError):
        getattr(hub, PARSE)(value)
    assert hub.lasterror == 0


@given(data=st.data(), method=st.sampled_from(["GetHistoryEntry", "ReadHistoryEntry", "ReadSystemTime"]))
def test_history_reads_on_any_reply(data, method):
    hub, port = new_hub()
    code, size = (0x29, 4) if method == "ReadSystemTime" else (0x26, 18)
    available = data.draw(st.one_of(replies(code, size + 2), st.binary(min_size=size, max_size=size).map(
        lambda d: epg(code, 0, d))))
    port.feed(available)
    raw = model_direct(bytes([code]), size, available)
    if method == "GetHistoryEntry":
        assert hub.GetHistoryEntry() == raw
    elif raw is False:
        with pytest.raises(TypeError):
            getattr(hub, method)()
    elif method == "ReadSystemTime":
        assert hub.ReadSystemTime() == "Timestamp," + local_date(raw) + ","
    else:
        line = hub.ReadHistoryEntry()
        assert line.startswith("Timestamp," + local_date(raw[1:5]) + ",RecordId,") and line.endswith(",")
        assert line == getattr(hub, PARSE)(raw)
    assert port.writes == [sent(bytes([code]))]
    assert bytes(port.input) == available[size + 2:]


# -- the export's arguments -----------------------------------------------------------

DATE_TEXTS = st.one_of(
    st.sampled_from(["All", "Today", "all", "today", "01012024", "12312024", "13012024", "02302024", "0101202",
                     "01012024x", " 01012024", "00000000"]),
    st.dates().map(lambda d: d.strftime("%m%d%Y")),
    st.text(max_size=10),
)


def model_date_arguments(args):
    """Steps 1 and 2 of the export, by the host: the line it prints, or None
    when it goes on to the device; the exceptions that propagate are raised."""
    if len(args) < 2:
        return "Usage: GetHistory(<filename>, <'All','Today', or 'start mmddyyyy'> [, 'end mmddyyyy'])"
    dates = args[1:]
    if len(dates) == 1 and (dates[0] == "All" or dates[0] == "Today"):
        return None
    if len(dates) != 2:
        return "Invalid date arguments."
    try:
        days = [datetime.datetime.strptime(d, "%m%d%Y") for d in dates]
        ends = [datetime.datetime.combine(days[0], datetime.time.min),
                datetime.datetime.combine(days[1], datetime.time.max)]
        [int(e.timestamp()) & 0xFFFFFFFF for e in ends]
    except ValueError:
        return "Date format must be mmddyyyy."
    return None


FOUR_DIGIT_DATES = st.dates(min_value=datetime.date(1000, 1, 1)).map(lambda d: d.strftime("%m%d%Y"))
EXPORT_ARGUMENTS = st.one_of(
    st.lists(st.one_of(DATE_TEXTS, ANY_VALUE), max_size=4),
    st.tuples(st.text(max_size=8), st.sampled_from(["All", "Today"])).map(list),
    st.tuples(st.text(max_size=8), FOUR_DIGIT_DATES, st.one_of(FOUR_DIGIT_DATES, DATE_TEXTS)).map(list),
)


@given(args=EXPORT_ARGUMENTS)
def test_export_arguments_of_any_kind(args):
    # On a closed port: an accepted range reaches the device, which answers
    # 144 to the marker reset and to the first read; len(144) is a TypeError.
    hub = IlvexHub()
    hub.ser = FakePort(is_open=False)
    printed = io.StringIO()
    expected = outcome(model_date_arguments, args)
    event(("reaches the device" if expected[1] is None else outcome_name(expected)) if expected[0] is None
          else expected[0].split(":")[0])
    with contextlib.redirect_stdout(printed):
        if expected[1] is not None:
            with pytest.raises(type(expected[1])):
                hub.SaveHistory(*args)
            calls = []
        elif expected[0] is None:
            with pytest.raises(TypeError):
                hub.SaveHistory(*args)
            calls = [("isOpen",), ("isOpen",)]
        else:
            assert hub.SaveHistory(*args) is False
            calls = []
    assert printed.getvalue() == ("" if expected[0] is None else expected[0] + "\n")
    assert hub.ser.calls == calls


# -- the field decoders -------------------------------------------------------------

BYTE_DECODERS = ["_IlvexHub__parseAmplitude", "_IlvexHub__parseCoverage", "_IlvexHub__parseRate",
                 "_IlvexHub__parseCycle"]


@given(header=st.text(max_size=10), field=st.binary(max_size=12))
def test_numeric_decoders_read_any_field_unsigned(header, field):
    hub, port = new_hub()
    value = int.from_bytes(field, "little")
    for stored in BYTE_DECODERS:
        assert getattr(hub, stored)(header, field) == f"{header},{value},"
    assert hub._IlvexHub__parseChannel(field) == f"Channel,{value},"
    assert hub._IlvexHub__parseStamp(field) == str(value)
    assert port.calls == []


@given(header=st.text(max_size=10), field=st.binary(max_size=4),
       showstamp=st.one_of(st.booleans(), st.integers(0, 2)))
def test_dates_of_any_four_bytes(header, field, showstamp):
    hub, _ = new_hub()
    date = local_date(field)
    expected = f"{header},{date}," if showstamp == True else f"{date},"  # noqa: E712 - equality, as documented
    assert hub._IlvexHub__parseStampValue(header, field, showstamp) == expected


@given(header=st.text(max_size=10), field=st.binary(max_size=5))
def test_table_decoders_name_any_value(header, field):
    hub, _ = new_hub()
    value = int.from_bytes(field, "little")
    source = {0: "EPG,", 1: "BT,"}.get(value, "Unknown,")
    state = {0: "Off,", 1: "On,"}.get(value, "Unknown,")
    assert hub._IlvexHub__parseSource(field) == "Source," + source
    assert hub._IlvexHub__parseStimulation(header, field) == f"{header},{state}"


@given(val=st.one_of(st.integers(-5, 300), st.integers()), record_id=st.sampled_from([20, 25, 26]))
def test_state_decoders_take_any_integer(val, record_id):
    hub, _ = new_hub()
    assert hub._IlvexHub__btState(val) == {0: "Disconnected,", 1: "Advertising,"}.get(val, "Connected,")
    assert hub._IlvexHub__timerState(val) == {0: "Off,", 1: "Running,", 2: "Paused,"}.get(val, "Canceling,")
    mode = hub._IlvexHub__rampMode(val, record_id)
    assert mode.endswith(",") and (val in (0, 1, 2, 3) or mode == "Unknown,")
    assert hub._IlvexHub__parseRecordId(val, False).endswith(",")


@given(value=st.one_of(st.booleans(), st.integers(), st.none(), st.text(max_size=3), st.floats()))
def test_byte_decoders_refuse_what_is_not_bytes(value):
    hub, _ = new_hub()
    hub.lasterror = SENTINEL
    for stored in BYTE_DECODERS:
        with pytest.raises(TypeError):
            getattr(hub, stored)("OldValue", value)
    with pytest.raises(TypeError):
        hub._IlvexHub__parseSource(value)
    with pytest.raises(TypeError):
        hub._IlvexHub__parseStampValue("Timestamp", value)
    assert hub.lasterror == SENTINEL
