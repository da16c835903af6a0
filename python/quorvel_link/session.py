"""A session with one stimulator through its hub: :class:`Stimulator`.

::

    from quorvel_link import Stimulator

    with Stimulator("/dev/ttyUSB0", "123456", max_amplitude=40) as stim:
        stim.set_amplitude(1, 20)
        stim.start(1)
        ...
    # left by any path: both channels stopped, hub disconnected, port closed

The session works through the driver's public methods (``stim.hub`` is the
``IlvexHub`` underneath) and turns their sentinels into typed errors
(:mod:`quorvel_link.errors`). What the driver leaves ambiguous - False for a
silent hub and for a wrong answer alike - it reads from the bytes the port
actually returned (:class:`quorvel_link.wire.Wire`). Two private methods of
the driver are used by their stored names, as part of its surface:
``_IlvexHub__sendCommandDirect`` for the replies whose data the public
methods do not return (the history count, the clock as seconds) and
``_IlvexHub__parseHistory`` to render history records; the text of a
status code is the driver's own (``GetLastError``).

The history read and export live in :mod:`quorvel_link.history`, the
reading of answers in :mod:`quorvel_link.replies`, the argument checks in
:mod:`quorvel_link.arguments`.

Every public method is thread-safe: a request and its answer are one
exchange under the session's lock, and a stop goes before any exchange
that waits. The port is opened exclusively; stimulation is stopped on
SIGTERM and SIGHUP (:mod:`quorvel_link.endings`) and, when the program dies
without closing, by the session's guardian (:mod:`quorvel_link.guardian`).
"""

from __future__ import annotations

import atexit
import contextlib
import functools
import inspect
import logging
import os
import sys
import threading
import time
import warnings
import weakref
from collections.abc import Callable, Iterator
from datetime import datetime
from typing import TYPE_CHECKING, Any, Concatenate, ParamSpec, TypeVar

import serial as pyserial

from .errors import (
    ArgumentError, BadAnswerError, NoAnswerError, PortError, RefusedError, SafetyLimitError, StimulatorError,
    StopFailedError, WrongSerialError,
)
from . import endings as _endings
from . import history as _history
from .arguments import CHANNELS, U8, U16, U32, check_channel, check_integer, check_text
from .guardian import Guardian, default_guardian_log
from .history import Progress
from .lock import ExchangeLock
from .records import DeviceInfo, ExportResult, Format, HistoryRecord, Span
from .replies import answer_error
from .wire import Exchange, Wire

if TYPE_CHECKING:
    from QuorvelLinkHub import IlvexHub

try:
    import termios

    _TERMIOS_ERRORS: tuple[type[BaseException], ...] = (termios.error,)
except ImportError:  # pragma: no cover - not POSIX
    _TERMIOS_ERRORS = ()

__all__ = ["Stimulator", "CHANNELS", "Progress", "log"]

log = logging.getLogger("quorvel_link.session")

# Seconds of silence on the line before a stop is sent again.
STOP_QUIET = 0.2
# Proving the line in step: seconds of silence after the known answer, and
# the budget (this many timeouts, at most PROVE_LIMIT seconds unless one
# timeout is longer).
PROVE_QUIET = 0.1
PROVE_TIMEOUTS = 6
PROVE_LIMIT = 6.0
# Seconds an answer to a read is watched for bytes following it (stray
# bytes before it would have taken its place): answers without an echo and
# the amplitude that decides a start; answers with an echo (stray bytes
# would have to mimic it) for the bytes of the same burst.
SETTLE = 0.03
SETTLE_ECHOED = 0.005

# What pyserial raises once the line is gone: its own error from read and
# write, the termios error from a flush on a hung-up pty, OSError below.
_PORT_ERRORS: tuple[type[BaseException], ...] = (pyserial.SerialException, OSError, *_TERMIOS_ERRORS)
# ... and pyserial's ValueError for settings it cannot apply on opening.
_OPEN_ERRORS: tuple[type[BaseException], ...] = (*_PORT_ERRORS, ValueError)

P = ParamSpec("P")
R = TypeVar("R")
_S = TypeVar("_S", bound="Stimulator")


def _operation(name: str) -> Callable[[Callable[Concatenate[_S, str, P], R]], Callable[Concatenate[_S, P], R]]:
    """Names the operation a public method of the session is: its body gets
    `name` after ``self`` (for its errors and log lines), callers do not
    see that parameter, and a StimulatorError leaving it is logged at
    WARNING on the session logger."""

    def decorate(method: Callable[Concatenate[_S, str, P], R]) -> Callable[Concatenate[_S, P], R]:
        @functools.wraps(method)
        def run(self: _S, /, *args: P.args, **kwargs: P.kwargs) -> R:
            try:
                return method(self, name, *args, **kwargs)
            except StimulatorError as e:
                log.warning("%s", e)
                raise

        signature = inspect.signature(method)
        first, _, *rest = signature.parameters.values()
        run.__signature__ = signature.replace(parameters=[first, *rest])  # type: ignore[attr-defined]
        return run

    return decorate


# Sessions still connected; closed (stimulation stopped) at interpreter exit.
_open_sessions: weakref.WeakSet[Stimulator] = weakref.WeakSet()


