"""The history export, end to end against the fake port: the date grammar,
the read loop and its filter, the file, every handled failure and what
propagates."""

import builtins
import datetime
import gc
import os
import time
import traceback
import warnings

import pytest

import QuorvelLinkHub
from QuorvelLinkHub import IlvexHub

from tests.support.ports import epg, frame
from tests.support.zones import local

RESET = frame("E", b"\x04")
GET = frame("E", b"\x26")
HEADER = "Timestamp,Record,\n"
USAGE = "Usage: GetHistory(<filename>, <'All','Today', or 'start mmddyyyy'> [, 'end mmddyyyy'])\n"


def record(seconds, record_id=12, payload=b"\x05"):
    return (b"\x00" + seconds.to_bytes(4, "little") + bytes([record_id]) + payload).ljust(18, b"\x00")


def stamp(*fields):
    """Seconds of a host-local date and time."""
    return int(datetime.datetime(*fields).timestamp()) & 0xFFFFFFFF


def device(port, records):
    """Scripts the device: the reset, one reply per record, silence, the reset."""
    port.replies = [epg(0x04)] + [epg(0x26, 0, r) for r in records] + [b"", epg(0x04)]


def line(hub, rec):
    return IlvexHub._IlvexHub__parseHistory(hub, rec, False) + "\n"


@pytest.fixture
def ehub(hub):
    """A hub whose ResetHistoryMarker sends the reset command itself, so the
    export can be tested whatever the class provides."""

    def reset():
        return hub._IlvexHub__sendCommand(hub.EPG_RESET_HISTORY_MARKER, 0, "")

    hub.ResetHistoryMarker = reset
    return hub


@pytest.fixture
def out(tmp_path):
    return tmp_path / "history.csv"


