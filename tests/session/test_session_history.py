"""History through the session layer: typed records, the count checked,
every fault the virtual hub can inject at the start, in the middle and at
the end of a read giving its own error and leaving the export file as it
was, and the CSV export byte for byte what the driver's SaveHistory writes."""

import contextlib
import json
import os
import stat
import time
from datetime import date, datetime, timedelta

import pytest

from quorvel_link import (
    BadAnswerError, HistoryRecord, IncompleteHistoryError, NoAnswerError, PortError, RefusedError,
    Stimulator, StopFailedError,
)
from quorvel_link.hubsim import find_hubsim, read_history_file

from tests.support.timing import within

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

TIMEOUT = 0.3
RECORDS = 40
OLD = "the previous export\n"


@pytest.fixture
def hub(virtual_hub_factory, tmp_path):
    """hub(*options) -> a virtual hub with RECORDS records (seed 5), its
    initial history dumped to tmp_path/dump.txt."""
    def start(*options, records=RECORDS, serial="123456"):
        return virtual_hub_factory("--records", records, "--seed", "5", "--serial", serial,
                                   "--dump-history", tmp_path / "dump.txt", *options)

    with within(60, "the test"):
        yield start


@pytest.fixture
def target(tmp_path):
    """An export file that exists already."""
    path = tmp_path / "history.csv"
    path.write_text(OLD)
    os.chmod(path, 0o640)
    return path


def untouched(target):
    assert target.read_text() == OLD
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert [p.name for p in target.parent.iterdir() if p.name.endswith(".part")] == []


def session(vh):
    return Stimulator(vh.port, vh.serial, timeout=TIMEOUT)


# -- records ------------------------------------------------------------------------

def test_records_are_typed_and_come_from_the_drivers_renderer(hub, tmp_path):
    vh = hub()
    calls = []
    with session(vh) as stim:
        records = list(stim.history(progress=lambda done, total: calls.append((done, total))))
        lines = [stim._hub._IlvexHub__parseHistory(r.raw, False) for r in records]
    assert [r.raw for r in records] == read_history_file(tmp_path / "dump.txt")
    assert [r.line for r in records] == lines
    for record, line in zip(records, lines):
        assert record.time == datetime.fromtimestamp(record.timestamp)
        assert line == f"{record.time:%m/%d/%Y %I:%M:%S %p},{record.kind}," + \
            "".join(f"{name},{value}," for name, value in record.fields)
        assert record == HistoryRecord(record.time, record.kind, record.fields, record.raw)
    startup = records[0]
    assert (startup.kind, startup.fields) == (
        "System Startup", (("Serial", "123456"), ("Firmware", "2.4.11"), ("Hardware", "1.3.0")))
    assert calls == [(n, RECORDS) for n in range(RECORDS + 1)]


def test_a_serial_number_with_a_comma_stays_one_field(hub):
    vh = hub(serial="12,4,6")
    with session(vh) as stim:
        startup = next(iter(stim.history()))
    assert startup.fields[0] == ("Serial", "12,4,6")
    assert [name for name, _ in startup.fields] == ["Serial", "Firmware", "Hardware"]


# -- faults -------------------------------------------------------------------------

START, MIDDLE, END = 1, RECORDS // 2, RECORDS + 1  # which history request (END: the end answer)

# (fault on the record request, position, error kind that ends the read,
#  records read before it ended). Silence after a record vouches for it;
#  any bytes out of place after it (a wrong, short or long answer) may mean
#  it was read shifted, and it is not kept: `at - 2` records.
HISTORY_FAULTS = [
    *[("silent", at, NoAnswerError, at - 1) for at in (START, MIDDLE, END)],
    *[("wrong-echo", at, BadAnswerError, max(at - 2, 0)) for at in (START, MIDDLE, END)],
    *[("short", at, BadAnswerError, max(at - 2, 0)) for at in (START, MIDDLE, END)],
    # The byte after a whole answer is found before the next request: that
    # record is not kept either.
    *[("extra", at, BadAnswerError, min(at, RECORDS) - 1) for at in (START, MIDDLE, END)],
    *[("late=450", at, NoAnswerError, at - 1) for at in (START, MIDDLE, END)],
    *[("bad-utf8", at, BadAnswerError, max(at - 2, 0)) for at in (START, MIDDLE, END)],
    # A record sent with a failure status is not taken; it is whole, so the
    # one before it is.
    *[("status=0x83", at, RefusedError, at - 1) for at in (START, MIDDLE)],
    # The end answer with status 0 has the length of neither a record nor an end.
    ("status=0", END, BadAnswerError, RECORDS - 1),
]


@pytest.mark.parametrize("fault, at, kind, read", HISTORY_FAULTS,
                         ids=[f"{f}@{ {START: 'start', MIDDLE: 'middle', END: 'end'}[at]}"
                              for f, at, _, _ in HISTORY_FAULTS])
