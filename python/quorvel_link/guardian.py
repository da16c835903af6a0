"""The guardian: stops stimulation when the program dies without closing.

Nothing runs in a process that gets SIGKILL (the out-of-memory killer),
calls ``os._exit`` or crashes, so its session cannot stop the stimulator.
On POSIX every session therefore starts a guardian, a small process of its
own (this file, run by the interpreter with no imports beyond the standard
library) that holds

* the session's serial port, opened again from the descriptor it inherits
  (so that it is the very device the session has, and so that the session's
  exclusive lock stays the session's own: the port is free again the moment
  the session closes it), and
* the read end of a pipe from the program (its standard input).

While the program lives, the guardian never reads or writes the port; it
waits on the pipe. A clean close writes "closed" to it, and the guardian
ends. When the pipe reaches its end without that word, the program is gone
(the guardian checks that its parent has changed). It then

1. waits until the line has been quiet for longer than the hub's frame gap,
   so that a frame the death cut off is dropped by the hub, not completed by
   the guardian's bytes;
2. sends the stop for channel 1 and channel 2 and the disconnect, the very
   frames the driver sends (captured from it when the session starts), each
   stop sent once more when its answer is not the expected one;
3. says what it did on its standard error (the program's) and in the log
   file the session names (``Stimulator(guardian_log=...)``).

It runs in a session of its own and ignores SIGINT, SIGTERM and SIGHUP, so
what stops the program's process group does not stop it first.
"""

from __future__ import annotations

import errno
import json
import os
import select
import signal
import sys
import time
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import subprocess

__all__ = ["Guardian", "default_guardian_log", "guard_frames"]

#: Seconds beyond the frame gap that the line must have been quiet.
QUIET_MARGIN = 0.1


# ---------------------------------------------------------------- the program side


def default_guardian_log() -> str:
    """The guardian's log file when the session names none:
    quorvel-link-guardian.log in the temporary folder."""
    import tempfile

    return os.path.join(tempfile.gettempdir(), "quorvel-link-guardian.log")


class _Recorder:
    """A port that keeps what the driver writes and answers each request
    with the next of `answers`."""

    def __init__(self, answers: list[bytes]) -> None:
        self.sent: list[bytes] = []
        self._answers = answers
        self._waiting = b""
        self.timeout = 0.1
        self.is_open = True
        self.port = "recording"
        self.baudrate = 115200

    def isOpen(self) -> bool:
        return True

    def open(self) -> None:
        pass

    def close(self) -> None:
        pass

    def flushOutput(self) -> None:
        pass

    def flush(self) -> None:
        pass

    def reset_input_buffer(self) -> None:
        pass

    @property
    def in_waiting(self) -> int:
        return len(self._waiting)

    def write(self, data: bytes) -> int:
        self.sent.append(bytes(data))
        self._waiting = self._answers.pop(0) if self._answers else b""
        return len(data)

    def read(self, size: int = 1) -> bytes:
        data, self._waiting = self._waiting[:size], self._waiting[size:]
        return data


_frames: list[tuple[bytes, bytes, str]] | None = None


def guard_frames() -> list[tuple[bytes, bytes, str]]:
    """(frame, expected answer, what) for the stop of channels 1 and 2 and
    the disconnect, as the driver writes them."""
    global _frames
    if _frames is None:
        from QuorvelLinkHub import IlvexHub

        hub = IlvexHub()
        stop = bytes([hub.EPG_STOP_STIMULATION[0], 0])
        recorder = _Recorder([stop, stop, b"1"])
        hub.ser = recorder  # type: ignore[assignment]
        hub.StopStimulation(1)
        hub.StopStimulation(2)
        hub.Disconnect()
        if len(recorder.sent) != 3:
            raise RuntimeError(f"the driver wrote {len(recorder.sent)} frames for two stops and a "
                               f"disconnect, 3 expected")
        _frames = list(zip(recorder.sent, [stop, stop, b"1"],
                           ["the stop of channel 1", "the stop of channel 2", "the disconnect"]))
    return _frames


class Guardian:
    """The program's end of one guardian process."""

    def __init__(self, fd: int, *, port: str, serial: str, frame_gap: float, timeout: float,
                 log_path: str) -> None:
        import subprocess

        config = {
            "pid": os.getpid(), "fd": fd, "port": port, "serial": serial, "gap": frame_gap,
            "timeout": timeout, "log": log_path,
            "frames": [[sent.hex(), answer.hex(), what] for sent, answer, what in guard_frames()],
        }
        self.log_path = log_path
        self.proc: subprocess.Popen[bytes] = subprocess.Popen(
            [sys.executable, "-I", "-S", os.path.abspath(__file__), json.dumps(config)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(fd,), start_new_session=True)
        # Ready once it has the port of its own (and the session's
        # descriptor closed): from then on it watches.
        assert self.proc.stdout is not None
        ready, _, _ = select.select([self.proc.stdout], [], [], 10.0)
        word = self.proc.stdout.read(6) if ready else b""
        self.proc.stdout.close()
        if word != b"ready\n":
            self.close(wait=1.0)
            raise RuntimeError(f"the guardian process did not start (it said {word!r})")

    @property
    def pid(self) -> int:
        return self.proc.pid

    def close(self, wait: float = 5.0) -> None:
        """Tells the guardian that the session closed cleanly and reaps it."""
        import subprocess

        stdin = self.proc.stdin
        try:
            if stdin is not None:
                stdin.write(b"closed\n")
                stdin.close()
        except (OSError, ValueError):
            pass
        try:
            self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- the guardian process


class _Log:
    def __init__(self, pid: int, path: str) -> None:
        self.prefix = f"quorvel_link guardian of process {pid}"
        self.path = path

    def __call__(self, text: str) -> None:
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        line = f"{stamp} {self.prefix}: {text}\n"
        try:
            os.write(2, line.encode())
        except OSError:
            pass
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0),
                         0o644)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)
        except OSError:
            pass


