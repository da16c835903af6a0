"""quorvel-link: the stimulator from the command line.

    quorvel-link ports
    quorvel-link --serial 123456 info
    quorvel-link --serial 123456 stop
    quorvel-link --serial 123456 export history.csv --all
    quorvel-link --serial 123456 --port /dev/ttyUSB1 export today.jsonl --today --format jsonl
    quorvel-link --serial 123456 export nov.csv --from 11012023 --to 11302023
    quorvel-link plot history.csv -o timeline.png

This module parses the command line and prints; the device work is done by
the session layer (quorvel_link.Stimulator), which opens the port,
connects, stops stimulation and disconnects on every way out. Each kind of
failure has its own exit status (quorvel_link.exitcodes.ExitStatus, listed
by --help).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import re
import stat
import sys
import textwrap
from collections.abc import Iterator, Sequence
from datetime import date, datetime, time
from typing import Any, NamedTuple, TextIO

from QuorvelLinkHub import IlvexHub
from serial.tools import list_ports

from quorvel_link import (
    ArgumentError, IncompleteHistoryError, NoAnswerError, PortError, Stimulator, StimulatorError,
    StopFailedError, WrongSerialError,
)
import quorvel_link
from quorvel_link import plot
from quorvel_link.exitcodes import ExitStatus
from quorvel_link.history import kind_of
from quorvel_link.progress import Progress
from quorvel_link.records import Span

__all__ = ["main", "build_parser", "parse_args", "ExitStatus", "EXIT_CODES", "COMMANDS", "DEFAULT_PORT"]

DEFAULT_PORT = "/dev/ttyUSB0"
# (status, description) in order, as --help and the guide list them.
EXIT_CODES = [(int(s), s.description) for s in ExitStatus]
COMMANDS = ("ports", "info", "stop", "export", "plot", "console")
PLOT_HINT = "plotting needs matplotlib: pip install 'QuorvelLinkHub[plot]'"


class CliError(Exception):
    """A failure with its message for stderr and its exit status."""

    def __init__(self, status: ExitStatus, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def status_of(error: StimulatorError) -> ExitStatus:
    """The exit status of a failure the session layer reports."""
    kinds: list[tuple[type[StimulatorError], ExitStatus]] = [
        (IncompleteHistoryError, ExitStatus.INCOMPLETE),
        (StopFailedError, ExitStatus.STOP_FAILED),
        (ArgumentError, ExitStatus.USAGE),
        (PortError, ExitStatus.PORT),
        (NoAnswerError, ExitStatus.NO_ANSWER),
        (WrongSerialError, ExitStatus.WRONG_SERIAL),
    ]
    return next((status for kind, status in kinds if isinstance(error, kind)), ExitStatus.FAILED)


def port_hint(port: str, given: bool) -> str:
    """What to do about a port that does not exist."""
    if given:
        return f"{port} does not exist: check the device name (quorvel-link ports lists the serial ports)"
    return (f"the default port {port} does not exist: give the hub's device with --port "
            f"(quorvel-link ports lists the serial ports, e.g. --port /dev/ttyUSB1)")


@contextlib.contextmanager
def session(args: argparse.Namespace, *, set_clock: bool = False) -> Iterator[Stimulator]:
    """A connected Stimulator for the body. Leaving it, normally or not,
    stops stimulation on both channels, disconnects and closes the port."""
    device = "://" not in args.port  # not one of pyserial's URLs (socket://, rfc2217://)
    if device and not os.path.exists(args.port):
        raise CliError(ExitStatus.PORT, port_hint(args.port, args.port_given))
    try:
        stimulator = Stimulator(args.port, args.serial, timeout=args.timeout, set_clock=set_clock)
    except PortError:
        if device and not os.path.exists(args.port):  # vanished meanwhile
            raise CliError(ExitStatus.PORT, port_hint(args.port, args.port_given)) from None
        raise
    with stimulator:
        yield stimulator


# ---------------------------------------------------------------- ports


def cmd_ports(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus:
    ports = sorted(list_ports.comports(), key=lambda p: p.device)
    shown = ports if args.all else [p for p in ports if p.vid is not None]
    for p in shown:
        ids = f"{p.vid:04x}:{p.pid:04x}" if p.vid is not None and p.pid is not None else "-"
        description = p.description if p.description not in (None, "", "n/a") else ""
        details = [description, f"USB {ids}" if ids != "-" else "not USB"]
        if p.serial_number:
            details.append(f"serial {p.serial_number}")
        print(f"{p.device:<16} " + ", ".join(d for d in details if d), file=out)
    if not shown:
        what = "serial port" if args.all else "USB serial port"
        more = f" ({len(ports)} other serial ports: --all lists them)" if ports and not args.all else ""
        print(f"quorvel-link: no {what} found{more}; is the hub plugged in?", file=err)
    return ExitStatus.OK


# ---------------------------------------------------------------- info


def hub_version(stimulator: Stimulator, port: str) -> str:
    """The hub's version bytes in hex, read through the session like every
    other request (stale bytes discarded, the answer checked)."""
    return stimulator.hub_version().hex(" ")


def cmd_info(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus:
    with session(args, set_clock=args.set_clock) as stimulator:
        device = stimulator.device_info()
        clock = stimulator.clock()
        version = hub_version(stimulator, args.port)
        if device.serial != args.serial:
            raise CliError(ExitStatus.WRONG_SERIAL,
                           f"the stimulator reports the serial number {device.serial!r}, not {args.serial!r}: "
                           f"a short or wrong answer, or another stimulator; check --serial")
    fields: dict[str, Any] = {
        "port": args.port,
        "serial": device.serial,
        "model": device.model,
        "manufacturer": device.manufacturer,
        "firmware": device.firmware,
        "hardware": device.hardware,
        "software": device.software,
        "battery": device.battery,
        "clock": clock.isoformat(sep=" "),
        "clock_set": bool(args.set_clock),
        "hub_version": version,
        "module_version": IlvexHub.VERSION,
    }
    if args.json:
        print(json.dumps(fields, indent=2), file=out)
        return ExitStatus.OK
    rows = [
        ("serial number", device.serial),
        ("model", device.model),
        ("manufacturer", device.manufacturer),
        ("firmware", device.firmware),
        ("hardware", device.hardware),
        ("software", device.software),
        ("battery", f"{device.battery}%"),
        ("clock", f"{clock:%m/%d/%Y %I:%M:%S %p}" + (" (just set from this computer)" if args.set_clock else "")),
        ("hub version", version),
        ("module version", IlvexHub.VERSION),
    ]
    for label, value in rows:
        print(f"{label:<15} {value}", file=out)
    return ExitStatus.OK


# ---------------------------------------------------------------- stop


def cmd_stop(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus:
    if "://" not in args.port and os.path.exists(args.port):
        asked = stop_through_owner(args, out)
        if asked is not None:
            return asked
    connected = False
    try:
        with session(args) as stimulator:
            connected = True
            stop_both(stimulator, out)
    except (CliError, StimulatorError) as e:
        if connected:
            raise
        status, text = (e.status, e.message) if isinstance(e, CliError) else (status_of(e), str(e))
        raise CliError(status, f"{text}; stimulation was NOT stopped: stop it on the stimulator "
                               f"itself") from None
    return ExitStatus.OK


def stop_through_owner(args: argparse.Namespace, out: TextIO) -> ExitStatus | None:
    """The emergency stop of a port another program's session holds: its
    guardian stops both channels between two of that program's exchanges.
    None when no session's guardian listens for the port (the stop then
    opens the port itself)."""
    from quorvel_link.lifecycle.guardian import stop_from_outside

    try:
        answer = stop_from_outside(args.port, args.serial, timeout=2 * args.timeout + 1.0)
    except OSError:
        return None  # the port cannot be looked at: the usual open says why
    if answer is None:
        return None
    owner = f"the guardian of process {answer.program}" if answer.program else f"guardian process {answer.guardian}"
    not_stopped = "stimulation was NOT stopped: stop it on the stimulator itself"
    if answer.answer == "stopped" and answer.ok:
        for channel in (1, 2):
            print(f"channel {channel}: stopped (the stimulator confirmed), through {owner}, whose session "
                  f"holds {args.port}", file=out)
        return ExitStatus.OK
    if answer.answer == "stopped":
        raise CliError(ExitStatus.STOP_FAILED, f"{owner}, whose session holds {args.port}, sent both stops but "
                                               f"the stimulator did not confirm them: stop it on the stimulator "
                                               f"itself, then check the link")
    if answer.answer == "refused":
        raise CliError(ExitStatus.PORT, f"{args.port} is in use by another program, whose guardian refused the "
                                        f"stop: {answer.detail}; {not_stopped}")
    if answer.answer == "serial":
        raise CliError(ExitStatus.WRONG_SERIAL, f"the session on {args.port} is with stimulator {answer.detail}, "
                                                f"not {args.serial}: check --serial; nothing was stopped")
    if answer.answer == "unverified":
        raise CliError(ExitStatus.PORT, f"{answer.detail}, so it was not asked; {not_stopped}")
    raise CliError(ExitStatus.NO_ANSWER, f"the guardian of the session on {args.port} gave no answer "
                                         f"({answer.detail}); stimulation may still be running: stop it on the "
                                         f"stimulator itself")


def stop_both(stimulator: Stimulator, out: TextIO) -> None:
    """Stops both channels, reads each one's state back and prints both per channel."""
    failures: dict[int, str] = {}
    try:
        stimulator.stop_all()
    except StopFailedError as e:
        failures = {channel: str(error) for channel, error in e.failures.items()}
    for channel in (1, 2):
        if channel in failures:
            print(f"channel {channel}: NOT confirmed stopped: {failures[channel]}", file=out)
            continue
        try:
            still = stimulator.stimulating(channel)
        except StimulatorError as e:
            print(f"channel {channel}: stopped (the stimulator confirmed); its state could not be "
                  f"read back: {e}", file=out)
            continue
        if still:
            failures[channel] = "the stimulator reports it still stimulating"
            print(f"channel {channel}: NOT stopped: the stimulator confirmed the stop but reports "
                  f"the channel still stimulating", file=out)
        else:
            print(f"channel {channel}: stopped (the stimulator confirmed, and reports it off)", file=out)
    if failures:
        raise CliError(ExitStatus.STOP_FAILED,
                       "stimulation could not be confirmed stopped on channel "
                       + " and ".join(str(c) for c in sorted(failures))
                       + ": stop it on the stimulator itself, then check the link")


