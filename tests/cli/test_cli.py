"""quorvel-link against the virtual hub: output, files and exit statuses."""

import datetime
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from QuorvelLinkHub import IlvexHub
from quorvel_link import cli, plot
from quorvel_link.exitcodes import ExitStatus as S
from quorvel_link.hubsim import HubSim, find_hubsim, read_history_file
from quorvel_link.progress import Progress, describe

from tests.support import ROOT

needs_hubsim = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

SERIAL = "654321"
TIMEOUT = "0.3"  # every missing answer waits this long
STAMP = plot.DATE_FORMAT


@pytest.fixture
def sim(tmp_path):
    """sim(*options) -> a running emulator for SERIAL; each must exit cleanly."""
    running = []

    def start(*options):
        s = HubSim("--serial", SERIAL, "--dump-history", tmp_path / "dump.hex", *options)
        running.append(s)
        return s

    yield start
    for s in reversed(running):
        s.__exit__(None, None, None)


@pytest.fixture
def run(capsys):
    """run(*argv) -> (exit status, stdout, stderr) of quorvel-link in-process."""

    def run(*argv):
        status = cli.main([str(a) for a in argv])
        out, err = capsys.readouterr()
        return status, out, err

    return run


def link_args(s, *more):
    return ["--port", s.port, "--serial", SERIAL, "--timeout", TIMEOUT, *more]


def received(s):
    """The decoded requests the emulator logged."""
    return [line.split("  ")[-1] for line in s.log_text().splitlines() if " rx " in line]


def rendered(records):
    # The module's own rendering (what SaveHistory writes).
    hub = IlvexHub()
    return [hub._IlvexHub__parseHistory(r, False) for r in records]


def dumped(tmp_path):
    return read_history_file(tmp_path / "dump.hex")


def local_day(record):
    return datetime.datetime.fromtimestamp(int.from_bytes(record[1:5], "little")).date()


def channel_states(port):
    """What the emulator's stimulator says about its channels (1 = on)."""
    hub = IlvexHub()
    hub.SetPort(port)
    hub.ser.timeout = 1
    hub.Open()
    try:
        assert hub.Connect(SERIAL) is True
        return [hub.ReadStimulationState(ch) for ch in (1, 2)]
    finally:
        hub.Disconnect()
        hub.Close()


# ---------------------------------------------------------------- the command line


def test_help_and_guide_list_every_exit_status(run):
    status, out, _ = run("--help")
    assert status == 0
    guide = (ROOT / "docs" / "guide.md").read_text(encoding="utf-8")
    for code in S:
        assert f"{int(code):>3}  {code.description}" in out
        assert f"| {int(code)} | {code.description} |" in guide


def test_version(run):
    status, out, _ = run("--version")
    assert status == 0
    assert re.fullmatch(r"quorvel-link \S+ \(QuorvelLinkHub module 0\.0\.24\)\n", out)


@pytest.mark.parametrize("argv, message", [
    (["export", "h.csv"], "one of the arguments --all --today --from is required"),
    (["export", "h.csv", "--all", "--today"], "not allowed with argument"),
    (["export", "h.csv", "--from", "01012024"], "--from needs --to"),
    (["export", "h.csv", "--all", "--to", "01012024"], "--to needs --from"),
    (["export", "h.csv", "--from", "13012024", "--to", "01012025"], "not a valid date"),
    (["export", "h.csv", "--from", "1012024", "--to", "01012025"], "not a date MMDDYYYY"),
    (["export", "h.csv", "--from", "02022024", "--to", "2024-02-01"], "--from date is after the --to date"),
    (["export", "h.csv", "--all", "--format", "xml"], "invalid choice: 'xml'"),
    (["plot", "h.csv", "--from", "2024-02-02 10:00", "--to", "02022024"], None),
    (["plot", "h.csv", "--from", "2024-02-02 25:00"], "not a valid date and time"),
    (["plot", "h.csv", "--from", "02032024", "--to", "02022024"], "--from is after --to"),
    (["info"], "--serial NUMBER is required"),
    (["stop"], "--serial NUMBER is required"),
    (["info", "--serial", "1", "--timeout", "0"], "positive number of seconds"),
    (["info", "--serial", "1", "--timeout", "nan"], "positive number of seconds"),
    (["info", "--serial", "1", "--timeout", "5000"], "below 3600"),
    (["frobnicate"], "invalid choice"),
])
def test_usage_errors_touch_nothing(run, tmp_path, argv, message):
    argv = list(argv)
    if argv[0] in ("export", "plot"):
        argv[1] = str(tmp_path / argv[1])
    if argv[0] in ("export", "info", "stop"):
        argv += ["--port", str(tmp_path / "nowhere")]  # reaching it would be status 3, not 2
    status, out, err = run(*argv)
    if message is None:  # a valid range: the missing file is the only fault
        assert status == S.FILE and "cannot read" in err
    else:
        assert status == S.USAGE
        assert message in err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("given", [True, False], ids=["--port", "default"])
