"""The line: the one owner of a session's serial port.

:class:`Line` holds everything about the port that a safety rule depends
on, so that every path goes through it:

* the port wrapper (:class:`~quorvel_link.wire.Wire`) in the driver's
  ``ser``, which keeps the bytes each request got back;
* the exchange lock (:class:`~quorvel_link.lock.ExchangeLock`): one request
  and its answer at a time, a stop first; the close and a reconnect take the
  same lock, and a signal that comes while the main thread holds it is acted
  on when it lets go (:mod:`quorvel_link.lifecycle.signals`);
* the guardian's lock and its news, taken with the exchange lock
  (:meth:`exchange`), so the guardian never writes into an exchange and no
  answer to the guardian's stops is ever taken for the program's;
* the in-doubt state and the proof: after any missing, short, long, late or
  wrong answer the line is in doubt, and the next exchange first proves it
  in step with a request whose answer is known; a line not in doubt is in
  step by induction, so a clean line costs no wait;
* the check after an answer, sized to the link (a few byte times, plus the
  delivery latency of a USB adapter), made with ``select`` on the port;
* the reading of answers: one table, :data:`READERS`, of what each read
  asks and how long its answer is.

The driver (``IlvexHub``) stays exact to its contract: the line reads what
it leaves ambiguous (False for silence and for a wrong answer alike) from
the bytes that came back.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import logging
import os
import threading
import time
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

import serial as pyserial

from .errors import (
    ArgumentError, BadAnswerError, BoundStoppedError, GuardianError, NoAnswerError, PortError, RefusedError,
    StimulatorError, WrongSerialError,
)
from .lifecycle import clock, signals
from .lock import ExchangeLock
from .replies import answer_error
from .wire import Exchange, Wire

if TYPE_CHECKING:
    from QuorvelLinkHub import IlvexHub

    from .lifecycle.guardian import Guardian

try:
    import termios

    _TERMIOS_ERRORS: tuple[type[BaseException], ...] = (termios.error,)
except ImportError:  # pragma: no cover - not POSIX
    _TERMIOS_ERRORS = ()

__all__ = ["Line", "Reader", "READERS", "PORT_ERRORS", "OPEN_ERRORS", "settle_time"]

log = logging.getLogger("quorvel_link.session")

#: What pyserial raises once the line is gone: its own error from read and
#: write, the termios error from a flush on a hung-up pty, OSError below.
PORT_ERRORS: tuple[type[BaseException], ...] = (pyserial.SerialException, OSError, *_TERMIOS_ERRORS)
#: ... and pyserial's ValueError for settings it cannot apply on opening.
OPEN_ERRORS: tuple[type[BaseException], ...] = (*PORT_ERRORS, ValueError)

# Seconds of silence on the line before a stop is sent again.
STOP_QUIET = 0.2
# Proving the line in step: seconds of silence after the known answer, and
# the budget (this many timeouts, at most PROVE_LIMIT seconds unless one
# timeout is longer).
PROVE_QUIET = 0.1
PROVE_TIMEOUTS = 6
PROVE_LIMIT = 6.0
# The check after an answer: this many byte times, and at least this long
# (a scheduling slice), plus the adapter's delivery latency.
SETTLE_BYTES = 1.5
SETTLE_FLOOR = 0.0001


@dataclasses.dataclass(frozen=True)
class Reader:
    """One read of the session: the driver's `method`, the code attribute
    whose echo begins the answer (None for answers without one), the data
    bytes of its answer, and what it reads (for messages).

    `kind`: "value" (an echoed answer; the driver returns the number),
    "direct" (an echoed answer whose data bytes the line takes whole),
    "text" (text without an echo), "battery" (one byte without an echo),
    "hub" (the hub's own answer of `size` bytes beginning with `lead`)."""

    kind: str
    method: str
    code: str | None
    size: int
    what: str
    lead: bytes = b""


#: Every read of the session, by name.
READERS: dict[str, Reader] = {
    "amplitude": Reader("value", "ReadAmplitude", "EPG_READ_AMPLITUDE", 1, "amplitude"),
    "pulse_width": Reader("value", "ReadPulseWidth", "EPG_READ_PULSE_WIDTH", 2, "pulse width"),
    "frequency": Reader("value", "ReadFrequency", "EPG_READ_FREQUENCY", 1, "frequency"),
    "stimulating": Reader("value", "ReadStimulationState", "EPG_READ_STIMULATION_STATE", 1, "state"),
    "impedance": Reader("value", "ReadImpedanceValue", "EPG_READ_IMPEDANCE_VALUE", 4, "impedance"),
    "clock": Reader("direct", "", "EPG_READ_TIME", 4, "the clock"),
    "history_count": Reader("direct", "", "EPG_READ_HISTORY_BUFFER_COUNT", 4, "the history count"),
    "serial": Reader("text", "ReadSerial", None, 0, "serial number"),
    "model": Reader("text", "ReadModel", None, 0, "model"),
    "manufacturer": Reader("text", "ReadManufacturer", None, 0, "manufacturer"),
    "firmware": Reader("text", "ReadFirmware", None, 0, "firmware revision"),
    "hardware": Reader("text", "ReadHardware", None, 0, "hardware revision"),
    "software": Reader("text", "ReadSoftware", None, 0, "software revision"),
    "battery": Reader("battery", "ReadBattery", None, 1, "battery level"),
    "hub_version": Reader("hub", "ReadHubVersion", None, 6, "the hub version", b"1"),
    "hub_status": Reader("hub", "ReadStatus", None, 2, "the hub status"),
    "hub_key": Reader("hub", "ReadKey", None, 21, "the hub key"),
}


def _usb_latency(device: str) -> float:
    """The delivery latency of a USB serial adapter behind `device`
    (FTDI's ``latency_timer``, in ms, in sysfs), in seconds; 0 elsewhere."""
    try:
        name = os.path.basename(os.path.realpath(device))
        with open(f"/sys/class/tty/{name}/device/latency_timer") as f:
            return int(f.read().strip()) / 1000
    except (OSError, ValueError):
        return 0.0


def settle_time(device: str, baudrate: int | None) -> float:
    """How long the line watches for bytes right after an answer: bytes of
    the same burst arrive within a few byte times, and a USB adapter holds
    them for its latency timer at most."""
    byte = 10 / baudrate if baudrate else 0.0
    return max(SETTLE_BYTES * byte, SETTLE_FLOOR) + _usb_latency(device)


class Line:
    """The one owner of a session's port (see the module's docstring).

    `name` is the device name or URL as given, `serial` the stimulator's
    serial number (the proof asks for it), `timeout` the read timeout,
    `frame_gap` the hub's frame gap."""

    hub: IlvexHub
    wire: Wire

    def __init__(self, hub: IlvexHub, name: str, serial: str, timeout: float, frame_gap: float = 0.0) -> None:
        self.hub = hub
        self.name = name
        self.serial = serial
        self.timeout = timeout
        self.frame_gap = frame_gap  # the hub's: a signal's close keeps to a timeout and this
        self.lock = ExchangeLock()
        self.in_doubt = False
        self.silent = False  # the last exchange got no answer at all (the hub may be gone silent)
        self.stop_unanswered = False  # a stop of the close got no answer
        self.open = False  # the port is open and the session usable
        self.closed = False  # the session was closed: for good
        self.closing: int | None = None  # the thread closing the session
        self.pid = os.getpid()  # the process that opened it: a child never uses it
        self.settle = SETTLE_FLOOR
        self.byte_time = 0.0  # seconds a byte takes on the line (0: unknown)
        self.guardian: Guardian | None = None
        self._batch = False  # inside reads made all or nothing
        self._echoless = False  # ... of which one had an answer without an echo
        self._depth = 0  # exchanges the lock's owner is inside
        self.on_news: Callable[[str, list[tuple[str, tuple[int, ...], str, bool]], bool], None] | None = None
        self.device_port: Any = hub.ser

    # ------------------------------------------------------------ the port

    def attach(self, operation: str, name: str) -> None:
        """Puts a Wire over the port for `name` in the hub's ``ser``: the
        driver's own serial port for a device name, pyserial's port for a
        URL such as "spy:///dev/ttyUSB0" or "socket://host:7000"."""
        inner: Any = self.device_port
        if "://" in name:
            try:
                inner = pyserial.serial_for_url(name, do_not_open=True)
            except OPEN_ERRORS as e:
                raise PortError(operation, f"cannot use the port URL {name}: {e}", name) from e
            inner.baudrate = self.device_port.baudrate
        self.wire = Wire(inner)
        self.hub.ser = self.wire  # type: ignore[assignment]  # a stand-in with the port's interface
        self.hub.SetPort(name)
        self.wire.timeout = self.timeout
        self.name = name

    @property
    def local(self) -> bool:
        """Whether the port is a local device (a device name, or a URL such
        as spy:// over one): it gets the exclusive open and the guardian."""
        inner = self.wire.inner
        posix = getattr(pyserial, "serialposix", None)
        return os.name == "posix" and posix is not None and isinstance(inner, posix.Serial)

    def descriptor(self) -> int | None:
        fd = getattr(self.wire.inner, "fd", None)
        return fd if isinstance(fd, int) and fd >= 0 else None

    def open_port(self, operation: str) -> None:
        """Opens the port (exclusively where it is a local device)."""
        self.in_doubt = False  # a port just opened holds nothing
        self.silent = False
        if self.local:
            self.wire.inner.exclusive = True  # one program per port (a lock on the device)
        try:
            self.wire.open() if self.wire.inner is not self.device_port else self.hub.Open()
        except OPEN_ERRORS as e:
            if _in_use(e):
                raise PortError(operation, f"the serial port {self.name} is in use by another program "
                                           f"({e}); close it first", self.name) from e
            raise PortError(operation, f"cannot open the serial port {self.name}: {e}; check the "
                                       f"device name and that no other program uses it", self.name) from e
        if self.local:
            self._exclusive(operation, True)
        baudrate = getattr(self.wire.inner, "baudrate", None)
        self.settle = settle_time(self.name, baudrate)
        self.byte_time = 10 / baudrate if isinstance(baudrate, int) and baudrate > 0 else 0.0
        self.open = True

    def _exclusive(self, operation: str, on: bool) -> None:
        """Sets (or clears) the terminal's exclusive mode (TIOCEXCL): while
        it is set, no other program can open the device at all, whatever
        it does about locks (the process with CAP_SYS_ADMIN, root, still
        can). pyserial's lock (flock) is only advisory: it keeps out the
        programs that ask for it."""
        fd = self.descriptor()
        request = getattr(termios, "TIOCEXCL" if on else "TIOCNXCL", None) if _TERMIOS_ERRORS else None
        if fd is None or request is None:
            return
        try:
            fcntl.ioctl(fd, request)
        except OSError as e:  # not a terminal (a device of another kind), or gone: the lock alone
            (log.warning if on else log.debug)("%s: the serial port %s could not be %s exclusive mode: %s", operation, self.name,
                        "put in" if on else "taken out of", e)

    def close_port(self, operation: str) -> None:
        if self.open and self.local:
            self._exclusive(operation, False)
        self.open = False
        try:
            self.hub.Close()
        except PORT_ERRORS as e:
            log.warning("%s: closing the serial port %s failed: %s", operation, self.name, e)

    # ------------------------------------------------------------ state

    def foreign(self) -> bool:
        """Whether the calling process is not the one that opened the
        session (a child after a fork): it never uses, stops or closes it."""
        return self.pid != os.getpid()

    def ready(self, operation: str, *, stop: bool = False) -> None:
        """Raises PortError when the session cannot be used for `operation`
        now: opened by another process (this is a child of it), closed, or
        being closed by another thread (stops excepted)."""
        if self.foreign():
            raise PortError(operation, f"this session was opened by process {self.pid}; a child process "
                                       f"cannot use it: open a session of its own", self.name)
        if self.closed:
            raise PortError(operation, f"the session with stimulator {self.serial} is closed; "
                                       f"open a new one or call reconnect()", self.name)
        if self.closing is not None and not stop and self.closing != threading.get_ident():
            raise PortError(operation, f"the session with stimulator {self.serial} is being closed "
                                       f"(by another thread, or at exit); open a new one or call "
                                       f"reconnect()", self.name)
        if not self.open:
            raise self.not_open(operation)

    def not_open(self, operation: str) -> PortError:
        return PortError(operation, f"the serial port {self.name} is not open; call reconnect()", self.name)

    @contextlib.contextmanager
    def port_errors(self, operation: str) -> Iterator[None]:
        """Errors of the port (and the driver's error for a closed port)
        become PortError."""
        try:
            yield
        except PORT_ERRORS as e:
            raise PortError(operation, f"the serial port {self.name} failed: {e}; if the line "
                                       f"dropped, call reconnect()", self.name) from e
        except StimulatorError:
            raise
        except Exception as e:
            if e.args == ("Error", "Serial Port is not open"):
                raise self.not_open(operation) from e
            raise

    # ------------------------------------------------------------ exchanges

    @contextlib.contextmanager
    def turn(self, *, stop: bool = False) -> Iterator[bool]:
        """The exchange lock alone (the close and a reconnect hold it for
        their whole course); yields whether this is the outermost hold."""
        with self.lock.hold(stop=stop) as outer:
            yield outer

    @contextlib.contextmanager
    def exchange(self, operation: str, *, stop: bool = False, prove: bool | None = None) -> Iterator[int]:
        """The port for ONE request and its answer, yielding the wire's
        request count before the request.

        Takes the exchange lock (a stop, `stop` true, goes before every
        ordinary exchange that waits) and the guardian's; raises PortError
        when the session cannot be used (:meth:`ready`). Bytes waiting
        before the request are discarded and logged, and put the line in
        doubt; a line in doubt is proven in step before the request
        (`prove`: default not for a stop, which is never held back). What
        the guardian did meanwhile is taken first (it may raise
        :class:`BoundStoppedError`), and news from it that comes during the
        exchange makes its answer untrusted. Port errors become PortError;
        anything else that leaves the body unclassified puts the line in
        doubt. A nested exchange (the same thread) is part of the outer one."""
        with self.lock.hold(stop=stop), self._depth_counted() as first:
            guardian = None
            if not stop and signals.waiting():
                # A signal ends the program once the port is let go: only
                # stops go out until then.
                raise PortError(operation, "not sent: a signal is ending the program", self.name)
            if first:  # the outermost exchange (a turn held around it, as by the close, counts not)
                self.ready(operation, stop=stop)
                self._news(operation, stop=stop)  # may put a new guardian in place of one that died
                guardian = self.guardian
            with guardian.hold() if guardian is not None else contextlib.nullcontext():
                with self.port_errors(operation):
                    left = self.wire.take_pending()
                if left:
                    log.warning("%s: discarded %d bytes left over from an earlier answer: %s",
                                operation, len(left), left.hex(" "))
                    self.doubt(operation, f"{len(left)} bytes came after an answer was complete")
                    if self._batch:
                        raise BadAnswerError(operation, "more bytes came after one of the answers than it "
                                                        "holds, so none of the answers was taken", left)
                if self.in_doubt and (not stop if prove is None else prove):
                    self.prove(operation)
                mark = self.wire.count
                try:
                    with self.port_errors(operation):
                        yield mark
                    if guardian is not None:
                        self._news(operation, stop=stop, after=True)
                    self.silent = False
                except (RefusedError, WrongSerialError, ArgumentError, BoundStoppedError):
                    self.silent = False
                    raise  # answers read in step
                except NoAnswerError as e:
                    self.silent = not self.received(mark)
                    self.doubt(operation, e.message)
                    raise
                except BaseException as e:
                    self.doubt(operation, f"the exchange ended with {type(e).__name__}")
                    raise

    @contextlib.contextmanager
    def _depth_counted(self) -> Iterator[bool]:
        """Counts the exchanges the lock's owner is inside (only the owner
        touches the count); yields whether this is the outermost."""
        self._depth += 1
        try:
            yield self._depth == 1
        finally:
            self._depth -= 1

    def _news(self, operation: str, *, stop: bool, after: bool = False) -> None:
        """Takes what the guardian said since the last exchange. News that
        came during an exchange (`after`) means it may have written while
        this exchange waited: its answer is not taken, and the line is in
        doubt."""
        guardian = self.guardian
        if guardian is None:
            return
        try:
            news = guardian.check()
        except GuardianError as e:
            if after:
                return  # taken before the next exchange, with the guardian's lock let go
            if self.on_news is not None:
                try:
                    self.on_news(operation, [("gone", (), str(e), False)], stop)
                except GuardianError as lost:
                    if not stop:
                        raise
                    log.error("%s", lost)  # a stop goes out all the same
            return
        if not news:
            return
        self.doubt(operation, "the guardian process wrote to the port")
        if after:
            if self.on_news is not None:
                self.on_news(operation, news, True)
            raise BadAnswerError(operation, "the guardian process stopped stimulation during this "
                                            "exchange, so its answer was not taken; try again")
        if self.on_news is not None:
            self.on_news(operation, news, stop)

    def doubt(self, operation: str, why: str) -> None:
        """Marks the line out of step (after a missing, short, long, late or
        wrong answer): the next exchange proves it in step first."""
        if not self.in_doubt:
            log.warning("%s: %s; the line is not trusted until it is proven in step", operation, why)
        self.in_doubt = True

    def prove(self, operation: str) -> None:
        """Brings the line into step: asks for the stimulator's serial
        number (its answer is known byte for byte: the number the session
        connected with) and reads until that answer has arrived intact and
        the line has then been quiet; what came before is discarded and
        logged. The hub answers in order, so whatever was still owed for
        earlier requests arrives before it. Asks again when an answer does
        not come within the timeout, up to a budget of several timeouts;
        raises NoAnswerError or BadAnswerError when the line cannot be
        proven (it stays in doubt), PortError when a signal is waiting (it
        is acted on as soon as the port is let go)."""
        expected = self.serial.encode()
        wire = self.wire
        hub = self.hub
        started = time.monotonic()
        deadline = started + min(PROVE_TIMEOUTS * self.timeout, max(self.timeout + PROVE_QUIET, PROVE_LIMIT))
        discarded = bytearray(wire.take_pending())
        with self.port_errors(operation):
            while True:
                if signals.waiting():
                    raise PortError(operation, "the line was not proven in step: a signal ends the "
                                               "program", self.name)
                try:
                    result: object = hub.ReadSerial()
                except UnicodeDecodeError:
                    result = ""  # earlier answers before it: the bytes are read on below
                if not isinstance(result, str):
                    raise self.not_open(operation)
                exchange = wire.last
                assert exchange is not None
                window = min(deadline, time.monotonic() + self.timeout)
                while True:
                    if exchange.received.endswith(expected):
                        if not wire.read_for(PROVE_QUIET):
                            break
                        continue
                    left = window - time.monotonic()
                    if left <= 0:
                        break
                    wire.read_for(left)
                got = bytes(exchange.received)
                if got.endswith(expected) and not wire.pending():
                    discarded += got[:-len(expected)]
                    break
                discarded += got
                if time.monotonic() >= deadline:
                    self.in_doubt = True
                    if not discarded:
                        self.silent = True
                        raise NoAnswerError(operation, self.timeout, "to the serial number request that "
                                            "proves the line in step after a doubtful answer")
                    raise BadAnswerError(operation, f"the line could not be proven in step within "
                                                    f"{time.monotonic() - started:.1f} s (the stimulator's "
                                                    f"serial number did not come back intact); check the "
                                                    f"hub, or reconnect()", bytes(discarded[-64:]))
        self.in_doubt = False
        if discarded:
            log.warning("%s: discarded %d bytes while proving the line in step: %s",
                        operation, len(discarded), bytes(discarded).hex(" "))
        log.info("%s: the line is proven in step", operation)

    def settled(self, operation: str, mark: int, what: str, echo: int | None = None, *,
                echoless: bool = False) -> None:
        """For the answer to a read: more bytes right after it mean it was
        long, or that stray bytes came before it and took its place. Its
        value is not trusted when its own answer could begin after the first
        byte (an answer without an echo, or this request's `echo` among the
        later bytes); otherwise they are left over and put the line in doubt."""
        # An answer that came sooner than the request and the answer take on
        # the line may be bytes that came before the real one: it is watched
        # until the real one would have been whole. An `echoless` answer
        # (nothing in it says whose it is) is then confirmed in order
        # (:meth:`confirm`) whenever it came: the hub may answer later than
        # any watch, and when the bytes arrived is not known, only when they
        # were read, so no timing tells stray bytes from it.
        exchange = self.last(mark)
        window = self.settle
        if exchange is not None and self.byte_time:
            due = exchange.sent_at + (len(exchange.sent) + len(exchange.received)) * self.byte_time
            window = max(window, due + self.settle - time.monotonic())
        with self.port_errors(operation):
            more = self.wire.read_for(window)
        if not more:
            if echoless:
                self.confirm(operation, mark, what)
            return
        self.doubt(operation, f"more bytes than the answer {what}")
        received = self.received(mark)
        if echo is not None and echo not in received[1:-1]:
            return  # taken: no answer to it can begin after its first byte
        raise BadAnswerError(operation, f"the answer {what} was followed by {len(more)} more bytes; "
                                        f"it may belong to another request, so it was not taken", received)

    def confirm(self, operation: str, mark: int, what: str) -> None:
        """Confirms an answer that nothing in it ties to its request (no
        echo), so that stray bytes just before it could have taken its
        place: asks for the serial number, whose answer is known byte for
        byte. The hub answers in order, so a real answer still owed comes
        before that, however late: the earlier answer is taken only when the
        known one comes back alone and intact; otherwise it is not taken and
        the line is in doubt."""
        expected = self.serial.encode()
        answer = self.received(mark)
        with self.port_errors(operation):
            try:
                result: object = self.hub.ReadSerial()
            except UnicodeDecodeError:
                result = ""
            if not isinstance(result, str):
                raise self.not_open(operation)
            exchange = self.wire.last
            got = bytes(exchange.received) if exchange is not None else b""
            if got == expected and not self.wire.read_for(self.settle):
                return
        self.doubt(operation, f"the answer {what} was not confirmed in step")
        raise BadAnswerError(operation, f"other bytes came between the answer {what} and a known answer "
                                        f"asked for after it; it may belong "
                                        f"to another request, so it was not taken", answer + got)

    def last(self, mark: int) -> Exchange | None:
        exchanges = self.wire.since(mark)
        return exchanges[-1] if exchanges else None

    def received(self, mark: int) -> bytes:
        exchange = self.last(mark)
        return bytes(exchange.received) if exchange else b""

    def answer_error(self, operation: str, exchange: Exchange | None, code: int, size: int,
                     what: str) -> StimulatorError | None:
        """What is wrong with the answer in `exchange` (see replies.answer_error);
        a missing, short, long or wrong answer puts the line in doubt."""
        received = bytes(exchange.received) if exchange else b""
        error = answer_error(self.hub, operation, received, code, size, what, self.timeout)
        if isinstance(error, (NoAnswerError, BadAnswerError)):
            self.doubt(operation, error.message)
        return error

    # ------------------------------------------------------------ requests

    def command(self, operation: str, call: Callable[[], bool | int], code: bytes, what: str, *,
                stop: bool = False, prove: bool | None = None) -> None:
        """A command that sets something: True, or the error its answer shows."""
        with self.exchange(operation, stop=stop, prove=prove) as mark:
            result = call()
            if result is True:
                return
            if result is not False:
                raise self.not_open(operation)
            raise self.answer_error(operation, self.last(mark), code[0], 0, what) or \
                BadAnswerError(operation, f"bad answer {what}", self.received(mark))

    def read(self, operation: str, name: str, *args: int, settle: bool = True) -> Any:
        """The read `name` of :data:`READERS` with the driver's `args` (a
        channel), in one exchange: its value when the answer was sound and
        no byte followed it (not watched with `settle` false: the caller
        watches after a batch of reads in the same exchange)."""
        reader = READERS[name]
        what = f"to reading the {reader.what}" + (f" of channel {args[0]}" if args else "")
        with self.exchange(operation) as mark:
            value = _READ[reader.kind](self, operation, reader, args, mark, what)
            if settle:
                self.settled(operation, mark, what, getattr(self.hub, reader.code)[0] if reader.code else None,
                             echoless=reader.code is None)
            elif reader.code is None:
                self._echoless = True
        return value

    @contextlib.contextmanager
    def batch(self, operation: str) -> Iterator[None]:
        """Reads made all or nothing in one exchange (``read(...,
        settle=False)`` inside): the line is watched once, after the last."""
        with self.exchange(operation) as mark:
            self._batch = True
            self._echoless = False
            try:
                yield
            finally:
                self._batch = False
            self.settled(operation, mark, "to the last of the reads", echoless=self._echoless)

    def _value(self, operation: str, reader: Reader, args: tuple[int, ...], mark: int, what: str) -> int:
        assert reader.code is not None
        code: bytes = getattr(self.hub, reader.code)
        failed: TypeError | None = None
        value = 0
        try:
            value = getattr(self.hub, reader.method)(*args)
        except TypeError as e:  # the exchange gave no data bytes
            failed = e
        if failed is not None and self.hub.lasterror == 144:
            raise self.not_open(operation) from None
        error = self.answer_error(operation, self.last(mark), code[0], reader.size, what)
        if error is not None:
            raise error
        if failed is not None:
            raise failed
        return value

    def _direct(self, operation: str, reader: Reader, args: tuple[int, ...], mark: int, what: str) -> bytes:
        """The data bytes of the command, through the driver's exchange
        ``__sendCommandDirect`` (its public readers do not return them)."""
        assert reader.code is not None
        code: bytes = getattr(self.hub, reader.code)
        data = self.hub._IlvexHub__sendCommandDirect(code, reader.size)
        if data is not False and not isinstance(data, bytes):
            raise self.not_open(operation)
        error = self.answer_error(operation, self.last(mark), code[0], reader.size, what)
        if error is not None:
            raise error
        if not isinstance(data, bytes):
            self.doubt(operation, f"bad answer {what}")
            raise BadAnswerError(operation, f"bad answer {what}", self.received(mark))
        return data

    def _text(self, operation: str, reader: Reader, args: tuple[int, ...], mark: int, what: str) -> str:
        try:
            value = getattr(self.hub, reader.method)()
        except UnicodeDecodeError as e:
            self.doubt(operation, f"the {reader.what} was not valid text")
            raise BadAnswerError(operation, f"the {reader.what} is not valid text", self.received(mark)) from e
        if not isinstance(value, str):
            raise self.not_open(operation)
        if value == "":
            received = self.received(mark)
            if not received:
                self.doubt(operation, f"no answer {what}")
                raise NoAnswerError(operation, self.timeout, what)
            self.doubt(operation, f"the {reader.what} was only white space")
            raise BadAnswerError(operation, f"the {reader.what} is only white space", received)
        return value

    def _battery(self, operation: str, reader: Reader, args: tuple[int, ...], mark: int, what: str) -> int:
        level = getattr(self.hub, reader.method)()
        if self.hub.lasterror == 144:
            raise self.not_open(operation)
        if level == -1:
            self.doubt(operation, f"no answer {what}")
            raise NoAnswerError(operation, self.timeout, what)
        return int(level)

    def _hub(self, operation: str, reader: Reader, args: tuple[int, ...], mark: int, what: str) -> bytes:
        """One of the hub's own reads: `size` bytes answered by the hub
        (the first being `lead`, which the driver leaves off)."""
        try:
            value = getattr(self.hub, reader.method)()
        except Exception as e:
            if e.args == ("Error", "Serial Port is not open"):
                raise self.not_open(operation) from e
            raise
        if not isinstance(value, bytes):
            raise self.not_open(operation)
        received = self.received(mark)
        what = f"to reading {reader.what}"
        if not received:
            self.doubt(operation, f"no answer {what}")
            raise NoAnswerError(operation, self.timeout, what)
        if len(received) != reader.size or not received.startswith(reader.lead):
            self.doubt(operation, f"a wrong answer {what}")
            raise BadAnswerError(operation, f"answer of {len(received)} bytes {what}, {reader.size} "
                                            f"expected" + (f" beginning {reader.lead.hex()}" if reader.lead else ""),
                                 received)
        return received[len(reader.lead):]

    # ------------------------------------------------------------ stops

    def stop(self, operation: str, channel: int) -> None:
        """Stops `channel`. Stopping twice does no harm, so a stop whose
        answer was missing or garbled (an earlier answer arriving late can
        cross it) is sent once more after the line has gone quiet; a stop on
        a line in doubt goes out at once and is confirmed once more on a
        line proven in step. In a close on a silent line (:meth:`hurried`)
        it is sent without waiting for its answer."""
        hub = self.hub

        def send(prove: bool = False) -> None:
            with self.budgeted():
                self.command(operation, lambda: hub.StopStimulation(channel), hub.EPG_STOP_STIMULATION,
                             f"to stopping channel {channel}", stop=True, prove=prove)

        if self.hurried():
            self.stop_unawaited(operation, channel)
        in_doubt = self.in_doubt
        try:
            send()
        except (NoAnswerError, BadAnswerError) as e:
            if self.closing is not None and isinstance(e, NoAnswerError):
                self.stop_unanswered = True
            if self.hurried():
                log.warning("%s; the hub is silent: the stop is sent once more without waiting", e)
                self.stop_unawaited(operation, channel)
            log.warning("%s; sending the stop again", e)
            with self.exchange(operation, stop=True, prove=False):
                left = self.wire.drain(min(self.timeout, STOP_QUIET))
            if left:
                log.warning("%s: discarded %d bytes before sending the stop again: %s",
                            operation, len(left), left.hex(" "))
            send()
        else:
            if in_doubt:
                log.info("%s: channel %d stopped on a line in doubt; confirming the stop", operation, channel)
                send(prove=True)

    def budget(self) -> float | None:
        """Seconds left to a close that a signal asked for: it keeps to one
        timeout and the frame gap from the signal's arrival (the exchange
        under way, then the stops); None for any other close."""
        since = signals.ending_since()
        if self.closing is None or since is None:
            return None
        return since + self.timeout + self.frame_gap - clock.now()

    def hurried(self) -> bool:
        """Whether the session is being closed on a silent line: a stop of
        the close got no answer, a signal ends the program right after an
        exchange that got none, or the budget of a signal's close
        (:meth:`budget`) is spent. The close then sends its remaining stops
        without waiting for answers, and skips the disconnect, so that the
        program ends within about one timeout of the signal, whatever the
        hub does."""
        if self.closing is None:
            return False
        left = self.budget()
        return self.stop_unanswered or (left is not None and (self.silent or left <= 0))

    @contextlib.contextmanager
    def budgeted(self) -> Iterator[None]:
        """The read timeout cut to what is left of a signal's close
        (:meth:`budget`) for the body; unchanged for any other."""
        left = self.budget()
        if left is None or left >= self.timeout:
            yield
            return
        wire = self.wire
        saved = wire.timeout
        wire.timeout = max(left, 0.0)
        try:
            yield
        finally:
            wire.timeout = saved

    def stop_unawaited(self, operation: str, channel: int) -> None:
        """Sends the stop of `channel` without waiting for its answer, and
        raises NoAnswerError: it went out, but nothing confirms it."""
        wire = self.wire
        with self.exchange(operation, stop=True, prove=False):
            saved = wire.timeout
            wire.timeout = 0
            try:
                self.hub.StopStimulation(channel)
            finally:
                wire.timeout = saved
        self.in_doubt = self.silent = True  # its answer, if one comes, is left over
        raise NoAnswerError(operation, self.timeout, f"to stopping channel {channel} (sent without waiting: "
                                                     f"the hub had not answered the request before)")


_READ: dict[str, Callable[[Line, str, Reader, tuple[int, ...], int, str], Any]] = {
    "value": Line._value,
    "direct": Line._direct,
    "text": Line._text,
    "battery": Line._battery,
    "hub": Line._hub,
}


def _in_use(error: BaseException) -> bool:
    """Whether opening failed because another program holds the port's lock."""
    import errno

    return "exclusively lock" in str(error) or getattr(error, "errno", None) in (errno.EAGAIN, errno.EBUSY)
