"""A one-line progress display for the history read: records read, the
total the stimulator announced, the rate and the time left.

    with Progress(sys.stderr) as progress:
        stimulator.export(path, progress=progress.update)

Drawn only when the stream is a terminal, at most every `interval`
seconds (and once more at the end); silent otherwise, so that a pipe or a
log file gets no carriage returns. The rate is that of the read itself:
from the first update (the read's start) to the latest.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from types import TracebackType
from typing import TextIO

__all__ = ["Progress", "describe"]


def duration(seconds: float) -> str:
    """'0:07', '12:30', '1:02:03'."""
    whole = int(seconds + 0.5)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{secs:02}" if hours else f"{minutes}:{secs:02}"


def describe(read: int, total: int | None, elapsed: float) -> str:
    """The text of one progress line."""
    rate = read / elapsed if elapsed > 0 and read else None
    shown = f"{read}/{total}" if total is not None else f"{read}"
    parts = [f"reading history: {shown} records"]
    if total:
        parts.append(f"{min(read, total) * 100 // total}%")
    if rate is not None:
        parts.append(f"{rate:.1f} records/s")
        if total is not None and total >= read:
            parts.append(f"ETA {duration((total - read) / rate)}")
    return ", ".join(parts)


class Progress:
    def __init__(self, stream: TextIO, *, interval: float = 0.1,
                 clock: Callable[[], float] = time.monotonic):
        self.stream = stream
        self.live = bool(getattr(stream, "isatty", lambda: False)())
        self.interval = interval
        self.clock = clock
        self.started: float | None = None  # the first update
        self.updated_at: float | None = None  # the latest
        self.drawn_at: float | None = None
        self.read = 0
        self.total: int | None = None
        self.width = 0  # of the last line drawn, to blank a shorter one

    def update(self, read: int, total: int | None) -> None:
        """The history reader's callback: `read` records so far of `total`
        announced (None: the stimulator gave no count)."""
        self.read, self.total = read, total
        now = self.clock()
        if self.started is None:
            self.started = now
        self.updated_at = now
        if self.drawn_at is None or now - self.drawn_at >= self.interval:
            self.draw(now)

    def draw(self, now: float) -> None:
        if not self.live:
            return
        line = describe(self.read, self.total, now - (self.started if self.started is not None else now))
        self.stream.write("\r" + line.ljust(self.width))
        self.stream.flush()
        self.width = len(line)
        self.drawn_at = now

    def close(self) -> None:
        """The final state, as of the latest update, then the end of the line."""
        if self.live and (self.read or self.drawn_at is not None):
            self.draw(self.updated_at if self.updated_at is not None else self.clock())
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()