def test_a_missing_port_gets_a_hint(run, tmp_path, monkeypatch, given):
    missing = str(tmp_path / "ttyUSB9")
    if given:
        argv = ["info", "--serial", SERIAL, "--port", missing]
    else:
        monkeypatch.setattr(cli, "DEFAULT_PORT", missing)
        argv = ["info", "--serial", SERIAL]
    status, out, err = run(*argv)
    assert status == S.PORT and out == ""
    assert f"{missing} does not exist" in err and "quorvel-link ports" in err
    assert ("give the hub's device with --port" in err) == (not given)


@pytest.mark.parametrize("command", [["quorvel-link"], [sys.executable, "-m", "quorvel_link"]],
                         ids=["script", "module"])
def test_installed_entry_points(command):
    if command[0] == "quorvel-link":
        script = shutil.which("quorvel-link", path=str(Path(sys.prefix) / "bin"))
        assert script, "the quorvel-link script is not installed"
        command = [script]
    done = subprocess.run([*command, "info"], capture_output=True, text=True, timeout=60)
    assert done.returncode == S.USAGE
    assert "--serial NUMBER is required" in done.stderr


# ---------------------------------------------------------------- ports


def port_info(device, vid=None, pid=None, description="n/a", serial_number=None):
    from serial.tools.list_ports_common import ListPortInfo

    info = ListPortInfo(device, skip_link_detection=True)
    info.vid, info.pid, info.description, info.serial_number = vid, pid, description, serial_number
    return info


@pytest.mark.parametrize("found, argv, lines, err", [
    ([port_info("/dev/ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K"), port_info("/dev/ttyS0"),
      port_info("/dev/ttyUSB0", 0x10C4, 0xEA60, "CP2102 USB to UART")], [],
     ["/dev/ttyUSB0     CP2102 USB to UART, USB 10c4:ea60",
      "/dev/ttyUSB1     FT232R USB UART, USB 0403:6001, serial A10K"], ""),
    ([port_info("/dev/ttyS0")], ["--all"], ["/dev/ttyS0       not USB"], ""),
    ([port_info("/dev/ttyS0")], [], [], "no USB serial port found (1 other serial ports: --all lists them)"),
    ([], [], [], "no USB serial port found; is the hub plugged in?"),
], ids=["usb-only", "all", "none-usb", "none"])
def test_ports(run, monkeypatch, found, argv, lines, err):
    from serial.tools import list_ports

    monkeypatch.setattr(list_ports, "comports", lambda: found)
    status, out, error = run("ports", *argv)
    assert status == S.OK
    assert out.splitlines() == lines
    assert err in error


def test_ports_on_this_machine(run):
    status, out, err = run("ports", "--all")
    assert status == S.OK
    assert all(line.startswith("/dev/") for line in out.splitlines())


# ---------------------------------------------------------------- info


INFO = [
    "serial number   654321",
    "model           QV20",
    "manufacturer    Ilvex Medic",
    "firmware        02.04.11",
    "hardware        01.03.00",
    "software        05.12.02",
    "battery         42%",
]


@needs_hubsim
@pytest.mark.parametrize("set_clock", [False, True], ids=["read-only", "set-clock"])
def test_info_shows_the_device_and_sets_the_clock_only_when_asked(sim, run, set_clock):
    s = sim("--battery", "42")
    status, out, err = run("info", *link_args(s), *(["--set-clock"] if set_clock else []))
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:7] == INFO
    assert re.fullmatch(r"clock           \d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M"
                        + (r" \(just set from this computer\)" if set_clock else ""), lines[7])
    assert lines[8:] == ["hub version     01 03 00 12 01", "module version  0.0.24"]
    requests = received(s)
    assert requests[0] == f'A connect "{SERIAL}"'
    assert any(r.startswith("E SET_SYSTEM_TIME") for r in requests) == set_clock
    assert requests[-1].startswith("D")  # disconnected on the way out


