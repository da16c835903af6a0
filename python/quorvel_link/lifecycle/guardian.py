"""The program's side of its guardian process.

Each session on a local serial port has a guardian: ``quorvel-guardian``,
a small native program installed beside this file, that stops stimulation
when the program cannot:

* when the program is gone without closing its session (SIGKILL, the
  out-of-memory killer, ``os._exit``, a crash), it waits for a quiet line,
  sends the stop of both channels and the disconnect, and says so on the
  program's standard error and in its log file;
* when the program lets go of its end of the control socket without
  closing (``os.execv``, its descriptors closed), the same: the program
  that held the session is no more;
* while the program lives, it holds the same bounds as the session (each
  channel's deadline, the watchdog, on CLOCK_BOOTTIME) and acts shortly
  after one runs out when the program did not (frozen by SIGSTOP, hung,
  busy inside a C call, a suspend);
* when another program asks (``quorvel-link --port P --serial S stop``,
  :func:`stop_from_outside`), it stops both channels between two of the
  program's exchanges and tells the program (reason ``"outside"``).

When the program is gone it stops at once, unless an exchange was in
flight (:meth:`Guardian.hold` marks it): then it first waits out the hub's
frame gap, so that a frame the death cut off is dropped by the hub.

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
descriptors and the folder of its log, and nothing else. Its command line
is ``quorvel-guardian`` and numbers: no path (the interpreter's, the
package's), so a kill by the interpreter's name (``pkill -9 -f python``)
misses it; the names it needs come over its socket.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import grp
import math
import os
import select
import socket
import stat
import subprocess
import sys
import tempfile
import time
from types import TracebackType

from ..errors import GuardianError

__all__ = ["Guardian", "guardian_binary", "cannot_outlive", "default_guardian_log", "stop_from_outside",
           "OutsideStop"]

#: The guardian's name in the process table (argv[0]; /proc/PID/comm is its first 15 bytes).
NAME = "quorvel-guardian"
#: The environment variable naming a group whose members may also ask for
#: the emergency stop of this program's sessions (a name or a number).
STOP_GROUP_ENV = "QLH_STOP_GROUP"
#: The guardian's log file name in its folder.
LOG_NAME = "guardian.log"

#: (event, channels, reason, ok): "acting" before the guardian takes the
#: line (channels empty), "acted" after, with ok whether each stop was confirmed.
Event = tuple[str, tuple[int, ...], str, bool]


def guardian_binary() -> str:
    """The guardian program: $QLH_GUARDIAN, else quorvel-guardian beside this file."""
    return os.environ.get("QLH_GUARDIAN") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "quorvel-guardian")


def default_guardian_log() -> str:
    """The guardian's log when the session names none: guardian.log in a
    folder of this user's that no other user can write to:
    $XDG_RUNTIME_DIR/quorvel-link/ when the runtime folder is set, else
    quorvel-link-UID/ in the temporary folder (made 0700 by the guardian
    when it first has something to say, and used only when it is this
    user's own, not a link, and open to no one else)."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isabs(runtime):
        folder = os.path.join(runtime, "quorvel-link")
    else:
        folder = os.path.join(tempfile.gettempdir(), f"quorvel-link-{os.getuid()}")
    return os.path.join(folder, LOG_NAME)


def _check_private_folder(folder: str) -> None:
    """Checks that `folder`, when it is there, is this user's, not a link,
    and open to no one else; raises OSError naming what is wrong."""
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode) or not stat.S_ISDIR(st.st_mode):
        raise OSError(errno.ENOTDIR, f"{folder} is not a folder (a link or a file is at its name)")
    if st.st_uid != os.geteuid():
        raise OSError(errno.EPERM, f"{folder} belongs to user {st.st_uid}, not to this user")
    if stat.S_IMODE(st.st_mode) & 0o077:
        raise OSError(errno.EPERM, f"{folder} is open to other users (mode {stat.S_IMODE(st.st_mode):o})")