def test_a_fault_in_a_history_read_leaves_the_file_as_it_was(hub, target, fault, at, kind, read):
    vh = hub("--fault", f"{fault}:0x26@{at}")
    with session(vh) as stim:
        with pytest.raises(IncompleteHistoryError) as info:
            stim.export(target)
        error = info.value
        assert type(error.__cause__) is kind
        assert len(error.records) == read and error.announced == RECORDS
        assert str(error).startswith(f"export: the history read stopped after {read} of {RECORDS} records: ")
        untouched(target)
        # Nothing is lost on the stimulator: the next read is whole.
        time.sleep(0.5 if fault.startswith("late") else 0)
        assert stim.export(target).written == RECORDS


class Spliced:
    """The session's port, with `stray` bytes put in front of the answer to
    the `at`th record request, and the size of every read kept."""

    def __init__(self, port, at=None, stray=b""):
        object.__setattr__(self, "_port", port)
        object.__setattr__(self, "_state", {"at": at, "stray": stray, "asked": 0, "buffer": bytearray(),
                                            "reads": []})

    @property
    def reads(self):
        """The sizes read, per request written: [(request, [sizes])]."""
        return self._state["reads"]

    @property
    def in_waiting(self):
        return len(self._state["buffer"]) + self._port.in_waiting

    def write(self, data):
        state = self._state
        state["reads"].append((bytes(data), []))
        if bytes(data) == RECORD_REQUEST:
            state["asked"] += 1
            if state["asked"] == state["at"]:
                state["buffer"] += state["stray"]
        return self._port.write(data)

    def read(self, size=1):
        state = self._state
        if state["reads"]:
            state["reads"][-1][1].append(size)
        out = bytes(state["buffer"][:size])
        del state["buffer"][:size]
        return out + (self._port.read(size - len(out)) if len(out) < size else b"")

    def __getattr__(self, name):
        return getattr(self._port, name)

    def __setattr__(self, name, value):
        setattr(self._port, name, value)


RECORD_REQUEST = b"#!E&$^"


def splice(stim, **options):
    spliced = Spliced(stim._line.wire.inner, **options)
    object.__setattr__(stim._line.wire, "_wire_port", spliced)
    return spliced


@pytest.mark.parametrize("baud", [None, 115200], ids=["unpaced", "paced"])
def test_a_record_the_line_shifted_is_never_kept(hub, tmp_path, target, baud):
    # Two stray bytes that look like the head of an answer, before answer
    # 20: that read is a whole, sound-looking record made of the stray
    # bytes and most of record 20.
    vh = hub(*(["--baud", baud] if baud else []))
    dump = read_history_file(tmp_path / "dump.txt")
    with session(vh) as stim:
        splice(stim, at=MIDDLE, stray=b"\x26\x00")
        read = []
        with pytest.raises(IncompleteHistoryError) as info:
            read.extend(stim.history())
        assert [r.raw for r in info.value.records] == [r.raw for r in read] == dump[:MIDDLE - 1]
        assert isinstance(info.value.__cause__, BadAnswerError)
        with pytest.raises(IncompleteHistoryError):
            splice(stim, at=MIDDLE, stray=b"\x26\x00")
            stim.export(target)
        untouched(target)
        # The line is proven in step again, and the next read is whole.
        assert [r.raw for r in stim.history()] == dump


# (options, records held, records read) -> the reads of the last record
# request: a sound end is read as its 2 bytes (no read waits for data that
# is not coming); where a record is still due, or without a count, a
# failure status is read on.
END_READS = [
    ((), RECORDS, RECORDS, [2]),
    (("--fault", "status=0x83:0x26@41"), RECORDS, RECORDS, [2]),
    ((), 0, 0, [2]),
    (("--fault", "silent:0x27"), RECORDS, RECORDS, [2, 18]),
    (("--fault", "status=0x82:0x26@20", "--fault", "short=18:0x26@20"), RECORDS, MIDDLE - 1, [2, 18]),
]


@pytest.mark.parametrize("options, records, read, sizes", END_READS,
                         ids=["end", "end-other-status", "empty", "no-count", "early-end"])
def test_the_end_answer_is_read_as_what_it_is(hub, options, records, read, sizes):
    vh = hub(*options, records=records)
    with session(vh) as stim:
        spliced = splice(stim)
        got = []
        with contextlib.suppress(IncompleteHistoryError):
            got.extend(stim.history())
    requests = [sizes for sent, sizes in spliced.reads if sent == RECORD_REQUEST]
    assert len(got) == read
    assert requests[-1] == sizes
    assert all(asked == [2, 18] for asked in requests[:-1])


@pytest.mark.parametrize("fault, kind", [
    ("silent:0x04@1", NoAnswerError),
    ("status=0x83:0x04@1", RefusedError),
    ("wrong-echo:0x04@1", BadAnswerError),
])
def test_a_marker_reset_that_fails_ends_the_read_before_it_starts(hub, target, fault, kind):
    vh = hub("--fault", fault)
    with session(vh) as stim:
        with pytest.raises(IncompleteHistoryError) as info:
            stim.export(target)
        assert type(info.value.__cause__) is kind
        assert (info.value.records, info.value.announced) == ([], None)
        assert not any(frame.sent == b"#!E&$^" for frame in stim.wire.since(0))  # no record asked for
    untouched(target)