@needs_hubsim
def test_info_json(sim, run):
    s = sim("--battery", "42")
    status, out, err = run("info", "--json", *link_args(s))
    assert (status, err) == (0, "")
    data = json.loads(out)
    assert data | {"clock": None} == {
        "port": s.port, "serial": SERIAL, "model": "QV20", "manufacturer": "Ilvex Medic",
        "firmware": "02.04.11", "hardware": "01.03.00", "software": "05.12.02", "battery": 42,
        "clock": None, "clock_set": False, "hub_version": "01 03 00 12 01", "module_version": "0.0.24"}
    datetime.datetime.fromisoformat(data["clock"])


@needs_hubsim
@pytest.mark.parametrize("options, argv, status, message", [
    ((), ["--serial", "999999"], S.WRONG_SERIAL, "did not connect to stimulator '999999'"),
    (("--fault", "short:B@1"), [], S.WRONG_SERIAL, "reports the serial number '65432', not '654321'"),
    (("--fault", "silent:A"), [], S.NO_ANSWER, "no answer from the hub within 0.3 s (to the connect request)"),
    (("--fault", "silent:B@2"), [], S.NO_ANSWER, "(to reading the model)"),
    (("--fault", "bad-utf8:B@1"), [], S.FAILED, "the serial number is not valid text"),
    (("--fault", "status=5:0x15"), ["--set-clock"], S.FAILED, "refused"),
], ids=["wrong-serial", "short-serial", "silent-hub", "silent-model", "bad-text", "clock-refused"])
def test_info_failures(sim, run, options, argv, status, message):
    s = sim(*options)
    code, out, err = run("info", *link_args(s), *argv)
    assert code == status
    assert out == ""
    assert err.startswith("quorvel-link: ") and message in err


# ---------------------------------------------------------------- stop


def start_both(port):
    """Stimulation on both channels, started behind the tool's back."""
    hub = IlvexHub()
    hub.SetPort(port)
    hub.Open()
    try:
        assert hub.Connect(SERIAL) is True
        assert hub.StartStimulation(1) is True and hub.StartStimulation(2) is True
        assert [hub.ReadStimulationState(ch) for ch in (1, 2)] == [1, 1]
        hub.Disconnect()
    finally:
        hub.Close()


@needs_hubsim
def test_stop_stops_both_channels(sim, run):
    s = sim()
    start_both(s.port)
    status, out, err = run("stop", *link_args(s))
    assert (status, err) == (0, "")
    assert out.splitlines() == [f"channel {ch}: stopped (the stimulator confirmed, and reports it off)"
                                for ch in (1, 2)]
    assert channel_states(s.port) == [0, 0]


@needs_hubsim
@pytest.mark.parametrize("faults, failed", [
    (["silent:0x02@1", "silent:0x02@2"], 1),  # a stop without an answer is sent once more
    (["status=5:0x02@2"], 2),
], ids=["no-answer", "refused"])
def test_stop_says_which_channel_failed(sim, run, faults, failed):
    s = sim(*(f"--fault={fault}" for fault in faults))
    start_both(s.port)
    status, out, err = run("stop", *link_args(s))
    assert status == S.STOP_FAILED
    lines = out.splitlines()
    assert lines[failed - 1].startswith(f"channel {failed}: NOT confirmed stopped: stop_all: ")
    assert lines[2 - failed].endswith("stopped (the stimulator confirmed, and reports it off)")
    assert f"could not be confirmed stopped on channel {failed}" in err
    # Leaving the session stopped the failed channel again.
    assert channel_states(s.port) == [0, 0]


@needs_hubsim
@pytest.mark.parametrize("argv, fault, status", [
    ([], "silent:A", S.NO_ANSWER),
    (["--serial", "999999"], None, S.WRONG_SERIAL),
], ids=["silent-hub", "wrong-serial"])
def test_stop_that_cannot_connect_says_nothing_was_stopped(sim, run, argv, fault, status):
    s = sim(*(["--fault", fault] if fault else []))
    code, out, err = run("stop", *link_args(s), *argv)
    assert (code, out) == (status, "")
    assert err.rstrip().endswith("stimulation was NOT stopped: stop it on the stimulator itself")