def _log_folder(path: str) -> tuple[int, str, str]:
    """(an O_PATH descriptor of a folder, numbered 3 or above; the private
    folder in it that holds the log, "" for none; the log's name) once the
    name is free or a regular file of this user's. The default log's
    private folder is made by the guardian, which opens the file itself
    after its stops. Raises OSError naming what is wrong."""
    folder, name = os.path.split(os.path.abspath(path))
    private = ""
    if path == default_guardian_log():
        _check_private_folder(folder)
        folder, private = os.path.split(folder)
    fd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fd = _high_closing(fd)
        try:
            st = os.lstat(os.path.join(private, name), dir_fd=fd)
        except FileNotFoundError:
            return fd, private, name
        if not stat.S_ISREG(st.st_mode):
            kind = "a link" if stat.S_ISLNK(st.st_mode) else "a FIFO" if stat.S_ISFIFO(st.st_mode) else "not a file"
            raise OSError(errno.EINVAL, f"{path} is {kind}, not a regular file")
        if st.st_uid != os.geteuid():
            raise OSError(errno.EPERM, f"{path} belongs to user {st.st_uid}, not to this user")
        return fd, private, name
    except BaseException:
        os.close(fd)
        raise


def _stop_group(group: str | int | None) -> int | None:
    """The group id of `group` (a name or a number; None: $QLH_STOP_GROUP, if set)."""
    if group is None:
        group = os.environ.get(STOP_GROUP_ENV) or None
    if group is None:
        return None
    if isinstance(group, int) or str(group).isdigit():
        return int(group)
    return grp.getgrnam(str(group)).gr_gid


def cannot_outlive() -> str | None:
    """What a guardian cannot do from where this process runs, in plain
    words, or None when nothing is lost.

    A program that is PID 1 of its pid namespace (a container's main
    process) takes every process of the namespace with it when it ends:
    the kernel kills them, the guardian included, so nothing stops the
    stimulation after a kill -9 or a crash. The same holds in a nested pid
    namespace whose PID 1 is not an init that outlives the program (a shell
    or a one-child init such as tini, which exits with its child). The
    host's own pid namespace loses nothing (a /.dockerenv says nothing)."""
    lost = ("so if it is killed or crashes, nothing on this host stops the stimulation; bound each start "
            "(duration=, max_duration=) and use the stimulator's own means of stopping")
    if os.getpid() == 1:
        return ("this program is PID 1 of its pid namespace (a container's main process): when it ends, the "
                "kernel kills every process of the namespace, its guardian with it, " + lost)
    chain = _nspid("self")
    if chain is None:
        return None
    if len(chain) > 1:  # this /proc shows an outer namespace: PID 1 of ours is among our ancestors
        init = _namespace_init(len(chain))
    elif _pid_namespace() not in (None, _INITIAL_PID_NAMESPACE):  # nested, with a /proc of its own
        init = _command_name(1)
    else:
        return None
    if init is None or init in _LONG_LIVED_INITS:
        return None
    return (f"this program runs in a nested pid namespace whose PID 1 is {init!r}, which ends with the "
            f"program, and the kernel then kills its guardian too, " + lost)


#: The inode number the kernel gives the initial (the host's) pid namespace.
_INITIAL_PID_NAMESPACE = 0xEFFFFFFC


def _proc_lines(path: str) -> list[str]:
    """The lines of a /proc file (read as bytes: no codec to look up, so a
    process that has dropped its rights since it started still can)."""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def _pid_namespace() -> int | None:
    try:
        return os.stat("/proc/self/ns/pid").st_ino
    except OSError:
        return None


def _command_name(pid: int) -> str | None:
    try:
        return "".join(_proc_lines(f"/proc/{pid}/comm")).strip()
    except OSError:
        return None


#: The names of inits that go on after the program they started ends.
_LONG_LIVED_INITS = frozenset({"systemd", "init", "s6-svscan", "runit", "runsvdir", "openrc-init", "upstart"})


def _nspid(pid: str) -> list[int] | None:
    try:
        for line in _proc_lines(f"/proc/{pid}/status"):
            if line.startswith("NSpid:"):
                return [int(n) for n in line.split()[1:]]
    except (OSError, ValueError):
        return None
    return None


def _namespace_init(depth: int) -> str | None:
    """The command name of PID 1 of this process's pid namespace, found
    among its ancestors (the /proc here shows an outer namespace, whose
    numbers are not os.getpid()'s)."""
    pid: int | str = "self"
    for _ in range(4096):
        try:
            fields = dict(line.split(":\t", 1) for line in _proc_lines(f"/proc/{pid}/status") if ":\t" in line)
        except OSError:
            return None
        numbers = [int(n) for n in fields.get("NSpid", "").split()]
        if len(numbers) == depth and numbers[-1] == 1:
            return fields.get("Name")
        pid = int(fields.get("PPid", "0"))
        if pid <= 0:
            return None
    return None


