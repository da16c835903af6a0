"""SIGTERM and SIGHUP end a program's sessions as an exception would.

A job runner, systemd or a container stop sends SIGTERM; a closed terminal
sends SIGHUP. Left to their default action, both kill the process at once,
and nothing would stop the stimulation. While a session is open (one made
with ``handle_signals=True``, the default), the layer has its own handler
for both, installed from the main thread: it closes every such session of
this process (both channels stopped, the hub disconnected, the port
closed), and then

* calls the program's own handler for that signal, when it had one when the
  first session opened (the program goes on if that handler returns), or
* ends the process with the signal's usual status (the default action,
  restored, and the signal sent again), as if the layer were not there.

A signal that was ignored (SIG_IGN, e.g. SIGHUP under ``nohup``) stays
ignored. The handlers the program had come back when the last session
closes. SIGINT is left alone: it raises KeyboardInterrupt, which leaves the
``with`` block and closes the session.

The one rule for timing lives here, and every path that holds a port
(exchanges, the proof, a reconnect, the close) goes through it because they
all hold the session's exchange lock: a signal that comes while the main
thread holds an exchange lock is acted on the moment it lets go of the last
one (:func:`held` and :func:`released`, called by the lock), so a stop never
cuts into an answer. A signal that comes while the main thread only waits
(for the lock, for a timer) is acted on at once, and a long wait inside a
held lock (the proof of the line) gives up when a signal is
:func:`waiting`.

A child process (``os.fork``, a multiprocessing worker) never acts on its
parent's sessions: its handler finds no session of its own, and does what
the program's handler would have done.

To opt out, open the session with ``handle_signals=False`` (the program
then has to stop stimulation on these signals itself; :func:`close_all`
does it from a handler of its own).
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from types import FrameType
from typing import Any, Union

from . import clock, registry

__all__ = ["SIGNALS", "close_all", "installed", "install", "restore", "held", "released", "waiting", "ending",
           "ending_since"]

#: The signals the layer handles while a session is open.
SIGNALS: tuple[signal.Signals, ...] = tuple(
    getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

_Handler = Union[Any, int, None]

_previous: dict[int, _Handler] = {}
_pending: tuple[int, FrameType | None] | None = None
_came: float | None = None  # when the signal that waits (or is being acted on) came: clock.now()
_ending: float | None = None  # while a signal's sessions are being closed: when it came
_depth = 0  # exchange locks the main thread holds now


def installed() -> dict[int, _Handler]:
    """The signals the layer handles now, each with the handler it replaced."""
    return dict(_previous)


def install() -> None:
    """Installs the handlers (from the main thread; from another thread the
    next session opened in the main thread installs them)."""
    if threading.current_thread() is not threading.main_thread():
        return
    for number in SIGNALS:
        if number in _previous:
            continue
        current = signal.getsignal(number)
        if current is signal.SIG_IGN or current is None:
            continue  # ignored, or a handler not set from Python: left as it is
        signal.signal(number, _on_signal)
        _previous[number] = current


def restore() -> None:
    """The program's handlers back, when no session that handles signals is
    open any more (from the main thread; elsewhere the handler stays, and
    does no harm: with no session it does what the program's would)."""
    if registry.open_sessions(signals=True) or threading.current_thread() is not threading.main_thread():
        return
    for number, previous in list(_previous.items()):
        if signal.getsignal(number) is _on_signal:
            signal.signal(number, previous if previous is not None else signal.SIG_DFL)
        del _previous[number]


def close_all(why: str = "") -> None:
    """Closes every open session of this process that handles signals (both
    channels stopped, hub disconnected, port closed); errors go to stderr."""
    for session in registry.open_sessions(signals=True):
        try:
            session.close()
        except Exception as e:  # every session is tried; the ending goes on
            _say(f"closing {session!r}{why}: {e}")


# ---------------------------------------------------------------- the one rule


def held() -> None:
    """An exchange lock was taken (its outermost hold) by the calling thread."""
    global _depth
    if threading.current_thread() is threading.main_thread():
        _depth += 1


def released() -> None:
    """An exchange lock was let go (its outermost hold): a signal that came
    while the main thread held it is acted on now, once it holds none."""
    global _depth, _pending
    if threading.current_thread() is not threading.main_thread():
        return
    _depth = max(0, _depth - 1)
    if _depth or _pending is None:
        return
    number, frame = _pending
    _pending = None
    _end(number, frame)


def ending() -> bool:
    """Whether a signal is ending the program now (its sessions are being
    closed): a close on a silent line then waits for no answer."""
    return _ending is not None


def ending_since() -> float | None:
    """While a signal is ending the program: when it came
    (:func:`~quorvel_link.lifecycle.clock.now`), so that the close can keep
    to a budget counted from it; else None."""
    return _ending


def waiting() -> bool:
    """Whether a signal waits for the main thread to let go of the port
    (a long wait inside an exchange gives up for it)."""
    return _pending is not None and threading.current_thread() is threading.main_thread()


def _on_signal(number: int, frame: FrameType | None) -> None:
    global _pending, _came
    if _came is None:
        _came = clock.now()
    if _depth:
        _pending = (number, frame)
        return
    _end(number, frame)


def _say(text: str) -> None:
    try:
        print(f"quorvel_link: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass


def _end(number: int, frame: FrameType | None) -> None:
    global _ending, _came
    came, _came = (_came if _came is not None else clock.now()), None
    name = signal.Signals(number).name
    previous = _previous.get(number, signal.SIG_DFL)
    sessions = registry.open_sessions(signals=True)
    if sessions:
        count = len(sessions)
        _say(f"{name}: stopping stimulation and closing {count} session{'s' if count > 1 else ''}")
        _ending = came
        try:
            close_all(f" on {name}")
        finally:
            _ending = None
    restore()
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


def _in_child() -> None:
    # A forked child holds none of its parent's locks, and no signal of the
    # parent's waits for it.
    global _depth, _pending, _came
    _depth = 0
    _pending = None
    _came = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)