def _in_use(error: BaseException) -> bool:
    """Whether opening failed because another program holds the port's lock."""
    import errno

    return "exclusively lock" in str(error) or getattr(error, "errno", None) in (errno.EAGAIN, errno.EBUSY)


@atexit.register
def _close_open_sessions() -> None:
    """A script that ends (or dies of an exception) without closing its
    session still stops stimulation: each open session is closed here."""
    for stim in list(_open_sessions):
        try:
            stim.close()
        except StimulatorError as e:
            print(f"quorvel_link: closing {stim!r} at exit: {e}", file=sys.stderr)


class Stimulator:
    """A session with one stimulator through a hub on a serial port.

    ``Stimulator(port, serial)`` opens `port` (a device name such as
    "/dev/ttyUSB0", or a pyserial URL such as "rfc2217://host:7000"),
    connects the hub to the stimulator with serial number `serial` (text,
    as printed on the stimulator) and, when `set_clock` is true (the
    default, as the driver's ``ConnectSync``), sets the stimulator's clock
    to the host's.

    `timeout` (seconds, above 0 and below 3600) bounds every read of the
    port: a silent hub costs that long before :class:`NoAnswerError`.
    `max_amplitude` (0-255, or None for none) is a ceiling:
    :meth:`set_amplitude` refuses anything above it before sending, and
    :meth:`start` refuses a channel whose amplitude is above it.

    Raises :class:`PortError` (the port cannot be opened),
    :class:`NoAnswerError`, :class:`WrongSerialError`,
    :class:`BadAnswerError`, or :class:`RefusedError` (the stimulator did not
    accept the clock; the hub is told to disconnect). The port is closed
    again when connecting fails.

    Use it as a context manager, or call :meth:`close`: leaving the session
    by any path stops stimulation on both channels while the link is up,
    disconnects and closes the port; a stop that fails is raised as
    :class:`StopFailedError`, never swallowed.

    Attributes: ``hub`` (the ``IlvexHub``), ``port``, ``serial``,
    ``timeout``, ``max_amplitude``, ``connected`` (the hub is connected to
    the stimulator as far as this session knows), ``wire`` (the port
    wrapper that logs the traffic).
    """

    hub: IlvexHub
    port: str
    serial: str
    timeout: float
    max_amplitude: int | None
    connected: bool
    wire: Wire

    def __init__(self, port: str, serial: str, *, timeout: float = 3.0, set_clock: bool = True,
                 max_amplitude: int | None = None, handle_signals: bool = True, guardian: bool = True,
                 frame_gap: float = 1.0, guardian_log: str | os.PathLike[str] | None = None) -> None:
        operation = "connect"
        port = check_text(operation, "port", port)
        serial = check_text(operation, "serial", serial)
        if "$^" in serial:
            raise ArgumentError(operation, "serial", f"must not contain '$^' (it ends the hub's frame), "
                                                     f"not {serial!r}")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout < 3600:
            raise ArgumentError(operation, "timeout", f"must be a number of seconds above 0 and "
                                                      f"below 3600, not {timeout!r}")
        if max_amplitude is not None:
            max_amplitude = check_integer(operation, "max_amplitude", max_amplitude, U8, " or None")
        if isinstance(frame_gap, bool) or not isinstance(frame_gap, (int, float)) or not 0 < frame_gap < 60:
            raise ArgumentError(operation, "frame_gap", f"must be a number of seconds above 0 and "
                                                        f"below 60, not {frame_gap!r}")
        from QuorvelLinkHub import IlvexHub

        self.port = port
        self.serial = serial
        self.timeout = float(timeout)
        self.max_amplitude = max_amplitude
        self.connected = False
        self._sync_clock = bool(set_clock)
        self._closed = False
        self._closing: int | None = None  # the thread closing the session
        self._close_lock = threading.Lock()
        self._line = ExchangeLock()
        self._in_doubt = False
        self._handle_signals = bool(handle_signals)
        self._use_guardian = bool(guardian)
        self.frame_gap = float(frame_gap)
        self.guardian_log = os.fspath(guardian_log) if guardian_log is not None else default_guardian_log()
        self._guardian: Guardian | None = None
        self.hub = IlvexHub()
        self._device_port = self.hub.ser
        self.wire = self._attach(operation, port)
        self._open_and_connect(operation)

    def __repr__(self) -> str:
        state = "connected" if self.connected else "closed" if self._closed else "not connected"
        return f"<Stimulator {self.serial} on {self.port}, {state}>"

    # ------------------------------------------------------------ lifecycle

    def __enter__(self) -> Stimulator:
        """The session itself (it is already connected)."""
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: object) -> None:
        """Closes the session (:meth:`close`); a StopFailedError is raised
        with the error that was leaving the block as its ``__context__``."""
        try:
            self.close()
        except StopFailedError as e:
            if exc is not None:
                e.add_note(f"(raised while leaving the session because of {type(exc).__name__}: {exc})")
            raise  # the error that was leaving the block is its __context__

    def __del__(self) -> None:
        # A session dropped while connected: stopped now, and said so.
        if getattr(self, "connected", False) and not getattr(self, "_closed", True):
            shown = repr(self)  # as it was: connected
            try:
                self.close()
            finally:
                warnings.warn(f"{shown} was not closed; it has been closed now", ResourceWarning,
                              source=self)

    @_operation("close")
    def close(self, operation: str) -> None:
        """Ends the session: stops stimulation on both channels while the
        link is up, disconnects the hub and closes the port. Idempotent.

        Raises :class:`StopFailedError` after disconnecting and closing when
        the stop failed on a channel (it may still be stimulating)."""
        me = threading.get_ident()
        if self._closing == me:
            return
        # One thread closes; another (a daemon thread, the exit handler)
        # waits here until that close is complete, guardian told included,
        # and then finds the session closed.
        with self._close_lock:
            if self._closed:
                return
            self._closing = me
            try:
                self._close(operation)
            finally:
                self._closing = None
                _endings.exchange_done()

    def _close(self, operation: str) -> None:
        stop_error: StopFailedError | None = None
        try:
            if self.connected:
                try:
                    self._stop_both(operation, "on closing the session")
                except StopFailedError as e:
                    stop_error = e
                self._disconnect(operation)
        finally:
            # No other thread is inside an exchange when the port closes.
            with self._line.hold(stop=True):
                self._closed = True
                self.connected = False
                try:
                    self.hub.Close()
                except _PORT_ERRORS as e:
                    log.warning("%s: closing the serial port %s failed: %s", operation, self.port, e)
                self._stop_guardian()
            # Only now: a close at exit waits for one under way in a thread.
            _open_sessions.discard(self)
            _endings.withdraw(self)
        log.info("session with stimulator %s on %s closed", self.serial, self.port)
        if stop_error is not None:
            raise stop_error

    @_operation("reconnect")
    def reconnect(self, operation: str, port: str | None = None) -> None:
        """Reopens the port and connects again (setting the clock if the
        session does), e.g. after the line dropped. `port` replaces the
        device name when the device came back under another one.

        Nothing is stopped or disconnected first: the line is taken to be
        gone. Raises as the constructor does."""
        if port is not None:
            port = check_text(operation, "port", port)
        with self._close_lock, self._line.hold():
            try:
                self.hub.Close()
            except _PORT_ERRORS as e:
                log.info("%s: closing the old port failed: %s", operation, e)
            self._stop_guardian()
            self.connected = False
            self._closed = True  # until it is connected again
            if port is not None:
                self.wire = self._attach(operation, port)
                self.port = port
            self._closed = False
            self._open_and_connect(operation)

    def _attach(self, operation: str, port: str) -> Wire:
        """Puts a Wire over the port for `port` in the hub's ``ser``: the
        driver's own serial port for a device name, pyserial's port for a
        URL such as "socket://host:7000" or "rfc2217://host:7000"."""
        inner: Any = self._device_port
        if "://" in port:
            try:
                inner = pyserial.serial_for_url(port, do_not_open=True)
            except _OPEN_ERRORS as e:
                raise PortError(operation, f"cannot use the port URL {port}: {e}", port) from e
            inner.baudrate = self._device_port.baudrate
        wire = Wire(inner)
        self.hub.ser = wire  # type: ignore[assignment]  # a stand-in with the port's interface
        self.hub.SetPort(port)
        wire.timeout = self.timeout
        return wire

    def _open_and_connect(self, operation: str) -> None:
        self._in_doubt = False  # a port just opened holds nothing
        if os.name == "posix" and hasattr(self._device_port, "exclusive"):
            self._device_port.exclusive = True  # one program per port (a lock on the device)
        try:
            self.hub.Open()
        except _OPEN_ERRORS as e:
            self._closed = True
            if _in_use(e):
                raise PortError(operation, f"the serial port {self.port} is in use by another program "
                                           f"({e}); close it first", self.port) from e
            raise PortError(operation, f"cannot open the serial port {self.port}: {e}; check the "
                                       f"device name and that no other program uses it", self.port) from e
        try:
            self._connect(operation)
        except BaseException:
            self._closed = True
            with contextlib.suppress(*_PORT_ERRORS):
                self.hub.Close()
            raise
        _open_sessions.add(self)
        if self._handle_signals:
            _endings.enroll(self)
        log.info("connected to stimulator %s on %s%s", self.serial, self.port,
                 ", clock set" if self._sync_clock else "")
        self._start_guardian(operation)

    def _start_guardian(self, operation: str) -> None:
        """Starts the guardian of this session's port (POSIX, a device
        port): it stops stimulation if the program dies without closing."""
        if not self._use_guardian or os.name != "posix" or self.wire.inner is not self._device_port:
            return
        fd = getattr(self._device_port, "fd", None)
        if not isinstance(fd, int) or fd < 0:
            return
        try:
            self._guardian = Guardian(fd, port=self.port, serial=self.serial, frame_gap=self.frame_gap,
                                      timeout=self.timeout, log_path=self.guardian_log)
        except (OSError, RuntimeError) as e:
            log.warning("%s: the guardian could not be started (%s); if this program dies without "
                        "closing the session, nothing stops the stimulation", operation, e)
            return
        log.info("%s: guardian process %d watches the session (its log: %s)", operation,
                 self._guardian.pid, self.guardian_log)

    def _stop_guardian(self) -> None:
        guardian, self._guardian = self._guardian, None
        if guardian is not None:
            guardian.close()

    def _connect(self, operation: str) -> None:
        hub = self.hub
        mark = self.wire.count
        try:
            with self._port_errors(operation):
                result = hub.ConnectSync(self.serial) if self._sync_clock else hub.Connect(self.serial)
        except UnicodeDecodeError as e:
            raise BadAnswerError(operation, "the hub's answer to the connect request is not text",
                                 self._received(mark)) from e
        if result is True:
            self.connected = True
            return
        if result is not False:
            raise self._not_open(operation)
        exchanges = self.wire.since(mark)
        answer = bytes(exchanges[0].received) if exchanges else b""
        if answer == b"":
            raise NoAnswerError(operation, self.timeout, "to the connect request")
        if answer.strip() == b"0":
            raise WrongSerialError(operation, self.serial)
        if answer.strip() != b"1":
            raise BadAnswerError(operation, "unexpected answer to the connect request", answer)
        # Connected, but the clock was not set; ConnectSync has told the hub
        # to disconnect.
        clock = exchanges[1] if len(exchanges) > 1 else None
        error = self._answer_error(operation, clock, hub.EPG_SET_SYSTEM_TIME[0], 0,
                                   "to setting the clock on connecting; the hub was told to disconnect")
        raise error or BadAnswerError(operation, "setting the clock on connecting failed",
                                      self._received(mark))

    def _disconnect(self, operation: str) -> None:
        try:
            with self._exchange(operation, stop=True, prove=False):
                done = self.hub.Disconnect()
        except StimulatorError as e:
            log.warning("%s: disconnecting the hub failed: %s", operation, e.message)
            return
        except Exception as e:  # the driver's own error for a closed port
            log.warning("%s: disconnecting the hub failed: %s", operation, e)
            return
        self.connected = False
        if done is not True:
            log.warning("%s: the hub did not confirm the disconnect", operation)

    # ------------------------------------------------------------ stimulation

    @_operation("start")
    def start(self, operation: str, channel: int) -> None:
        """Starts stimulation on `channel` (1 or 2) with its current
        settings. The session stops it again when it ends.

        With an amplitude ceiling, the channel's amplitude is read first,
        and :class:`SafetyLimitError` raised instead of starting when it is
        above the ceiling (it may have been set outside this session)."""
        channel = check_channel(operation, channel)
        if self.max_amplitude is None:
            self._write(operation, lambda: self.hub.StartStimulation(channel),
                        self.hub.EPG_START_STIMULATION, f"to starting channel {channel}")
            log.info("stimulation started on channel %d", channel)
            return
        # The amplitude that decides comes from a line proven in step just
        # before (a read that finds it in doubt again proves it again), and
        # nothing may follow its answer.
        with self._exchange(operation, prove=False):
            self._prove(operation)
        level = self._get(operation, channel, "ReadAmplitude", "EPG_READ_AMPLITUDE", 1, "amplitude",
                          settle=SETTLE)
        if level > self.max_amplitude:
            raise SafetyLimitError(operation, "channel", level, self.max_amplitude,
                                   f"{channel} has the amplitude {level}, above this session's "
                                   f"ceiling of {self.max_amplitude} (max_amplitude); set it lower "
                                   f"first; stimulation was not started")
        self._write(operation, lambda: self.hub.StartStimulation(channel),
                    self.hub.EPG_START_STIMULATION, f"to starting channel {channel}")
        log.info("stimulation started on channel %d", channel)

    @_operation("stop")
    def stop(self, operation: str, channel: int) -> None:
        """Stops stimulation on `channel` (1 or 2)."""
        channel = check_channel(operation, channel)
        self._stop(operation, channel)

    def _stop(self, operation: str, channel: int) -> None:
        """Stops `channel`. Stopping twice does no harm, so a stop whose
        answer was missing or garbled (an earlier answer arriving late can
        cross it) is sent once more after the line has gone quiet."""
        def send(prove: bool = False) -> None:
            self._write(operation, lambda: self.hub.StopStimulation(channel),
                        self.hub.EPG_STOP_STIMULATION, f"to stopping channel {channel}", stop=True,
                        prove=prove)

        # The stop goes out at once, before the line is proven in step;
        # when the line was in doubt, its answer may be an earlier one, so
        # the stop is confirmed once more on a line proven in step.
        in_doubt = self._in_doubt
        try:
            send()
        except (NoAnswerError, BadAnswerError) as e:
            log.warning("%s; sending the stop again", e)
            with self._exchange(operation, stop=True, prove=False):
                left = self.wire.drain(min(self.timeout, STOP_QUIET))
            if left:
                log.warning("%s: discarded %d bytes before sending the stop again: %s",
                            operation, len(left), left.hex(" "))
            send()
        else:
            if in_doubt:
                log.info("%s: channel %d stopped on a line in doubt; confirming the stop", operation, channel)
                send(prove=True)
        log.info("stimulation stopped on channel %d", channel)

    @_operation("stop_all")
    def stop_all(self, operation: str) -> None:
        """Stops stimulation on both channels. Both are tried whatever the
        first gives; raises :class:`StopFailedError` if either failed."""
        self._stop_both(operation)

    def _stop_both(self, operation: str, during: str = "") -> None:
        failures: dict[int, StimulatorError] = {}
        interrupted: BaseException | None = None
        for channel in CHANNELS:
            try:
                self._stop(operation, channel)
            except StimulatorError as e:
                failures[channel] = e
            except KeyboardInterrupt as e:  # the other channel is still stopped
                interrupted = e
                failures[channel] = StimulatorError(operation, "interrupted")
        if failures:
            raise StopFailedError(operation, failures, during) from interrupted

    @_operation("set_amplitude")
    def set_amplitude(self, operation: str, channel: int, value: int) -> None:
        """Sets the amplitude of `channel` (1 or 2) to `value` (0-255, in
        the stimulator's units; at most ``max_amplitude`` when the session
        has a ceiling, else :class:`SafetyLimitError`)."""
        self._set(operation, channel, value, U8, "SetAmplitude", "EPG_SET_AMPLITUDE", "amplitude",
                  ceiling=self.max_amplitude)

    @_operation("amplitude")
    def amplitude(self, operation: str, channel: int) -> int:
        """The amplitude set on `channel` (1 or 2): 0-255."""
        return self._get(operation, channel, "ReadAmplitude", "EPG_READ_AMPLITUDE", 1, "amplitude")

    @_operation("set_pulse_width")
    def set_pulse_width(self, operation: str, channel: int, value: int) -> None:
        """Sets the pulse width of `channel` (1 or 2) to `value` (0-65535,
        in the stimulator's units, microseconds)."""
        self._set(operation, channel, value, U16, "SetPulseWidth", "EPG_SET_PULSE_WIDTH", "pulse width")

    @_operation("pulse_width")
    def pulse_width(self, operation: str, channel: int) -> int:
        """The pulse width set on `channel` (1 or 2): 0-65535."""
        return self._get(operation, channel, "ReadPulseWidth", "EPG_READ_PULSE_WIDTH", 2, "pulse width")

    @_operation("set_frequency")
    def set_frequency(self, operation: str, channel: int, value: int) -> None:
        """Sets the frequency of `channel` (1 or 2) to `value` (0-255, in
        the stimulator's units, hertz)."""
        self._set(operation, channel, value, U8, "SetFrequency", "EPG_SET_FREQUENCY", "frequency")

    @_operation("frequency")
    def frequency(self, operation: str, channel: int) -> int:
        """The frequency set on `channel` (1 or 2): 0-255."""
        return self._get(operation, channel, "ReadFrequency", "EPG_READ_FREQUENCY", 1, "frequency")

    @_operation("stimulating")
    def stimulating(self, operation: str, channel: int) -> bool:
        """Whether `channel` (1 or 2) is stimulating, as the stimulator says."""
        return self._get(operation, channel, "ReadStimulationState", "EPG_READ_STIMULATION_STATE", 1,
                         "state") != 0

    @_operation("impedance")
    def impedance(self, operation: str, channel: int) -> int:
        """The impedance the stimulator measured on `channel` (1 or 2): 0-4294967295."""
        return self._get(operation, channel, "ReadImpedanceValue", "EPG_READ_IMPEDANCE_VALUE", 4,
                         "impedance")

    def _set(self, operation: str, channel: object, value: object, high: int, method: str, code: str,
             what: str, ceiling: int | None = None) -> None:
        """A channel setting: arguments checked (`value` at most `ceiling`
        when there is one), then the driver's `method`."""
        number = check_channel(operation, channel)
        amount = check_integer(operation, "value", value, high)
        if ceiling is not None and amount > ceiling:
            raise SafetyLimitError(operation, "value", amount, ceiling)
        send: Callable[[int, int], bool | int] = getattr(self.hub, method)
        self._write(operation, lambda: send(number, amount), getattr(self.hub, code),
                    f"to {what} {amount} on channel {number}")

    def _get(self, operation: str, channel: object, method: str, code: str, size: int, what: str, *,
             settle: float = SETTLE_ECHOED) -> int:
        """A channel reading through the driver's `method`."""
        number = check_channel(operation, channel)
        read: Callable[[int], int] = getattr(self.hub, method)
        return self._read(operation, lambda: read(number), getattr(self.hub, code), size,
                          f"to reading the {what} of channel {number}", settle=settle)

    # ------------------------------------------------------------ device

    @_operation("device_info")
    def device_info(self, operation: str) -> DeviceInfo:
        """Serial number, model, manufacturer, firmware, hardware and
        software revisions, and battery level, read from the stimulator."""
        hub = self.hub
        text = functools.partial(self._read_text, operation)
        return DeviceInfo(
            serial=text(hub.ReadSerial, "serial number"),
            model=text(hub.ReadModel, "model"),
            manufacturer=text(hub.ReadManufacturer, "manufacturer"),
            firmware=text(hub.ReadFirmware, "firmware revision"),
            hardware=text(hub.ReadHardware, "hardware revision"),
            software=text(hub.ReadSoftware, "software revision"),
            battery=self._battery(operation),
        )

    @_operation("hub_version")
    def hub_version(self, operation: str) -> bytes:
        """The hub's five version bytes (major, minor, patch, build low and
        high byte), read from the hub itself."""
        return self._hub_read(operation, self.hub.ReadHubVersion, 6, "the hub version", lead=b"1")

    @_operation("hub_status")
    def hub_status(self, operation: str) -> bytes:
        """The hub's two status bytes: 1 when it is connected to the
        stimulator, else 0; then the signal strength (58 meaning -58 dBm, 0
        when not connected)."""
        return self._hub_read(operation, self.hub.ReadStatus, 2, "the hub status")

    @_operation("hub_key")
    def hub_key(self, operation: str) -> bytes:
        """The hub's 21 key bytes."""
        return self._hub_read(operation, self.hub.ReadKey, 21, "the hub key")

    @_operation("battery")
    def battery(self, operation: str) -> int:
        """The battery level in percent (0-100 on a device that follows the
        Battery Level definition; the byte as sent, 0-255)."""
        return self._battery(operation)

    @_operation("clock")
    def clock(self, operation: str) -> datetime:
        """The stimulator's clock, in the host's local time (naive)."""
        data = self._direct(operation, "EPG_READ_TIME", 4, "to reading the clock")
        return datetime.fromtimestamp(int.from_bytes(data, "little"))

    @_operation("set_clock")
    def set_clock(self, operation: str, when: datetime | None = None) -> None:
        """Sets the stimulator's clock to `when` (a datetime; naive means
        local time; whole seconds, 1970-01-01 to 2106-02-07 UTC), or to the
        host's clock when `when` is None."""
        if when is None:
            self._write(operation, self.hub.SetSystemCurrentTime, self.hub.EPG_SET_SYSTEM_TIME,
                        "to setting the clock")
            return
        if not isinstance(when, datetime):
            raise ArgumentError(operation, "when", f"must be a datetime or None, not {when!r}")
        seconds = int(when.timestamp())
        if not 0 <= seconds <= U32:
            raise ArgumentError(operation, "when", f"must lie from 1970-01-01 00:00:00 to "
                                                   f"2106-02-07 06:28:15 UTC, not {when}")
        self._write(operation, lambda: self.hub.SetSystemTime(seconds), self.hub.EPG_SET_SYSTEM_TIME,
                    "to setting the clock")

    # ------------------------------------------------------------ history

    @_operation("history_count")
    def history_count(self, operation: str) -> int | None:
        """How many history records the stimulator holds after its history
        marker (the reply to its history buffer count command), or None
        when it gives no usable count (no answer, a bad answer, a refusal).
        Raises :class:`PortError` for the port."""
        return _history.count(self, operation)

    def history(self, *, progress: Progress | None = None) -> Iterator[HistoryRecord]:
        """The stimulator's event history, record by record, oldest first.

        Resets the history marker, asks how many records there are, reads
        them until the stimulator's end-of-history answer (the echo and a
        failure status, no record) and resets the marker again. `progress`
        is called with (records read, records announced or None) before
        the first record and after each.

        Each answer is read as its head and then its data, so the read
        ends as soon as the end answer has arrived. A record is yielded
        only once the answer after it shows the line in step (the last one
        after the marker reset): one followed by stray bytes or by a short,
        long or garbled answer may have been read shifted and is dropped.

        Raises :class:`IncompleteHistoryError`, carrying the records read so
        far, when the read ends on anything else (no answer, a bad answer,
        a refusal, the port; that error is its ``__cause__``) or with fewer
        records than announced. Each record is one exchange, so other
        threads (a stop) get in between two records; an iterator left
        unfinished leaves the marker where it stopped."""
        self._ready("history")
        return _history.read(self, "history", _history.HistoryRead(), progress)

    @_operation("export")
    def export(self, operation: str, path: str | os.PathLike[str], span: Span = "all", *, format: Format = "csv",
               progress: Progress | None = None) -> ExportResult:
        """Exports the history records of `span` to the file `path`.

        `span`: "all" (every record up to now), "today", or a pair of dates
        (first, last), both days included - the same records as the
        driver's ``SaveHistory`` with "All", "Today" or two dates, except
        that days outside the stimulator's clock range are clamped to it
        (before 1970: from the first record; after 2106: to the last) where
        the driver wraps them around 32 bits.
        `format`: "csv" is byte for byte the file ``SaveHistory`` writes
        (header "Timestamp,Record,", one rendered line per record); "jsonl"
        one JSON object per record (time, kind, fields, raw).

        The file is written to a temporary file in the same folder (without
        a name until then, where the system allows) and renamed over `path`
        only when the history was read completely, so an incomplete read
        never replaces an existing file; the folder is synced after the
        rename. A new file gets the umask's mode, an existing one keeps its
        own. When no record lies in the span nothing is written or replaced
        (``written`` 0). `progress` as for :meth:`history`.

        Raises :class:`IncompleteHistoryError` (nothing written), the
        errors of :meth:`history`, :class:`ArgumentError` for a bad span
        (a first day after the last included), format or path (one that
        names anything but a regular file, such as a named pipe or a
        device), and OSError naming `path` when the folder cannot be
        written (both before the stimulator is read)."""
        return _history.export(self, operation, path, span, format, progress)

    # ------------------------------------------------------------ exchanges

    def _ready(self, operation: str, *, stop: bool = False) -> None:
        if self._closed:
            raise PortError(operation, f"the session with stimulator {self.serial} is closed; "
                                       f"open a new one or call reconnect()", self.port)
        if self._closing is not None and not stop and self._closing != threading.get_ident():
            raise PortError(operation, f"the session with stimulator {self.serial} is being closed "
                                       f"(by another thread, or at exit); open a new one or call "
                                       f"reconnect()", self.port)

    def _not_open(self, operation: str) -> PortError:
        return PortError(operation, f"the serial port {self.port} is not open; call reconnect()", self.port)

    @contextlib.contextmanager
    def _port_errors(self, operation: str) -> Iterator[None]:
        """Errors of the port (and the driver's error for a closed port)
        become PortError."""
        try:
            yield
        except _PORT_ERRORS as e:
            raise PortError(operation, f"the serial port {self.port} failed: {e}; if the line "
                                       f"dropped, call reconnect()", self.port) from e
        except StimulatorError:
            raise
        except Exception as e:
            if e.args == ("Error", "Serial Port is not open"):
                raise self._not_open(operation) from e
            raise

    @contextlib.contextmanager
    def _exchange(self, operation: str, *, stop: bool = False, prove: bool | None = None) -> Iterator[int]:
        """The session's port for ONE request and its answer, yielding the
        wire's request count before the request.

        Takes the session's exchange lock (a stop, `stop` true, goes before
        every ordinary exchange that waits); raises PortError when the
        session is closed (or closing, for all but stops and the closing
        thread). Bytes waiting before the request are discarded and logged,
        and put the line in doubt; a line in doubt is proven in step before
        the request (`prove`: default not for a stop, which is never held
        back). Port errors become PortError; anything else that leaves the
        body unclassified (an interruption, a driver error) puts the line in
        doubt. A nested exchange (the same thread) is part of the outer one."""
        first = False
        try:
            with self._line.hold(stop=stop) as outer:
                first = outer
                if outer:
                    self._ready(operation, stop=stop)
                    with self._port_errors(operation):
                        left = self.wire.take_pending()
                    if left:
                        log.warning("%s: discarded %d bytes left over from an earlier answer: %s",
                                    operation, len(left), left.hex(" "))
                        self._doubt(operation, f"{len(left)} bytes came after an answer was complete")
                    if self._in_doubt and (not stop if prove is None else prove):
                        self._prove(operation)
                mark = self.wire.count
                try:
                    with self._port_errors(operation):
                        yield mark
                except (RefusedError, WrongSerialError, ArgumentError):
                    raise  # answers read in step
                except BaseException as e:
                    self._doubt(operation, f"the exchange ended with {type(e).__name__}")
                    raise
        finally:
            if first:  # a signal that came during the exchange is acted on now
                _endings.exchange_done()

    def _doubt(self, operation: str, why: str) -> None:
        """Marks the line out of step (after a missing, short, long, late or
        wrong answer): the next exchange proves it in step first."""
        if not self._in_doubt:
            log.warning("%s: %s; the line is not trusted until it is proven in step", operation, why)
        self._in_doubt = True

    def _prove(self, operation: str) -> None:
        """Brings the line into step: asks for the stimulator's serial
        number (its answer is known byte for byte: the number the session
        connected with) and reads until that answer has arrived intact and
        the line has then been quiet; what came before is discarded and
        logged. The hub answers in order, so whatever was still owed for
        earlier requests arrives before it. Asks again when an answer does
        not come within the timeout, up to a budget of several timeouts;
        raises NoAnswerError or BadAnswerError when the line cannot be
        proven (it stays in doubt)."""
        expected = self.serial.encode()
        wire = self.wire
        hub = self.hub
        started = time.monotonic()
        deadline = started + min(PROVE_TIMEOUTS * self.timeout, max(self.timeout + PROVE_QUIET, PROVE_LIMIT))
        discarded = bytearray(wire.take_pending())
        with self._port_errors(operation):
            while True:
                try:
                    result: object = hub.ReadSerial()
                except UnicodeDecodeError:
                    result = ""  # earlier answers before it: the bytes are read on below
                if not isinstance(result, str):
                    raise self._not_open(operation)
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
                    self._in_doubt = True
                    if not discarded:
                        raise NoAnswerError(operation, self.timeout, "to the serial number request that "
                                            "proves the line in step after a doubtful answer")
                    raise BadAnswerError(operation, f"the line could not be proven in step within "
                                                    f"{time.monotonic() - started:.1f} s (the stimulator's "
                                                    f"serial number did not come back intact); check the "
                                                    f"hub, or reconnect()", bytes(discarded[-64:]))
        self._in_doubt = False
        if discarded:
            log.warning("%s: discarded %d bytes while proving the line in step: %s",
                        operation, len(discarded), bytes(discarded).hex(" "))
        log.info("%s: the line is proven in step", operation)

    def _settled(self, operation: str, mark: int, what: str, echo: int | None = None,
                 seconds: float = SETTLE) -> None:
        """For the answer to a read: more bytes right after it mean it was
        long, or that stray bytes came before it and took its place. Its
        value is not trusted when its own answer could begin after the first
        byte (an answer without an echo, or this request's `echo` among the
        later bytes); otherwise they are left over and put the line in doubt."""
        with self._port_errors(operation):
            more = self.wire.read_for(seconds)
        if not more:
            return
        self._doubt(operation, f"more bytes than the answer {what}")
        received = self._received(mark)
        if echo is not None and echo not in received[1:-1]:
            return  # taken: no answer to it can begin after its first byte
        raise BadAnswerError(operation, f"the answer {what} was followed by {len(more)} more bytes; "
                                        f"it may belong to another request, so it was not taken",
                             self._received(mark))

    def _last(self, mark: int) -> Exchange | None:
        exchanges = self.wire.since(mark)
        return exchanges[-1] if exchanges else None

    def _received(self, mark: int) -> bytes:
        exchange = self._last(mark)
        return bytes(exchange.received) if exchange else b""

    def _answer_error(self, operation: str, exchange: Exchange | None, code: int, size: int,
                      what: str) -> StimulatorError | None:
        """What is wrong with the answer in `exchange` (see replies.answer_error);
        a missing, short, long or wrong answer puts the line in doubt."""
        received = bytes(exchange.received) if exchange else b""
        error = answer_error(self.hub, operation, received, code, size, what, self.timeout)
        if isinstance(error, (NoAnswerError, BadAnswerError)):
            self._doubt(operation, error.message)
        return error

    def _write(self, operation: str, call: Callable[[], bool | int], code: bytes, what: str, *,
               stop: bool = False, prove: bool | None = None) -> None:
        """A command that sets something: True, or the error its answer shows."""
        with self._exchange(operation, stop=stop, prove=prove) as mark:
            result = call()
            if result is True:
                return
            if result is not False:
                raise self._not_open(operation)
            raise self._answer_error(operation, self._last(mark), code[0], 0, what) or \
                BadAnswerError(operation, f"bad answer {what}", self._received(mark))

    def _read(self, operation: str, call: Callable[[], int], code: bytes, size: int, what: str, *,
              settle: float = SETTLE_ECHOED) -> int:
        """A reader: its value when the answer was sound (status 0 included)
        and no byte followed it within `settle` seconds (:meth:`_settled`)."""
        failed: TypeError | None = None
        value = 0
        with self._exchange(operation) as mark:
            try:
                value = call()
            except TypeError as e:  # the exchange gave no data bytes
                failed = e
            if failed is not None and self.hub.lasterror == 144:
                raise self._not_open(operation) from None
            error = self._answer_error(operation, self._last(mark), code[0], size, what)
            if error is not None:
                raise error
            if failed is not None:
                raise failed
            self._settled(operation, mark, what, code[0], settle)
        return value

    def _direct(self, operation: str, name: str, size: int, what: str) -> bytes:
        """The data bytes of the command `name` (a code attribute of the
        driver), through its exchange ``__sendCommandDirect``."""
        hub = self.hub
        code: bytes = getattr(hub, name)
        with self._exchange(operation) as mark:
            data = hub._IlvexHub__sendCommandDirect(code, size)
            if data is not False and not isinstance(data, bytes):
                raise self._not_open(operation)
            error = self._answer_error(operation, self._last(mark), code[0], size, what)
            if error is not None:
                raise error
            if not isinstance(data, bytes):
                self._doubt(operation, f"bad answer {what}")
                raise BadAnswerError(operation, f"bad answer {what}", self._received(mark))
            self._settled(operation, mark, what, code[0], SETTLE_ECHOED)
        return data

    def _read_text(self, operation: str, read: Callable[[], str | int], what: str) -> str:
        with self._exchange(operation) as mark:
            try:
                value = read()
            except UnicodeDecodeError as e:
                self._doubt(operation, f"the {what} was not valid text")
                raise BadAnswerError(operation, f"the {what} is not valid text", self._received(mark)) from e
            if not isinstance(value, str):
                raise self._not_open(operation)
            if value == "":
                received = self._received(mark)
                if not received:
                    self._doubt(operation, f"no answer to reading the {what}")
                    raise NoAnswerError(operation, self.timeout, f"to reading the {what}")
                self._doubt(operation, f"the {what} was only white space")
                raise BadAnswerError(operation, f"the {what} is only white space", received)
            self._settled(operation, mark, f"to reading the {what}")
        return value

    def _hub_read(self, operation: str, read: Callable[[], bytes | int], size: int, what: str,
                  lead: bytes = b"") -> bytes:
        """One of the hub's own reads: `size` bytes answered by the hub
        (the first being `lead`, which the driver leaves off), nothing after."""
        with self._exchange(operation) as mark:
            try:
                value = read()
            except Exception as e:
                if e.args == ("Error", "Serial Port is not open"):
                    raise self._not_open(operation) from e
                raise
            if not isinstance(value, bytes):
                raise self._not_open(operation)
            received = self._received(mark)
            if not received:
                self._doubt(operation, f"no answer to reading {what}")
                raise NoAnswerError(operation, self.timeout, f"to reading {what}")
            if len(received) != size or not received.startswith(lead):
                self._doubt(operation, f"a wrong answer to reading {what}")
                raise BadAnswerError(operation, f"answer of {len(received)} bytes to reading {what}, "
                                                f"{size} expected" + (f" beginning {lead.hex()}" if lead else ""),
                                     received)
            self._settled(operation, mark, f"to reading {what}")
        return received[len(lead):]

    def _battery(self, operation: str) -> int:
        with self._exchange(operation) as mark:
            level = self.hub.ReadBattery()
            if self.hub.lasterror == 144:
                raise self._not_open(operation)
            if level == -1:
                self._doubt(operation, "no answer to reading the battery level")
                raise NoAnswerError(operation, self.timeout, "to reading the battery level")
            self._settled(operation, mark, "to reading the battery level")
        return level
