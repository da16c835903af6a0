"""The export's file and span through the session layer: spans clamped to
the stimulator's clock range, targets that are not regular files refused
before the stimulator is read, the new file's mode from the umask, the
folder synced, errors that name the file the user gave, and typed errors
for every bad input."""

import os
import stat
from datetime import date, datetime, timedelta
from pathlib import Path

import pytest

from quorvel_link import ArgumentError, Stimulator
from quorvel_link.hubsim import find_hubsim, read_history_file
from quorvel_link.records import HistoryRecord

from tests.support.programs import default_signals
from tests.support.timing import within

pytestmark = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

RECORDS = 30
TIMEOUT = 0.3
UMASK = os.umask


@pytest.fixture
def stim(virtual_hub_factory, tmp_path):
    """A session with a virtual hub of RECORDS records (dumped to
    tmp_path/dump.txt), its serial number holding commas as the first
    record's field does."""
    with within(60, "the test"):
        vh = virtual_hub_factory("--records", RECORDS, "--seed", "7", "--serial", "12,4,6",
                                 "--dump-history", tmp_path / "dump.txt")
        with Stimulator(vh.port, vh.serial, timeout=TIMEOUT) as stim:
            yield stim


def dumped(tmp_path):
    return read_history_file(tmp_path / "dump.txt")


def day_of(raw):
    return datetime.fromtimestamp(int.from_bytes(raw[1:5], "little")).date()


def lines(path):
    return path.read_text(encoding="utf-8").splitlines()[1:]


# -- spans ----------------------------------------------------------------------------

TODAY = date.today()

# (span, which records it keeps); days before 1970 read as from the first
# record, days after 2106 as to the last; a span wholly outside holds none.
SPANS = [
    ((date(1960, 1, 1), TODAY), "all"),
    ((date(1, 1, 1), TODAY), "all"),
    ((date(1, 1, 1), date(9999, 12, 31)), "all"),
    ((date(2150, 1, 1), date(2170, 1, 1)), "none"),
    ((date(1950, 1, 1), date(1969, 12, 30)), "none"),
    ((datetime(1960, 1, 1, 12), datetime.combine(TODAY, datetime.min.time())), "all"),
]


@pytest.mark.parametrize("span, kept", SPANS, ids=["from-1960", "from-year-1", "to-9999", "after-2106",
                                                   "before-1970", "datetimes"])
def test_spans_outside_the_clock_range_are_clamped(stim, tmp_path, span, kept):
    target = tmp_path / "h.csv"
    result = stim.export(target, span)
    assert result.read == RECORDS
    if kept == "all":
        assert result.written == RECORDS == len(lines(target))
    else:
        assert result.written == 0 and not target.exists()


@pytest.mark.parametrize("span, message", [
    ((TODAY, TODAY - timedelta(days=1)), "is after its last day"),
    ((TODAY,), "a pair of dates"),
    ((TODAY, "today"), "a pair of dates"),
    ("All", "a pair of dates"),
])
def test_a_bad_span_is_refused_before_anything_is_sent(stim, tmp_path, span, message):
    sent = stim.wire.count
    with pytest.raises(ArgumentError, match=message) as info:
        stim.export(tmp_path / "h.csv", span)
    assert info.value.parameter == "span" and stim.wire.count == sent
    assert os.listdir(tmp_path) == ["dump.txt"]


# -- the target -----------------------------------------------------------------------

def special(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # a null device
    elif kind == "socket":
        import socket

        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        sock.close()
    return stat.S_IFMT(os.stat(path).st_mode)


@pytest.mark.parametrize("kind, text", [("fifo", "a named pipe"), ("device", "a character device"),
                                        ("socket", "a socket")])
@pytest.mark.parametrize("through_link", [False, True], ids=["direct", "symlink"])
def test_a_target_that_is_not_a_regular_file_is_refused_before_the_read(stim, tmp_path, kind, text,
                                                                          through_link):
    node = tmp_path / "node"
    fmt = special(kind, node)
    given = node
    if through_link:
        given = tmp_path / "link.csv"
        given.symlink_to(node)
    sent = stim.wire.count
    with pytest.raises(ArgumentError, match=f"is {text}, not a regular file") as info:
        stim.export(given)
    assert info.value.parameter == "path" and stim.wire.count == sent
    assert stat.S_IFMT(os.stat(node).st_mode) == fmt  # still what it was
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]