# ---------------------------------------------------------------- export


@needs_hubsim
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_export_all(sim, run, tmp_path, fmt):
    s = sim("--records", "60", "--seed", "4")
    target = tmp_path / "out" / f"history.{fmt}"
    target.parent.mkdir()
    status, out, err = run("export", target, "--all", "--format", fmt, *link_args(s))
    assert (status, err) == (0, "")
    assert out == f"60 of 60 records written to {target} ({fmt})\n"
    lines = target.read_text(encoding="utf-8").splitlines()
    records = dumped(tmp_path)
    if fmt == "csv":
        assert lines == ["Timestamp,Record,", *rendered(records)]
    else:
        assert [bytes.fromhex(json.loads(line)["raw"]) for line in lines] == records
    assert os.listdir(target.parent) == [target.name]
    assert received(s)[-1].startswith("D")


@needs_hubsim
def test_export_today(sim, run, tmp_path):
    today = datetime.date.today()
    noon = datetime.datetime.combine(today, datetime.time(12))
    s = sim("--records", "40", "--history-end", int(noon.timestamp()))
    target = tmp_path / "today.csv"
    status, out, err = run("export", target, "--today", *link_args(s))
    if datetime.date.today() != today:
        pytest.skip("the day changed during the test")
    kept = [r for r in dumped(tmp_path) if local_day(r) == today]
    assert kept and len(kept) < 40
    assert (status, err) == (0, "")
    assert out == f"{len(kept)} of 40 records written to {target} (csv)\n"
    assert target.read_text(encoding="utf-8").splitlines()[1:] == rendered(kept)