# ---------------------------------------------------------------- export


def date_argument(text: str) -> date:
    """A day as MMDDYYYY (as SaveHistory takes it) or YYYY-MM-DD, checked
    here so that a bad one fails before the device is touched."""
    for pattern, form in ((r"\d{8}", "%m%d%Y"), (r"\d{4}-\d{2}-\d{2}", "%Y-%m-%d")):
        if re.fullmatch(pattern, text):
            try:
                return datetime.strptime(text, form).date()
            except ValueError:
                raise argparse.ArgumentTypeError(f"{text!r} is not a valid date") from None
    raise argparse.ArgumentTypeError(f"{text!r} is not a date MMDDYYYY (e.g. 11142023) or YYYY-MM-DD")


class Moment(NamedTuple):
    """A --from/--to of plot: a whole day (`first` its first and `last` its
    last second) or one moment (both the same)."""

    first: datetime
    last: datetime


def moment_argument(text: str) -> Moment:
    """A day (MMDDYYYY, YYYY-MM-DD) or a local date and time (YYYY-MM-DD HH:MM[:SS])."""
    if re.fullmatch(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2})?", text):
        try:
            when = datetime.fromisoformat(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a valid date and time") from None
        return Moment(when, when)
    try:
        day = date_argument(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a date (MMDDYYYY, YYYY-MM-DD) or a date and time (YYYY-MM-DD HH:MM)") from None
    return Moment(datetime.combine(day, time.min), datetime.combine(day, time.max))


def cmd_export(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus:
    target = args.file
    real = os.path.realpath(target)  # through a symbolic link to the file it names
    if os.path.isdir(real):
        raise CliError(ExitStatus.FILE, f"{target} is a folder; name the export file")
    with contextlib.suppress(OSError):
        mode = os.stat(real).st_mode
        if not stat.S_ISREG(mode):
            raise CliError(ExitStatus.FILE, f"{target} is {kind_of(mode)}, not a regular file: an export "
                                            f"replaces its file, so name a file; nothing was read from "
                                            f"the device")
    folder = os.path.dirname(real)
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK | os.X_OK):
        raise CliError(ExitStatus.FILE, f"cannot write to {folder}: no such folder, or not writable; "
                                        f"nothing was read from the device")
    span: Span = "all" if args.all else "today" if args.today else (args.start, args.end)
    with session(args) as stimulator:
        try:
            with Progress(err) as progress:
                result = stimulator.export(target, span, format=args.format, progress=progress.update)
        except IncompleteHistoryError as e:
            announced = "no count" if e.announced is None else f"{e.announced}"
            cause = e.__cause__
            why = cause.message if isinstance(cause, StimulatorError) else e.message
            raise CliError(ExitStatus.INCOMPLETE,
                           f"export incomplete: {len(e.records)} records read, {announced} announced ({why}); "
                           f"{target} was left as it was; nothing was lost on the stimulator, "
                           f"export again") from None
        except ArgumentError as e:
            if e.parameter != "path":
                raise
            raise CliError(ExitStatus.FILE, f"{target}: {e.message}") from None
        except OSError as e:
            raise CliError(ExitStatus.FILE, f"{e.strerror or e} ({target}); {target} was left as it "
                                            f"was") from None
    if result.written == 0:
        what = ("the stimulator has no history records" if result.read == 0
                else f"none of the {result.read} history records lies in the range")
        raise CliError(ExitStatus.NO_RECORDS, f"{what}; {target} not written")
    print(f"{result.written} of {result.read} records written to {target} ({result.format})", file=out)
    return ExitStatus.OK


# ---------------------------------------------------------------- plot


def cmd_plot(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus:
    output = plot.output_path(args.output or os.path.splitext(args.file)[0] + ".png")
    try:
        records = plot.read_history(args.file)
    except plot.HistoryFileError as e:
        raise CliError(ExitStatus.FILE, str(e)) from None
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError(ExitStatus.NO_PLOT, PLOT_HINT) from None
    chosen = plot.select(records, args.start and args.start.first, args.end and args.end.last)
    if not chosen:
        raise CliError(ExitStatus.NO_RECORDS, f"none of the {len(records)} records of {args.file} lies in "
                                              f"the range; {output} not written")
    try:
        written = plot.plot_timeline(plot.build_timeline(chosen), output, title=os.path.basename(args.file))
    except OSError as e:
        raise CliError(ExitStatus.FILE, f"cannot write {output}: {e.strerror or e}") from None
    except ValueError as e:  # an output format matplotlib does not know
        raise CliError(ExitStatus.USAGE, f"cannot write {output}: {e}") from None
    of = f" of {len(records)}" if len(chosen) != len(records) else ""
    print(f"{len(chosen)}{of} records plotted to {written}", file=out)
    return ExitStatus.OK


def cmd_console(args: argparse.Namespace, out: TextIO, err: TextIO) -> ExitStatus | int:
    from quorvel_link import console

    missing = console.missing_dependency()
    if missing is not None:
        raise CliError(ExitStatus.USAGE, f"{missing} is missing: {console.MISSING_HINT}")
    from quorvel_link.console import server

    if "://" not in args.port and not os.path.exists(args.port):
        raise CliError(ExitStatus.PORT, port_hint(args.port, args.port_given))
    options = server.ConsoleOptions(args.port, args.serial, timeout=args.timeout,
                                    max_amplitude=args.max_amplitude, http_port=args.http_port, host=args.host, deadman=args.deadman,
                                    open_browser=args.open, max_duration=args.max_duration,
                                    exposed=args.exposed)
    try:
        return server.main(options, out, err)
    except server.ConsoleStartError as e:
        raise CliError(ExitStatus.USAGE, str(e)) from None


def bounded(kind: type, low: float, high: float, what: str) -> Any:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text} is out of range: {what} from {low:g} to {high:g}")
        return value
    return parse


# ---------------------------------------------------------------- command line


#: The longest --timeout (exclusive), as the session layer takes it.
TIMEOUT_LIMIT = 3600


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value < TIMEOUT_LIMIT:
        raise argparse.ArgumentTypeError(f"the timeout must be a positive number of seconds below "
                                         f"{TIMEOUT_LIMIT}, not {text}")
    return value


def para(text: str) -> str:
    return textwrap.fill(text, 78)


def epilog() -> str:
    codes = "\n".join(f"  {code:>3}  {text}" for code, text in EXIT_CODES)
    return f"exit status:\n{codes}"


def version_text() -> str:
    return f"quorvel-link {quorvel_link.__version__} (QuorvelLinkHub module {IlvexHub.VERSION})"


class Version(argparse.Action):
    """--version, read only when asked (the module is imported then)."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        print(version_text())
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    def link_options(parser: argparse.ArgumentParser, after: bool) -> None:
        # The same options on the main parser and after each command; after
        # the command they keep what was given before it unless repeated.
        def value(v: object) -> object:
            return argparse.SUPPRESS if after else v

        parser.add_argument("--port", default=value(None),
                            help=f"serial device of the hub (default: {DEFAULT_PORT}; see quorvel-link ports)")
        parser.add_argument("--serial", default=value(None), metavar="NUMBER",
                            help="the stimulator's serial number (required by info, stop and export)")
        parser.add_argument("--timeout", type=positive_seconds, default=value(3.0), metavar="SECONDS",
                            help=f"how long to wait for each answer, above 0 and below {TIMEOUT_LIMIT} "
                                 f"seconds (default: 3)")
        parser.add_argument("-v", "--verbose", action="store_true", default=value(False),
                            help="log every frame sent and answer received to stderr")

    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="quorvel-link", description="Talk to an Ilvex stimulator through its hub, and plot its history.",
        epilog=epilog(), formatter_class=formatter)
    parser.add_argument("--version", action=Version, help="show the versions and exit")
    link_options(parser, after=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    shared = argparse.ArgumentParser(add_help=False)
    link_options(shared, after=True)

    def command(name: str, summary: str, description: str, connects: bool) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, parents=[shared] if connects else [], help=summary,
                                  description=para(description), epilog=epilog(), formatter_class=formatter)
        sub.set_defaults(connects=connects)
        return sub

    ports = command("ports", "list the serial ports that could be the hub",
                    "List the USB serial ports with their description and USB vendor:product ids, to find "
                    "the hub's device for --port.", connects=False)
    ports.add_argument("--all", action="store_true", help="list every serial port, not only USB ones")
    ports.set_defaults(run=cmd_ports)

    info = command("info", "show the device information, battery, clock and versions",
                   "Connect and show the stimulator's device information, battery level and clock, the "
                   "hub version and the module version. Changes no setting (the clock only with "
                   "--set-clock); like every command that connects, it stops stimulation on both channels "
                   "when it disconnects. The serial number the stimulator reports must be the one given "
                   "with --serial.", connects=True)
    info.add_argument("--set-clock", action="store_true",
                      help="set the stimulator's clock from this computer's before reading")
    info.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    info.set_defaults(run=cmd_info)

    stop = command("stop", "stop stimulation on both channels now",
                   "Connect and stop stimulation on channels 1 and 2, and say what the stimulator answered "
                   "for each. When another program's session holds the port, its guardian is asked to stop "
                   "both channels between two of that program's exchanges (its user and root may ask; "
                   "QLH_STOP_GROUP in that program's environment adds a group). Exit status 10 when a stop "
                   "was not confirmed.", connects=True)
    stop.set_defaults(run=cmd_stop)

    export = command("export", "export the history of a date range to a file",
                     "Export the stimulator's history of a date range to FILE: CSV as SaveHistory writes it "
                     "(header 'Timestamp,Record,', one record per line), or JSON lines. The file is replaced "
                     "only once every announced record has been read; otherwise it is left as it was. "
                     "Progress is shown on a terminal.", connects=True)
    export.add_argument("file", metavar="FILE", help="the export file")
    span = export.add_mutually_exclusive_group(required=True)
    span.add_argument("--all", action="store_true", help="every record up to now")
    span.add_argument("--today", action="store_true", help="the records of today (local time)")
    span.add_argument("--from", dest="start", type=date_argument, metavar="DAY",
                      help="first day of the range, MMDDYYYY or YYYY-MM-DD (with --to)")
    export.add_argument("--to", dest="end", type=date_argument, metavar="DAY",
                        help="last day of the range, inclusive (with --from)")
    export.add_argument("--format", choices=("csv", "jsonl"), default="csv",
                        help="csv (as SaveHistory writes it) or jsonl (one JSON object per record); default csv")
    export.set_defaults(run=cmd_export)

    plot = command("plot", "draw a timeline picture of an exported history",
                   "Draw an exported history: per channel the stimulation on/off spans and the amplitude "
                   "set-point over time, and the other events marked by type. Needs matplotlib "
                   "(pip install 'QuorvelLinkHub[plot]').", connects=False)
    plot.add_argument("file", metavar="FILE", help="an export of 'quorvel-link export' (CSV or JSON lines) "
                                                   "or SaveHistory")
    plot.add_argument("-o", "--output", metavar="IMAGE",
                      help="the picture to write; its suffix chooses the format, .png is added when it has "
                           "none (default: FILE with .png)")
    plot.add_argument("--from", dest="start", type=moment_argument, metavar="WHEN",
                      help="draw from this day (MMDDYYYY, YYYY-MM-DD) or moment (YYYY-MM-DD HH:MM) on")
    plot.add_argument("--to", dest="end", type=moment_argument, metavar="WHEN",
                      help="draw up to this day (inclusive) or moment")
    plot.set_defaults(run=cmd_plot)

    console = command("console", "serve the lab console: the stimulator live in a browser page",
                      "Connect, then serve the lab console on this computer: device information, battery, "
                      "channels, Stop all (also Escape), the history as a timeline and its export. Prints the "
                      "page's address, which signs in once; serves until Ctrl+C, SIGTERM or SIGHUP, which stop "
                      "both channels first. Needs pip install 'QuorvelLinkHub[console]'.", connects=True)
    console.add_argument("--max-amplitude", type=bounded(int, 0, 255, "an amplitude"), metavar="N",
                         help="ceiling for every amplitude set and start, 0-255 (default: none)")
    console.add_argument("--http-port", type=bounded(int, 0, 65535, "a TCP port"), default=8765, metavar="N",
                         help="port of the page (default: 8765; 0 picks a free one)")
    console.add_argument("--host", default="127.0.0.1",
                         help="address to listen on (default: 127.0.0.1, this computer only; any other needs "
                              "--i-know-this-exposes-the-stimulator)")
    console.add_argument("--i-know-this-exposes-the-stimulator", dest="exposed", action="store_true",
                         help="allow a --host other than this computer's loopback: anyone on that network who "
                              "has the address can reach the stimulator, over plain HTTP")
    console.add_argument("--deadman", type=bounded(float, 0, 3600, "a number of seconds"), default=10.0,
                         metavar="SECONDS", help="stop both channels when no page has given a sign of life "
                                                 "for this long while stimulating (default: 10)")
    console.add_argument("--max-duration", type=bounded(float, 0.001, 86400, "a number of seconds"),
                         metavar="SECONDS", help="longest a start may stimulate; a start asking for longer is refused (default: no "
                              "limit)")
    console.add_argument("--open", action="store_true", help="open the page in the system's browser (through a "
                                                             "file only you can read: the address is on no "
                                                             "command line)")
    console.set_defaults(run=cmd_console)
    return parser


def parse_args(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    args = parser.parse_args(argv)
    if args.command == "export":
        if args.start is not None and args.end is None:
            parser.error("export: --from needs --to")
        if args.end is not None and args.start is None:
            parser.error("export: --to needs --from")
        if args.start is not None and args.start > args.end:
            parser.error("export: the --from date is after the --to date")
    if args.command == "plot":
        if args.start is not None and args.end is not None and args.start.first > args.end.last:
            parser.error("plot: --from is after --to")
    if args.connects and not args.serial:
        parser.error(f"{args.command}: --serial NUMBER is required")
    args.port_given = args.port is not None
    if args.port is None:
        args.port = DEFAULT_PORT
    return args


def log_to(stream: TextIO) -> logging.Handler:
    """The session layer's wire and session logs to `stream`."""
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(relativeCreated)9.1f ms %(name)s: %(message)s"))
    for name, level in (("quorvel_link.wire", logging.DEBUG), ("quorvel_link.session", logging.INFO)):
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(level)
    return handler


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parse_args(parser, argv)
    except SystemExit as e:  # argparse: --help, --version (0) or a usage error (2)
        return e.code if isinstance(e.code, int) else ExitStatus.USAGE
    handler = log_to(sys.stderr) if getattr(args, "verbose", False) else None
    try:
        return int(args.run(args, sys.stdout, sys.stderr))
    except CliError as e:
        print(f"quorvel-link: {e.message}", file=sys.stderr)
        return e.status
    except StimulatorError as e:
        # Leaving the session after a failure stops stimulation; when that
        # stop fails too, both are told, the stop last (its status wins).
        earlier = e.__context__
        if isinstance(earlier, (CliError, StimulatorError)):
            text = earlier.message if isinstance(earlier, CliError) else str(earlier)
            print(f"quorvel-link: {text}", file=sys.stderr)
        print(f"quorvel-link: {e}", file=sys.stderr)
        return status_of(e)
    except KeyboardInterrupt:
        print("quorvel-link: interrupted", file=sys.stderr)
        return ExitStatus.INTERRUPTED
    finally:
        if handler is not None:
            for name in ("quorvel_link.wire", "quorvel_link.session"):
                logging.getLogger(name).removeHandler(handler)


if __name__ == "__main__":
    sys.exit(main())