@pytest.mark.parametrize("path, message", [
    (b"history.csv", "must be a file name"),
    (Path("history.csv").as_posix().encode(), "must be a file name"),
    ("", "must name a file"),
    (42, "must be a file name"),
])
def test_a_bad_path_is_refused(stim, tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ArgumentError, match=message):
        stim.export(path)
    assert os.listdir(tmp_path) == ["dump.txt"]


class BytesPath:
    def __fspath__(self):
        return b"history.csv"


def test_a_path_like_object_of_bytes_is_refused(stim, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ArgumentError, match="text file name"):
        stim.export(BytesPath())


def test_errors_name_the_file_given_not_the_temporary_one(stim, tmp_path):
    given = tmp_path / "missing" / "history.csv"
    sent = stim.wire.count
    with pytest.raises(FileNotFoundError) as info:
        stim.export(given)
    assert info.value.filename == str(given) and ".part" not in str(info.value)
    assert stim.wire.count == sent


def test_a_write_that_fails_names_the_file_given(stim, tmp_path, monkeypatch):
    given = tmp_path / "history.csv"
    real_replace = os.replace

    def full(source, target):
        raise OSError(28, "No space left on device", source, None, target)

    monkeypatch.setattr(os, "replace", full)
    with pytest.raises(OSError) as info:
        stim.export(given)
    monkeypatch.setattr(os, "replace", real_replace)
    assert info.value.errno == 28 and info.value.filename == str(given)
    assert ".part" not in str(info.value)
    assert os.listdir(tmp_path) == ["dump.txt"]


# -- the new file ----------------------------------------------------------------------

@pytest.fixture(params=["unnamed", "named"])
def temporary(request, monkeypatch):
    """Both kinds of temporary file: without a name until the rename (where
    the system has them), and a hidden named one."""
    from quorvel_link import history

    if request.param == "named":
        monkeypatch.setattr(history.ExportFile, "create_unnamed", lambda self, mode: None)
    return request.param


def test_an_export_that_ends_early_leaves_nothing_behind(stim, tmp_path, temporary):
    target = tmp_path / "history.csv"
    target.write_text("old\n")
    target.chmod(0o640)

    def interrupt(done, total):
        if done == 10:
            assert temporary == "unnamed" or any(p.endswith(".part") for p in os.listdir(tmp_path))
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        stim.export(target, progress=interrupt)
    assert sorted(os.listdir(tmp_path)) == ["dump.txt", "history.csv"] and target.read_text() == "old\n"
    assert stim.export(target).written == RECORDS
    assert sorted(os.listdir(tmp_path)) == ["dump.txt", "history.csv"]
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_a_new_file_gets_the_umasks_mode_and_the_umask_stays(stim, tmp_path, monkeypatch, temporary, mask,
                                                             mode):
    saved = os.umask(mask)
    try:
        def no_umask(value):
            raise AssertionError("the umask is changed to be read")

        monkeypatch.setattr(os, "umask", no_umask)
        stim.export(tmp_path / "h.csv")
        monkeypatch.setattr(os, "umask", UMASK)
        assert stat.S_IMODE((tmp_path / "h.csv").stat().st_mode) == mode
    finally:
        assert os.umask(saved) == mask


def test_the_folder_is_synced_after_the_rename(stim, tmp_path, monkeypatch):
    target = tmp_path / "h.csv"
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        synced.append((stat.S_ISDIR(os.fstat(fd).st_mode), target.exists()))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    stim.export(target)
    assert synced == [(False, False), (True, True)]  # the file's data, then the folder with it in place


def test_plot_reads_what_export_writes(stim, tmp_path):
    from quorvel_link import plot

    for fmt in ("csv", "jsonl"):
        stim.export(tmp_path / f"h.{fmt}", format=fmt)
    records = list(stim.history())
    for fmt in ("csv", "jsonl"):
        read = plot.read_history(tmp_path / f"h.{fmt}")
        assert [(r.time, r.kind, r.fields) for r in read] == [(r.time, r.kind, r.fields) for r in records]
        assert read[0].fields[0] == ("Serial", "12,4,6")


