"""The port wrapper of the session layer: logs the traffic and remembers
what the port actually returned.

The driver answers False for a silent hub and for a wrong answer alike, and
a failed read raises the same TypeError in both cases. The session tells
them apart from the bytes that came back, which the driver does not hand
out: a :class:`Wire` stands in for the hub's port (it is assigned to the
driver's public ``ser`` attribute), passes every call through to the real
port and keeps, for each request written, the bytes read back for it.

Every frame out and every answer in is logged, in hex, at DEBUG on the
``quorvel_link.wire`` logger::

    -> 23 21 45 10 01 14 24 5e
    <- 10 00
"""

from __future__ import annotations

import collections
import logging
import select
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

__all__ = ["Wire", "Exchange", "log"]

log = logging.getLogger("quorvel_link.wire")

KEEP = 32  # exchanges remembered
SPIN_LIMIT = 0.0005  # seconds: a shorter watch for more bytes asks the port instead of sleeping


@dataclass
class Exchange:
    """One request and what the port returned for it.

    ``number`` counts the requests written through the wire from 1;
    ``sent`` is the request as written, ``received`` every byte read after
    it until the next request, ``sent_at`` when it was written
    (``time.monotonic()``)."""

    number: int
    sent: bytes
    received: bytearray = field(default_factory=bytearray)
    sent_at: float = 0.0


