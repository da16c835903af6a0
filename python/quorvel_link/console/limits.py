"""Limits on the console's connections, so that a Stop all over a new
connection always gets through.

* A connection that has not sent a whole request head within
  :data:`HEAD_TIMEOUT` seconds of opening (or of its last answer) is
  closed; one idle after an answer is closed after :data:`IDLE_TIMEOUT`
  seconds (the server's keep-alive timeout).
* The console keeps :data:`HEADROOM` descriptors free under its limit of
  open files: when the connections reach the rest, the longest idle ones
  (none with a request under way, never a WebSocket) are closed to make
  room for the new one.
"""

from __future__ import annotations

import asyncio
import resource
import time
from typing import Any

from uvicorn.protocols.http.h11_impl import H11Protocol

__all__ = ["BoundedH11Protocol", "bounded_protocol", "connection_cap", "IDLE_TIMEOUT", "HEAD_TIMEOUT", "HEADROOM",
           "BACKLOG"]

#: Seconds an idle connection stays open after an answer.
IDLE_TIMEOUT = 5.0
#: Seconds a connection has to send a whole request head.
HEAD_TIMEOUT = 10.0
#: Descriptors kept free for the port, the guardian, the log, exports, the page's files and one burst of
#: connections taken at once (the listening queue).
HEADROOM = 96
#: Connections waiting in the listening queue; the server takes up to this many in one go.
BACKLOG = 32


def connection_cap() -> int:
    """How many connections the console keeps open at most."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return 1 << 16
    return max(8, soft - HEADROOM)


class BoundedH11Protocol(H11Protocol):
    """The server's HTTP/1.1 protocol with a deadline for a request head and
    a cap on the connections (set ``cap`` on a subclass)."""

    cap = 1 << 16

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._idle_since = time.monotonic()
        self._head_deadline: asyncio.TimerHandle | None = self.loop.call_later(HEAD_TIMEOUT, self._too_slow)
        if len(self.connections) > self.cap:
            self._make_room()

    def connection_lost(self, exc: Exception | None) -> None:
        self._cancel_deadline()
        super().connection_lost(exc)

    def on_response_complete(self) -> None:
        super().on_response_complete()
        self._idle_since = time.monotonic()
        self._cancel_deadline()
        if not self.transport.is_closing():
            self._head_deadline = self.loop.call_later(HEAD_TIMEOUT, self._too_slow)

    def _cancel_deadline(self) -> None:
        deadline, self._head_deadline = getattr(self, "_head_deadline", None), None
        if deadline is not None:
            deadline.cancel()

    def _serving(self) -> bool:
        """A request is being answered (its head came whole)."""
        return self.cycle is not None and not self.cycle.response_complete

    def _idle(self) -> bool:
        """Still this protocol's connection (not upgraded to a WebSocket),
        open, and not answering a request."""
        transport: Any = self.transport
        return transport.get_protocol() is self and not transport.is_closing() and not self._serving()

    def _too_slow(self) -> None:
        self._head_deadline = None
        if self._idle():
            self.transport.close()

    def _make_room(self) -> None:
        open_ = [connection for connection in self.connections if not connection.transport.is_closing()]
        idle = sorted((connection for connection in open_
                       if isinstance(connection, BoundedH11Protocol) and connection is not self
                       and connection._idle()), key=lambda connection: connection._idle_since)
        for connection in idle[:len(open_) - self.cap]:
            connection.transport.close()


def bounded_protocol(cap: int) -> type[BoundedH11Protocol]:
    return type("BoundedH11Protocol", (BoundedH11Protocol,), {"cap": cap})
