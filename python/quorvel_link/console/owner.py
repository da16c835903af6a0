"""The console's use of its one session: which thread calls the Stimulator,
and the state the page shows.

The session is thread-safe and puts stops first: a stop from any thread
goes before every ordinary exchange that waits, and a history read lets
other threads in between two records. So the console keeps no queue of
its own:

* a stop (a channel's Stop, Stop all, the dead-man, a signal) is called at
  once from the thread that asks for it (:meth:`DeviceOwner.stop_now`);
* a poller thread reads the whole state every :data:`POLL_INTERVAL` (each
  channel's stimulation and settings, the battery and the clock, in one
  pass), between two records of a history read too, so the state and the
  dead-man stay fresh and every value shown is as old as the last poll;
* ordinary work (a set, a start, a reconnect) runs on one worker thread,
  in the order it was asked for;
* a history read or export runs on a thread of its own, one at a time,
  and can be stopped between two records.

A start that had not yet been sent when a stop of its channel came is not
sent; one that was under way is stopped again at once.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import threading
import time
import traceback
from collections.abc import Callable
from datetime import datetime
from typing import Any

from ..errors import (
    BoundStoppedError, GuardianError, NoAnswerError, PortError, StimulatorError,
)
from ..session import CHANNELS
from .words import cause, describe, needs_reconnect, needs_restart

__all__ = ["DeviceOwner", "Cancelled", "Busy", "HistoryStopped", "NotHeld", "SETTINGS", "POLL_INTERVAL"]

#: Seconds between two polls of the stimulator's state.
POLL_INTERVAL = 0.5
#: The channel settings: name -> (lowest, highest, unit, label). The
#: ranges are shown on the page; the session checks them.
SETTINGS: dict[str, tuple[int, int, str, str]] = {
    "amplitude": (0, 255, "steps", "Amplitude"),
    "pulse_width": (0, 65535, "µs", "Pulse width"),
    "frequency": (0, 255, "Hz", "Frequency"),
}
#: What to do while the console cannot vouch for the stimulator's state.
UNVOUCHED = "if it may be stimulating, stop it on the stimulator itself"
# Seconds between two progress reports to the pages during a history read.
_PROGRESS_EVERY = 0.1


class Cancelled(Exception):
    """Work that was not done: a stop came first, or the console is closing."""


class Busy(Exception):
    """A history read or export is already under way."""


class HistoryStopped(Exception):
    """A history read stopped between two records, as asked."""


class NotHeld(Exception):
    """A value sent before a start did not read back as sent: nothing was started."""


def _channel_state() -> dict[str, Any]:
    return {"stimulating": None, **{name: None for name in SETTINGS}}


class DeviceOwner:
    """The console's session, its threads and the state they read.

    `connect()` returns a connected Stimulator. `on_change(state)` is
    called (from any thread) with a copy of the state after each change;
    `on_log(level, text)` with each line for the log. Neither may block."""

    def __init__(self, connect: Callable[[], Any], *, on_change: Callable[[dict[str, Any]], None],
                 on_log: Callable[[str, str], None], poll_interval: float = POLL_INTERVAL) -> None:
        self._connect = connect
        self._on_change = on_change
        self._on_log = on_log
        self.poll_interval = poll_interval
        self._lock = threading.RLock()
        self._session: Any = None
        self._closing = False
        self._wake = threading.Event()
        self._stopping = 0  # stops under way
        self._no_stops = threading.Event()  # set while none is: the poller asks only then
        self._no_stops.set()
        self._poller = threading.Thread(target=self._poll_loop, name="quorvel-console-poller", daemon=True)
        self._worker = concurrent.futures.ThreadPoolExecutor(1, "quorvel-console-worker")
        self._reader = concurrent.futures.ThreadPoolExecutor(1, "quorvel-console-history")
        self._reading = False
        self._stop_reading = threading.Event()
        self._stops = {channel: 0 for channel in CHANNELS}  # stops begun, per channel
        self._on_since: dict[int, int] = {}  # a channel seen stimulating: the stops begun by then
        # When each setting was last set and read back (monotonic): a poll
        # that began before that read it before the set, so it keeps that
        # value out of the state.
        self._set_at: dict[tuple[int, str], float] = {}
        self._deadlines: dict[int, tuple[float, float]] = {}  # a bounded start: deadline, seconds
        self._link_problem = ""
        self._polled = 0.0  # time.monotonic() of the start of the last complete poll
        self._progress_told = 0.0
        self.state: dict[str, Any] = {
            "link": "connecting", "link_error": "", "device": None, "battery": None, "clock": None,
            "clock_read_at": None, "channels": {str(ch): _channel_state() for ch in CHANNELS},
            "progress": None, "polled_at": None, "polled_from": None,
        }

    # ------------------------------------------------------------ lifecycle

    def start(self) -> None:
        """Connects (in the calling thread; raises what connecting raised),
        reads the device and starts the poller."""
        self._session = self._connect()
        try:
            self._read_device()
            self._poll_once()
        except StimulatorError as e:
            self._link_failed(e)  # shown on the page; the console still serves
        self._poller.start()

    def close(self, timeout: float = 30.0) -> None:
        """Stops a history read, stops both channels, closes the session and
        ends the threads. Raises StopFailedError when the stop on closing
        failed."""
        with self._lock:
            self._closing = True
        self._stop_reading.set()
        self._wake.set()
        self._worker.shutdown(wait=False, cancel_futures=True)
        self._reader.shutdown(wait=False, cancel_futures=True)
        if self._poller.is_alive():
            self._poller.join(timeout)
        try:
            if self._session is not None:
                self._session.close()  # stops both channels while the link is up
                self._log("info", "Session closed: both channels stopped, hub disconnected.")
        finally:
            self._set(link="closed")

    @property
    def alive(self) -> bool:
        return not self._closing

    def sign_of_life(self) -> None:
        """Feeds the session's watchdog (no exchange, never blocks)."""
        session = self._session
        if session is not None and not self._closing:
            with contextlib.suppress(Exception):  # a guardian gone is told by the next exchange
                session.alive()

    # ------------------------------------------------------------ stops

    def stop_now(self, channel: int | None, why: str) -> None:
        """Stops `channel` (None: both) from the calling thread, before any
        ordinary exchange that waits. Raises StopFailedError (or the
        session's error for one channel). The state is polled at once after."""
        with self._lock:
            for number in CHANNELS if channel is None else (channel,):
                if isinstance(number, int) and number in self._stops:
                    self._stops[number] += 1
            self._stopping += 1
            self._no_stops.clear()
        try:
            session = self._session
            if session is None:
                raise Cancelled("not connected")
            if channel is None:
                session.stop_all()
            else:
                session.stop(channel)
        finally:
            with self._lock:
                self._stopping -= 1
                if not self._stopping:
                    self._no_stops.set()
            self._wake.set()  # show the outcome at once

    def _stops_now(self, channel: object) -> int:
        with self._lock:
            return self._stops.get(channel, 0) if isinstance(channel, int) else 0

    # ------------------------------------------------------------ ordinary work

    def submit(self, run: Callable[[Any], Any]) -> concurrent.futures.Future[Any]:
        """Runs `run(session)` on the worker thread, after the work asked
        for before; its result or error ends up in the future."""
        try:
            if self._closing:
                raise RuntimeError("closing")
            return self._worker.submit(lambda: run(self._session))
        except RuntimeError:
            future: concurrent.futures.Future[Any] = concurrent.futures.Future()
            future.set_exception(Cancelled("the console is closing"))
            return future

    def start_channel(self, channel: object, duration: float | None,
                      settings: dict[str, Any] | None = None) -> concurrent.futures.Future[Any]:
        """Sets `settings` (name -> value) on `channel`, reads each back, and
        starts it (for at most `duration` seconds when given) only when
        every one reads back as sent (else :class:`NotHeld`); on the worker
        thread, nothing else in between. The future's result is the values
        read back. Cancelled when a stop of that channel came before the
        start was sent; stopped again when one came while it was sent."""
        asked = self._stops_now(channel)

        def run(session: Any) -> dict[str, int]:
            if self._stops_now(channel) != asked:
                raise Cancelled("a stop came first")
            held = {name: self._set_and_read(session, channel, name, value)
                    for name, value in (settings or {}).items()}
            for name, value in (settings or {}).items():
                if held[name] != value:
                    raise NotHeld(name, value, held[name])
            if self._stops_now(channel) != asked:
                raise Cancelled("a stop came first")
            begun = self._stops_now(channel)
            if duration is None:
                session.start(channel)
            else:
                session.start(channel, duration=duration)
            bound = duration if duration is not None else getattr(session, "max_duration", None)
            with self._lock:
                if isinstance(channel, int) and isinstance(bound, (int, float)):
                    self._deadlines[channel] = (time.monotonic() + bound, float(bound))
                elif isinstance(channel, int):
                    self._deadlines.pop(channel, None)
            if self._stops_now(channel) != begun:
                assert isinstance(channel, int)
                self.stop_now(channel, "a stop came while starting")
                raise Cancelled("a stop came while it was being sent; the channel was stopped again")
            self._wake.set()
            return held
        return self.submit(run)

    def set_value(self, channel: object, name: str, value: object) -> concurrent.futures.Future[Any]:
        """Sets one setting on the worker thread and reads it back; the
        future's result is the value read back."""
        return self.submit(lambda session: self._set_and_read(session, channel, name, value))

    def _set_and_read(self, session: Any, channel: object, name: str, value: object) -> int:
        getattr(session, f"set_{name}")(channel, value)
        read = int(getattr(session, name)(channel))
        self.record_setting(int(channel), name, read)  # type: ignore[call-overload]
        return read

    def reconnect(self) -> concurrent.futures.Future[Any]:
        """Reopens the port and connects again (on the worker thread)."""
        def run(session: Any) -> None:
            self._set(link="reconnecting", link_error="")
            try:
                session.reconnect()
                self._read_device()
            except BaseException as e:
                self._link_failed(e, reconnecting=True)
                raise
            self._link_problem = ""
            self._set(link="connected", link_error="")
            self._wake.set()
        return self.submit(run)

    def record_setting(self, channel: int, name: str, value: Any) -> None:
        with self._lock:
            self.state["channels"][str(channel)][name] = value
            self._set_at[(channel, name)] = time.monotonic()
        self._changed()

    # ------------------------------------------------------------ history

    def read_history(self, what: str, run: Callable[[Any, Callable[[int, int | None], None]], Any]
                     ) -> concurrent.futures.Future[Any]:
        """Runs `run(session, progress)` on the history thread; Busy when a
        read is under way. `progress` raises HistoryStopped once
        :meth:`stop_history` was called. The outcome stays in the state's
        ``progress`` (running, finished, stopped or failed)."""
        with self._lock:
            if self._reading:
                raise Busy("a history read is under way")
            if self._closing:
                raise Cancelled("the console is closing")
            self._reading = True
            self._stop_reading.clear()
        self._set_progress(what, 0, None, "running")

        def progress(read: int, announced: int | None) -> None:
            if self._stop_reading.is_set():
                raise HistoryStopped(what)
            self._set_progress(what, read, announced, "running")

        def job() -> Any:
            try:
                result = run(self._session, progress)
            except HistoryStopped:
                self._end_progress("stopped", "")
                raise
            except BaseException as e:
                self._end_progress("failed", describe(e, what))
                if isinstance(e, StimulatorError):
                    self._link_failed_if(e.__cause__ or e)
                raise
            else:
                self._end_progress("finished", "")
                return result
            finally:
                with self._lock:
                    self._reading = False
        try:
            return self._reader.submit(job)
        except RuntimeError:
            with self._lock:
                self._reading = False
            raise Cancelled("the console is closing") from None

    def stop_history(self) -> bool:
        """Asks the history read under way to stop after the record being
        read; False when none is under way."""
        with self._lock:
            if not self._reading:
                return False
        self._stop_reading.set()
        return True

    def _set_progress(self, what: str, read: int, announced: int | None, outcome: str) -> None:
        with self._lock:
            self.state["progress"] = {"what": what, "read": read, "announced": announced, "outcome": outcome,
                                      "text": ""}
            now = time.monotonic()
            if now - self._progress_told < _PROGRESS_EVERY and read != announced and read:
                return
            self._progress_told = now
        self._changed()

    def _end_progress(self, outcome: str, text: str) -> None:
        with self._lock:
            progress = dict(self.state["progress"] or {"what": "", "read": 0, "announced": None})
            progress.update(outcome=outcome, text=text)
            self.state["progress"] = progress
        self._changed()

    # ------------------------------------------------------------ state

    def snapshot(self) -> dict[str, Any]:
        with self._lock:
            state = dict(self.state)
            state["channels"] = {ch: dict(values) for ch, values in self.state["channels"].items()}
            state["progress"] = dict(state["progress"]) if state["progress"] else None
            state["poll_age"] = time.monotonic() - self._polled if self._polled else None
        return state

    def running(self) -> tuple[list[int], float | None]:
        """The channels last reported stimulating, and the age of that report."""
        with self._lock:
            channels = [ch for ch in CHANNELS if self.state["channels"][str(ch)]["stimulating"]]
            return channels, (time.monotonic() - self._polled if self._polled else None)

    def _set(self, **changes: Any) -> None:
        with self._lock:
            self.state.update(changes)
        self._changed()

    def _changed(self) -> None:
        try:
            self._on_change(self.snapshot())
        except Exception:  # noqa: BLE001 - telling the pages never stops the device work
            pass

    def _log(self, level: str, text: str) -> None:
        try:
            self._on_log(level, text)
        except Exception:  # noqa: BLE001 - logging is best-effort
            pass

    # ------------------------------------------------------------ the link

    def _link_failed(self, error: BaseException, reconnecting: bool = False) -> None:
        if needs_restart(error):
            link = "restart"
            text = describe(error, "Working with the stimulator")
        elif not isinstance(error, StimulatorError):  # a fault of the console's own
            with contextlib.suppress(Exception):
                traceback.print_exception(error)  # for the terminal; best-effort
            link = "failing"
            text = ("The console could not read the stimulator's state because of a fault of its own (details "
                    "in its terminal). It keeps trying; if this stays, stop it on the stimulator itself and "
                    "restart the console.")
        else:
            link = "failing"
            text = self._link_words(error, reconnecting)
        if text != self._link_problem:
            self._link_problem = text
            self._log("error", text)
        self._set(link=link, link_error=text)

    def _link_failed_if(self, error: BaseException) -> None:
        """A failure of other work that shows the link is down."""
        if isinstance(error, (PortError, NoAnswerError, GuardianError)) or needs_reconnect(error):
            self._link_failed(error)

    def _link_words(self, error: StimulatorError, reconnecting: bool) -> str:
        port = getattr(self._session, "port", "")
        if reconnecting and isinstance(error, PortError) and port and "://" not in port \
                and not os.path.exists(port):
            return (f"Reconnect failed: the hub's device {port} is not there. Plug the hub in and press "
                    f"Reconnect; if it comes back under another name (see 'quorvel-link ports'), only a "
                    f"restart of the console with that --port helps.")
        if needs_reconnect(error):
            doing = "Reconnect failed" if reconnecting else "Link to the stimulator lost"
            return (f"{doing}: {cause(error)}. Plug the hub back in if it was unplugged, then press "
                    f"Reconnect. Until then the console cannot stop it: {UNVOUCHED}.")
        return (f"No reliable answer from the stimulator: {cause(error)}. Check that it is switched on "
                f"and in reach; the console keeps asking. Until it answers: {UNVOUCHED}.")

    def _stopped_words(self, channel: int) -> str:
        deadline = self._deadlines.pop(channel, None)
        if deadline is not None and time.monotonic() >= deadline[0] - 1.0:
            return f"Channel {channel} stopped: its duration of {deadline[1]:g} s ran out."
        return (f"Channel {channel} stopped, not by this console: on the stimulator itself, or by another "
                f"program.")

    def _read_device(self) -> None:
        info = self._session.device_info()
        device = {name: getattr(info, name) for name in
                  ("serial", "model", "manufacturer", "firmware", "hardware", "software")}
        self._set(device=device, battery=info.battery)

    # ------------------------------------------------------------ the poller

    def _poll_loop(self) -> None:
        while not self._closing:
            self._wake.wait(self.poll_interval)
            self._wake.clear()
            if self._closing:
                break
            if self.state["link"] in ("reconnecting", "restart"):
                continue
            try:
                self._poll_once()
            except BoundStoppedError as e:  # told once: the next poll reads the state
                self._log("warn", describe(e, "Stimulation"))
                self._wake.set()
            except StimulatorError as e:
                self._link_failed(e)
            except Exception as e:  # noqa: BLE001 - a failing round never ends the polling
                self._link_failed(e)
                time.sleep(self.poll_interval)

    def _poll_once(self) -> None:
        """Reads what the stimulator reports, all of it in one pass:
        stimulation and settings per channel, the battery and the clock.
        Its values are as old as its start (``polled_from``): that is what
        ``poll_age`` counts from, however long the pass took."""
        session = self._session

        def ask(read: Callable[..., Any], *args: Any) -> Any:
            # Not in between the two channels of a Stop all: while a stop is
            # under way, the poller waits.
            self._no_stops.wait(10)
            return read(*args)
        self._no_stops.wait(10)
        started, started_at = time.monotonic(), time.time()
        stimulating = {ch: ask(session.stimulating, ch) for ch in CHANNELS}
        battery = ask(session.battery)
        values = {(ch, name): ask(getattr(session, name), ch) for ch in CHANNELS for name in SETTINGS}
        clock: datetime = ask(session.clock)
        slow = {"clock": clock.isoformat(), "clock_read_at": time.time()}
        notes = []
        with self._lock:
            channels = self.state["channels"]
            for ch in CHANNELS:
                was, now = channels[str(ch)]["stimulating"], stimulating[ch]
                if now and not was:
                    self._on_since[ch] = self._stops[ch]
                elif was and not now and self._on_since.pop(ch, None) == self._stops[ch]:
                    notes.append(self._stopped_words(ch))  # a stop this console did not send
                channels[str(ch)]["stimulating"] = now
            for (ch, name), value in values.items():
                if self._set_at.get((ch, name), started) <= started:  # not older than a set since
                    channels[str(ch)][name] = value
            self.state.update(slow, battery=battery, polled_from=started_at, polled_at=time.time())
            self._polled = started
            was = self.state["link"]
        for note in notes:
            self._log("warn", note)
        if self._link_problem and was in ("failing", "connecting"):
            self._link_problem = ""
            self._log("info", "Link to the stimulator: it answers again.")
        if was in ("failing", "connecting"):
            self._set(link="connected", link_error="")
        else:
            self._changed()
        if self.state["device"] is None:
            self._read_device()

