"""quorvel-link: the stimulator from the command line.

    quorvel-link info --serial 123456
    quorvel-link export history.csv --all --serial 123456
    quorvel-link export today.csv --today --serial 123456 --port /dev/ttyUSB1
    quorvel-link export nov.csv --from 11012023 --to 11302023 --serial 123456
    quorvel-link plot history.csv -o timeline.png

Every command that talks to the device opens the port, connects the hub to
the stimulator with ConnectSync (which also sets the stimulator's clock),
does its work, disconnects and closes the port. Errors go to stderr with a
distinct exit status (EXIT_* below, listed in --help).
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import sys
import tempfile
import textwrap
from collections.abc import Callable, Iterator, Sequence
from datetime import datetime
from typing import TYPE_CHECKING, Literal, NoReturn, TextIO

if TYPE_CHECKING:
    import serial
    from QuorvelLinkHub import IlvexHub

DEFAULT_PORT = "/dev/ttyUSB0"

EXIT_OK = 0
EXIT_FAILED = 1         # the device answered, but the operation did not succeed
EXIT_USAGE = 2          # bad command line (argparse's own status)
EXIT_PORT = 3           # the serial port cannot be opened, or failed
EXIT_WRONG_SERIAL = 4   # the hub refused the serial number
EXIT_NO_ANSWER = 5      # no answer from the hub
EXIT_FILE = 6           # a file cannot be read, written, or is malformed
EXIT_NO_RECORDS = 7     # export: no history record in the range, no file written
EXIT_NO_PLOT = 8        # plot: matplotlib is not installed
EXIT_INTERRUPTED = 130  # Ctrl-C

EXIT_CODES = [
    (EXIT_OK, "success"),
    (EXIT_FAILED, "the device answered, but the operation failed"),
    (EXIT_USAGE, "bad command line"),
    (EXIT_PORT, "the serial port cannot be opened, or failed"),
    (EXIT_WRONG_SERIAL, "the hub refused the serial number (no such stimulator in reach)"),
    (EXIT_NO_ANSWER, "no answer from the hub"),
    (EXIT_FILE, "a file cannot be read or written, or is malformed"),
    (EXIT_NO_RECORDS, "export: no history record in the range; no file written"),
    (EXIT_NO_PLOT, "plot: matplotlib is missing (pip install 'QuorvelLinkHub[plot]')"),
    (EXIT_INTERRUPTED, "interrupted"),
]

PLOT_HINT = "plotting needs matplotlib: pip install 'QuorvelLinkHub[plot]'"


class CliError(Exception):
    """A failure with its message for stderr and its exit status."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


# ---------------------------------------------------------------- the hub


