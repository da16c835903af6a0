"""One exchange at a time on a session's port, with stops first.

:class:`ExchangeLock` is held for one request and its answer. A thread that
already holds it may take it again (a nested exchange is part of the
outer one). Ordinary exchanges take turns in the order they asked (a thread
that reads record after record does not keep out one that polls). A stop
asks with priority: while a stop is waiting, ordinary exchanges wait too,
so the stop goes next, whatever else is queued.

The condition's lock is reentrant so that a signal handler, which runs in
the main thread between two bytecodes, can ask for the lock even when the
main thread was interrupted inside this class's own bookkeeping.

The outermost hold of a thread is reported to
:mod:`quorvel_link.lifecycle.signals` (taken, and let go once the lock is
free again): that is where a signal that came during an exchange is acted on."""

from __future__ import annotations

import collections
import contextlib
import threading
from collections.abc import Iterator

from .lifecycle import signals

__all__ = ["ExchangeLock"]


class ExchangeLock:
    """The turn to use the port: one owner thread at a time, stops first."""

    def __init__(self) -> None:
        self._cond = threading.Condition(threading.RLock())
        self._owner: int | None = None
        self._depth = 0
        self._stops = 0
        self._queue: collections.deque[object] = collections.deque()  # ordinary turns, in order

    @property
    def owner(self) -> int | None:
        """The ident of the thread that holds the lock, or None."""
        return self._owner

    def held_here(self) -> bool:
        """Whether the calling thread holds the lock."""
        return self._owner == threading.get_ident()

    @contextlib.contextmanager
    def hold(self, *, stop: bool = False) -> Iterator[bool]:
        """Holds the lock for the body; yields True for the outermost hold
        of this thread, False for a nested one. `stop`: ask with priority."""
        me = threading.get_ident()
        with self._cond:
            if self._owner == me:
                self._depth += 1
                outer = False
            else:
                turn = object()
                if stop:
                    self._stops += 1
                else:
                    self._queue.append(turn)
                try:
                    while self._owner is not None or (not stop and (self._stops or self._queue[0] is not turn)):
                        self._cond.wait()
                finally:
                    if stop:
                        self._stops -= 1
                    else:
                        self._queue.remove(turn)  # taken, or given up (an interruption)
                        self._cond.notify_all()
                self._owner = me
                self._depth = 1
                outer = True
                signals.held()
        try:
            yield outer
        finally:
            with self._cond:
                self._depth -= 1
                if self._depth == 0:
                    self._owner = None
                    self._cond.notify_all()
            if outer:
                signals.released()