def _high(fd: int) -> int:
    """A close-on-exec copy of `fd` numbered 3 or above (`fd` itself when it is)."""
    return fd if fd >= 3 else fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)


def _high_closing(fd: int) -> int:
    """`fd` moved to 3 or above (close-on-exec), the low number closed."""
    if fd >= 3:
        return fd
    try:
        return _high(fd)
    finally:
        os.close(fd)


def _hex(text: str) -> str:
    return text.encode("utf-8", "surrogateescape").hex()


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


_IN_FLIGHT, _IDLE = b"\1", b"\0"


class _Hold:
    """The exchange lock: a record lock on byte 0 of the memory file, owned
    by the process (so that the guardian, another process, sees it), and
    byte 1 set while an exchange is in flight (so that the guardian, once
    the program is gone and its lock with it, knows whether a frame may
    have been cut off)."""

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
                os.pwrite(self.fd, _IN_FLIGHT, 1)
            except OSError:
                pass  # the program closed its descriptors: nothing left to take turns with
        self.depth += 1

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.depth -= 1
        if self.depth == 0 and self.fd >= 0:
            try:
                os.pwrite(self.fd, _IDLE, 1)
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
        # A plain descriptor, not the socket object: a socket object left to
        # the garbage collector closes itself (in a session dropped without
        # a close, possibly before the session's own close runs), which the
        # guardian would take for the program's end. Non-blocking.
        self._sock: int | None = control.detach()
        os.set_blocking(self._sock, False)
        self._lock_fd = lock_fd
        self._ids = (_identity(self._sock), _identity(lock_fd))
        self._hold = _Hold(lock_fd)
        self._buffer = b""
        self._events: list[Event] = []
        self._ready = False
        self._bye = False
        self._gone: str | None = None  # why the guardian is known to be gone

    # -- start ------------------------------------------------------------------

    @classmethod
    def start(cls, port_fd: int, *, port: str, serial: str, frame_gap: float, timeout: float,
              log_path: str, operation: str = "open", stop_group: str | int | None = None) -> Guardian:
        """Starts a guardian for the open port `port_fd` (its name `port`,
        the stimulator's `serial`, the hub's `frame_gap` and the read
        `timeout` in seconds; it logs to `log_path`). `stop_group` (a group
        name or number; default $QLH_STOP_GROUP) lets the members of that
        group ask for the emergency stop too, besides this user and root.
        Does not wait for it to be ready (:meth:`wait_ready`). Raises
        GuardianError, naming `operation`, when it cannot be started."""
        binary = guardian_binary()
        try:
            group = _stop_group(stop_group)
        except (KeyError, ValueError):
            raise GuardianError(operation, f"the group {stop_group or os.environ.get(STOP_GROUP_ENV)!r} "
                                           f"(${STOP_GROUP_ENV}) does not exist: name an existing group for "
                                           f"the emergency stop, or unset it") from None
        mine: socket.socket | None = None
        theirs = lock_fd = port_copy = folder = -1
        try:
            try:
                folder, log_folder, log_name = _log_folder(log_path)
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    raise
                raise GuardianError(operation, f"the guardian's log {log_path} cannot be used: "
                                               f"{e.strerror or e}; remove what is at its name or choose "
                                               f"another file (guardian_log=)") from None
            a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs = b.detach()
            try:
                mine = cls._socket_high(a)
            except OSError:
                a.close()
                raise
            theirs = _high_closing(theirs)
            lock_fd = _high_closing(os.memfd_create("quorvel-guardian-lock", os.MFD_CLOEXEC))
            os.ftruncate(lock_fd, 2)  # byte 0: the lock; byte 1: an exchange in flight
            port_copy = _high(port_fd)
            # The names, waiting in the socket when it starts: none of them on its command line.
            names = f"port {_hex(port)}\nserial {_hex(serial)}\n"
            if log_folder:
                names += f"log-folder {_hex(log_folder)}\n"
            mine.sendall(f"{names}log {_hex(log_name)}\n".encode())
            stderr = 2 if _usable_stderr(port_fd) else subprocess.DEVNULL
            argv = [NAME, "--pid", str(os.getpid()), "--port-fd", str(port_copy), "--control-fd", str(theirs),
                    "--lock-fd", str(lock_fd), "--log-dir-fd", str(folder), "--frame-gap", repr(float(frame_gap)),
                    "--timeout", repr(float(timeout))]
            if group is not None:
                argv += ["--stop-group", str(group)]
            proc = subprocess.Popen(
                argv, executable=binary, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                pass_fds=(port_copy, theirs, lock_fd, folder), start_new_session=True, close_fds=True)
        except OSError as e:
            if mine is not None:
                mine.close()
            if lock_fd >= 0:
                os.close(lock_fd)
            raise GuardianError(operation, _why_not_started(e, binary)) from e
        except BaseException:
            if mine is not None:
                mine.close()
            if lock_fd >= 0:
                os.close(lock_fd)
            raise
        finally:
            for fd in (theirs, folder, port_copy if port_copy != port_fd else -1):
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
            if not _ready_for(sock, select.POLLIN, wait):
                return False
            data = os.read(sock, 4096)
        except BlockingIOError:
            return False
        except OSError as e:
            self._gone = f"its socket failed: {e.strerror or e}"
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
                    data = data[os.write(sock, data):]
                except BlockingIOError:
                    if not must and len(data) == len(line) + 1:
                        return  # a sign of life the guardian has not taken yet: the next one will do
                    if not _ready_for(sock, select.POLLOUT, 1.0):
                        raise GuardianError(self.operation, f"the guardian process {self.pid} takes no "
                                                            f"messages (is it frozen?); close the session") from None
        except OSError as e:
            self._gone = f"its socket failed: {e.strerror or e}"
            raise GuardianError(self.operation, f"the guardian process {self.pid} is gone ({self._gone}): "
                                                f"nothing would stop the stimulation if this program died") from e

    def started(self, channel: int, deadline: float | None) -> None:
        """Tells the guardian, before the start frame goes out, that
        `channel` stimulates until `deadline` (seconds of CLOCK_BOOTTIME,
        time.clock_gettime(time.CLOCK_BOOTTIME), which counts a suspend;
        None: no bound)."""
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
            return sock is not None and (_identity(sock), _identity(self._lock_fd)) == self._ids
        except OSError:
            return False

    def _close_descriptors(self) -> None:
        """Closes our socket and memory file; a number that now names
        another file (the program closed its descriptors and opened others)
        is left alone."""
        sock, self._sock = self._sock, None
        if sock is None:
            return
        ids: list[tuple[int, int] | None] = []
        for fd in (sock, self._lock_fd):
            try:
                ids.append(_identity(fd))
            except OSError:
                ids.append(None)
        if ids[0] == self._ids[0]:
            os.close(sock)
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

    def abandon(self, wait: float) -> None:
        """Lets go of the guardian without the clean close, so that it acts
        as for a program that is gone (both stops at once, the disconnect)
        while this program goes on without the port; waits up to `wait`
        seconds for it to end. For a session that cannot go on and may
        leave a channel stimulating (a reconnect that failed)."""
        if self._ours() and self._gone is None:
            with contextlib.suppress(GuardianError):
                self._send("abandon")  # its words in the log; the socket's end alone would do the same
        self._close_descriptors()
        self._reap(max(0.0, wait))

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