@pytest.mark.parametrize("after, read", [(4, 0), (4 + MIDDLE, MIDDLE), (4 + RECORDS, RECORDS)],
                         ids=["start", "middle", "end"])
def test_the_line_dropping_in_a_history_read(hub, target, tmp_path, after, read):
    # Requests before the records: connect, clock, marker reset, count.
    vh = hub("--drop-after", after)
    stim = session(vh)
    with pytest.raises(IncompleteHistoryError) as info:
        stim.export(target)
    assert type(info.value.__cause__) is PortError and len(info.value.records) == read
    untouched(target)
    with pytest.raises(StopFailedError):
        stim.close()  # the line is gone: nothing can be stopped


def test_an_end_before_the_announced_count(hub, target):
    # The end-of-history answer in place of record 20.
    vh = hub("--fault", f"status=0x82:0x26@{MIDDLE}", "--fault", f"short=18:0x26@{MIDDLE}")
    with session(vh) as stim:
        with pytest.raises(IncompleteHistoryError) as info:
            stim.export(target)
        assert info.value.__cause__ is None and len(info.value.records) == MIDDLE - 1
        assert "announced 40 records but gave its end-of-history answer after 19" in str(info.value)
        untouched(target)
        assert len(list(stim.history())) == RECORDS


# A late count is proven out of the way before the first record request:
# its bytes are never read as a record or as the end.
@pytest.mark.parametrize("fault", ["silent:0x27", "wrong-echo:0x27", "status=0x80:0x27", "short=4:0x27",
                                   "late=450:0x27"])
def test_without_a_usable_count_the_history_is_read_without_a_total(hub, target, fault):
    vh = hub("--fault", fault)
    calls = []
    with session(vh) as stim:
        result = stim.export(target, progress=lambda done, total: calls.append(total))
    assert (result.written, result.read, result.announced) == (RECORDS, RECORDS, None)
    assert set(calls) == {None}


def test_a_status_on_the_end_answer_is_still_the_end(hub, target):
    # Which failure status ends the history is not told apart: the count
    # shows that nothing is missing.
    vh = hub("--fault", f"status=0x83:0x26@{END}")
    with session(vh) as stim:
        assert stim.export(target).written == RECORDS


def test_an_interrupted_export_leaves_the_file_and_stops(hub, target, virtual_hub_factory):
    vh = hub()

    def interrupt(done, total):
        if done == 10:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        with session(vh) as stim:
            stim.start(1)
            stim.export(target, progress=interrupt)
    untouched(target)
    assert [line for line in vh.log_text().splitlines() if "STOP_STIMULATION: ok" in line]


def test_a_folder_that_cannot_be_written_fails_before_the_stimulator_is_read(hub, tmp_path):
    vh = hub()
    with session(vh) as stim:
        sent = stim.wire.count
        with pytest.raises(FileNotFoundError):
            stim.export(tmp_path / "missing" / "history.csv")
        assert stim.wire.count == sent


# -- the export file ----------------------------------------------------------------

def spans(records):
    first = records[0].time.date()
    return {
        "all": ("all", ["All"]),
        "today": ("today", ["Today"]),
        "days": ((first + timedelta(days=1), first + timedelta(days=2)),
                 [f"{first + timedelta(days=1):%m%d%Y}", f"{first + timedelta(days=2):%m%d%Y}"]),
        "none": ((date(2001, 1, 1), date(2001, 1, 2)), ["01012001", "01022001"]),
    }


@pytest.mark.parametrize("span", ["all", "today", "days", "none"])
def test_the_csv_export_is_what_save_history_writes(hub, tmp_path, target, span, capsys):
    vh = hub()
    with session(vh) as stim:
        ours, theirs = spans(list(stim.history()))[span]
        result = stim.export(target, ours)
        with stim.unguarded_driver() as driver:
            saved = driver.SaveHistory(str(tmp_path / "saved.csv"), *theirs)
    printed = capsys.readouterr().out
    assert result.read == RECORDS and result.announced == RECORDS and result.format == "csv"
    if saved:
        assert target.read_bytes() == (tmp_path / "saved.csv").read_bytes()
        assert result.written == len(target.read_text().splitlines()) - 1 > 0
        assert stat.S_IMODE(target.stat().st_mode) == 0o640  # the file's own mode is kept
    else:
        assert printed == "No matching history entries found.\n"
        assert result.written == 0
        untouched(target)


def test_the_json_lines_export(hub, tmp_path):
    vh = hub()
    path = tmp_path / "history.jsonl"
    with session(vh) as stim:
        records = list(stim.history())
        result = stim.export(path, format="jsonl")
    assert (result.written, result.format, result.path) == (RECORDS, "jsonl", path)
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    assert rows == [r.as_json() for r in records]
    assert rows[0]["kind"] == "System Startup" and rows[0]["fields"][0] == ["Serial", "123456"]
    assert [bytes.fromhex(row["raw"]) for row in rows] == [r.raw for r in records]
    assert [datetime.fromisoformat(row["time"]) for row in rows] == [r.time for r in records]
