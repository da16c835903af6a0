"""The one owner of the port: a thread that holds the Stimulator and runs
the console's device operations one at a time.

Everything the console does with the stimulator is a job on this thread's
queue, the poll of its state included. A stop (of one channel or both) is
urgent: it cancels every pending job that is not a stop and runs next; a
history read in progress gives way to it between two records.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import threading
import time
from collections.abc import Callable
from datetime import datetime
from typing import Any

from ..errors import (
    ArgumentError, BadAnswerError, IncompleteHistoryError, NoAnswerError, PortError, RefusedError,
    SafetyLimitError, StimulatorError, StopFailedError, WrongSerialError,
)
from ..session import CHANNELS

__all__ = ["DeviceOwner", "Cancelled", "Preempted", "plain_words", "SETTINGS", "POLL_INTERVAL"]

#: Seconds between two polls of the stimulator's state.
POLL_INTERVAL = 0.5
#: Polls between two reads of the settings, the clock and the device information.
SLOW_POLL_EVERY = 10
#: The channel settings: name -> (range low, range high, unit).
SETTINGS: dict[str, tuple[int, int, str]] = {
    "amplitude": (0, 255, ""),
    "pulse_width": (0, 65535, "µs"),
    "frequency": (0, 255, "Hz"),
}

# Plain words put in front of each kind of failure (most specific first).
_LEADS: list[tuple[type[BaseException], str]] = [
    (StopFailedError, "STOP NOT CONFIRMED - stop the stimulator on the device itself"),
    (SafetyLimitError, "Refused by the amplitude ceiling"),
    (ArgumentError, "Not allowed"),
    (IncompleteHistoryError, "The history read did not finish; nothing was exported"),
    (WrongSerialError, "The hub did not connect to this stimulator"),
    (NoAnswerError, "No answer from the hub"),
    (BadAnswerError, "The hub's answer was garbled"),
    (RefusedError, "The stimulator refused"),
    (PortError, "The serial port failed"),
    (StimulatorError, "The operation failed"),
]


def plain_words(error: BaseException) -> str:
    """One line for the console's log: what kind of failure, then the
    layer's own message (which says what failed and what to do)."""
    lead = next((text for kind, text in _LEADS if isinstance(error, kind)), "Unexpected failure")
    return f"{lead}: {error}"


class Cancelled(Exception):
    """A job that was still waiting when a stop was asked for: never sent."""


class Preempted(Exception):
    """A history read given up between two records for a stop."""


@dataclasses.dataclass
class _Job:
    name: str
    run: Callable[[Any], Any]
    urgent: bool
    future: concurrent.futures.Future[Any] = dataclasses.field(default_factory=concurrent.futures.Future)


def _channel_state() -> dict[str, Any]:
    return {"stimulating": None, **{name: None for name in SETTINGS}}