# -- the emergency stop from outside ---------------------------------------------------


class OutsideStop:
    """What the guardian of the program that holds a port answered to
    :func:`stop_from_outside`.

    `answer` is "stopped" (`ok`: the stimulator confirmed both stops),
    "refused" (this user may not ask: `detail` says who may), "serial" (the
    session there is with another stimulator, `detail` its serial number;
    nothing was stopped), "unverified" (the process listening does not hold
    the port, or it cannot be told: nothing was asked) or "silent" (no
    answer in time: it may or may not have stopped). `guardian` is the
    listening process, `program` the session's program when it said."""

    __slots__ = ("answer", "ok", "detail", "guardian", "program")

    def __init__(self, answer: str, *, ok: bool = False, detail: str = "", guardian: int = 0,
                 program: int | None = None) -> None:
        self.answer, self.ok, self.detail, self.guardian, self.program = answer, ok, detail, guardian, program

    def __repr__(self) -> str:
        return f"OutsideStop({self.answer!r}, ok={self.ok}, detail={self.detail!r}, guardian={self.guardian})"


def stop_address(rdev: int, program: int) -> bytes:
    """The abstract socket name on which the guardian of `program`'s session
    on the device numbered `rdev` listens for the emergency stop."""
    return f"\0quorvel-link/stop/{os.major(rdev)}:{os.minor(rdev)}/{program}".encode()


