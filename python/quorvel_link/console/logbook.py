"""Writing to the console's terminal without ever depending on it.

A terminal that has gone, a pipe whose reader has closed, a full disk or a
pipe nobody reads: a write to stderr then raises, or blocks for good. The
console's safety (the dead-man, signals, stops) must not wait for that, so
every line meant for the terminal goes through :class:`Outlet`: a bounded
queue that one writer thread empties. Writing never raises and never
blocks the caller; when the queue is full, or the stream has failed, lines
are dropped (and counted).
"""

from __future__ import annotations

import queue
import threading
import time
from typing import TextIO

__all__ = ["Outlet"]

QUEUE_LINES = 1000


class Outlet:
    """A text stream over `stream` whose writes never raise or block.

    It can stand in for ``sys.stderr`` (``write``, ``flush`` and the usual
    attributes), so that what the libraries print goes the same way."""

    def __init__(self, stream: TextIO | None, name: str = "quorvel-console-log") -> None:
        self._stream = stream
        self._queue: queue.Queue[str] = queue.Queue(QUEUE_LINES)
        self.dropped = 0
        self.failed: str | None = None  # why the last write to the stream failed
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    # the parts of a text stream that libraries use
    encoding = "utf-8"
    errors = "replace"

    def write(self, text: str) -> int:
        try:
            self._queue.put_nowait(str(text))
        except Exception:  # noqa: BLE001 - full: a write for the terminal never fails or waits
            self.dropped += 1
        return len(text)

    def line(self, text: str) -> None:
        self.write(text + "\n")

    def flush(self) -> None:
        """Returns at once: the writer thread flushes after each line."""

    def isatty(self) -> bool:
        return False

    def fileno(self) -> int:
        raise OSError("the console's log stream has no file descriptor")

    def writable(self) -> bool:
        return True

    def drain(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds until every queued line is written
        (or dropped); True when it is."""
        deadline = time.monotonic() + timeout
        while self._queue.unfinished_tasks:
            if time.monotonic() >= deadline or not self._thread.is_alive():
                return False
            time.sleep(0.01)
        return True

    def _run(self) -> None:
        while True:
            text = self._queue.get()
            try:
                if self._stream is None:
                    raise OSError("no stream")
                self._stream.write(text)
                self._stream.flush()
            except Exception as e:  # noqa: BLE001 - the line is lost, nothing else
                self.failed = str(e) or type(e).__name__
                self.dropped += 1
            self._queue.task_done()