@needs_hubsim
@pytest.mark.parametrize("days, form", [(1, "%m%d%Y"), (2, "%Y-%m-%d")])
def test_export_range(sim, run, tmp_path, days, form):
    s = sim("--records", "80", "--seed", "9")
    records = dumped(tmp_path)
    first = local_day(records[len(records) // 2])
    last = first + datetime.timedelta(days=days - 1)
    kept = [r for r in records if first <= local_day(r) <= last]
    target = tmp_path / "range.csv"
    status, out, err = run("export", target, "--from", first.strftime(form), "--to", last.strftime(form),
                           *link_args(s))
    assert (status, err) == (0, "")
    assert out == f"{len(kept)} of 80 records written to {target} (csv)\n"
    assert target.read_text(encoding="utf-8").splitlines()[1:] == rendered(kept)


OLD = b"what was there before\r\n\x00\xff"


# (emulator options, where it goes wrong) -> exit status; 30 records unless
# the options say otherwise. Requests count from the connect: 1 connect,
# 2 history marker, 3 count, 4.. the records (the 10th request is record 7).
# A record followed by bytes out of place (a wrong, short or long answer) is
# not kept.
@needs_hubsim
@pytest.mark.parametrize("options, status, message", [
    (("--fault", "silent:0x26@1"), S.INCOMPLETE, "0 records read, 30 announced"),
    (("--fault", "silent:0x26@5"), S.INCOMPLETE, "4 records read, 30 announced"),
    (("--fault", "wrong-echo:0x26@30"), S.INCOMPLETE, "28 records read, 30 announced"),
    (("--fault", "short=3:0x26@12"), S.INCOMPLETE, "10 records read, 30 announced"),
    (("--fault", "extra=2:0x26@7"), S.INCOMPLETE, "6 records read, 30 announced"),
    (("--fault", "status=0x82:0x26@12", "--fault", "short=18:0x26@12"), S.INCOMPLETE,
     "11 records read, 30 announced"),  # the end-of-history answer, too early
    (("--fault", "status=0x82:0x26@12"), S.INCOMPLETE, "11 records read, 30 announced"),
    (("--fault", "silent:0x04@1"), S.INCOMPLETE, "0 records read, no count announced"),
    (("--drop-after", "10"), S.STOP_FAILED, "7 records read, 30 announced"),
    (("--fault", "silent:A"), S.NO_ANSWER, "no answer from the hub"),
    (("--records", "0"), S.NO_RECORDS, "the stimulator has no history records"),
], ids=["silent-first", "silent-midway", "bad-echo-last", "short", "too-long", "early-end",
        "record-refused", "no-marker", "line-drops", "silent-hub", "empty-history"])
def test_export_failures_leave_the_file_as_it_was(sim, run, tmp_path, options, status, message):
    s = sim("--records", "30", *options)
    target = tmp_path / "out" / "history.csv"
    target.parent.mkdir()
    target.write_bytes(OLD)
    before = target.stat()
    code, out, err = run("export", target, "--all", *link_args(s))
    assert code == status
    assert out == ""
    assert message in err
    assert target.read_bytes() == OLD
    assert target.stat().st_mtime_ns == before.st_mtime_ns
    assert os.listdir(target.parent) == ["history.csv"]  # no unfinished export left behind


@needs_hubsim
@pytest.mark.parametrize("failure, status, message", [
    (KeyboardInterrupt(), S.INTERRUPTED, "interrupted"),
    (OSError(28, "No space left on device"), S.FILE, "cannot write the export"),
], ids=["ctrl-c", "disk-full"])
def test_export_cut_short_here_leaves_the_file_and_stops(sim, run, tmp_path, monkeypatch, failure, status, message):
    def update(self, read, total):
        if read == 5:
            raise failure

    monkeypatch.setattr(Progress, "update", update)
    s = sim("--records", "30")
    target = tmp_path / "out" / "history.csv"
    target.parent.mkdir()
    target.write_bytes(OLD)
    code, out, err = run("export", target, "--all", *link_args(s))
    assert code == status and message in err
    assert target.read_bytes() == OLD
    assert os.listdir(target.parent) == ["history.csv"]
    requests = received(s)
    # Both channels stopped and the hub disconnected on the way out.
    assert requests[-3:] == ["E STOP_STIMULATION 01", "E STOP_STIMULATION 02", "D disconnect"]


@needs_hubsim
def test_export_of_an_empty_range(sim, run, tmp_path):
    s = sim("--records", "30")
    status, out, err = run("export", tmp_path / "h.csv", "--from", "01012000", "--to", "01312000",
                           *link_args(s))
    assert status == S.NO_RECORDS
    assert "none of the 30 history records lies in the range" in err
    assert not (tmp_path / "h.csv").exists()


@needs_hubsim
def test_export_to_a_missing_folder_fails_before_the_device_is_read(sim, run, tmp_path):
    s = sim("--records", "10")
    status, out, err = run("export", tmp_path / "missing" / "h.csv", "--all", *link_args(s))
    assert status == S.FILE
    assert "cannot write to" in err and "missing" in err
    assert received(s) == []


@needs_hubsim
@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_export_to_a_special_file_fails_before_the_device_is_read(sim, run, tmp_path, kind):
    s = sim("--records", "10")
    node = tmp_path / "node"
    if kind == "fifo":
        os.mkfifo(node)
    elif os.geteuid() == 0:
        os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    else:
        pytest.skip("making a device node needs root")
    status, out, err = run("export", node, "--all", *link_args(s))
    assert status == S.FILE and "not a regular file" in err and str(node) in err
    assert received(s) == []
    assert stat.S_ISFIFO(node.stat().st_mode) if kind == "fifo" else stat.S_ISCHR(node.stat().st_mode)
    assert sorted(os.listdir(tmp_path)) == ["dump.hex", "node"]


@needs_hubsim
def test_export_from_before_1970_takes_every_record(sim, run, tmp_path):
    s = sim("--records", "30")
    target = tmp_path / "h.csv"
    status, out, err = run("export", target, "--from", "01011960", "--to",
                           datetime.date.today().strftime("%m%d%Y"), *link_args(s))
    assert (status, err) == (0, "")
    assert out == f"30 of 30 records written to {target} (csv)\n"


def test_help_gives_the_timeouts_range(run):
    status, out, _ = run("info", "--help")
    assert status == 0 and "below 3600" in " ".join(out.split())


def test_export_to_a_folder(run, tmp_path):
    status, _, err = run("export", tmp_path, "--all", "--serial", SERIAL, "--port", tmp_path / "nowhere")
    assert status == S.FILE and "is a folder" in err


@needs_hubsim
def test_export_through_a_link_keeps_the_link_and_the_mode(sim, run, tmp_path):
    s = sim("--records", "5")
    real = tmp_path / "real.csv"
    real.write_text("old")
    real.chmod(0o640)
    (tmp_path / "link.csv").symlink_to(real)
    assert run("export", tmp_path / "link.csv", "--all", *link_args(s))[0] == 0
    assert (tmp_path / "link.csv").is_symlink()
    assert real.read_text().startswith("Timestamp,Record,\n")
    assert real.stat().st_mode & 0o777 == 0o640


class Terminal(io.StringIO):
    def isatty(self):
        return True


@needs_hubsim
@pytest.mark.parametrize("tty", [True, False], ids=["terminal", "pipe"])
def test_export_progress_only_on_a_terminal(sim, tmp_path, monkeypatch, capsys, tty):
    s = sim("--records", "12")
    stderr = Terminal() if tty else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stderr)
    assert cli.main(["export", str(tmp_path / "h.csv"), "--all", *link_args(s)]) == 0
    shown = stderr.getvalue()
    if tty:
        assert shown.startswith("\rreading history: 0/12 records, 0%") and shown.endswith("\n")
        assert re.search(r"\rreading history: 12/12 records, 100%, [\d.]+ records/s, ETA 0:00 *\n$", shown)
    else:
        assert shown == ""
    assert capsys.readouterr().out == f"12 of 12 records written to {tmp_path / 'h.csv'} (csv)\n"


@needs_hubsim
def test_verbose_logs_the_wire(sim, run, tmp_path):
    s = sim()
    status, _, err = run("--verbose", "info", *link_args(s))
    assert status == 0
    connect = "23 21 41 " + " ".join(f"{b:02x}" for b in SERIAL.encode()) + " 24 5e"
    assert f"quorvel_link.wire: -> {connect}" in err
    assert "quorvel_link.wire: <- 31" in err


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("read, total, elapsed, text", [
    (0, 400, 0.0, "reading history: 0/400 records, 0%"),
    (100, 400, 4.0, "reading history: 100/400 records, 25%, 25.0 records/s, ETA 0:12"),
    (100, None, 4.0, "reading history: 100 records, 25.0 records/s"),
    (5000, 9000, 50.0, "reading history: 5000/9000 records, 55%, 100.0 records/s, ETA 0:40"),
    (10, 8, 1.0, "reading history: 10/8 records, 100%, 10.0 records/s"),
    (7200, 14400, 3600.0, "reading history: 7200/14400 records, 50%, 2.0 records/s, ETA 1:00:00"),
])
def test_progress_line(read, total, elapsed, text):
    assert describe(read, total, elapsed) == text


def test_progress_draws_at_most_every_interval_and_ends_the_line():
    clock, out = Clock(), Terminal()
    with Progress(out, interval=5, clock=clock) as progress:
        for n in range(1, 11):
            clock.now += 1
            progress.update(n, 10)
    frames = out.getvalue().split("\r")[1:]
    # Drawn at 1 (first), 6 (5 s later), and the final state at the end.
    assert [f.split(",")[0] for f in frames] == ["reading history: 1/10 records", "reading history: 6/10 records",
                                                 "reading history: 10/10 records"]
    assert frames[-1].endswith("\n")


def test_the_final_rate_is_the_reads_own():
    # 10 records in 4 s from the first update; the end of the line is drawn
    # later (the file written, the session closed): that wait does not count.
    clock, out = Clock(), Terminal()
    with Progress(out, interval=100, clock=clock) as progress:
        clock.now += 7  # connecting, before the read
        progress.update(0, 10)
        for n in range(1, 11):
            clock.now += 0.4
            progress.update(n, 10)
        clock.now += 3
    assert out.getvalue().split("\r")[-1] == "reading history: 10/10 records, 100%, 2.5 records/s, ETA 0:00\n"


# ---------------------------------------------------------------- plot

HEADER = "Timestamp,Record,"


def write(tmp_path, *lines, name="history.csv"):
    path = tmp_path / name
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def at(minute):
    return (datetime.datetime(2023, 11, 14, 22, 0) + datetime.timedelta(minutes=minute)).strftime(STAMP)


def test_timeline_spans_and_amplitude(tmp_path):
    records = plot.read_history(write(
        tmp_path, HEADER,
        f"{at(0)},System Startup,Serial,654321,Firmware,2.4.11,Hardware,1.3.0,",
        f"{at(5)},Set Strength,Source,BT,Channel,1,OldValue,3,NewValue,8,",
        f"{at(10)},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,",
        f"{at(20)},Set Stimulation,Source,BT,Channel,2,OldValue,On,NewValue,Off,",
        f"{at(30)},Set Stimulation,Source,EPG,Channel,1,OldValue,On,NewValue,Off,",
        f"{at(35)},Impedance Event,Channel,2,Impedance,1846,",
        f"{at(40)},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,Strength,9,",
        f"{at(45)},Set Strength,Source,BT,Channel,1,OldValue,8,NewValue,6,",
        f"{at(50)},Trigger,OldValue,A On,NewValue,A Off,Impedance,1,OldValue,B On,NewValue,B Off,Impedance,-1,",
        f"{at(55)},Set Stimulation,Source,BT,Channel,1,OldValue,On,NewValue,Unknown,",
        f"{at(60)},Shutdown,",
    ))
    t = plot.build_timeline(records)
    when = lambda m: datetime.datetime.strptime(at(m), STAMP)  # noqa: E731
    assert (t.start, t.end) == (when(0), when(60))
    assert list(t.channels) == [1, 2]
    # Channel 1 on from 10 to 30, and from 40 to the end ("Unknown" changes nothing).
    assert t.channels[1].spans == [(when(10), when(30)), (when(40), when(60))]
    assert t.channels[1].on_at_end and not t.channels[2].on_at_end
    assert t.channels[1].amplitude == [(when(0), 3), (when(5), 8), (when(45), 6)]
    # Channel 2 was on before its first record.
    assert t.channels[2].spans == [(when(0), when(20))]
    assert [r.kind for r in t.events] == ["System Startup", "Impedance Event", "Trigger", "Shutdown"]
    assert t.events[2].fields[3:6] == (("OldValue", "B On"), ("NewValue", "B Off"), ("Impedance", "-1"))


def test_timeline_in_time_order(tmp_path):
    """The device keeps its own order (the clock may have been set back)."""
    records = plot.read_history(write(
        tmp_path, HEADER,
        f"{at(30)},Set Stimulation,Source,EPG,Channel,1,OldValue,On,NewValue,Off,",
        f"{at(10)},Set Stimulation,Source,EPG,Channel,1,OldValue,Off,NewValue,On,",
    ))
    t = plot.build_timeline(records)
    assert [(a.minute, b.minute) for a, b in t.channels[1].spans] == [(10, 30)]


@pytest.mark.parametrize("content, message", [
    ("", "not a history export"),
    ("Timestamp,Record\n", "not a history export"),
    (f"{HEADER}\n{at(0)},Set Strength,Source,BT,Channel,1,OldValue,5,NewValue,6\n", ":2: a record line ends with a comma"),
    (f"{HEADER}\n{at(0)},Shutdown,\n13/40/2023 10:13:20 PM,Shutdown,\n", ":3: '13/40/2023 10:13:20 PM' is not a date"),
    (f"{HEADER}\n11/14/2023 22:13:20,Shutdown,\n", "is not a date"),
    (f"{HEADER}\n{at(0)},\n", ":2: a record line starts with its date"),
    (f"{HEADER}\n{at(0)},,\n", ":2: the record type is empty"),
    (f"{HEADER}\n{at(0)},Fault,Value,\n", ":2: Fault: a field label without a value"),
    (f"{HEADER}\n{at(0)},Set Strength,Source,BT,Channel,1,OldValue,five,NewValue,6,\n", "'five' is not a number"),
    (f"{HEADER}\n{at(0)},Set Stimulation,Source,BT,OldValue,On,NewValue,Off,\n", "Set Stimulation: no Channel field"),
], ids=["empty", "bad-header", "no-final-comma", "bad-date", "24-hour-date", "no-type", "empty-type",
        "odd-fields", "not-a-number", "no-channel"])
def test_plot_rejects_a_malformed_file(run, tmp_path, content, message):
    path = tmp_path / "bad.csv"
    path.write_text(content, encoding="utf-8")
    status, out, err = run("plot", path, "-o", tmp_path / "out.png")
    assert status == S.FILE
    assert out == ""
    assert f"quorvel-link: {path}" in err and message in err
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("kind", ["missing", "folder", "binary"])
def test_plot_rejects_an_unreadable_file(run, tmp_path, kind):
    path = tmp_path / "input"
    if kind == "folder":
        path.mkdir()
    elif kind == "binary":
        path.write_bytes(b"Timestamp,Record,\n\xff\xfe\x00")
    status, _, err = run("plot", path)
    assert status == S.FILE
    assert str(path) in err and ("cannot read" in err or "not UTF-8" in err)


def test_plot_without_matplotlib(run, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib -> ImportError
    path = write(tmp_path, HEADER, f"{at(0)},Shutdown,")
    status, out, err = run("plot", path)
    assert status == S.NO_PLOT
    assert "pip install 'QuorvelLinkHub[plot]'" in err
    assert os.listdir(tmp_path) == ["history.csv"]


def png_size(path):
    """(width, height) of a PNG, after checking its signature; the image is
    also decoded with matplotlib's reader."""
    from matplotlib import image

    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    pixels = image.imread(path)
    size = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert pixels.shape[:2] == (size[1], size[0])
    return size


@needs_hubsim
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_plot_an_export(sim, run, tmp_path, fmt):
    pytest.importorskip("matplotlib")
    s = sim("--records", "120", "--seed", "3")
    export = tmp_path / f"history.{fmt}"
    assert run("export", export, "--all", "--format", fmt, *link_args(s))[0] == 0
    status, out, err = run("plot", export)  # the picture goes beside the file by default
    assert (status, err) == (0, "")
    assert out == f"120 records plotted to {tmp_path / 'history.png'}\n"
    width, height = png_size(tmp_path / "history.png")
    assert width == 1100 and height > 600


@pytest.mark.parametrize("name, written", [("noext", "noext.png"), ("t.png", "t.png"), ("t.svg", "t.svg")])
def test_plot_names_the_file_it_wrote(run, tmp_path, name, written):
    pytest.importorskip("matplotlib")
    path = write(tmp_path, HEADER, f"{at(0)},Set Stimulation,Source,EPG,Channel,2,OldValue,Off,NewValue,On,")
    status, out, err = run("plot", path, "-o", tmp_path / name)
    assert (status, err) == (0, "")
    assert out == f"1 records plotted to {tmp_path / written}\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["history.csv", written])


@pytest.mark.parametrize("argv, plotted", [
    (["--from", "2023-11-14 22:10", "--to", "2023-11-14 22:40"], "3 of 5"),
    (["--from", "11142023", "--to", "11142023"], "5"),
    (["--to", "2023-11-14 22:00"], "1 of 5"),
    (["--from", "11152023"], None),
])
def test_plot_part_of_a_history(run, tmp_path, argv, plotted):
    pytest.importorskip("matplotlib")
    path = write(tmp_path, HEADER, *(f"{at(m)},Shutdown," for m in (0, 10, 25, 40, 50)))
    status, out, err = run("plot", path, "-o", tmp_path / "part.png", *argv)
    if plotted is None:
        assert status == S.NO_RECORDS and "none of the 5 records" in err
        assert not (tmp_path / "part.png").exists()
    else:
        assert (status, out) == (0, f"{plotted} records plotted to {tmp_path / 'part.png'}\n")


def test_plot_shows_events_at_the_edges_and_labels_the_axes(tmp_path):
    pytest.importorskip("matplotlib")
    from matplotlib.dates import date2num

    records = plot.read_history(write(
        tmp_path, HEADER,
        f"{at(0)},Impedance Event,Channel,1,Impedance,900,",
        f"{at(5)},Set Strength,Source,BT,Channel,1,OldValue,3,NewValue,8,",
        f"{at(60)},Shutdown,"))
    timeline = plot.build_timeline(records)
    fig = plot.draw_timeline(timeline)
    channel, events = fig.axes[:2]
    low, high = events.get_xlim()
    assert low < date2num(timeline.start) and date2num(timeline.end) < high
    assert "amplitude set-point" in channel.get_ylabel()
    assert "local time" in events.get_xlabel() and "record type" in events.get_ylabel()


def test_plot_to_an_unwritable_place(run, tmp_path):
    pytest.importorskip("matplotlib")
    path = write(tmp_path, HEADER, f"{at(0)},Shutdown,")
    status, _, err = run("plot", path, "-o", tmp_path / "missing" / "t.png")
    assert status == S.FILE and "cannot write" in err
