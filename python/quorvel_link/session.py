"""A session with one stimulator through its hub: :class:`Stimulator`.

::

    from quorvel_link import Stimulator

    with Stimulator("/dev/ttyUSB0", "123456", max_amplitude=40) as stim:
        stim.set_amplitude(1, 20)
        stim.start(1, duration=30)
        ...
    # left by any path: both channels stopped, hub disconnected, port closed

The session's methods are thin: each checks its arguments and asks the
session's line (:class:`quorvel_link.line.Line`), the one owner of the
port, for its exchanges; the line turns the driver's sentinels into typed
errors (:mod:`quorvel_link.errors`) from the bytes the port actually
returned. The history read and export live in :mod:`quorvel_link.history`,
over the line. How a session begins and ends lives in
:mod:`quorvel_link.lifecycle`: the registry of open sessions (safe across
``fork``), the signals that end a program, the bounds of stimulation and
the guardian process.

Every public method is thread-safe: a request and its answer are one
exchange under the line's lock, and a stop goes before any exchange that
waits. The port is opened exclusively; stimulation is stopped on SIGTERM
and SIGHUP and, when the program dies without closing or hangs past a
bound, by the session's guardian.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import logging
import math
import os
import threading
import warnings
from collections.abc import Callable, Iterator
from datetime import datetime
from typing import TYPE_CHECKING, Concatenate, ParamSpec, TypeVar

from .arguments import CHANNELS, U8, U16, U32, check_channel, check_integer, check_text
from .errors import (
    ArgumentError, BadAnswerError, BoundStoppedError, GuardianError, GuardianWarning, NoAnswerError, PortError,
    RefusedError, SafetyLimitError, StimulatorError, StopFailedError, WrongSerialError,
)
from . import history as _history
from .history import Progress
from .lifecycle import registry, signals
from .lifecycle.bounds import Bounds
from .lifecycle.guardian import Guardian, cannot_outlive, default_guardian_log
from .line import PORT_ERRORS, Line
from .records import DeviceInfo, ExportResult, Format, HistoryRecord, Span
from .wire import Exchange

if TYPE_CHECKING:
    from QuorvelLinkHub import IlvexHub

__all__ = ["Stimulator", "Traffic", "CHANNELS", "Progress", "log"]

log = logging.getLogger("quorvel_link.session")

P = ParamSpec("P")
R = TypeVar("R")
_S = TypeVar("_S", bound="Stimulator")


def _operation(name: str) -> Callable[[Callable[Concatenate[_S, str, P], R]], Callable[Concatenate[_S, P], R]]:
    """Names the operation a public method of the session is: its body gets
    `name` after ``self`` (for its errors and log lines), callers do not
    see that parameter, the call is a sign of life for the watchdog, and a
    StimulatorError leaving it is logged at WARNING on the session logger."""

    def decorate(method: Callable[Concatenate[_S, str, P], R]) -> Callable[Concatenate[_S, P], R]:
        @functools.wraps(method)
        def run(self: _S, /, *args: P.args, **kwargs: P.kwargs) -> R:
            self._alive()
            try:
                if self._news is not None and name not in _UNHELD:
                    self._raise_news(name)
                return method(self, name, *args, **kwargs)
            except StimulatorError as e:
                log.warning("%s", e)
                raise

        signature = inspect.signature(method)
        first, _, *rest = signature.parameters.values()
        run.__signature__ = signature.replace(parameters=[first, *rest])  # type: ignore[attr-defined]
        return run

    return decorate


# What a bound did is said by the next call but these.
_UNHELD = frozenset({"stop", "stop_all", "close", "alive"})


def _seconds(operation: str, parameter: str, value: object, *, high: float = math.inf,
             none: bool = True) -> float | None:
    """A positive, finite number of seconds (at most `high`), or None."""
    if value is None and none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        raise ArgumentError(operation, parameter, f"must be a positive number of seconds"
                                                  f"{' or None' if none else ''}, not {value!r}")
    if value > high:
        raise ArgumentError(operation, parameter, f"must be at most {high:g} s, not {value!r}")
    return float(value)


class Stimulator:
    """A session with one stimulator through a hub on a serial port.

    ``Stimulator(port, serial)`` opens `port` (a device name such as
    "/dev/ttyUSB0", or a pyserial URL), connects the hub to the stimulator
    with serial number `serial` (text, as printed on the stimulator) and,
    when `set_clock` is true (the default, as the driver's
    ``ConnectSync``), sets the stimulator's clock to the host's.

    `timeout` (seconds, above 0 and below 3600) bounds every read of the
    port: a silent hub costs that long before :class:`NoAnswerError`.
    `max_amplitude` (0-255, or None for none) is a ceiling:
    :meth:`set_amplitude` refuses anything above it before sending,
    :meth:`start` refuses a channel whose amplitude is above it, and a
    channel found stimulating above it when the session opens is stopped
    and the session refused (:class:`SafetyLimitError`).

    Bounds: `max_duration` (seconds, or None) bounds every start (a start
    asking for longer is an :class:`ArgumentError`; a start without a
    duration gets this one). `watchdog` (seconds, or None): while a channel
    stimulates, the program must show it is alive at least that often (any
    call of the session, or :meth:`alive`), else both channels are
    stopped. Both are held by the session's timer and, independently of
    whether the program still runs, by its guardian; see the guide.

    `guardian` (default True) starts the guardian process that stops
    stimulation when the program dies without closing, or hangs past a
    bound; a session that cannot start it does not open
    (:class:`GuardianError`). `frame_gap` is the hub's frame gap in seconds
    (the guardian waits that long on a quiet line before it writes),
    `guardian_log` its log file. `handle_signals` (default True): SIGTERM
    and SIGHUP close the session first.

    Raises :class:`PortError` (the port cannot be opened),
    :class:`NoAnswerError`, :class:`WrongSerialError`,
    :class:`BadAnswerError`, :class:`RefusedError` (the stimulator did not
    accept the clock; the hub is told to disconnect), or
    :class:`GuardianError`. The port is closed again when opening fails.

    Use it as a context manager, or call :meth:`close`: leaving the session
    by any path stops stimulation on both channels while the link is up,
    disconnects and closes the port; a stop that fails is raised as
    :class:`StopFailedError`, never swallowed.

    The driver underneath is reached only through
    :meth:`unguarded_driver`, which keeps the line, the ceiling and the
    bounds. Attributes: ``port``, ``serial``,
    ``timeout``, ``max_amplitude``, ``max_duration``, ``watchdog``,
    ``connected`` (the hub is connected to the stimulator as far as this
    session knows), ``wire`` (the traffic, read-only: :class:`Traffic`).
    """

    serial: str
    timeout: float
    max_amplitude: int | None
    max_duration: float | None
    watchdog: float | None
    connected: bool

    def __init__(self, port: str, serial: str, *, timeout: float = 3.0, set_clock: bool = True,
                 max_amplitude: int | None = None, max_duration: float | None = None,
                 watchdog: float | None = None, handle_signals: bool = True, guardian: bool = True,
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
        self.max_duration = _seconds(operation, "max_duration", max_duration)
        self.watchdog = _seconds(operation, "watchdog", watchdog)
        from QuorvelLinkHub import IlvexHub

        self.serial = serial
        self.timeout = float(timeout)
        self.max_amplitude = max_amplitude
        self.connected = False
        self.handle_signals = bool(handle_signals)
        self.frame_gap = float(frame_gap)
        self.guardian_log = os.fspath(guardian_log) if guardian_log is not None else default_guardian_log()
        self._sync_clock = bool(set_clock)
        self._use_guardian = bool(guardian)
        self._news: BoundStoppedError | None = None  # what a bound did, for the next call
        self._bounds = Bounds(self._bound_reached, self.watchdog, guardian=lambda: self._line.guardian)
        self._hub = IlvexHub()
        self._line = Line(self._hub, port, serial, self.timeout, self.frame_gap)
        self._line.on_news = self._guardian_news
        self._line.attach(operation, port)
        with self._line.turn():
            try:
                self._open(operation)
            except BaseException:
                self._bounds.end()
                raise

    def __repr__(self) -> str:
        line = self._line
        state = "connected" if self.connected else "closed" if line.closed else "not connected"
        return f"<Stimulator {self.serial} on {line.name}, {state}>"

    @property
    def port(self) -> str:
        """The device name or URL of the port."""
        return self._line.name

    @property
    def wire(self) -> Traffic:
        """The session's traffic, read-only: what each request sent and got
        back (the port itself is the session's own)."""
        return Traffic(self._line)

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
        line = getattr(self, "_line", None)
        if line is None or not self.connected or line.closed or line.foreign():
            return
        shown = repr(self)  # as it was: connected
        try:
            self.close()
        finally:
            warnings.warn(f"{shown} was not closed; it has been closed now", ResourceWarning, source=self)

    def _forsake(self) -> None:
        """In a child process right after a fork: this session is the
        parent's. It is never stopped, disconnected or closed from here, and
        the parent's guardian is never told anything."""
        line = self._line
        guardian, line.guardian = line.guardian, None
        if guardian is not None:
            guardian.forget()

    @_operation("close")
    def close(self, operation: str) -> None:
        """Ends the session: stops stimulation on both channels while the
        link is up, disconnects the hub and closes the port. Idempotent. In
        a child process (after ``os.fork``) a session of the parent's is
        left alone.

        Raises :class:`StopFailedError` after disconnecting and closing when
        the stop failed on a channel (it may still be stimulating)."""
        line = self._line
        if line.foreign():
            return
        me = threading.get_ident()
        if line.closing == me:
            return
        # The close takes the line's lock like every exchange: another
        # thread's close (a daemon thread, the exit handler) waits here until
        # this one is complete and then finds the session closed.
        with line.turn(stop=True):
            if line.closed:
                return
            line.closing = me
            line.stop_unanswered = False
            stop_error: StopFailedError | None = None
            try:
                if self.connected and line.open:
                    try:
                        self._stop_both(operation, "on closing the session")
                    except StopFailedError as e:
                        stop_error = e
                    if line.hurried():
                        log.warning("%s: the hub does not answer: the disconnect is skipped", operation)
                    else:
                        self._disconnect(operation)
            finally:
                line.closed = True
                line.closing = None
                self.connected = False
                self._bounds.end()
                line.close_port(operation)
                self._end_guardian()
                registry.discard(self)
                signals.restore()
        log.info("session with stimulator %s on %s closed", self.serial, line.name)
        if stop_error is not None:
            raise stop_error

    @_operation("reconnect")
    def reconnect(self, operation: str, port: str | None = None) -> None:
        """Reopens the port and connects again (setting the clock if the
        session does), e.g. after the line dropped or the hub was unplugged
        and plugged back. `port` replaces the device name when the device
        came back under another one.

        Nothing is stopped or disconnected first: the line is taken to be
        gone. Raises as the constructor does."""
        if port is not None:
            port = check_text(operation, "port", port)
        line = self._line
        with line.turn():
            if line.foreign():
                line.ready(operation)  # says why
            line.closed = False
            self.connected = False
            line.close_port(operation)
            self._end_guardian()
            if port is not None:
                line.attach(operation, port)
            self._open(operation)

    def _open(self, operation: str) -> None:
        """Opens the port, starts the guardian, connects, and checks the
        ceiling; everything undone again when one of them fails."""
        line = self._line
        self._bounds.reopen()
        line.open_port(operation)
        try:
            self._start_guardian(operation)
            self._connect(operation)
            self._probe(operation)
        except BaseException:
            try:
                if self.connected:
                    self._disconnect(operation)
            finally:
                self.connected = False
                line.close_port(operation)
                if self._bounds.running and line.guardian is not None:
                    # A reconnect that failed (or was cut short by a signal) while channels
                    # stimulated: the guardian, left without the clean close, stops both.
                    guardian, line.guardian = line.guardian, None
                    guardian.abandon(self.timeout)
                else:
                    self._end_guardian()
            raise
        registry.add(self)
        if self.handle_signals:
            signals.install()
        log.info("connected to stimulator %s on %s%s", self.serial, line.name,
                 ", clock set" if self._sync_clock else "")
        if line.guardian is not None:
            log.info("%s: guardian process %d watches the session (its log: %s)", operation,
                     line.guardian.pid, self.guardian_log)

    def _start_guardian(self, operation: str) -> None:
        line = self._line
        if not self._use_guardian:
            return
        fd = line.descriptor() if line.local else None
        if fd is None:
            text = (f"the port {line.name} is not a local serial device: it has no exclusive lock and no "
                    f"guardian, so if this program dies or hangs, nothing stops the stimulation; "
                    f"use the device name (or spy:// over it), or pass guardian=False to say you know")
            log.warning("%s: %s", operation, text)
            warnings.warn(text, UserWarning, stacklevel=4)
            return
        guardian = Guardian.start(fd, port=line.name, serial=self.serial, frame_gap=self.frame_gap,
                                  timeout=self.timeout, log_path=self.guardian_log)
        line.guardian = guardian
        self._bounds.hand_to(guardian)
        lost = cannot_outlive()
        if lost is not None:
            text = (f"{lost}; bound every start with duration= (or the session's max_duration=) and keep "
                    f"the stimulator's own means of stopping at hand")
            log.warning("%s: %s", operation, text)
            warnings.warn(text, GuardianWarning, stacklevel=4)

    def _end_guardian(self) -> None:
        line = self._line
        guardian, line.guardian = line.guardian, None
        if guardian is not None:
            guardian.close()

    def _guardian_news(self, operation: str, news: list[tuple[str, tuple[int, ...], str, bool]],
                       stop: bool = False) -> None:
        """What the guardian said, taken before an exchange (the line is
        then in doubt, and is proven before the next request). What it
        stopped is raised at once (BoundStoppedError) unless the exchange
        is a stop's; then by the next call."""
        for event, channels, reason, ok in news:
            if event == "gone":
                self._guardian_gone(operation, reason)
            elif event == "acted":
                for channel in channels:
                    self._bounds.stopped(channel, tell=False)
                self._news = BoundStoppedError(operation, channels, reason, "guardian", confirmed=ok)
                log.warning("%s", self._news)
        if self._news is not None and not stop and operation not in _UNHELD:
            self._raise_news(operation)

    def _guardian_gone(self, operation: str, why: str) -> None:
        """The guardian died (killed, for example): a new one takes its
        place at once, or the operation fails with GuardianError (stops
        still go out)."""
        line = self._line
        old, line.guardian = line.guardian, None
        if old is not None:
            old.forget()
        log.warning("%s: the guardian process is gone (%s); starting a new one", operation, why)
        try:
            self._start_guardian(operation)  # handed the whole of the bounds
        except GuardianError as e:
            raise GuardianError(operation, f"the guardian process died and a new one could not be "
                                           f"started ({e.message}); nothing would stop the stimulation "
                                           f"if this program died: close the session") from e

    def _alive(self) -> None:
        """A sign of life from the program's own code (every public call)."""
        if self.watchdog is not None:
            self._bounds.alive()

    @_operation("alive")
    def alive(self, operation: str) -> None:
        """Shows the watchdog that the program is alive, without an exchange
        (every other call of the session does too)."""

    def _raise_news(self, operation: str) -> None:
        news, self._news = self._news, None
        if news is not None:
            raise news.again(operation)

    def _bound_reached(self, channels: tuple[int, ...], reason: str) -> None:
        """From the timer: a channel's duration ran out, or the watchdog."""
        line = self._line
        if line.closed or line.foreign():
            return
        operation = "duration" if reason == "duration" else "watchdog"
        failures: dict[int, StimulatorError] = {}
        for channel in channels:
            try:
                self._stop(operation, channel)
            except StimulatorError as e:
                failures[channel] = e
        if reason == "watchdog":
            self._news = BoundStoppedError(operation, channels, reason, "session")
        if failures:
            log.error("%s: %s", operation, StopFailedError(operation, failures, f"when its {reason} ran out"))
        else:
            log.warning("%s: channel %s stopped: %s", operation, " and ".join(map(str, channels)),
                        "its duration ran out" if reason == "duration" else
                        "the program showed no sign of life within the watchdog interval")

    def _connect(self, operation: str) -> None:
        hub = self._hub
        line = self._line
        mark = line.wire.count
        try:
            with line.port_errors(operation):
                result = hub.ConnectSync(self.serial) if self._sync_clock else hub.Connect(self.serial)
        except UnicodeDecodeError as e:
            raise BadAnswerError(operation, "the hub's answer to the connect request is not text",
                                 line.received(mark)) from e
        if result is True:
            self.connected = True
            return
        if result is not False:
            raise line.not_open(operation)
        exchanges = line.wire.since(mark)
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
        error = line.answer_error(operation, clock, hub.EPG_SET_SYSTEM_TIME[0], 0,
                                  "to setting the clock on connecting; the hub was told to disconnect")
        raise error or BadAnswerError(operation, "setting the clock on connecting failed", line.received(mark))

    def _within_ceiling(self, operation: str, level: int, channel: int | None = None,
                        outcome: str = "; nothing was sent") -> None:
        """The one check of the ceiling: raises SafetyLimitError when the
        amplitude `level` (of `channel`; None: a set-point) is above it."""
        if self.max_amplitude is not None and level > self.max_amplitude:
            raise SafetyLimitError(operation, "channel" if channel is not None else "value", level,
                                   self.max_amplitude, channel=channel, outcome=outcome)

    def _probe(self, operation: str) -> None:
        """With a ceiling or a bound, what both channels do when the session
        opens (one probe): a channel stimulating above the ceiling (left so
        by another program, or from before a reconnect) is stopped and the
        session refused; one stimulating within it is bounded from now on
        like a channel this session started (``max_duration`` from now, the
        watchdog), unless it already was (a reconnect keeps its deadline)."""
        if self.max_amplitude is None and self.max_duration is None and self.watchdog is None:
            return
        line = self._line
        with line.batch(operation):
            states = {channel: line.read(operation, "stimulating", channel, settle=False) for channel in CHANNELS}
        for channel, state in states.items():
            if not state:
                self._bounds.stopped(channel)
                continue
            if self.max_amplitude is not None:
                level = line.read(operation, "amplitude", channel)
                try:
                    self._within_ceiling(operation, level, channel, "; it was stimulating: it has been stopped "
                                                                    "and the session was not opened")
                except SafetyLimitError:
                    self._stop(operation, channel)
                    raise
            if (self.max_duration is not None or self.watchdog is not None) and \
                    channel not in self._bounds.running:
                self._bounds.started(channel, self.max_duration)
                log.warning("%s: channel %d was already stimulating; it is bounded from now on%s", operation,
                            channel, "" if self.max_duration is None else f" (at most {self.max_duration:g} s)")

    def _disconnect(self, operation: str) -> None:
        try:
            with self._line.budgeted(), self._line.exchange(operation, stop=True, prove=False):
                done = self._hub.Disconnect()
        except StimulatorError as e:
            log.warning("%s: disconnecting the hub failed: %s", operation, e.message)
            return
        except Exception as e:  # the driver's own error for a closed port
            log.warning("%s: disconnecting the hub failed: %s", operation, e)
            return
        self.connected = False
        if done is not True:
            log.warning("%s: the hub did not confirm the disconnect", operation)

    # ------------------------------------------------------------ the driver

    @contextlib.contextmanager
    def unguarded_driver(self) -> Iterator[IlvexHub]:
        """The driver underneath (an ``IlvexHub``) for what the session has
        no method for, as ``with stim.unguarded_driver() as hub: ...``.

        For the whole block the session's line is held (no other thread's
        exchange, no stop of the session's timer and no write of the
        guardian goes between), amplitudes set through it are checked
        against the session's ceiling (:class:`SafetyLimitError`, nothing
        sent), a start through it is bounded as :meth:`start` bounds it
        (``max_duration``, the watchdog, the guardian; with a ceiling its
        amplitude is read first) and a stop is counted. The driver's
        results are its own sentinels, not typed errors. The port itself
        (``ser``) and the driver's private methods are not reachable
        through it. Afterwards the line is in doubt (it is proven in step
        before the next exchange), and the driver is unusable."""
        operation = "unguarded_driver"
        self._alive()
        if self._news is not None:
            self._raise_news(operation)
        line = self._line
        with line.exchange(operation):
            driver = _UnguardedDriver(self, operation)
            try:
                yield driver  # type: ignore[misc]  # the driver's interface, checked
            finally:
                object.__setattr__(driver, "_session", None)
                line.doubt(operation, "the driver was used directly")

    # ------------------------------------------------------------ stimulation

    @_operation("start")
    def start(self, operation: str, channel: int, duration: float | None = None) -> None:
        """Starts stimulation on `channel` (1 or 2) with its current
        settings, for at most `duration` seconds (a positive number; None
        for as long as the session's ``max_duration``, or until stopped).
        The session stops it at the deadline, and its guardian does when the
        program cannot; the session stops it too when it ends.

        With an amplitude ceiling, the channel's amplitude is read first,
        and :class:`SafetyLimitError` raised instead of starting when it is
        above the ceiling (it may have been set outside this session).
        Raises :class:`BoundStoppedError` once when a bound stopped
        stimulation since the last call (the start is then not made)."""
        channel = check_channel(operation, channel)
        limit = self.max_duration if self.max_duration is not None else math.inf
        seconds = _seconds(operation, "duration", duration, high=limit)
        if seconds is None:
            seconds = self.max_duration
        line = self._line
        with line.exchange(operation):
            guardian = line.guardian
            if guardian is not None:
                guardian.wait_ready()
            if self.max_amplitude is not None:
                self._within_ceiling(operation, line.read(operation, "amplitude", channel), channel,
                                     "; set it lower first; stimulation was not started")
            self._bounds.started(channel, seconds)  # before the frame: a freeze right after is bounded
            line.command(operation, lambda: self._hub.StartStimulation(channel), self._hub.EPG_START_STIMULATION,
                         f"to starting channel {channel}")
        log.info("stimulation started on channel %d%s", channel,
                 "" if seconds is None else f" for at most {seconds:g} s")

    @_operation("stop")
    def stop(self, operation: str, channel: int) -> None:
        """Stops stimulation on `channel` (1 or 2)."""
        channel = check_channel(operation, channel)
        self._stop(operation, channel)

    def _stop(self, operation: str, channel: int) -> None:
        self._line.stop(operation, channel)
        self._bounds.stopped(channel)
        log.info("stimulation stopped on channel %d", channel)

    @_operation("stop_all")
    def stop_all(self, operation: str) -> None:
        """Stops stimulation on both channels. Both are tried whatever the
        first gives; raises :class:`StopFailedError` if either failed."""
        self._stop_both(operation)

    def _stop_both(self, operation: str, during: str = "") -> None:
        failures: dict[int, StimulatorError] = {}
        interrupted: BaseException | None = None
        with self._line.turn(stop=True):  # nothing else goes between the two stops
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
        the stimulator's steps; at most ``max_amplitude`` when the session
        has a ceiling, else :class:`SafetyLimitError`)."""
        self._set(operation, channel, value, U8, "SetAmplitude", "EPG_SET_AMPLITUDE", "amplitude",
                  ceiling=self.max_amplitude)

    @_operation("amplitude")
    def amplitude(self, operation: str, channel: int) -> int:
        """The amplitude set on `channel` (1 or 2): 0-255."""
        return self._get(operation, "amplitude", channel)

    @_operation("set_pulse_width")
    def set_pulse_width(self, operation: str, channel: int, value: int) -> None:
        """Sets the pulse width of `channel` (1 or 2) to `value` (0-65535,
        in the stimulator's units, microseconds)."""
        self._set(operation, channel, value, U16, "SetPulseWidth", "EPG_SET_PULSE_WIDTH", "pulse width")

    @_operation("pulse_width")
    def pulse_width(self, operation: str, channel: int) -> int:
        """The pulse width set on `channel` (1 or 2): 0-65535."""
        return self._get(operation, "pulse_width", channel)

    @_operation("set_frequency")
    def set_frequency(self, operation: str, channel: int, value: int) -> None:
        """Sets the frequency of `channel` (1 or 2) to `value` (0-255, in
        the stimulator's units, hertz)."""
        self._set(operation, channel, value, U8, "SetFrequency", "EPG_SET_FREQUENCY", "frequency")

    @_operation("frequency")
    def frequency(self, operation: str, channel: int) -> int:
        """The frequency set on `channel` (1 or 2): 0-255."""
        return self._get(operation, "frequency", channel)

    @_operation("stimulating")
    def stimulating(self, operation: str, channel: int) -> bool:
        """Whether `channel` (1 or 2) is stimulating, as the stimulator says."""
        return self._get(operation, "stimulating", channel) != 0

    @_operation("impedance")
    def impedance(self, operation: str, channel: int) -> int:
        """The impedance the stimulator measured on `channel` (1 or 2): 0-4294967295."""
        return self._get(operation, "impedance", channel)

    def _set(self, operation: str, channel: object, value: object, high: int, method: str, code: str,
             what: str, ceiling: int | None = None) -> None:
        """A channel setting: arguments checked (`value` at most `ceiling`
        when there is one), then the driver's `method`."""
        number = check_channel(operation, channel)
        amount = check_integer(operation, "value", value, high)
        if ceiling is not None:
            self._within_ceiling(operation, amount)
        send: Callable[[int, int], bool | int] = getattr(self._hub, method)
        self._line.command(operation, lambda: send(number, amount), getattr(self._hub, code),
                           f"to {what} {amount} on channel {number}")

    def _get(self, operation: str, name: str, *channel: object) -> int:
        """A reading of the line's table (with the channel checked)."""
        args = tuple(check_channel(operation, number) for number in channel)
        return self._line.read(operation, name, *args)  # type: ignore[no-any-return]

    # ------------------------------------------------------------ device

    @_operation("device_info")
    def device_info(self, operation: str) -> DeviceInfo:
        """Serial number, model, manufacturer, firmware, hardware and
        software revisions, and battery level, read from the stimulator
        (all or nothing, in one exchange)."""
        line = self._line
        with line.batch(operation):
            values = {name: line.read(operation, name, settle=False)
                      for name in ("serial", "model", "manufacturer", "firmware", "hardware", "software",
                                   "battery")}
        return DeviceInfo(**values)

    @_operation("hub_version")
    def hub_version(self, operation: str) -> bytes:
        """The hub's five version bytes (major, minor, patch, build low and
        high byte), read from the hub itself."""
        return self._get(operation, "hub_version")  # type: ignore[return-value]

    @_operation("hub_status")
    def hub_status(self, operation: str) -> bytes:
        """The hub's two status bytes: 1 when it is connected to the
        stimulator, else 0; then the signal strength (58 meaning -58 dBm, 0
        when not connected)."""
        return self._get(operation, "hub_status")  # type: ignore[return-value]

    @_operation("hub_key")
    def hub_key(self, operation: str) -> bytes:
        """The hub's 21 key bytes."""
        return self._get(operation, "hub_key")  # type: ignore[return-value]

    @_operation("battery")
    def battery(self, operation: str) -> int:
        """The battery level in percent (0-100 on a device that follows the
        Battery Level definition; the byte as sent, 0-255)."""
        return self._get(operation, "battery")

    @_operation("clock")
    def clock(self, operation: str) -> datetime:
        """The stimulator's clock, in the host's local time (naive)."""
        data: bytes = self._get(operation, "clock")  # type: ignore[assignment]
        return datetime.fromtimestamp(int.from_bytes(data, "little"))

    @_operation("set_clock")
    def set_clock(self, operation: str, when: datetime | None = None) -> None:
        """Sets the stimulator's clock to `when` (a datetime; naive means
        local time; whole seconds, 1970-01-01 to 2106-02-07 UTC), or to the
        host's clock when `when` is None."""
        line = self._line
        if when is None:
            line.command(operation, self._hub.SetSystemCurrentTime, self._hub.EPG_SET_SYSTEM_TIME,
                         "to setting the clock")
            return
        if not isinstance(when, datetime):
            raise ArgumentError(operation, "when", f"must be a datetime or None, not {when!r}")
        seconds = int(when.timestamp())
        if not 0 <= seconds <= U32:
            raise ArgumentError(operation, "when", f"must lie from 1970-01-01 00:00:00 to "
                                                   f"2106-02-07 06:28:15 UTC, not {when}")
        line.command(operation, lambda: self._hub.SetSystemTime(seconds), self._hub.EPG_SET_SYSTEM_TIME,
                     "to setting the clock")

    # ------------------------------------------------------------ history

    @_operation("history_count")
    def history_count(self, operation: str) -> int | None:
        """How many history records the stimulator holds after its history
        marker (the reply to its history buffer count command), or None
        when it gives no usable count (no answer, a bad answer, a refusal).
        Raises :class:`PortError` for the port."""
        return _history.count(self._line, operation)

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
        self._line.ready("history")
        self._alive()
        return _history.read(self._line, "history", _history.HistoryRead(), progress)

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
        return _history.export(self._line, operation, path, span, format, progress)


class Traffic:
    """A session's traffic as its port wrapper keeps it, read-only (no
    write reaches the port from here): ``count`` (the requests so far),
    ``since(count)`` (the exchanges after that many) and ``last``."""

    __slots__ = ("_line",)

    def __init__(self, line: Line) -> None:
        self._line = line

    @property
    def count(self) -> int:
        """How many requests went out so far."""
        return self._line.wire.count

    @property
    def last(self) -> Exchange | None:
        """The latest request and what came back for it (None before any)."""
        return self._line.wire.last

    def since(self, count: int) -> list[Exchange]:
        """The exchanges after the first `count` requests (those still kept)."""
        return self._line.wire.since(count)


class _UnguardedDriver:
    """The driver of :meth:`Stimulator.unguarded_driver`'s block: the
    ``IlvexHub``'s methods, with the ceiling and the bounds kept."""

    _session: Stimulator | None
    _operation: str

    def __init__(self, session: Stimulator, operation: str) -> None:
        object.__setattr__(self, "_session", session)
        object.__setattr__(self, "_operation", operation)

    def _live(self) -> Stimulator:
        session = self._session
        if session is None:
            raise PortError(self._operation, "the unguarded driver was used after its with block; "
                                             "use it inside `with stim.unguarded_driver() as hub:` only")
        return session

    def __getattr__(self, name: str) -> object:
        session = self._live()
        if name == "ser" or name.startswith("_"):
            raise AttributeError(f"{name} is not reachable through the unguarded driver: the port is the "
                                 f"session's own")
        return getattr(session._hub, name)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"the unguarded driver's {name} cannot be replaced")

    def SetAmplitude(self, channel: int, value: int) -> bool | int:
        session = self._live()
        if isinstance(value, int) and not isinstance(value, bool):
            session._within_ceiling(self._operation, value)
        return session._hub.SetAmplitude(channel, value)

    def StartStimulation(self, channel: int) -> bool | int:
        session = self._live()
        number = check_channel(self._operation, channel)
        hub = session._hub
        if session.max_amplitude is not None:
            level = hub.ReadAmplitude(number)
            if not isinstance(level, int) or isinstance(level, bool):
                return False  # the amplitude could not be read: not started
            session._within_ceiling(self._operation, level, number,
                                    "; set it lower first; stimulation was not started")
        session._bounds.started(number, session.max_duration)
        return hub.StartStimulation(number)

    def StopStimulation(self, channel: int) -> bool | int:
        session = self._live()
        number = check_channel(self._operation, channel)
        result = session._hub.StopStimulation(number)
        if result is True:
            session._bounds.stopped(number)
        return result
