"""Run the virtual hub (quorvel-hubsim) on a pseudo-terminal.

    from quorvel_link.hubsim import HubSim

    with HubSim("--connected", "--records", "40") as hub:
        port = serial.Serial(hub.port, 115200, timeout=0.5)
        ...

The virtual hub prints the path of its port as its first line; HubSim waits
for it, logs the traffic to `log_path`, and on stop sends SIGTERM (then
SIGKILL if it does not exit). Leaving the `with` block raises if the
virtual hub did not exit cleanly (exit status 0), so a crash or a sanitizer
report fails the test that ran it.
"""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import TracebackType
from typing import IO

__all__ = ["HubSim", "find_hubsim", "read_history_file"]


def find_hubsim() -> str | None:
    """The virtual hub binary: $QLH_HUBSIM, else quorvel-hubsim on PATH,
    else <sys.prefix>/bin/quorvel-hubsim; None if there is none."""
    explicit = os.environ.get("QLH_HUBSIM")
    if explicit:
        return explicit
    found = shutil.which("quorvel-hubsim")
    if found:
        return found
    candidate = Path(sys.prefix) / "bin" / "quorvel-hubsim"
    return str(candidate) if os.access(candidate, os.X_OK) else None


def read_history_file(path: str | os.PathLike[str]) -> list[bytes]:
    """Records of a --history / --dump-history file: one per line in hex,
    '#' starts a comment, blank lines are skipped (records as written, not
    padded)."""
    records = []
    for line in Path(path).read_text().splitlines():
        text = line.split("#", 1)[0].strip()
        if text:
            records.append(bytes.fromhex(text))
    return records


class HubSim:
    """One virtual hub process. `options` are its command-line options."""

    def __init__(self, *options: object, binary: str | None = None,
                 log_path: str | os.PathLike[str] | None = None, start_timeout: float = 10.0):
        self.binary = binary or find_hubsim()
        if not self.binary:
            raise FileNotFoundError("quorvel-hubsim not found: build it and set QLH_HUBSIM")
        self._tmp = None
        if log_path is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="hubsim-")
            log_path = Path(self._tmp.name) / "hubsim.log"
        self.log_path = Path(log_path)
        self._stderr = tempfile.TemporaryFile()
        self._pending = b""
        self.proc = subprocess.Popen(
            [self.binary, "--log", str(self.log_path), *map(str, options)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr)
        assert self.proc.stdout is not None
        self._out: IO[bytes] = self.proc.stdout
        try:
            self.port = self.next_port(start_timeout)
        except BaseException:
            self.stop()
            raise

    def next_port(self, timeout: float = 10.0) -> str:
        """The next port path the virtual hub prints: the first one at start,
        a new one each time the device reappears."""
        deadline = time.monotonic() + timeout
        fd = self._out.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError(f"quorvel-hubsim printed no port within {timeout} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                self.proc.wait()
                raise RuntimeError(f"quorvel-hubsim exited with {self.proc.returncode}: "
                                   f"{self.stderr_text().strip()}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def stop(self, timeout: float = 5.0) -> int:
        """Stops the virtual hub (SIGTERM, SIGKILL after `timeout`) and returns
        its exit status (negative: killed by that signal)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode

    def stderr_text(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def log_text(self) -> str:
        return self.log_path.read_text() if self.log_path.exists() else ""

    def __enter__(self) -> HubSim:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc_type is not None:
            tail = self.log_text().splitlines()[-40:]
            print("quorvel-hubsim log (last lines):", *tail, sep="\n", file=sys.stderr)
        status = self.stop()
        stderr = self.stderr_text()
        self._stderr.close()
        if self._tmp is not None:
            self._tmp.cleanup()
        if exc_type is None and status != 0:
            raise RuntimeError(f"quorvel-hubsim exited with {status}: {stderr.strip()}")

    def __repr__(self) -> str:
        return f"HubSim(port={self.port!r}, pid={self.proc.pid})"