@pytest.fixture
def no_leaked_files():
    """Fails when a file object was left to the garbage collector unclosed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        yield
        gc.collect()
    leaked = [w for w in caught if issubclass(w.category, ResourceWarning)]
    assert leaked == []


# -- the whole road ---------------------------------------------------------------

def test_export_all(ehub, port, out, capsys, utc, no_leaked_files):
    records = [record(1700000000, 1, b"\x00\x01\x00\x01"), record(1700000100), record(1600000000, 7)]
    device(port, records)
    assert ehub.SaveHistory(str(out), "All") is True
    assert capsys.readouterr().out == ""
    assert out.read_text(encoding="utf-8") == (
        HEADER
        + "11/14/2023 10:13:20 PM,Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,\n"
        + "11/14/2023 10:15:00 PM,Fault,Value,5,\n"
        + "09/13/2020 12:26:40 PM,Log Reset,\n"
    )
    assert len(out.read_bytes().splitlines()) == 4
    assert port.writes == [RESET] + [GET] * 4 + [RESET]
    assert port.names == (
        ["isOpen", "write", "read", "flushOutput", "flush"]  # reset
        + ["isOpen", "write", "read", "flushOutput", "flush"] * 3  # three records
        + ["isOpen", "write", "read", "flushOutput"]  # silence ends the loop
        + ["isOpen", "write", "read", "flushOutput", "flush"]  # reset
    )
    assert [c for c in port.calls if c[0] == "read"] == [("read", 2)] + [("read", 20)] * 4 + [("read", 2)]


def test_records_keep_device_order_and_duplicates(ehub, port, out, utc):
    records = [record(1700000300), record(1700000100), record(1700000300), record(1700000200)]
    device(port, records)
    assert ehub.SaveHistory(str(out), "All") is True
    assert out.read_text(encoding="utf-8") == HEADER + "".join(line(ehub, r) for r in records)


def test_the_file_is_utf8_and_keeps_nul_characters(ehub, port, out, utc):
    startup = record(1700000000, 13, b"A\x00\xc3\xa9\xffZ\x01\x02\x03\x04\x05\x06")
    device(port, [startup])
    assert ehub.SaveHistory(str(out), "All") is True
    assert out.read_bytes() == (HEADER + "11/14/2023 10:13:20 PM,System Startup,Serial,A\x00\u00e9Z,"
                                "Firmware,1.2.3,Hardware,4.5.6,\n").encode("utf-8")


def test_an_existing_file_is_replaced(ehub, port, out, utc):
    out.write_text("old content\n" * 100)
    device(port, [record(1700000000)])
    assert ehub.SaveHistory(str(out), "All") is True
    assert out.read_text() == HEADER + "11/14/2023 10:13:20 PM,Fault,Value,5,\n"


def test_lines_come_from_the_renderer_through_the_object_without_labels(ehub, port, out):
    seen = []

    def renderer(rec, showstamp=True):
        seen.append((rec, showstamp))
        return f"line {len(seen)}"

    records = [record(1700000000), record(1700000001)]
    device(port, records)
    ehub._IlvexHub__parseHistory = renderer
    assert ehub.SaveHistory(str(out), "All") is True
    assert seen == [(records[0], False), (records[1], False)]
    assert out.read_text() == HEADER + "line 1\nline 2\n"


def test_a_path_like_file_name_is_passed_to_open(ehub, port, out):
    device(port, [record(1700000000)])
    assert ehub.SaveHistory(out, "All") is True
    assert out.read_text().startswith(HEADER)


# -- the date range -------------------------------------------------------------------

def test_two_equal_dates_cover_that_local_day_inclusively(ehub, port, out, zone):
    day = [stamp(2024, 3, 10, 0, 0, 0), stamp(2024, 3, 10, 12, 0, 0), stamp(2024, 3, 10, 23, 59, 59)]
    outside = [stamp(2024, 3, 9, 23, 59, 59), stamp(2024, 3, 11, 0, 0, 0)]
    records = [record(s) for s in [outside[0], day[0], day[1], outside[1], day[2]]]
    device(port, records)
    assert ehub.SaveHistory(str(out), "03102024", "03102024") is True
    assert out.read_text() == HEADER + "".join(f"{local(s)},Fault,Value,5,\n" for s in day)


def test_a_range_of_days(ehub, port, out, zone):
    inside = [stamp(2024, 10, 31, 0, 0, 0), stamp(2024, 11, 3, 1, 30, 0), stamp(2024, 11, 4, 23, 59, 59)]
    outside = [stamp(2024, 10, 30, 23, 59, 59), stamp(2024, 11, 5, 0, 0, 0), 0, 2**32 - 1]
    device(port, [record(s) for s in outside[:2] + inside + outside[2:]])
    assert ehub.SaveHistory(str(out), "10312024", "11042024") is True
    assert out.read_text() == HEADER + "".join(f"{local(s)},Fault,Value,5,\n" for s in inside)


def test_today(ehub, port, out, zone):
    today = datetime.date.today()
    start = stamp(today.year, today.month, today.day)
    end = int(datetime.datetime.combine(today, datetime.time.max).timestamp()) & 0xFFFFFFFF
    inside = [start, end]
    outside = [start - 1, end + 1]
    device(port, [record(s) for s in [outside[0], inside[0], outside[1], inside[1]]])
    assert ehub.SaveHistory(str(out), "Today") is True
    assert out.read_text() == HEADER + "".join(f"{local(s)},Fault,Value,5,\n" for s in inside)


def test_all_ends_at_the_current_second(ehub, port, out, utc):
    now = int(time.time())
    records = [record(0), record(now), record(now + 3600), record(2**32 - 1)]
    device(port, records)
    assert ehub.SaveHistory(str(out), "All") is True
    assert out.read_text() == HEADER + line(ehub, records[0]) + line(ehub, records[1])


def test_bounds_are_reduced_to_32_bits(ehub, port, out, utc):
    # 01/01/2107 lies after 2**32 seconds; both bounds wrap the same way.
    start = int(datetime.datetime(2107, 1, 1).timestamp())
    assert start > 2**32
    inside = [start & 0xFFFFFFFF, (start + 86399) & 0xFFFFFFFF]
    device(port, [record(inside[0] - 1), record(inside[0]), record(inside[1]), record(inside[1] + 1)])
    assert ehub.SaveHistory(str(out), "01012107", "01012107") is True
    assert out.read_text() == HEADER + "".join(line(ehub, record(s)) for s in inside)


def test_the_end_before_the_start_matches_nothing(ehub, port, out, capsys):
    out.write_text("keep me\n")
    device(port, [record(stamp(2024, 1, 5, 12, 0, 0))])
    assert ehub.SaveHistory(str(out), "01062024", "01042024") is False
    assert capsys.readouterr().out == "No matching history entries found.\n"
    assert out.read_text() == "keep me\n"
    assert port.writes == [RESET, GET, GET, RESET]


# -- handled failures -------------------------------------------------------------------

ARGUMENT_FAILURES = [
    # (args after self, printed line)
    ((), USAGE),
    (("history.csv",), USAGE),
    (("history.csv", "all"), "Invalid date arguments.\n"),
    (("history.csv", "ALL"), "Invalid date arguments.\n"),
    (("history.csv", "today"), "Invalid date arguments.\n"),
    (("history.csv", "01012024"), "Invalid date arguments.\n"),
    (("history.csv", ""), "Invalid date arguments.\n"),
    (("history.csv", 5), "Invalid date arguments.\n"),
    (("history.csv", "01012024", "01022024", "01032024"), "Invalid date arguments.\n"),
    (("history.csv", "All", "Today", "All"), "Invalid date arguments.\n"),
    (("history.csv", "13012024", "01022024"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "01012024", "13012024"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "All", "Today"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "02302024", "03012024"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "010120241", "01022024"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "01/01/2024", "01022024"), "Date format must be mmddyyyy.\n"),
    (("history.csv", "", ""), "Date format must be mmddyyyy.\n"),
]


@pytest.mark.parametrize("args, printed", ARGUMENT_FAILURES)
def test_rejected_arguments_print_one_line_and_touch_nothing(ehub, port, tmp_path, monkeypatch, capsys,
                                                             args, printed):
    monkeypatch.chdir(tmp_path)
    assert ehub.SaveHistory(*args) is False
    assert capsys.readouterr().out == printed
    assert port.calls == []
    assert list(tmp_path.iterdir()) == []


def test_a_value_error_subclass_of_the_date_step_is_handled(ehub, port, monkeypatch, capsys):
    class Unparsable(ValueError):
        pass

    class Dates(datetime.datetime):
        @classmethod
        def strptime(cls, text, fmt):
            raise Unparsable(text)

    monkeypatch.setattr(QuorvelLinkHub, "datetime", Dates)
    assert ehub.SaveHistory("x.csv", "01012024", "01022024") is False
    assert capsys.readouterr().out == "Date format must be mmddyyyy.\n"
    assert port.calls == []


def raise_overflow(*args):
    raise OverflowError("out of range")


@pytest.mark.parametrize(
    "args, patch, error",
    [
        (("x.csv", 1, 2), None, TypeError),  # strptime of a non-text
        (("x.csv", "01012024", "01022024"), ("strptime", raise_overflow), OverflowError),
        (("x.csv", "All"), ("now", raise_overflow), OverflowError),
        (("x.csv", "Today"), ("today", raise_overflow), OverflowError),
    ],
)
def test_other_errors_of_the_date_step_propagate(ehub, port, monkeypatch, capsys, args, patch, error):
    if patch is not None:
        dates = type("Dates", (datetime.datetime,), {patch[0]: staticmethod(patch[1])})
        monkeypatch.setattr(QuorvelLinkHub, "datetime", dates)
    with pytest.raises(error) as info:
        ehub.SaveHistory(*args)
    assert capsys.readouterr().out == ""
    assert port.calls == []
    assert "QuorvelLinkHub.IlvexHub.SaveHistory" in [e.name for e in traceback.extract_tb(info.value.__traceback__)]


def test_on_a_closed_port_the_length_test_fails(closed_hub, out, capsys):
    hub = closed_hub
    hub.ResetHistoryMarker = lambda: hub._IlvexHub__sendCommand(hub.EPG_RESET_HISTORY_MARKER, 0, "")
    with pytest.raises(TypeError, match="has no len"):
        hub.SaveHistory(str(out), "All")
    assert hub.ser.names == ["isOpen", "isOpen"]  # one reset, one entry read, both 144
    assert hub.ser.writes == []
    assert not out.exists()
    assert capsys.readouterr().out == ""


def test_errors_of_the_device_reads_propagate(ehub, port, out, capsys):
    class Gone(Exception):
        pass

    def vanished(size=1):
        raise Gone("device vanished")

    port.replies = [epg(0x04), epg(0x26, 0, record(1700000000))]
    reads = []
    original = port.read

    def read(size=1):
        reads.append(size)
        return vanished() if len(reads) == 3 else original(size)

    port.read = read
    with pytest.raises(Gone):
        ehub.SaveHistory(str(out), "All")
    assert port.writes == [RESET, GET, GET]  # no second reset
    assert not out.exists()
    assert capsys.readouterr().out == ""


def test_an_error_of_the_reset_propagates(ehub, port, out):
    def reset():
        raise RuntimeError("reset failed")

    ehub.ResetHistoryMarker = reset
    with pytest.raises(RuntimeError, match="reset failed"):
        ehub.SaveHistory(str(out), "All")
    assert port.calls == []


def test_the_reset_result_is_ignored(ehub, port, out):
    calls = []
    ehub.ResetHistoryMarker = lambda: calls.append("reset") or None
    port.replies = [epg(0x26, 0, record(1700000000)), b""]
    assert ehub.SaveHistory(str(out), "All") is True
    assert calls == ["reset", "reset"]


def entries(*items):
    """A GetHistoryEntry that hands out `items`, then False."""
    queue = list(items)
    return lambda: queue.pop(0) if queue else False


def test_short_records_are_skipped_and_unparsable_ones_reported(ehub, port, out, capsys, utc):
    good = record(1700000000)
    ehub.GetHistoryEntry = entries(b"\x01", b"\x00" * 5, "abcdefgh", [0] * 18, {1, 2, 3, 4, 5, 6},
                                   bytearray(good), good, b"", record(1700000001))
    assert ehub.SaveHistory(str(out), "All") is True
    assert capsys.readouterr().out == (
        "Error parsing buffer: a bytes-like object is required, not 'str'\n"
        "Error parsing buffer: a bytes-like object is required, not 'list'\n"
        "Error parsing buffer: 'set' object is not subscriptable\n"
    )
    # The empty record ends the loop; the bytearray is kept like bytes.
    assert out.read_text() == HEADER + line(ehub, good) * 2


def test_the_timestamp_goes_through_the_module_struct(ehub, port, out, capsys, monkeypatch):
    class Struct:
        @staticmethod
        def unpack(fmt, data):
            assert fmt == "<I"
            if data == b"\xee" * 4:
                raise RuntimeError("cannot unpack")
            return (int.from_bytes(data, "little"),)

    monkeypatch.setattr(QuorvelLinkHub, "struct", Struct)
    bad = b"\x00" + b"\xee" * 4 + bytes(13)
    device(port, [bad, record(1700000000)])
    assert ehub.SaveHistory(str(out), "All") is True
    assert capsys.readouterr().out == "Error parsing buffer: cannot unpack\n"
    assert out.read_text() == HEADER + line(ehub, record(1700000000))


def test_nothing_in_range_leaves_no_file(ehub, port, out, capsys):
    device(port, [record(stamp(2020, 1, 1, 12)), record(stamp(2020, 1, 3, 12))])
    assert ehub.SaveHistory(str(out), "01022020", "01022020") is False
    assert capsys.readouterr().out == "No matching history entries found.\n"
    assert not out.exists()
    assert port.writes == [RESET, GET, GET, GET, RESET]


def test_an_empty_history(ehub, port, out, capsys):
    device(port, [])
    assert ehub.SaveHistory(str(out), "All") is False
    assert capsys.readouterr().out == "No matching history entries found.\n"
    assert port.writes == [RESET, GET, RESET]


# -- failures of the write step --------------------------------------------------------

def test_an_unwritable_path_is_found_after_the_device_was_read(ehub, port, tmp_path, capsys, no_leaked_files):
    path = tmp_path / "missing" / "history.csv"
    device(port, [record(1700000000), record(1700000001)])
    assert ehub.SaveHistory(str(path), "All") is False
    assert capsys.readouterr().out == (
        f"Failed to write to file: [Errno 2] No such file or directory: '{path}' at line 955\n")
    assert port.writes == [RESET, GET, GET, GET, RESET]


def test_a_failing_close_is_reported(ehub, port, capsys, no_leaked_files):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    device(port, [record(1700000000)])
    assert ehub.SaveHistory("/dev/full", "All") is False
    assert capsys.readouterr().out == "Failed to write to file: [Errno 28] No space left on device at line 955\n"


@pytest.mark.parametrize(
    "result, message",
    [
        (ValueError("cannot render"), "cannot render"),
        (KeyError("record"), "'record'"),
        (5, "unsupported operand type(s) for +: 'int' and 'str'"),
        (b"bytes", "can't concat str to bytes"),
    ],
)
def test_a_rendering_failure_keeps_what_was_written(ehub, port, out, capsys, no_leaked_files, result, message):
    records = [record(1700000000), record(1700000001), record(1700000002)]
    device(port, records)
    rendered = []

    def renderer(rec, showstamp):
        rendered.append(rec)
        if len(rendered) == 2:
            if isinstance(result, BaseException):
                raise result
            return result
        return "fine"

    ehub._IlvexHub__parseHistory = renderer
    assert ehub.SaveHistory(str(out), "All") is False
    assert capsys.readouterr().out == f"Failed to write to file: {message} at line 955\n"
    assert out.read_text() == HEADER + "fine\n"  # closed, so flushed
    assert len(rendered) == 2


def test_an_interrupt_while_writing_propagates_and_the_file_is_closed(ehub, port, out, capsys, no_leaked_files):
    device(port, [record(1700000000)])

    def renderer(rec, showstamp):
        raise KeyboardInterrupt

    ehub._IlvexHub__parseHistory = renderer
    with pytest.raises(KeyboardInterrupt):
        ehub.SaveHistory(str(out), "All")
    assert capsys.readouterr().out == ""
    assert out.read_text() == HEADER


def test_the_write_failure_line_is_read_from_the_traceback(ehub, port, out, capsys):
    # The entry at 955 is the newest one, on top of those the failure brought.
    device(port, [record(1700000000)])
    ehub._IlvexHub__parseHistory = lambda rec, showstamp: IlvexHub._IlvexHub__parseHistory(ehub, False)
    assert ehub.SaveHistory(str(out), "All") is False
    assert capsys.readouterr().out == (
        "Failed to write to file: a bytes-like object is required, not 'bool' at line 955\n")


# -- the builtins kept at start-up --------------------------------------------------------

def test_print_and_open_are_the_builtins_kept_at_start_up(ehub, port, out, capsys, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a replaced builtin was used")

    monkeypatch.setattr(builtins, "print", refuse)
    monkeypatch.setattr(builtins, "open", refuse)
    assert ehub.SaveHistory(str(out)) is False
    device(port, [record(1700000000)])
    assert ehub.SaveHistory(str(out), "All") is True
    monkeypatch.undo()
    assert capsys.readouterr().out == USAGE
    assert out.read_text().startswith(HEADER)


def test_save_history_never_writes_lasterror_itself(ehub, port, out):
    device(port, [record(1700000000)])
    ehub.lasterror = 99
    assert ehub.SaveHistory(str(out), "All") is True
    assert ehub.lasterror == 0  # left by the last exchange
    ehub.lasterror = 99
    assert ehub.SaveHistory() is False
    assert ehub.lasterror == 99
