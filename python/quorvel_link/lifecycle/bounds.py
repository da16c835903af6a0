"""How long a channel may stimulate, and the watchdog: :class:`Bounds`, the
one place that holds a session's bounds and tells both of their holders.

A session keeps, for each channel that stimulates, the deadline of its
start (``Stimulator.start(channel, duration=...)``, or the session's
``max_duration``), and with a ``watchdog`` the time of the program's last
sign of life. Two holders act on them:

* the session's timer thread (started when first needed) sends the stop at
  the deadline, or stops both channels when the program has shown no sign
  of life for the watchdog's interval while a channel stimulates;
* the guardian process holds the same deadlines and acts shortly after
  them when the timer could not (the program frozen, deadlocked, or busy in
  a C call that keeps the thread from running), or when the program died.

Every start, stop and sign of life goes through this object, which tells
both; a new guardian (at open, on a reconnect, or in place of one that
died) is handed the whole of the bounds at once (:meth:`hand_to`): the
watchdog and every channel that stimulates, with its deadline.

Deadlines are :func:`~quorvel_link.lifecycle.clock.now` seconds
(CLOCK_BOOTTIME): one that passed while the machine was suspended acts at
resume. The timer's own work is never a sign of life: only the program's
calls are.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import TYPE_CHECKING

from . import clock
from ..errors import GuardianError

if TYPE_CHECKING:
    from .guardian import Guardian

__all__ = ["Bounds"]


class Bounds:
    """Deadlines per channel and the watchdog of one session.

    `stop(channels, reason)` is called from the timer thread ("duration" or
    "watchdog"); `guardian()` gives the session's guardian now (None
    without one)."""

    def __init__(self, stop: Callable[[tuple[int, ...], str], None], watchdog: float | None,
                 guardian: Callable[[], Guardian | None] = lambda: None) -> None:
        self._stop = stop
        self._guardian = guardian
        self.watchdog = watchdog
        self._cond = threading.Condition()
        self._deadlines: dict[int, float | None] = {}  # the channels stimulating, as far as the session knows
        self._last_alive = clock.now()
        self._thread: threading.Thread | None = None
        self._ended = False

    @property
    def running(self) -> tuple[int, ...]:
        return tuple(sorted(self._deadlines))

    def deadline(self, channel: int) -> float | None:
        return self._deadlines.get(channel)

    def hand_to(self, guardian: Guardian) -> None:
        """Tells a new guardian the whole of the bounds: the watchdog and
        every channel that stimulates, with its deadline."""
        if self.watchdog is not None:
            guardian.watchdog(self.watchdog)
        for channel, deadline in list(self._deadlines.items()):
            guardian.started(channel, deadline)

    def alive(self) -> None:
        """A sign of life from the program's own code."""
        self._last_alive = clock.now()
        guardian = self._guardian()
        if guardian is not None and self._deadlines:
            try:
                guardian.alive()
            except GuardianError:
                pass  # noticed at the next exchange

    def started(self, channel: int, seconds: float | None) -> float | None:
        """`channel` stimulates from now, for at most `seconds` (None: no
        bound of its own); returns its deadline. The guardian is told first
        (before the start goes out, so a freeze right after is bounded); a
        GuardianError from it leaves the bounds as they were."""
        deadline = None if seconds is None else clock.now() + seconds
        guardian = self._guardian()
        if guardian is not None:
            guardian.started(channel, deadline)
        with self._cond:
            self._deadlines[channel] = deadline
            self._last_alive = clock.now()
            if (deadline is not None or self.watchdog is not None) and self._thread is None and not self._ended:
                self._thread = threading.Thread(target=self._run, name="quorvel_link bounds", daemon=True)
                self._thread.start()
            self._cond.notify_all()
        return deadline

    def stopped(self, channel: int, *, tell: bool = True) -> None:
        """`channel` no longer stimulates; the guardian is told unless
        `tell` is false (it was the guardian that stopped it)."""
        with self._cond:
            self._deadlines.pop(channel, None)
            self._cond.notify_all()
        guardian = self._guardian() if tell else None
        if guardian is not None:
            try:
                guardian.stopped(channel)
            except GuardianError:
                pass  # noticed at the next exchange

    def end(self) -> None:
        """The session ended: nothing stimulates, the timer thread ends."""
        with self._cond:
            self._ended = True
            self._thread = None
            self._deadlines.clear()
            self._cond.notify_all()

    def reopen(self) -> None:
        """The session opens again (a reconnect after the close)."""
        with self._cond:
            self._ended = False

    def _due(self) -> tuple[float | None, tuple[int, ...], str]:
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
                    if self._ended or self._thread is not threading.current_thread():
                        return
                    when, channels, reason = self._due()
                    if when is not None and when <= clock.now():
                        for channel in channels:
                            self._deadlines.pop(channel, None)
                        break
                    clock.wait_until(self._cond, when)
            try:
                self._stop(channels, reason)
            except Exception:  # reported by the session; the guardian is the second holder
                pass