class Wire:
    """Stands in for a serial port (``serial.Serial`` or anything with its
    interface), passing every call and attribute through to it.

    ``write`` starts a new :class:`Exchange`; ``read`` adds the bytes it
    returns to the current one. The last exchanges are kept
    (:meth:`since`, :attr:`last`)."""

    def __init__(self, port: Any) -> None:
        object.__setattr__(self, "_wire_port", port)
        object.__setattr__(self, "_wire_count", 0)
        object.__setattr__(self, "_wire_kept", collections.deque(maxlen=KEEP))
        object.__setattr__(self, "_wire_parts", None)

    # ---------------------------------------------------------- for the layer

    @property
    def inner(self) -> Any:
        """The real port."""
        return self._wire_port

    @property
    def count(self) -> int:
        """How many requests have been written so far."""
        count: int = self._wire_count
        return count

    @property
    def last(self) -> Exchange | None:
        """The latest exchange, or None before the first request."""
        kept: collections.deque[Exchange] = self._wire_kept
        return kept[-1] if kept else None

    def since(self, count: int) -> list[Exchange]:
        """The exchanges after the first `count` requests (those whose
        number is greater than `count`), oldest first."""
        kept: collections.deque[Exchange] = self._wire_kept
        return [exchange for exchange in kept if exchange.number > count]

    def pending(self) -> int:
        """Bytes waiting in the port's input (0 when the port is closed or
        cannot say)."""
        if getattr(self._wire_port, "is_open", True) is not True:
            return 0
        waiting = getattr(self._wire_port, "in_waiting", 0)
        return waiting if isinstance(waiting, int) else 0

    def take_pending(self) -> bytes:
        """Reads and returns the bytes waiting in the input, without waiting
        for more: answers that came late or were longer than asked for."""
        waiting = self.pending()
        if not waiting:
            return b""
        data = bytes(self._wire_port.read(waiting))
        if data and log.isEnabledFor(logging.DEBUG):
            log.debug("<- %s  (left over from an earlier answer)", data.hex(" "))
        return data

    def drain(self, quiet: float) -> bytes:
        """Reads and returns whatever arrives until the line has been quiet
        for `quiet` seconds: the rest of an answer still on its way."""
        port = self._wire_port
        saved = port.timeout
        port.timeout = quiet
        data = bytearray()
        try:
            while chunk := port.read(4096):
                data += chunk
        finally:
            port.timeout = saved
        if data and log.isEnabledFor(logging.DEBUG):
            log.debug("<- %s  (drained)", bytes(data).hex(" "))
        return bytes(data)

    def read_for(self, seconds: float) -> bytes:
        """Reads what arrives within `seconds`: nothing when the line stays
        quiet that long, else the first bytes and whatever is waiting with
        them. Kept with the current exchange and logged like :meth:`read`."""
        port = self._wire_port
        fd = getattr(port, "fd", None)
        if isinstance(fd, int) and fd >= 0 and getattr(port, "is_open", False) is True:
            # A wait on the descriptor itself: the port's timeout (two
            # tcsetattr calls to set and restore) is left as it is.
            data = b""
            if self._arrives(fd, seconds):
                data = bytes(port.read(max(self.pending(), 1)))
        else:
            saved = port.timeout
            port.timeout = max(seconds, 0.0)
            try:
                data = bytes(port.read(1))
                if data:
                    waiting = self.pending()
                    if waiting:
                        data += bytes(port.read(waiting))
            finally:
                port.timeout = saved
        kept: collections.deque[Exchange] = self._wire_kept
        if data and kept:
            kept[-1].received += data
        if data and log.isEnabledFor(logging.DEBUG):
            log.debug("<- %s", data.hex(" "))
        return data

    def _arrives(self, fd: int, seconds: float) -> bool:
        """Whether a byte arrives on `fd` within `seconds`. A window of a
        few byte times is watched by asking the port (a sleep would cost a
        timer's slack and a wake-up, several times the window); a longer
        one is slept in ``select``."""
        if self.pending():
            return True
        if seconds > SPIN_LIMIT:
            return bool(select.select([fd], [], [], seconds)[0])
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            if self.pending():
                return True
        return bool(self.pending())

    @contextmanager
    def reading_in_parts(self, head: int, more: Callable[[bytes], bool],
                         idle: Callable[[], object] | None = None) -> Iterator[None]:
        """Within the block, the next :meth:`read` is served in two steps:
        its first `head` bytes, then the rest of the size asked for only
        when `more(those bytes)` is true. For an answer whose head tells its
        length (an EPG answer with a failure status has no data bytes): the
        read returns as soon as a short answer is whole instead of waiting
        out the timeout, and the caller gets the bytes one read would have
        given it. `idle` is called once before that read starts, while the
        request is still on its way (work that need not wait for the
        answer); an exception from it is not raised there."""
        object.__setattr__(self, "_wire_parts", (head, more, idle))
        try:
            yield
        finally:
            object.__setattr__(self, "_wire_parts", None)

    def _read_parts(self, size: int, head: int, more: Callable[[bytes], bool],
                    idle: Callable[[], object] | None) -> bytes:
        if idle is not None:
            try:
                idle()
            except Exception as e:  # the caller does that work again and meets it there
                log.debug("work while waiting for an answer failed: %r", e)
        port = self._wire_port
        first = bytes(port.read(min(head, size)))
        if size <= head or len(first) < head or not more(first):
            return first
        return first + bytes(port.read(size - head))

    # ---------------------------------------------------------- the port

    def write(self, data: bytes) -> Any:
        """Writes `data` to the port: a new exchange, logged."""
        kept: collections.deque[Exchange] = self._wire_kept
        number = self._wire_count + 1
        object.__setattr__(self, "_wire_count", number)
        kept.append(Exchange(number, bytes(data), sent_at=time.monotonic()))
        if log.isEnabledFor(logging.DEBUG):
            log.debug("-> %s", bytes(data).hex(" "))
        return self._wire_port.write(data)

    def read(self, size: int = 1) -> bytes:
        """Reads up to `size` bytes from the port (fewer when its timeout
        expires), kept with the current exchange and logged."""
        try:
            parts = self._wire_parts
            if parts is None:
                data: bytes = self._wire_port.read(size)
            else:
                object.__setattr__(self, "_wire_parts", None)
                data = self._read_parts(size, *parts)
        except Exception as e:
            log.debug("<- failed: %s", e)
            raise
        kept: collections.deque[Exchange] = self._wire_kept
        if kept:
            kept[-1].received += data
        if log.isEnabledFor(logging.DEBUG):
            if data:
                log.debug("<- %s", bytes(data).hex(" "))
            else:
                log.debug("<- nothing within %s s (%d asked for)", getattr(self._wire_port, "timeout", "?"), size)
        return data

    def flushOutput(self) -> None:
        """Waits until what was written has left (``flush``) and discards
        nothing. The driver calls this right after reading an answer; when
        that answer came at once (bytes that were no answer to it), the
        request may not have left yet, and discarding pending output would
        drop the request itself, a stop included."""
        self._wire_port.flush()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._wire_port, name)

    def __setattr__(self, name: str, value: Any) -> None:
        setattr(self._wire_port, name, value)

    def __repr__(self) -> str:
        return f"Wire({self._wire_port!r})"