def _holds_device(pid: int, rdev: int) -> bool:
    """Whether process `pid` has the device `rdev` open, as far as this
    user can read its descriptors."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for name in names:
        try:
            st = os.stat(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if stat.S_ISCHR(st.st_mode) and st.st_rdev == rdev:
            return True
    return False


def _lock_holders(node: os.stat_result) -> set[int]:
    """The processes holding a flock on the device node `node` (/proc/locks,
    which every user can read)."""
    mine = f"{os.major(node.st_dev):02x}:{os.minor(node.st_dev):02x}:{node.st_ino}"
    holders = set()
    try:
        for line in _proc_lines("/proc/locks"):
            words = line.split()
            if len(words) >= 6 and words[1] == "FLOCK" and words[5] == mine and words[4].isdigit():
                holders.add(int(words[4]))
    except OSError:
        pass
    return holders


def _parent_of(pid: int) -> int | None:
    try:
        for line in _proc_lines(f"/proc/{pid}/status"):
            if line.startswith("PPid:"):
                return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


def _speaks_for_the_port(pid: int, node: os.stat_result) -> bool:
    """Whether the process `pid` listening for the port's emergency stop is
    the guardian of the session that holds it, not a process that took the
    name first: it has the port open (as far as this user can see), or its
    parent holds the port's lock (a guardian's parent is its program)."""
    return _holds_device(pid, node.st_rdev) or _parent_of(pid) in _lock_holders(node)


def stop_from_outside(port: str, serial: str, timeout: float = 5.0) -> OutsideStop | None:
    """Asks the guardian of the program that holds `port` to stop both
    channels of stimulator `serial` now, between two of that program's
    exchanges. None when no guardian listens for the port (no session of
    this package holds it). Raises OSError when `port` cannot be looked at."""
    node = os.stat(port)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        for holder in sorted(_lock_holders(node)):
            try:
                sock.connect(stop_address(node.st_rdev, holder))
                break
            except (ConnectionRefusedError, FileNotFoundError):
                continue
        else:
            return None
        # The request at once (it says nothing a stranger could use); the
        # answer is believed only from the port holder's guardian.
        try:
            sock.sendall(f"stop {_hex(serial)}\n".encode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused at once: its answer waits to be read
        pid, uid, _gid = _peer(sock)
        if not _speaks_for_the_port(pid, node):
            return OutsideStop("unverified", guardian=pid,
                               detail=f"process {pid} of user {uid} listens for the emergency stop of {port}, "
                                      f"but it is not the guardian of the program that holds the port")
        line = b""
        end = time.monotonic() + timeout
        while b"\n" not in line:
            left = end - time.monotonic()
            if left <= 0 or not _ready_for(sock.fileno(), select.POLLIN, left):
                return OutsideStop("silent", guardian=pid, detail=f"no answer within {timeout:g} s")
            try:
                chunk = sock.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return OutsideStop("silent", guardian=pid, detail="it closed the connection without an answer")
            line += chunk
    finally:
        sock.close()
    words = line.split(b"\n", 1)[0].decode("utf-8", "replace").split(" ", 1)
    rest = words[1] if len(words) > 1 else ""
    if words[0] == "stopped":
        ok, _, program = rest.partition(" ")
        return OutsideStop("stopped", ok=ok == "ok", guardian=pid,
                           program=int(program) if program.isdigit() else None)
    if words[0] == "serial":
        try:
            other = bytes.fromhex(rest).decode("utf-8", "replace")
        except ValueError:
            other = rest
        return OutsideStop("serial", guardian=pid, detail=other)
    if words[0] == "refused":
        return OutsideStop("refused", guardian=pid, detail=rest)
    return OutsideStop("silent", guardian=pid, detail=f"an answer it does not know: {line[:80]!r}")


def _peer(sock: socket.socket) -> tuple[int, int, int]:
    """(pid, uid, gid) of the process at the other end of a unix socket."""
    import struct

    return struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
