"""SIGTERM and SIGHUP end a program's sessions as an exception would.

A job runner, systemd or a container stop sends SIGTERM; a closed terminal
sends SIGHUP. Left to their default action, both kill the process at once,
and nothing would stop the stimulation. While a session is open (one made
with ``handle_signals=True``, the default), the layer has its own handler
for both, installed from the main thread: it stops both channels of every
such session, disconnects the hubs and closes the ports, and then

* calls the program's own handler for that signal, when it had one when the
  first session opened (the program goes on if that handler returns), or
* ends the process with the signal's usual status (the default action,
  restored, and the signal sent again), as if the layer were not there.

A signal that was ignored (SIG_IGN, e.g. SIGHUP under ``nohup``) stays
ignored. The handlers the program had come back when the last session
closes. SIGINT is left alone: it raises KeyboardInterrupt, which leaves the
``with`` block and closes the session.

A signal can arrive while the main thread is in the middle of an exchange
(a request written, its answer not yet read). The stop is then not
interleaved: it waits until that exchange is over (at most one read
timeout) and runs at once after it. When another thread holds the port, the
stop goes first after that thread's exchange.

To opt out, open the session with ``handle_signals=False`` (the program
then has to stop stimulation on these signals itself; :func:`close_all`
does it from a handler of its own).
"""

from __future__ import annotations

import logging
import os
import signal
import sys
import threading
import weakref
from types import FrameType
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    from .session import Stimulator

__all__ = ["SIGNALS", "close_all", "installed"]

log = logging.getLogger("quorvel_link.session")

#: The signals the layer handles while a session is open.
SIGNALS: tuple[signal.Signals, ...] = tuple(
    getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

_Handler = Union[Any, int, None]

_sessions: weakref.WeakSet[Stimulator] = weakref.WeakSet()
_previous: dict[int, _Handler] = {}
_pending: tuple[int, FrameType | None] | None = None
_guard = threading.RLock()


def installed() -> dict[int, _Handler]:
    """The signals the layer handles now, each with the handler it replaced."""
    return dict(_previous)


def enroll(session: Stimulator) -> None:
    """A session now open: the handlers are installed when called from the
    main thread (from another thread, they are installed by the next session
    opened in the main thread)."""
    with _guard:
        _sessions.add(session)
        if threading.current_thread() is not threading.main_thread():
            if not _previous:
                log.info("signals: the session was opened outside the main thread; SIGTERM and SIGHUP "
                         "are handled only once a session is opened in the main thread")
            return
        for number in SIGNALS:
            if number in _previous:
                continue
            current = signal.getsignal(number)
            if current is signal.SIG_IGN or current is None:
                continue  # ignored, or a handler not set from Python: left as it is
            signal.signal(number, _on_signal)
            _previous[number] = current


def withdraw(session: Stimulator) -> None:
    """A session closed: when it was the last, the program's handlers come back."""
    with _guard:
        _sessions.discard(session)
        if not _sessions:
            _restore()


def _restore() -> None:
    if threading.current_thread() is not threading.main_thread():
        return  # restored by the main thread, later (the handler alone does no harm)
    for number, previous in list(_previous.items()):
        if signal.getsignal(number) is _on_signal:
            signal.signal(number, previous if previous is not None else signal.SIG_DFL)
        del _previous[number]


def close_all(why: str = "") -> None:
    """Closes every open session that handles signals (both channels
    stopped, hub disconnected, port closed); errors are printed to stderr."""
    for session in list(_sessions):
        try:
            session.close()
        except Exception as e:  # every session is tried; the ending goes on
            _say(f"closing {session!r}{why}: {e}")


def _busy() -> bool:
    """Whether the calling thread is inside an exchange or a close of a
    session: a stop now would cut into it."""
    from .session import _open_sessions

    me = threading.get_ident()
    for session in list(_open_sessions) + list(_sessions):
        if session._line.owner == me or session._closing == me:
            return True
    return False


def _on_signal(number: int, frame: FrameType | None) -> None:
    global _pending
    if _busy():
        _pending = (number, frame)
        return
    _end(number, frame)


def exchange_done() -> None:
    """Called when a thread leaves an exchange or a close: a signal that
    came in the middle of one is acted on now."""
    global _pending
    if _pending is None or threading.current_thread() is not threading.main_thread() or _busy():
        return
    number, frame = _pending
    _pending = None
    _end(number, frame)


def _say(text: str) -> None:
    try:
        print(f"quorvel_link: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _end(number: int, frame: FrameType | None) -> None:
    name = signal.Signals(number).name
    previous = _previous.get(number, signal.SIG_DFL)
    count = len(_sessions)
    if count:
        _say(f"{name}: stopping stimulation and closing {count} session{'s' if count > 1 else ''}")
        close_all(f" on {name}")
    with _guard:
        _restore()
    if callable(previous):
        previous(number, frame)
        return
    if previous is signal.SIG_IGN:
        return
    # The default action, as if the layer had not been there.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    signal.signal(number, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
    signal.raise_signal(number)
    os._exit(128 + number)  # not reached: the signal ends the process