# -- typed errors for other inputs ---------------------------------------------------------

def test_integer_like_values_are_taken_and_bools_refused(stim):
    np = pytest.importorskip("numpy")
    stim.set_amplitude(np.uint8(1), np.int64(12))
    stim.set_pulse_width(np.int32(2), np.uint16(250))
    assert (stim.amplitude(np.int8(1)), stim.pulse_width(2)) == (12, 250)
    for channel, value in [(1, True), (np.True_, 12), (1, np.float64(12.0)), (1.0, 12)]:
        with pytest.raises(ArgumentError):
            stim.set_amplitude(channel, value)
    assert stim.amplitude(1) == 12


@pytest.mark.parametrize("field", ["serial", "port"])
def test_text_that_utf8_cannot_encode_is_refused(virtual_hub, field):
    given = {"port": virtual_hub.port, "serial": virtual_hub.serial, field: "12\ud80034"}
    with pytest.raises(ArgumentError, match=f"{field} must be text that UTF-8 can encode"):
        Stimulator(given["port"], given["serial"])


@pytest.mark.parametrize("serial", ["12,456", "1,2,3,", ",Firm"])
def test_a_rendered_line_reads_back_whole(serial):
    when = datetime(2023, 11, 14, 22, 13, 20)
    fields = (("Serial", serial), ("Firmware", "2.4.11"), ("Hardware", "1.3.0"))
    record = HistoryRecord(when, "System Startup", fields, b"")
    assert HistoryRecord.from_line(record.line) == record
    assert HistoryRecord.from_json(record.as_json()) == record


def test_a_session_dropped_unclosed_says_what_it_was(virtual_hub):
    import gc
    import warnings

    stim = Stimulator(virtual_hub.port, virtual_hub.serial, timeout=TIMEOUT)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        del stim
        gc.collect()
    assert [str(w.message) for w in caught if w.category is ResourceWarning] == [
        f"<Stimulator {virtual_hub.serial} on {virtual_hub.port}, connected> was not closed; "
        f"it has been closed now"]


CHILD = """
import signal, sys, time
from quorvel_link import Stimulator

port, serial, target = sys.argv[1:4]

def progress(done, total):
    if done == 5:
        print("reading", flush=True)
        # SIGTERM comes here, in the middle of the export. Short sleeps: a
        # signal that comes before a sleep has begun is handled at the next
        # check between them (CPython 3.14 and later check for signals at
        # fewer places, so one long sleep could begin after the signal came
        # and run to its end).
        for _ in range(300):
            time.sleep(0.1)

with Stimulator(port, serial, timeout=3) as stim:  # a busy machine's hub answers late, not never
    handled = signal.getsignal(signal.SIGTERM) not in (signal.SIG_DFL, signal.SIG_IGN, None)
    print("handlers" if handled else "no handlers", flush=True)
    stim.export(target, progress=progress)
"""


def test_sigterm_during_an_export_leaves_no_temporary_file(virtual_hub_factory, tmp_path):
    import signal
    import subprocess
    import sys

    vh = virtual_hub_factory("--records", RECORDS)
    target = tmp_path / "history.csv"
    target.write_text("the previous export\n")
    with subprocess.Popen([sys.executable, "-c", CHILD, vh.port, vh.serial, str(target)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=default_signals) as child:
        try:
            with within(30, "the exporting child"):
                handlers = child.stdout.readline().strip()
                if handlers != "handlers":
                    pytest.skip(f"the session installs no SIGTERM handler here "
                                f"({handlers or child.stderr.read()})")
                assert child.stdout.readline().strip() == "reading"
                child.send_signal(signal.SIGTERM)
                child.wait()
            # Ended as by the signal, after the layer's handler.
            assert child.returncode == -signal.SIGTERM, child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
    assert target.read_text() == "the previous export\n"
    assert os.listdir(tmp_path) == ["history.csv"]
