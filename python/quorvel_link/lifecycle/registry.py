"""The one registry of open sessions.

A session is listed from the moment it is connected until its close is
complete. Each belongs to the process that opened it: a child process
(``os.fork``, a multiprocessing worker started by fork) inherits the
objects but never the sessions. Right after a fork the child forgets
them all: they refuse every use there, and the child's exit, its signal
handlers and its garbage collector never stop, disconnect or close what the
parent opened, nor touch the parent's guardian.

At interpreter exit, every session still open in this process is closed
(stimulation stopped)."""

from __future__ import annotations

import atexit
import os
import sys
import weakref
from typing import Any, Protocol

__all__ = ["add", "discard", "open_sessions", "close_at_exit"]


class _Session(Protocol):
    handle_signals: bool

    def close(self) -> None: ...

    def _forsake(self) -> None: ...


_sessions: weakref.WeakSet[Any] = weakref.WeakSet()


def add(session: _Session) -> None:
    _sessions.add(session)


def discard(session: _Session) -> None:
    _sessions.discard(session)


def open_sessions(*, signals: bool = False) -> list[Any]:
    """The sessions open in this process (only those that handle signals
    with `signals`)."""
    return [session for session in list(_sessions) if not signals or session.handle_signals]


@atexit.register
def close_at_exit() -> None:
    """A script that ends (or dies of an exception) without closing its
    session still stops stimulation: each open session is closed here."""
    for session in open_sessions():
        try:
            session.close()
        except Exception as e:
            try:
                print(f"quorvel_link: closing {session!r} at exit: {e}", file=sys.stderr)
            except (OSError, ValueError, AttributeError):
                pass


def _in_child() -> None:
    sessions = list(_sessions)
    _sessions.clear()
    for session in sessions:
        try:
            session._forsake()
        except Exception:  # nothing of the parent's may stop the child
            pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)
