"""The clock of every deadline of a session: CLOCK_BOOTTIME.

Seconds since boot, counting the time the machine was suspended (where the
system has no such clock, the monotonic clock). A channel started for 30 s
before a laptop's lid was closed is due when the machine resumes, and the
guardian process reads the same clock, so a deadline means the same instant
to both holders of the bounds.

Waits on a deadline are taken in slices of at most :data:`SLICE` seconds:
a thread's wait does not count the time the machine was suspended, so a
deadline that passed meanwhile is noticed within one slice of the resume.
"""

from __future__ import annotations

import threading
import time

__all__ = ["SLICE", "now", "wait_until"]

#: The longest single wait on a deadline, in seconds.
SLICE = 0.25

_CLOCK = getattr(time, "CLOCK_BOOTTIME", time.CLOCK_MONOTONIC)


def now() -> float:
    """Seconds on the deadlines' clock."""
    return time.clock_gettime(_CLOCK)


def wait_until(cond: threading.Condition, deadline: float | None) -> None:
    """Waits on `cond` (held by the caller) until it is notified or
    `deadline` (:func:`now` seconds; None: until notified) comes, whichever
    is first; wakes at least every :data:`SLICE` seconds while a deadline
    is pending, so the caller looks again after a suspend."""
    if deadline is None:
        cond.wait()
        return
    left = deadline - now()
    if left > 0:
        cond.wait(min(left, SLICE))
