"""quorvel-link against the virtual hub: output, files and exit codes."""

import datetime
import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from QuorvelLinkHub import IlvexHub
from quorvel_link import cli, plot
from quorvel_link.hubsim import HubSim, find_hubsim, read_history_file

needs_hubsim = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not built")

SERIAL = "654321"
TIMEOUT = "0.3"  # read timeout: every missing answer and the end of an export wait this long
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
    hub = IlvexHub()
    return [hub._IlvexHub__parseHistory(r, False) for r in records]


def dumped(tmp_path):
    return read_history_file(tmp_path / "dump.hex")


def local_day(record):
    return datetime.datetime.fromtimestamp(int.from_bytes(record[1:5], "little")).date()


# ---------------------------------------------------------------- info


@needs_hubsim
def test_info_shows_the_device(sim, run):
    s = sim("--battery", "42")
    status, out, err = run("info", *link_args(s))
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "serial number   654321",
        "model           QV20",
        "manufacturer    Ilvex Medic",
        "firmware        02.04.11",
        "hardware        01.03.00",
        "software        05.12.02",
        "battery         42%",
        "hub version     01 03 00 12 01",
        "module version  0.0.24",
    ]
    requests = received(s)
    assert requests[0] == f'A connect "{SERIAL}"'
    assert requests[1].startswith("E SET_SYSTEM_TIME")  # ConnectSync set the clock
    assert requests[-1].startswith("D")                 # and the tool disconnected


@needs_hubsim
@pytest.mark.parametrize("before", [True, False], ids=["options-first", "options-after"])
def test_link_options_go_before_or_after_the_command(sim, run, before):
    s = sim()
    args = ["info", *link_args(s)]
    status, out, _ = run(*(args[1:] + args[:1] if before else args))
    assert status == 0 and "serial number   654321" in out


@needs_hubsim
@pytest.mark.parametrize("options, argv, status, message", [
    ((), ["--serial", "999999"], cli.EXIT_WRONG_SERIAL, "did not connect to stimulator 999999 (answer '0')"),
    (("--fault", "silent:A"), [], cli.EXIT_NO_ANSWER, "no answer from the hub on"),
    (("--fault", "silent:B@2"), [], cli.EXIT_NO_ANSWER, "no answer from the hub (model)"),
    (("--fault", "silent:B@7"), [], cli.EXIT_NO_ANSWER, "no answer from the hub (battery level)"),
    (("--fault", "short=5:V"), [], cli.EXIT_NO_ANSWER, "no answer from the hub (hub version)"),
    (("--fault", "status=5:0x15"), [], cli.EXIT_FAILED, "did not accept the clock"),
    (("--fault", "bad-utf8:B@1"), [], cli.EXIT_FAILED, "serial number is not valid text"),
    (("--fault", "bad-utf8:A"), [], cli.EXIT_FAILED, "answer to the connect request is not valid text"),
], ids=["wrong-serial", "silent-hub", "silent-model", "silent-battery", "no-version", "clock-refused",
        "bad-text", "bad-connect-answer"])
def test_info_failures(sim, run, options, argv, status, message):
    s = sim(*options)
    code, out, err = run("info", *link_args(s), *argv)
    assert code == status
    assert out == ""
    assert err.startswith("quorvel-link: ") and message in err
    # Once connected, the hub is left disconnected: by ConnectSync itself
    # when the clock was refused, by the tool after a failed read.
    connected = status != cli.EXIT_WRONG_SERIAL and options[-1] not in ("silent:A", "bad-utf8:A")
    assert received(s)[-1].startswith("D") == connected


def test_missing_port(run, tmp_path):
    status, out, err = run("info", "--port", tmp_path / "no-such-port", "--serial", SERIAL)
    assert status == cli.EXIT_PORT
    assert out == ""
    assert "cannot open the serial port" in err and "no-such-port" in err


@needs_hubsim
def test_timeout_sets_the_port_timeout(sim):
    s = sim()
    for timeout, expected in [(0.25, 0.25), (None, 3)]:
        hub = cli.open_hub(s.port, timeout)
        try:
            assert hub.ser.timeout == expected
        finally:
            hub.Close()


# ---------------------------------------------------------------- export


@needs_hubsim
def test_export_all(sim, run, tmp_path):
    s = sim("--records", "60", "--seed", "4")
    target = tmp_path / "out" / "history.csv"
    target.parent.mkdir()
    status, out, err = run("export", target, "--all", *link_args(s))
    assert (status, err) == (0, "")
    assert out == f"60 of 60 records written to {target}\n"
    lines = target.read_text(encoding="utf-8").splitlines()
    assert lines == ["Timestamp,Record,", *rendered(dumped(tmp_path))]
    assert os.listdir(target.parent) == ["history.csv"]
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
    assert out == f"{len(kept)} of 40 records written to {target}\n"
    assert target.read_text(encoding="utf-8").splitlines()[1:] == rendered(kept)


