"""How long a channel may stimulate, and the watchdog: the session's own
timer.

A session keeps, for each channel it started, the deadline of that start
(``Stimulator.start(channel, duration=...)``, or the session's
``max_duration``), and with a ``watchdog`` the time of the program's last
sign of life. One timer thread per session (started when first needed)
sends the stop at the deadline, or stops both channels when the program
has shown no sign of life for the watchdog's interval while a channel
stimulates. It is the first of two holders of these bounds: the guardian
process holds the same deadlines and acts shortly after them when this
thread could not (the program frozen, deadlocked, or busy in a C call
that keeps this thread from running).

The timer's own work is never a sign of life: only the program's calls are.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable

__all__ = ["Bounds"]


class Bounds:
    """Deadlines per channel and the watchdog of one session. `stop(channels,
    reason)` is called from the timer thread ("duration" or "watchdog")."""

    def __init__(self, stop: Callable[[tuple[int, ...], str], None], watchdog: float | None) -> None:
        self._stop = stop
        self.watchdog = watchdog
        self._cond = threading.Condition()
        self._deadlines: dict[int, float | None] = {}  # the channels stimulating, as far as the session knows
        self._last_alive = time.monotonic()
        self._thread: threading.Thread | None = None
        self._ended = False

    @property
    def running(self) -> tuple[int, ...]:
        return tuple(sorted(self._deadlines))

    def deadline(self, channel: int) -> float | None:
        return self._deadlines.get(channel)

    def alive(self) -> None:
        self._last_alive = time.monotonic()

    def started(self, channel: int, deadline: float | None) -> None:
        with self._cond:
            self._deadlines[channel] = deadline
            self._last_alive = time.monotonic()
            if (deadline is not None or self.watchdog is not None) and self._thread is None:
                self._thread = threading.Thread(target=self._run, name="quorvel_link bounds", daemon=True)
                self._thread.start()
            self._cond.notify_all()

    def stopped(self, channel: int) -> None:
        with self._cond:
            self._deadlines.pop(channel, None)
            self._cond.notify_all()

    def end(self) -> None:
        with self._cond:
            self._ended = True
            self._deadlines.clear()
            self._cond.notify_all()

    def _due(self, now: float) -> tuple[float | None, tuple[int, ...], str]:
        """(when the next bound falls, the channels it stops, why)."""
        best: tuple[float | None, tuple[int, ...], str] = (None, (), "")
        for channel, deadline in self._deadlines.items():
            if deadline is not None and (best[0] is None or deadline < best[0]):
                best = (deadline, (channel,), "duration")
        if self.watchdog is not None and self._deadlines:
            bark = self._last_alive + self.watchdog
            if best[0] is None or bark < best[0]:
                best = (bark, (1, 2), "watchdog")  # both channels, as the guardian does
        return best

    def _run(self) -> None:
        while True:
            with self._cond:
                while True:
                    if self._ended:
                        return
                    now = time.monotonic()
                    when, channels, reason = self._due(now)
                    if when is not None and when <= now:
                        for channel in channels:
                            self._deadlines.pop(channel, None)
                        break
                    self._cond.wait(None if when is None else when - now)
            try:
                self._stop(channels, reason)
            except Exception:  # reported by the session; the guardian is the second holder
                pass