def _wait_for_word(pid: int) -> bool:
    """True when the program closed cleanly; False once it is gone without."""
    data = b""
    while True:
        # A child the program forked keeps the pipe open: the program's
        # own end is seen from the parent changing too.
        if not select.select([0], [], [], 0.5)[0]:
            if os.getppid() != pid:
                return False
            continue
        try:
            chunk = os.read(0, 4096)
        except InterruptedError:
            continue
        if not chunk:
            break
        data += chunk
        if b"closed\n" in data:
            return True
    # The pipe ended without the word: the program is ending. Until its
    # process is gone (the guardian's parent changes), the port stays its own.
    while os.getppid() == pid:
        time.sleep(0.02)
    return False


def _quiet(fd: int, seconds: float, limit: float) -> bytes:
    """Waits until no byte has come in for `seconds` (at most `limit`
    seconds in all), reading and returning what came."""
    got = bytearray()
    end = time.monotonic() + limit
    last = time.monotonic()
    while True:
        now = time.monotonic()
        left = min(last + seconds, end) - now
        if left <= 0:
            return bytes(got)
        readable, _, _ = select.select([fd], [], [], left)
        if readable:
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                continue
            if not chunk:
                raise OSError(errno.EIO, "the port hung up")
            got += chunk
            last = time.monotonic()


def _send(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            written = os.write(fd, view)
        except BlockingIOError:
            select.select([], [fd], [], 1.0)
            continue
        view = view[written:]


def _answer(fd: int, size: int, timeout: float) -> bytes:
    got = bytearray()
    end = time.monotonic() + timeout
    while len(got) < size:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, size - len(got))
        except BlockingIOError:
            continue
        if not chunk:
            raise OSError(errno.EIO, "the port hung up")
        got += chunk
    return bytes(got)


def _act(config: dict[str, Any], say: _Log) -> int:
    fd = config["fd"]
    gap = float(config["gap"])
    timeout = float(config["timeout"])
    what = f"stimulator {config['serial']} on {config['port']}"
    say(f"the program ended without closing its session with {what}; stopping both channels")
    try:
        try:
            import termios

            termios.tcdrain(fd)  # the program's last bytes are out on the line
        except (ImportError, OSError):
            pass
        quiet = gap + QUIET_MARGIN
        came = _quiet(fd, quiet, 3 * quiet + 1.0)
        if came:
            say(f"discarded {len(came)} bytes that came in before the stop: {came.hex(' ')}")
        failed = []
        for sent_hex, answer_hex, name in config["frames"]:
            sent, expected = bytes.fromhex(sent_hex), bytes.fromhex(answer_hex)
            for attempt in (1, 2):
                _send(fd, sent)
                got = _answer(fd, len(expected), timeout)
                if got == expected:
                    say(f"{name} sent, answered {got.hex(' ')}")
                    break
                say(f"{name} sent, answered {got.hex(' ') or 'nothing'} (expected {expected.hex(' ')})"
                    + ("; sending it again" if attempt == 1 else ""))
                _quiet(fd, 0.2, 1.0)
            else:
                failed.append(name)
        stops = [name for name in failed if "stop" in name]
        if stops:
            say(f"{' and '.join(stops)} not confirmed: stimulation may still be running; stop it on "
                f"the stimulator itself")
            return 1
        say("both channels stopped and the hub told to disconnect")
        return 0
    except OSError as e:
        say(f"the port failed: {e}; stimulation may still be running on {what}: stop it on the "
            f"stimulator itself")
        return 1
    finally:
        try:
            os.close(fd)
        except OSError:
            pass


def _own_descriptor(fd: int, port: str) -> int:
    """A descriptor of the port of our own (a new open file description:
    the session's lock is not on it), from the inherited one."""
    flags = os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK
    for path in (f"/proc/self/fd/{fd}", f"/dev/fd/{fd}", port):
        try:
            own = os.open(path, flags)
        except OSError:
            continue
        os.close(fd)
        return own
    return fd


def _lock(fd: int, say: _Log) -> None:
    """Takes the port's lock for the stop, when it is free."""
    try:
        import fcntl

        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (ImportError, OSError) as e:
        say(f"the port's lock could not be taken ({e}); another program may have opened the port; "
            f"the stop is sent all the same")


def main(argv: list[str]) -> int:
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
    config = json.loads(argv[1])
    config["fd"] = _own_descriptor(int(config["fd"]), str(config["port"]))
    say = _Log(int(config["pid"]), str(config["log"]))
    try:
        os.write(1, b"ready\n")
        os.close(1)
    except OSError:
        pass
    if _wait_for_word(int(config["pid"])):
        os.close(config["fd"])
        return 0
    _lock(config["fd"], say)
    return _act(config, say)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