@needs_hubsim
@pytest.mark.parametrize("days", [1, 2])
def test_export_range(sim, run, tmp_path, days):
    s = sim("--records", "80", "--seed", "9")
    records = dumped(tmp_path)
    first = local_day(records[len(records) // 2])
    last = first + datetime.timedelta(days=days - 1)
    kept = [r for r in records if first <= local_day(r) <= last]
    target = tmp_path / "range.csv"
    status, out, err = run("export", target, "--from", f"{first:%m%d%Y}", "--to", f"{last:%m%d%Y}",
                           *link_args(s))
    assert (status, err) == (0, "")
    assert out == f"{len(kept)} of 80 records written to {target}\n"
    assert target.read_text(encoding="utf-8").splitlines()[1:] == rendered(kept)


@needs_hubsim
@pytest.mark.parametrize("options, argv, status, message", [
    (("--records", "30"), ["--from", "01012000", "--to", "01312000"], cli.EXIT_NO_RECORDS,
     "none of the 30 history records lies in the range"),
    (("--records", "0"), ["--all"], cli.EXIT_NO_RECORDS, "the stimulator has no history records"),
    (("--records", "30", "--fault", "silent:0x26@5"), ["--all"], cli.EXIT_NO_ANSWER,
     "no answer from the hub after 4 history records"),
    (("--records", "30", "--fault", "silent:0x26"), ["--all"], cli.EXIT_NO_ANSWER,
     "no answer from the hub after 0 history records"),
    (("--records", "30", "--fault", "silent:A"), ["--all"], cli.EXIT_NO_ANSWER, "no answer from the hub on"),
    (("--records", "30",), ["--all", "--serial", "111111"], cli.EXIT_WRONG_SERIAL, "did not connect"),
], ids=["out-of-range", "empty-history", "silent-midway", "silent-at-once", "silent-hub", "wrong-serial"])
def test_export_failures_leave_the_target_alone(sim, run, tmp_path, options, argv, status, message):
    s = sim(*options)
    target = tmp_path / "out" / "history.csv"
    target.parent.mkdir()
    target.write_text("what was there before\n")
    code, out, err = run("export", target, *link_args(s), *argv)
    assert code == status
    assert out == ""
    assert message in err
    assert target.read_text() == "what was there before\n"
    assert os.listdir(target.parent) == ["history.csv"]  # no unfinished export left behind


@needs_hubsim
def test_export_to_a_missing_folder_fails_before_the_device_is_read(sim, run, tmp_path):
    s = sim("--records", "10")
    status, out, err = run("export", tmp_path / "missing" / "h.csv", "--all", *link_args(s))
    assert status == cli.EXIT_FILE
    assert "cannot write to" in err and "missing" in err
    assert received(s) == []


@needs_hubsim
def test_export_that_fails_while_writing_leaves_the_old_file(sim, run, tmp_path, monkeypatch):
    def failing_renderer(self, record, showstamp=True):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(IlvexHub, "_IlvexHub__parseHistory", failing_renderer)
    s = sim("--records", "10")
    target = tmp_path / "h.csv"
    target.write_text("old")
    status, out, err = run("export", target, "--all", *link_args(s))
    assert status == cli.EXIT_FILE
    assert "cannot write the export: [Errno 28] No space left on device" in err
    assert target.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["dump.hex", "h.csv"]


@needs_hubsim
def test_export_through_a_link_replaces_the_file_it_names(sim, run, tmp_path):
    s = sim("--records", "5")
    real = tmp_path / "real.csv"
    real.write_text("old")
    (tmp_path / "link.csv").symlink_to(real)
    assert run("export", tmp_path / "link.csv", "--all", *link_args(s))[0] == 0
    assert (tmp_path / "link.csv").is_symlink()
    assert real.read_text().startswith("Timestamp,Record,\n")


def test_export_to_a_folder(run, tmp_path):
    status, _, err = run("export", tmp_path, "--all", "--serial", SERIAL, "--port", tmp_path / "nowhere")
    assert status == cli.EXIT_FILE and "is a folder" in err


@needs_hubsim
def test_export_keeps_the_mode_of_the_file_it_replaces(sim, run, tmp_path):
    s = sim("--records", "5")
    target = tmp_path / "h.csv"
    target.write_text("old")
    target.chmod(0o640)
    assert run("export", target, "--all", *link_args(s))[0] == 0
    assert target.stat().st_mode & 0o777 == 0o640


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
        assert shown == "".join(f"\rreading history: {n} records" for n in range(1, 13)) + "\n"
    else:
        assert shown == ""
    assert capsys.readouterr().out == f"12 of 12 records written to {tmp_path / 'h.csv'}\n"


@pytest.mark.parametrize("argv, message", [
    (["export", "h.csv"], "one of the arguments --all --today --from is required"),
    (["export", "h.csv", "--all", "--today"], "not allowed with argument"),
    (["export", "h.csv", "--from", "01012024"], "--from needs --to"),
    (["export", "h.csv", "--all", "--to", "01012024"], "--to needs --from"),
    (["export", "h.csv", "--from", "13012024", "--to", "01012025"], "not a valid date"),
    (["export", "h.csv", "--from", "1012024", "--to", "01012025"], "not a date MMDDYYYY"),
    (["export", "h.csv", "--from", "02022024", "--to", "02012024"], "--from date is after the --to date"),
    (["info"], "--serial NUMBER is required"),
    (["info", "--serial", "1", "--timeout", "0"], "positive number of seconds"),
    (["info", "--serial", "1", "--timeout", "nan"], "positive number of seconds"),
    (["frobnicate"], "invalid choice"),
])
def test_usage_errors_touch_nothing(run, tmp_path, argv, message):
    # The port does not exist: reaching it would give EXIT_PORT, not EXIT_USAGE.
    argv = [*argv, "--port", str(tmp_path / "nowhere")] if argv[0] != "frobnicate" else argv
    if argv[0] == "export":
        argv[1] = str(tmp_path / argv[1])
    status, out, err = run(*argv)
    assert status == cli.EXIT_USAGE
    assert message in err
    assert os.listdir(tmp_path) == []


def test_help_lists_every_exit_status(run):
    status, out, _ = run("--help")
    assert status == 0
    for code, text in cli.EXIT_CODES:
        assert f"{code:>3}  {text}" in out
    codes = [code for code, _ in cli.EXIT_CODES]
    assert len(set(codes)) == len(codes)


@pytest.mark.parametrize("command", [["quorvel-link"], [sys.executable, "-m", "quorvel_link"]],
                         ids=["script", "module"])
def test_installed_entry_points(command):
    if command[0] == "quorvel-link":
        script = shutil.which("quorvel-link", path=str(Path(sys.prefix) / "bin"))
        assert script, "the quorvel-link script is not installed"
        command = [script]
    done = subprocess.run([*command, "info"], capture_output=True, text=True, timeout=60)
    assert done.returncode == cli.EXIT_USAGE
    assert "--serial NUMBER is required" in done.stderr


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
    assert status == cli.EXIT_FILE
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
    assert status == cli.EXIT_FILE
    assert str(path) in err and ("cannot read" in err or "not UTF-8" in err)


def test_plot_without_matplotlib(run, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib -> ImportError
    path = write(tmp_path, HEADER, f"{at(0)},Shutdown,")
    status, out, err = run("plot", path)
    assert status == cli.EXIT_NO_PLOT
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
def test_plot_an_export(sim, run, tmp_path):
    pytest.importorskip("matplotlib")
    s = sim("--records", "120", "--seed", "3")
    export = tmp_path / "history.csv"
    assert run("export", export, "--all", *link_args(s))[0] == 0
    status, out, err = run("plot", export)  # the picture goes beside the file by default
    assert (status, err) == (0, "")
    assert out == f"120 records plotted to {tmp_path / 'history.png'}\n"
    width, height = png_size(tmp_path / "history.png")
    assert width == 1100 and height > 600


def test_plot_a_single_record(run, tmp_path):
    pytest.importorskip("matplotlib")
    path = write(tmp_path, HEADER, f"{at(0)},Set Stimulation,Source,EPG,Channel,2,OldValue,Off,NewValue,On,")
    status, _, err = run("plot", path, "-o", tmp_path / "one.png")
    assert (status, err) == (0, "")
    assert png_size(tmp_path / "one.png")[0] == 1100


def test_plot_to_an_unwritable_place(run, tmp_path):
    pytest.importorskip("matplotlib")
    path = write(tmp_path, HEADER, f"{at(0)},Shutdown,")
    status, _, err = run("plot", path, "-o", tmp_path / "missing" / "t.png")
    assert status == cli.EXIT_FILE and "cannot write" in err