@contextlib.contextmanager
def overriding(obj: object, name: str, value: object) -> Iterator[None]:
    """Sets an attribute on the object itself for the body: the driver's
    methods reach each other and the port through the object, so a method
    or port set here is the one they use. Restored (or removed) after."""
    own = vars(obj)
    had, old = name in own, own.get(name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        if had:
            setattr(obj, name, old)
        else:
            delattr(obj, name)


def open_hub(port: str, timeout: float | None) -> IlvexHub:
    """A hub object with its port open; EXIT_PORT when it cannot be opened."""
    import serial
    from QuorvelLinkHub import IlvexHub

    hub = IlvexHub()
    hub.SetPort(port)
    if timeout is not None:
        hub.ser.timeout = timeout
    try:
        hub.Open()
    except (serial.SerialException, OSError, ValueError) as e:
        raise CliError(EXIT_PORT, f"cannot open the serial port {port}: {e}") from None
    return hub


def connect(hub: IlvexHub, serial_number: str, port: str) -> None:
    """ConnectSync, telling apart a refused serial number, a silent hub and
    a clock that was not accepted.

    ConnectSync answers False in all three cases; the hub's own answer to
    the connect frame is taken by wrapping the object's one-character
    exchange, which ConnectSync reaches through the object."""
    answers: list[str] = []
    exchange = hub._IlvexHub__send_command

    def recording(command: str) -> str:
        answer = exchange(command)
        answers.append(answer)
        return answer

    try:
        with overriding(hub, "_IlvexHub__send_command", recording):
            result = hub.ConnectSync(serial_number)
    except UnicodeDecodeError:
        raise CliError(EXIT_FAILED, "the hub's answer to the connect request is not valid text") from None
    if result is True:
        return
    if result == 144:
        raise CliError(EXIT_PORT, f"the serial port {port} is not open")
    answer = answers[0] if answers else ""
    if answer == "":
        raise CliError(EXIT_NO_ANSWER, f"no answer from the hub on {port}")
    if answer != "1":
        raise CliError(EXIT_WRONG_SERIAL,
                       f"the hub did not connect to stimulator {serial_number} "
                       f"(answer {answer!r}): check the serial number and that the stimulator is in reach")
    raise CliError(EXIT_FAILED,
                   f"connected to stimulator {serial_number}, but it did not accept the clock "
                   f"(no or bad answer); the hub was told to disconnect")


@contextlib.contextmanager
def session(args: argparse.Namespace) -> Iterator[IlvexHub]:
    """An open, connected hub for the body; disconnected and closed after.
    Serial-port failures and a closed port become EXIT_PORT."""
    import serial

    hub = open_hub(args.port, args.timeout)
    connected = False
    try:
        try:
            connect(hub, args.serial, args.port)
            connected = True
            yield hub
        except serial.SerialException as e:
            raise CliError(EXIT_PORT, f"serial port {args.port} failed: {e}") from None
        except CliError:
            raise
        except Exception as e:
            if e.args == ("Error", "Serial Port is not open"):
                raise CliError(EXIT_PORT, f"the serial port {args.port} is not open") from None
            raise
        finally:
            if connected:
                with contextlib.suppress(Exception):
                    hub.Disconnect()
    finally:
        with contextlib.suppress(Exception):
            hub.Close()


def no_answer(what: str) -> CliError:
    return CliError(EXIT_NO_ANSWER, f"no answer from the hub ({what})")


def read(what: str, reader: Callable[[], object], nothing: object = "") -> object:
    """One read. `nothing` is what the reader gives when no answer came (an
    empty text, empty bytes, -1 for the battery); that and a reader's
    TypeError (the exchange gave no data) are 'no answer'. The integer 144
    in place of text or bytes means a closed port; text that is not UTF-8
    is a failed read."""
    try:
        value = reader()
    except TypeError:
        raise no_answer(what) from None
    except UnicodeDecodeError:
        raise CliError(EXIT_FAILED, f"the hub's answer for the {what} is not valid text") from None
    if value == nothing:
        raise no_answer(what)
    if value == 144 and isinstance(nothing, (str, bytes)):
        raise CliError(EXIT_PORT, "the serial port is not open")
    return value


# ---------------------------------------------------------------- info


def cmd_info(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    with session(args) as hub:
        rows = [
            ("serial number", read("serial number", hub.ReadSerial)),
            ("model", read("model", hub.ReadModel)),
            ("manufacturer", read("manufacturer", hub.ReadManufacturer)),
            ("firmware", read("firmware revision", hub.ReadFirmware)),
            ("hardware", read("hardware revision", hub.ReadHardware)),
            ("software", read("software revision", hub.ReadSoftware)),
            ("battery", f"{read('battery level', hub.ReadBattery, -1)}%"),
            ("hub version", read("hub version", hub.ReadHubVersion, b"")),
            ("module version", hub.ReadAPIVersion()),
        ]
    for label, value in rows:
        if isinstance(value, bytes):
            value = value.hex(" ")
        print(f"{label:<15} {value}", file=out)
    return EXIT_OK


# ---------------------------------------------------------------- export


def date_argument(text: str) -> str:
    """An MMDDYYYY date, checked here so that a bad one fails before the
    device is touched; passed on to SaveHistory as typed."""
    if not re.fullmatch(r"\d{8}", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a date MMDDYYYY (e.g. 11142023)")
    try:
        datetime.strptime(text, "%m%d%Y")
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a valid date MMDDYYYY") from None
    return text


class Progress:
    """'records read' on one terminal line; silent unless stream is a tty."""

    def __init__(self, stream: TextIO):
        self.stream = stream
        self.live = bool(getattr(stream, "isatty", lambda: False)())
        self.count = 0

    def record(self) -> None:
        self.count += 1
        if self.live:
            self.stream.write(f"\rreading history: {self.count} records")
            self.stream.flush()

    def done(self) -> None:
        if self.live and self.count:
            self.stream.write("\n")
            self.stream.flush()


def file_mode(path: str) -> int:
    """The mode the export gets: an existing file's own, else the umask's."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


def cmd_export(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    if args.all:
        dates = ["All"]
    elif args.today:
        dates = ["Today"]
    else:
        dates = [args.start, args.end]
    # Through a symbolic link to the file it names, as opening it would.
    real = os.path.realpath(args.file)
    if os.path.isdir(real):
        raise CliError(EXIT_FILE, f"{args.file} is a folder")
    folder = os.path.dirname(real)
    # The export goes to a file of its own in the target's folder, renamed
    # over the target only when complete; made first, so that a folder that
    # cannot be written fails before the device is read.
    try:
        fd, part = tempfile.mkstemp(prefix=f".{os.path.basename(real)}.", suffix=".part", dir=folder)
        os.close(fd)
    except OSError as e:
        raise CliError(EXIT_FILE, f"cannot write to {folder}: {e.strerror or e}") from None
    try:
        return export_to(args, dates, part, real, out, err)
    finally:
        if os.path.exists(part):
            try:
                os.unlink(part)
            except OSError as e:
                print(f"quorvel-link: the unfinished export {part} could not be removed: {e}", file=err)


class ReadRecorder:
    """Stands in for the hub's port and keeps what the last read returned;
    everything else goes to the port itself."""

    port: serial.Serial
    last_read: bytes | None

    def __init__(self, port: serial.Serial):
        object.__setattr__(self, "port", port)
        object.__setattr__(self, "last_read", None)

    def read(self, size: int = 1) -> bytes:
        data = self.port.read(size)
        object.__setattr__(self, "last_read", data)
        return data

    def __getattr__(self, name: str) -> object:
        return getattr(self.port, name)

    def __setattr__(self, name: str, value: object) -> None:
        setattr(self.port, name, value)


def export_to(args: argparse.Namespace, dates: list[str], part: str, real: str,
              out: TextIO, err: TextIO) -> int:
    target = args.file  # as the user named it, for the messages
    progress = Progress(err)
    rendered = 0
    silent = False
    messages = io.StringIO()
    with session(args) as hub:
        entry_reader = hub.GetHistoryEntry
        renderer = hub._IlvexHub__parseHistory
        recorder = ReadRecorder(hub.ser)

        def counting_reader() -> bytes | Literal[False, 144]:
            # The history ends with a short answer (echo and status, no
            # record); SaveHistory stops on it as on no answer at all. An
            # empty read tells the two apart: the hub went silent and the
            # export is incomplete.
            nonlocal silent
            entry = entry_reader()
            if isinstance(entry, bytes) and len(entry) >= 6:
                progress.record()
            elif entry is False and recorder.last_read == b"":
                silent = True
            return entry

        def counting_renderer(record: bytes, showstamp: object = True) -> str:
            nonlocal rendered
            rendered += 1
            return renderer(record, showstamp)

        # SaveHistory finds all three through the object.
        with contextlib.ExitStack() as overrides:
            overrides.enter_context(overriding(hub, "GetHistoryEntry", counting_reader))
            overrides.enter_context(overriding(hub, "_IlvexHub__parseHistory", counting_renderer))
            overrides.enter_context(overriding(hub, "ser", recorder))
            overrides.callback(progress.done)
            try:
                with contextlib.redirect_stdout(messages):
                    saved = hub.SaveHistory(part, *dates)
            except TypeError:
                # SaveHistory's own failure for a closed port (the entry
                # reader gave 144 instead of a record).
                if hub.lasterror == 144:
                    raise CliError(EXIT_PORT, f"the serial port {args.port} is not open") from None
                raise no_answer("history records") from None
    lines = messages.getvalue().splitlines()
    for line in lines:
        if line.startswith("Error parsing buffer: "):
            print(f"quorvel-link: record skipped: {line[len('Error parsing buffer: '):]}", file=err)
    if silent:
        raise CliError(EXIT_NO_ANSWER, f"no answer from the hub after {progress.count} history records "
                                       f"(a slow hub needs a longer --timeout); the export is incomplete, "
                                       f"{target} not written")
    if saved is not True:
        return export_failed(lines, progress.count, target)
    try:
        os.chmod(part, file_mode(real))
        os.replace(part, real)
    except OSError as e:
        raise CliError(EXIT_FILE, f"cannot rename the export to {target}: {e}") from None
    print(f"{rendered} of {progress.count} records written to {target}", file=out)
    return EXIT_OK


def export_failed(lines: list[str], count: int, target: str) -> NoReturn:
    text = " ".join(lines)
    if "No matching history entries found." in lines:
        if count == 0:
            raise CliError(EXIT_NO_RECORDS, f"the stimulator has no history records; {target} not written")
        raise CliError(EXIT_NO_RECORDS, f"none of the {count} history records lies in the range; "
                                        f"{target} not written")
    for line in lines:
        if line.startswith("Failed to write to file: "):
            reason = line[len("Failed to write to file: "):].rsplit(" at line ", 1)[0]
            raise CliError(EXIT_FILE, f"cannot write the export: {reason}; {target} not written")
    raise CliError(EXIT_FAILED, f"export failed: {text or 'no reason given'}; {target} not written")


# ---------------------------------------------------------------- plot


def cmd_plot(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    from quorvel_link import plot

    output = args.output or os.path.splitext(args.file)[0] + ".png"
    try:
        records = plot.read_history(args.file)
    except plot.HistoryFileError as e:
        raise CliError(EXIT_FILE, str(e)) from None
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError(EXIT_NO_PLOT, PLOT_HINT) from None
    timeline = plot.build_timeline(records)
    try:
        plot.plot_timeline(timeline, output, title=os.path.basename(args.file))
    except OSError as e:
        raise CliError(EXIT_FILE, f"cannot write {output}: {e.strerror or e}") from None
    except ValueError as e:  # an output format matplotlib does not know
        raise CliError(EXIT_USAGE, f"cannot write {output}: {e}") from None
    print(f"{len(records)} records plotted to {output}", file=out)
    return EXIT_OK


# ---------------------------------------------------------------- command line


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("the timeout must be a positive number of seconds")
    return value


def para(text: str) -> str:
    return textwrap.fill(text, 78)


def epilog() -> str:
    codes = "\n".join(f"  {code:>3}  {text}" for code, text in EXIT_CODES)
    return f"exit status:\n{codes}"


def build_parser() -> argparse.ArgumentParser:
    def link_options(parser: argparse.ArgumentParser, default: object) -> None:
        # The same options on the main parser and after each command; after
        # the command they keep what was given before it unless repeated.
        def value(v: object) -> object:
            return argparse.SUPPRESS if default is argparse.SUPPRESS else v

        parser.add_argument("--port", default=value(DEFAULT_PORT),
                            help=f"serial device of the hub (default: {DEFAULT_PORT})")
        parser.add_argument("--serial", default=value(None), metavar="NUMBER",
                            help="the stimulator's serial number (required by info and export)")
        parser.add_argument("--timeout", type=positive_seconds, default=value(None), metavar="SECONDS",
                            help="read timeout of the port: sets hub.ser.timeout (default: the driver's 3 s); "
                                 "every missing answer, and the end of an export, waits this long")

    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="quorvel-link", description="Talk to an Ilvex stimulator through its hub, and plot its history.",
        epilog=epilog(), formatter_class=formatter)
    link_options(parser, None)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    shared = argparse.ArgumentParser(add_help=False)
    link_options(shared, argparse.SUPPRESS)

    info = commands.add_parser(
        "info", parents=[shared], help="connect and show the device information, battery and versions",
        description=para("Connect (setting the stimulator's clock) and show the device information, "
                    "battery level, hub version and module version."),
        epilog=epilog(), formatter_class=formatter)
    info.set_defaults(run=cmd_info, connects=True)

    export = commands.add_parser(
        "export", parents=[shared], help="export the history of a date range to a file",
        description=para("Export the stimulator's history of a date range to FILE (header "
                    "'Timestamp,Record,', one record per line). The file is replaced only once the "
                    "export is complete; the number of records read is shown on a terminal."),
        epilog=epilog(), formatter_class=formatter)
    export.add_argument("file", metavar="FILE", help="the export file")
    span = export.add_mutually_exclusive_group(required=True)
    span.add_argument("--all", action="store_true", help="every record up to now")
    span.add_argument("--today", action="store_true", help="the records of today (local time)")
    span.add_argument("--from", dest="start", type=date_argument, metavar="MMDDYYYY",
                      help="first day of the range (with --to)")
    export.add_argument("--to", dest="end", type=date_argument, metavar="MMDDYYYY",
                        help="last day of the range, inclusive (with --from)")
    export.set_defaults(run=cmd_export, connects=True)

    plot = commands.add_parser(
        "plot", help="draw a timeline picture of an exported history",
        description=para("Draw an exported history: per channel the stimulation on/off spans and the "
                    "amplitude over time, and the other events marked. Needs matplotlib "
                    "(pip install 'QuorvelLinkHub[plot]')."),
        epilog=epilog(), formatter_class=formatter)
    plot.add_argument("file", metavar="FILE", help="an export file of 'quorvel-link export' or SaveHistory")
    plot.add_argument("-o", "--output", metavar="IMAGE",
                      help="the picture to write, PNG unless the name says otherwise (default: FILE with .png)")
    plot.set_defaults(run=cmd_plot, connects=False)
    return parser


def parse_args(parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> argparse.Namespace:
    args = parser.parse_args(argv)
    if args.command == "export":
        if args.start is not None and args.end is None:
            parser.error("export: --from needs --to")
        if args.end is not None and args.start is None:
            parser.error("export: --to needs --from")
        if args.start is not None and (datetime.strptime(args.start, "%m%d%Y")
                                       > datetime.strptime(args.end, "%m%d%Y")):
            parser.error("export: the --from date is after the --to date")
    if args.connects and not args.serial:
        parser.error(f"{args.command}: --serial NUMBER is required")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parse_args(parser, argv)
    except SystemExit as e:  # argparse: --help (0) or a usage error (2)
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    try:
        return int(args.run(args, sys.stdout, sys.stderr))
    except CliError as e:
        print(f"quorvel-link: {e.message}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print("quorvel-link: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
