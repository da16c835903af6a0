"""The program's side of its guardian process.

Each session on a local serial port has a guardian: ``quorvel-guardian``,
a small native program installed beside this file, that stops stimulation
when the program cannot:

* when the program is gone without closing its session (SIGKILL, the
  out-of-memory killer, ``os._exit``, a crash), it waits for a quiet line,
  sends the stop of both channels and the disconnect, and says so on the
  program's standard error and in its log file;
* while the program lives, it holds the same bounds as the session (each
  channel's deadline, the watchdog) and acts shortly after one runs out
  when the program did not (frozen by SIGSTOP, hung, busy inside a C call).

The guardian holds the very descriptor of the program's open port (the
same open file description, so the program's exclusive lock on the port is
held until the guardian has finished: no other program can take the port
in between). The two talk over a socket pair in text lines; an exchange of
the program holds a record lock on a small memory file that the guardian
takes before it writes while the program lives, so that it never cuts into
an exchange that is still going on.

Everything this class opens is close-on-exec and kept at descriptor 3 or
above (a program started with its standard streams closed would otherwise
find its prints in the guardian's socket); the guardian inherits its three
descriptors and nothing else.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import math
import os
import select
import socket
import subprocess
import sys
import time
from types import TracebackType

from ..errors import GuardianError

__all__ = ["Guardian", "guardian_binary"]

#: (event, channels, reason, ok): "acting" before the guardian takes the
#: line (channels empty), "acted" after, with ok whether each stop was confirmed.
Event = tuple[str, tuple[int, ...], str, bool]


def guardian_binary() -> str:
    """The guardian program: $QLH_GUARDIAN, else quorvel-guardian beside this file."""
    return os.environ.get("QLH_GUARDIAN") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "quorvel-guardian")


def _high(fd: int) -> int:
    """A close-on-exec copy of `fd` numbered 3 or above (`fd` itself when it is)."""
    return fd if fd >= 3 else fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)


def _identity(fd: int) -> tuple[int, int]:
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


def _usable_stderr(port_fd: int) -> bool:
    """Whether descriptor 2 is the program's standard error: the program
    started with one (else number 2 is whatever was opened first, the
    port or a pipe of pyserial's), it is still open, and it is not the port."""
    if sys.__stderr__ is None or port_fd == 2:
        return False
    try:
        fcntl.fcntl(2, fcntl.F_GETFD)
    except OSError:
        return False
    return True


def _why_not_started(e: OSError, binary: str) -> str:
    head = "the guardian process (which stops stimulation if this program dies) could not be started: "
    if e.errno in (errno.EMFILE, errno.ENFILE):
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        where = f"this process may have {soft}" if e.errno == errno.EMFILE else "the system's limit"
        return head + (f"too many open files ({where}); close files the program does not need or raise the "
                       f"limit (ulimit -n), then open the session again")
    if e.errno in (errno.ENOENT, errno.EACCES, errno.ENOEXEC, errno.EPERM) and (
            e.filename in (None, binary) or not os.access(binary, os.X_OK)):
        return head + (f"its program {binary} is missing or cannot be run ({e.strerror}); reinstall the "
                       f"package (pip install --force-reinstall QuorvelLinkHub)")
    return head + f"{e.strerror or e}; try again, and if it persists, reinstall the package"


def _ready_for(fd: int, events: int, wait: float) -> bool:
    """Whether `fd` is ready for `events` within `wait` seconds (poll, not
    select: a program may have descriptors numbered past select's 1024)."""
    poller = select.poll()
    poller.register(fd, events)
    return bool(poller.poll(max(0, math.ceil(wait * 1000))))


def _seconds(value: float | None) -> str:
    return "-" if value is None or not math.isfinite(value) else repr(float(value))


class _Hold:
    """The exchange lock: a record lock on byte 0 of the memory file, owned
    by the process (so that the guardian, another process, sees it)."""

    __slots__ = ("fd", "depth")

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.depth = 0

    def __enter__(self) -> None:
        if self.depth == 0 and self.fd >= 0:
            try:
                # F_SETLKW; a signal's handler runs and the wait goes on
                # (or its exception comes out here, the lock not taken).
                fcntl.lockf(self.fd, fcntl.LOCK_EX, 1, 0)
            except OSError:
                pass  # the program closed its descriptors: nothing left to take turns with
        self.depth += 1

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.depth -= 1
        if self.depth == 0 and self.fd >= 0:
            try:
                fcntl.lockf(self.fd, fcntl.LOCK_UN, 1, 0)
            except OSError:
                pass


class Guardian:
    """The program's end of one guardian process (see the module's text).
    Not for threads at once: the session calls it under its exchange lock."""

    def __init__(self, proc: subprocess.Popen[bytes], control: socket.socket, lock_fd: int, *,
                 log_path: str, operation: str) -> None:
        self.proc = proc
        self.pid = proc.pid
        self.log_path = log_path
        self.operation = operation
        self._sock: socket.socket | None = control
        self._lock_fd = lock_fd
        self._ids = (_identity(control.fileno()), _identity(lock_fd))
        self._hold = _Hold(lock_fd)
        self._buffer = b""
        self._events: list[Event] = []
        self._ready = False
        self._bye = False
        self._gone: str | None = None  # why the guardian is known to be gone

    # -- start ------------------------------------------------------------------

    @classmethod
    def start(cls, port_fd: int, *, port: str, serial: str, frame_gap: float, timeout: float,
              log_path: str, operation: str = "open") -> Guardian:
        """Starts a guardian for the open port `port_fd` (its name `port`,
        the stimulator's `serial`, the hub's `frame_gap` and the read
        `timeout` in seconds; it logs to `log_path`). Does not wait for it
        to be ready (:meth:`wait_ready`). Raises GuardianError, naming
        `operation`, when it cannot be started."""
        binary = guardian_binary()
        mine: socket.socket | None = None
        theirs = lock_fd = port_copy = -1
        try:
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs = b.detach()
            try:
                mine = cls._socket_high(a)
            except OSError:
                a.close()
                raise
            if theirs < 3:
                low, theirs = theirs, _high(theirs)
                os.close(low)
            lock_fd = os.memfd_create("quorvel-guardian-lock", os.MFD_CLOEXEC)
            if lock_fd < 3:
                low, lock_fd = lock_fd, _high(lock_fd)
                os.close(low)
            port_copy = _high(port_fd)
            stderr = 2 if _usable_stderr(port_fd) else subprocess.DEVNULL
            proc = subprocess.Popen(
                [binary, "--pid", str(os.getpid()), "--port-fd", str(port_copy), "--control-fd", str(theirs),
                 "--lock-fd", str(lock_fd), "--port", port, "--serial", serial, "--frame-gap", repr(float(frame_gap)),
                 "--timeout", repr(float(timeout)), "--log", log_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr, pass_fds=(port_copy, theirs, lock_fd),
                start_new_session=True, close_fds=True)
        except OSError as e:
            if mine is not None:
                mine.close()
            if lock_fd >= 0:
                os.close(lock_fd)
            raise GuardianError(operation, _why_not_started(e, binary)) from e
        finally:
            for fd in (theirs, port_copy if port_copy != port_fd else -1):
                if fd >= 0:
                    os.close(fd)
        return cls(proc, mine, lock_fd, log_path=log_path, operation=operation)

    @staticmethod
    def _socket_high(sock: socket.socket) -> socket.socket:
        if sock.fileno() >= 3:
            return sock
        fd = _high(sock.fileno())
        sock.close()
        return socket.socket(fileno=fd)

    def wait_ready(self, timeout: float = 2.0) -> None:
        """Waits until the guardian watches the program. Raises GuardianError
        (the guardian is then ended) when it does not say so in `timeout` s."""
        end = time.monotonic() + timeout
        while not self._ready and self._gone is None:
            left = end - time.monotonic()
            if left <= 0:
                break
            self._receive(left)
        if self._ready:
            return
        if self._gone is None:
            self.proc.kill()
            self._gone = f"it did not say it was ready within {timeout:g} s"
        else:
            self._gone = self._ending(1.0)
        self._close_descriptors()
        try:
            self.proc.wait(1.0)
        except subprocess.TimeoutExpired:
            pass
        raise GuardianError(self.operation, f"the guardian process could not be started: {self._gone}; "
                                            f"its reasons are on this program's standard error and in "
                                            f"{self.log_path}")

    # -- news ---------------------------------------------------------------------

    def _receive(self, wait: float) -> bool:
        """Takes what the guardian sent, waiting up to `wait` seconds for
        the first of it; whether anything came (its end included)."""
        sock = self._sock
        if sock is None or self._gone is not None:
            return False
        try:
            if not _ready_for(sock.fileno(), select.POLLIN, wait):
                return False
            data = sock.recv(4096, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return False
        except (OSError, ValueError) as e:  # ValueError: a descriptor closed under the socket
            self._gone = f"its socket failed: {getattr(e, 'strerror', None) or e}"
            return True
        if not data:
            self._gone = self._ending(0)
            return True
        self._buffer += data
        *lines, self._buffer = self._buffer.split(b"\n")
        for line in lines:
            self._take(line.decode("ascii", "replace").split())
        return True

    def _ending(self, wait: float) -> str:
        """How the guardian's process ended, waiting up to `wait` seconds for
        it to be reapable (its socket closes a moment before)."""
        status = self.proc.poll()
        if status is None and wait > 0:
            try:
                status = self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        if status is None:
            return "its socket closed"
        return f"it was killed by signal {-status}" if status < 0 else f"it exited with status {status}"

    def _take(self, words: list[str]) -> None:
        if words == ["ready"]:
            self._ready = True
        elif words == ["bye"]:
            self._bye = True
        elif len(words) == 2 and words[0] == "acting":
            self._events.append(("acting", (), words[1], False))
        elif len(words) == 4 and words[0] == "acted":
            channels = tuple(int(c) for c in words[1].split(",") if c.isdigit())
            self._events.append(("acted", channels, words[2], words[3] == "ok"))

    def check(self) -> list[Event]:
        """What the guardian did since the last check, without waiting.
        Raises GuardianError when the guardian is gone (its news before
        that is returned first)."""
        while self._receive(0):
            pass
        if self._events:
            events, self._events = self._events, []
            return events
        if self._gone is not None:
            raise GuardianError(self.operation, f"the guardian process {self.pid} is gone ({self._gone}): "
                                                f"nothing would stop the stimulation if this program died")
        if self._sock is None:
            raise GuardianError(self.operation, "the guardian was closed")
        return []

    # -- the program's part ---------------------------------------------------------

    def hold(self) -> contextlib.AbstractContextManager[None]:
        """The exchange lock for one exchange: ``with guardian.hold(): ...``.
        While it is held, the guardian does not write to the port unless the
        program is stuck in the exchange."""
        return self._hold

    def _send(self, line: str, *, must: bool = True) -> None:
        sock = self._sock
        if sock is None:
            raise GuardianError(self.operation, "the guardian was closed")
        data = (line + "\n").encode()
        try:
            while data:
                try:
                    data = data[sock.send(data, socket.MSG_DONTWAIT):]
                except BlockingIOError:
                    if not must and len(data) == len(line) + 1:
                        return  # a sign of life the guardian has not taken yet: the next one will do
                    if not _ready_for(sock.fileno(), select.POLLOUT, 1.0):
                        raise GuardianError(self.operation, f"the guardian process {self.pid} takes no "
                                                            f"messages (is it frozen?); close the session") from None
        except OSError as e:
            self._gone = f"its socket failed: {e.strerror or e}"
            raise GuardianError(self.operation, f"the guardian process {self.pid} is gone ({self._gone}): "
                                                f"nothing would stop the stimulation if this program died") from e

    def started(self, channel: int, deadline: float | None) -> None:
        """Tells the guardian, before the start frame goes out, that
        `channel` stimulates until `deadline` (time.monotonic(); None: no bound)."""
        self._send(f"start {channel} {_seconds(deadline)}")

    def stopped(self, channel: int) -> None:
        """`channel` was stopped by the program."""
        self._send(f"stopped {channel}")

    def watchdog(self, seconds: float | None) -> None:
        """Stop both channels when no :meth:`alive` came for `seconds` while
        one stimulates (None: no watchdog)."""
        self._send(f"watchdog {_seconds(seconds)}")

    def alive(self) -> None:
        """A sign of life from the program's own code (one send; callers
        rate-limit)."""
        self._send("alive", must=False)

    # -- the end --------------------------------------------------------------------

    def _ours(self) -> bool:
        """Whether our descriptor numbers still name our socket and memory
        file (a program that closed its descriptors may have reused them)."""
        sock = self._sock
        try:
            return sock is not None and (_identity(sock.fileno()), _identity(self._lock_fd)) == self._ids
        except (OSError, ValueError):
            return False

    def _close_descriptors(self) -> None:
        """Closes our socket and memory file; a number that now names
        another file (the program closed its descriptors and opened others)
        is left alone."""
        sock, self._sock = self._sock, None
        if sock is None:
            return
        ids: list[tuple[int, int] | None] = []
        for fd in (sock.fileno(), self._lock_fd):
            try:
                ids.append(_identity(fd))
            except OSError:
                ids.append(None)
        if ids[0] == self._ids[0]:
            sock.close()
        else:
            sock.detach()
        if ids[1] == self._ids[1]:
            os.close(self._lock_fd)
        self._lock_fd = self._hold.fd = -1

    def close(self, wait: float = 1.0) -> bool:
        """The clean close: tells the guardian, waits up to `wait` seconds
        for its "bye" (it has let go of the port by then) and reaps it when
        it has ended. Returns whether "bye" came. When the socket can no
        longer be used (the program closed its descriptors), the guardian is
        left to act once the program is gone."""
        if self._sock is None:
            return self._bye
        if self._ours() and self._gone is None:
            try:
                self._send("closed")
            except GuardianError:
                pass
            end = time.monotonic() + wait
            while not self._bye and self._gone is None:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._receive(left)
        self._close_descriptors()
        if self._bye:
            self._reap(max(0.0, wait))  # it ends right after "bye"; under load that takes a moment
        return self._bye

    def _reap(self, wait: float) -> None:
        """Reaps the guardian once it has ended (it does right after "bye"),
        waiting at most `wait` seconds for that, without a sleep."""
        if self.proc.poll() is not None:
            return
        try:
            pidfd = os.pidfd_open(self.pid)
        except OSError:
            return  # reaped later by subprocess's own cleanup
        try:
            _ready_for(pidfd, select.POLLIN, wait)
        finally:
            os.close(pidfd)
        self.proc.poll()

    def forget(self) -> None:
        """Drops this object's descriptors without a word to the guardian
        and without waiting for its process: in a child forked from the
        program (the guardian stays the parent's), or for a guardian that is
        gone."""
        self._close_descriptors()
        self.proc.poll()  # reaps a guardian that died; in a forked child it is not ours to wait for

    def __repr__(self) -> str:
        state = "closed" if self._sock is None else "gone" if self._gone else "ready" if self._ready else "starting"
        return f"<Guardian pid={self.pid} {state}>"