class DeviceOwner:
    """Runs `connect()` (which returns a connected Stimulator) on a thread
    of its own, then every submitted job on that thread, one at a time.

    `on_change(state)` is called (from that thread) with a copy of the state
    after every change; `on_log(level, text)` with each log line."""

    def __init__(self, connect: Callable[[], Any], *, on_change: Callable[[dict[str, Any]], None],
                 on_log: Callable[[str, str], None], poll_interval: float = POLL_INTERVAL) -> None:
        self._connect = connect
        self._on_change = on_change
        self._on_log = on_log
        self._poll_interval = poll_interval
        self._cond = threading.Condition()
        self._jobs: collections.deque[_Job] = collections.deque()
        self._closing = False
        self._urgent_waiting = False
        self._session: Any = None
        self._link_error = ""
        self._polls = 0
        self.state: dict[str, Any] = {
            "link": "connecting", "link_error": "", "device": None, "battery": None, "clock": None,
            "clock_read_at": None, "channels": {str(ch): _channel_state() for ch in CHANNELS},
            "busy": None, "progress": None, "polled_at": None,
        }
        self._ready: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._thread = threading.Thread(target=self._main, name="quorvel-console-device", daemon=True)

    # ------------------------------------------------------------ lifecycle

    def start(self, timeout: float | None = None) -> None:
        """Starts the thread and waits for the connection; raises what
        connecting raised (the thread has then ended)."""
        self._thread.start()
        self._ready.result(timeout)

    def close(self, timeout: float = 30.0) -> None:
        """Stops both channels, closes the session and ends the thread.
        Raises StopFailedError when the stop on closing failed."""
        with self._cond:
            self._closing = True
            self._cancel_pending("the console is closing")
            self._cond.notify_all()
        self._thread.join(timeout)
        if self._close_error is not None:
            raise self._close_error

    _close_error: BaseException | None = None

    @property
    def alive(self) -> bool:
        return self._thread.is_alive() and not self._closing

    # ------------------------------------------------------------ jobs

    def submit(self, name: str, run: Callable[[Any], Any]) -> concurrent.futures.Future[Any]:
        """Queues `run(session)`; its result or error ends up in the future."""
        return self._put(_Job(name, run, urgent=False))

    def stop(self, channel: int | None, why: str) -> concurrent.futures.Future[Any]:
        """Stops `channel` (None: both) before anything else that is queued;
        pending jobs that are not stops are cancelled."""
        def run(session: Any) -> None:
            if channel is None:
                session.stop_all()
            else:
                session.stop(channel)
        name = f"stop channel {channel}" if channel else "stop both channels"
        return self._put(_Job(f"{name} ({why})", run, urgent=True))

    def _put(self, job: _Job) -> concurrent.futures.Future[Any]:
        with self._cond:
            if self._closing or not self._thread.is_alive():
                job.future.set_exception(Cancelled(f"{job.name}: not sent, the console is closing"))
                return job.future
            if job.urgent:
                self._cancel_pending(f"not sent: {job.name} came first")
                position = sum(1 for queued in self._jobs if queued.urgent)
                self._jobs.insert(position, job)
                self._urgent_waiting = True
            else:
                self._jobs.append(job)
            self._cond.notify_all()
        return job.future

    def _cancel_pending(self, why: str) -> None:
        kept = collections.deque(job for job in self._jobs if job.urgent)
        for job in self._jobs:
            if not job.urgent:
                job.future.set_exception(Cancelled(f"{job.name}: {why}"))
                self._on_log("warn", f"{job.name}: {why}")
        self._jobs = kept

    def preempted(self) -> bool:
        """True when a stop is waiting: a long job (a history read) should
        give way now."""
        return self._urgent_waiting or self._closing

    # ------------------------------------------------------------ the thread

    def _main(self) -> None:
        try:
            self._session = self._connect()
        except BaseException as e:
            self._ready.set_exception(e)
            return
        try:
            self._read_device()
            self._poll(full=True)
        except StimulatorError:
            pass  # shown as the link's state; the console still serves
        self._ready.set_result(None)
        next_poll = time.monotonic() + self._poll_interval
        while True:
            with self._cond:
                while not self._jobs and not self._closing and time.monotonic() < next_poll:
                    self._cond.wait(next_poll - time.monotonic())
                if self._closing and not self._jobs:
                    break
                urgent = bool(self._jobs) and self._jobs[0].urgent
                job = self._jobs.popleft() if self._jobs and (urgent or time.monotonic() < next_poll) else None
                self._urgent_waiting = any(queued.urgent for queued in self._jobs)
            if job is None:  # the poll is due, and no stop waits
                self._poll(full=self._polls % SLOW_POLL_EVERY == 0)
                next_poll = time.monotonic() + self._poll_interval
                continue
            self._run(job)
            if job.urgent:
                self._poll(full=False)  # show the stop at once
        self._shutdown()

    def _run(self, job: _Job) -> None:
        if not job.future.set_running_or_notify_cancel():
            return
        try:
            result = job.run(self._session)
        except Preempted as e:
            job.future.set_exception(e)
        except StimulatorError as e:
            job.future.set_exception(e)
            self._note_link(e)
        except BaseException as e:  # a fault of the console itself: told, not fatal
            job.future.set_exception(e)
            self._on_log("error", f"{job.name}: unexpected {type(e).__name__}: {e}")
        else:
            job.future.set_result(result)

    def _shutdown(self) -> None:
        try:
            self._session.close()  # stops both channels while the link is up
            self._on_log("info", "session closed: both channels stopped, hub disconnected")
        except StimulatorError as e:
            self._close_error = e
            self._on_log("error", plain_words(e))
        self._set(link="closed")

    # ------------------------------------------------------------ state

    def _set(self, **changes: Any) -> None:
        self.state.update(changes)
        self._on_change(self.snapshot())

    def snapshot(self) -> dict[str, Any]:
        state = dict(self.state)
        state["channels"] = {ch: dict(values) for ch, values in self.state["channels"].items()}
        return state

    def channel(self, channel: int) -> dict[str, Any]:
        channels: dict[str, dict[str, Any]] = self.state["channels"]
        return channels[str(channel)]

    def record_setting(self, channel: int, name: str, value: Any) -> None:
        """Called on the owner thread by a job that read a setting back."""
        self.channel(channel)[name] = value
        self._set()

    def set_busy(self, busy: str | None, progress: dict[str, Any] | None = None) -> None:
        self._set(busy=busy, progress=progress)

    def _note_link(self, error: StimulatorError) -> None:
        if isinstance(error, (PortError, NoAnswerError, BadAnswerError)):
            text = plain_words(error)
            if text != self._link_error:
                self._link_error = text
                self._on_log("error", f"link: {text}")
            self._set(link="failing", link_error=text)

    def _read_device(self) -> None:
        session = self._session
        info = session.device_info()
        device = {name: getattr(info, name) for name in
                  ("serial", "model", "manufacturer", "firmware", "hardware", "software")}
        self.state.update(device=device, battery=info.battery)

    def _poll(self, full: bool) -> None:
        """Reads what the stimulator reports: stimulation per channel and
        the battery each time; settings and clock on a full poll."""
        session = self._session
        self._polls += 1
        try:
            channels = self.state["channels"]
            for ch in CHANNELS:
                channels[str(ch)]["stimulating"] = session.stimulating(ch)
            battery = session.battery()
            if full:
                for ch in CHANNELS:
                    for name in SETTINGS:
                        channels[str(ch)][name] = getattr(session, name)(ch)
                clock: datetime = session.clock()
                self.state.update(clock=clock.isoformat(), clock_read_at=time.time())
                if self.state["device"] is None:
                    self._read_device()
        except StimulatorError as e:
            self._note_link(e)
            return
        if self._link_error:
            self._link_error = ""
            self._on_log("info", "link: the hub answers again")
        self._set(link="connected", link_error="", battery=battery, polled_at=time.time())
