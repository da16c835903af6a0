"""Fixtures and helpers of the console's tests: a console process against a
virtual hub (each test its own hub, HTTP port and files), requests to it
as a signed-in page makes them, and the stimulator's state as the virtual
hub's traffic log shows it (the console holds the port, so the log is the
way to see what the stimulator was told and answered)."""

from __future__ import annotations

import http.client
import json
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import pytest
from QuorvelLinkHub import IlvexHub

import quorvel_link

ROOT = Path(__file__).resolve().parents[2]
SCREENS = ROOT / "build" / "console-screens"
SERIAL = "123456"
# A fixed history, so that two virtual hubs started alike hold the same records.
HISTORY = ("--records", "40", "--seed", "7", "--history-end", "1798000000")
CHROMIUM = os.environ.get("QLH_CHROMIUM") or "/usr/bin/chromium"

_RX = re.compile(r"\srx\s.*  E (START_STIMULATION|STOP_STIMULATION|SET_AMPLITUDE) ([0-9a-f]{2})(?: ([0-9a-f]{2}))?$")
_TX_OK = re.compile(r"\stx\s.*  (\w+): ok$")


def emulator_state(log: str) -> dict[int, dict[str, Any]]:
    """Per channel: whether the virtual hub's stimulator is stimulating and
    its amplitude, from the requests it accepted (those answered "ok")."""
    state = {ch: {"on": False, "amplitude": None} for ch in (1, 2)}
    pending: tuple[str, int, int | None] | None = None
    for line in log.splitlines():
        request = _RX.search(line)
        if request:
            value = request.group(3)
            pending = (request.group(1), int(request.group(2), 16), int(value, 16) if value else None)
            continue
        answer = _TX_OK.search(line)
        if answer and pending and answer.group(1) == pending[0]:
            name, channel, value = pending
            if name == "SET_AMPLITUDE":
                state[channel]["amplitude"] = value
            else:
                state[channel]["on"] = name == "START_STIMULATION"
        pending = None
    return state


def any_on(hub: Any) -> bool:
    return any(channel["on"] for channel in emulator_state(hub.log_text()).values())


def sent_requests(log: str, name: str) -> list[str]:
    """The virtual hub's received request lines whose decode names `name`."""
    return [line for line in log.splitlines() if re.search(rf"\srx\s.*  E {name}\b", line)]


def prepare_stimulator(port: str, amplitude: int, stimulating: int | None) -> None:
    """Leaves the stimulator with `amplitude` on channel 1 and channel
    `stimulating` on, as another program could have left it."""
    raw = IlvexHub()
    raw.SetPort(port)
    raw.Open()
    raw.ser.timeout = 1
    try:
        assert raw.Connect(SERIAL) is True
        assert raw.SetAmplitude(1, amplitude) is True
        for channel in (1, 2):
            assert raw.StopStimulation(channel) is True
        if stimulating:
            assert raw.StartStimulation(stimulating) is True
    finally:
        raw.Close()


def wait_for(predicate: Callable[[], Any], timeout: float, interval: float = 0.05) -> float:
    """Seconds until `predicate()` held; AssertionError after `timeout`."""
    start = time.monotonic()
    while not predicate():
        if time.monotonic() - start > timeout:
            raise AssertionError(f"not within {timeout} s")
        time.sleep(interval)
    return time.monotonic() - start


def interpreter_flags() -> list[str]:
    """This interpreter's development mode and warning options, for a child."""
    flags = ["-X", "dev"] if sys.flags.dev_mode else []
    return flags + [f"-W{option}" for option in sys.warnoptions]


class ConsoleProcess:
    """`quorvel-link console` in a child process on `port`.

    With `sign_in` (the default) it signs in with the printed address at
    once, as the first page would, and ``request`` sends that token; with
    ``stderr="closed"`` its stderr is a pipe whose reader has gone, with
    ``stderr="stuck"`` a pipe that nobody reads; with `limit_files` that
    limit of open files."""

    def __init__(self, port: str, *options: object, serial: str = SERIAL, timeout: float = 1.0,
                 env: dict[str, str] | None = None, sign_in: bool = True, stderr: str = "file",
                 limit_files: int | None = None) -> None:
        env = dict(os.environ, PYTHONPATH=str(Path(quorvel_link.__file__).resolve().parent.parent), **(env or {}))
        self._stderr = tempfile.TemporaryFile()
        self._stderr_pipe = stderr in ("closed", "stuck")
        self.proc = subprocess.Popen(
            [sys.executable, *interpreter_flags(), "-m", "quorvel_link", "--port", port, "--serial", serial,
             "--timeout", str(timeout), "console", "--http-port", "0", *map(str, options)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if self._stderr_pipe else self._stderr, env=env,
            preexec_fn=None if limit_files is None else lambda: resource.setrlimit(
                resource.RLIMIT_NOFILE, (limit_files, limit_files)))
        assert self.proc.stdout is not None
        ready = select.select([self.proc.stdout], [], [], 30)[0]
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("http://"):
            stderr = self.stderr_text()
            self.stop()
            raise RuntimeError(f"the console printed no address ({line!r}): {stderr}")
        if stderr == "closed":
            assert self.proc.stderr is not None
            self.proc.stderr.close()  # its reader is gone: every write to it fails
        self.url = line
        address = urlsplit(line)
        self.host = address.netloc
        self.http_port = int(address.port or 0)
        self.code = address.fragment.split("code=", 1)[1]
        self.origin = f"http://{self.host}"
        self.token = self.sign_in(self.code) if sign_in else ""

    def sign_in(self, code: str) -> str:
        status, _, data = self.request("POST", "/api/sign-in", {"code": code}, token=None)
        assert status == 200, data
        return str(json.loads(data)["token"])

    def page_address(self) -> str:
        """A new one-time address for a page, as 'Open another tab' gives."""
        status, answer = self.post("/api/another-tab")
        assert status == 200, answer
        return f"{self.origin}{answer['url']}"

    def request(self, method: str, path: str, body: object = None, *, host: str | None = None,
                origin: str | None = "own", token: str | None = "own", raw: bytes | None = None,
                headers: dict[str, str] | None = None, timeout: float = 20) -> tuple[int, dict[str, str], bytes]:
        """One HTTP request; by default with the token in its header, the
        console's own Host and (for anything but GET) its own Origin."""
        sent = {"Host": self.host if host is None else host}
        if token == "own":
            token = self.token
        if token:
            sent["X-Console-Token"] = token
        if origin == "own":
            origin = self.origin if method != "GET" else None
        if origin is not None:
            sent["Origin"] = origin
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        if data is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        try:
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def post(self, path: str, body: object = None, timeout: float = 20) -> tuple[int, Any]:
        status, _, data = self.request("POST", path, body if body is not None else {}, timeout=timeout)
        return status, json.loads(data) if data else None

    def state(self) -> dict[str, Any]:
        status, _, data = self.request("GET", "/api/state")
        assert status == 200, data
        return dict(json.loads(data))

    def log_texts(self) -> list[str]:
        return [line["text"] for line in self.state()["log"]]

    def stderr_text(self) -> str:
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def signal(self, number: int, timeout: float = 20) -> int:
        self.proc.send_signal(number)
        return self.proc.wait(timeout)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()
        self._stderr.close()
        return self.proc.returncode

    def __enter__(self) -> ConsoleProcess:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


@pytest.fixture
def console_factory() -> Iterator[Callable[..., ConsoleProcess]]:
    """console_factory(port, *options, **keywords) -> a ConsoleProcess,
    stopped after the test."""
    started: list[ConsoleProcess] = []

    def start(port: str, *options: object, **keywords: Any) -> ConsoleProcess:
        console = ConsoleProcess(port, *options, **keywords)
        started.append(console)
        return console

    yield start
    for console in reversed(started):
        console.stop()


@pytest.fixture
def hub(virtual_hub_factory: Callable[..., Any]) -> Any:
    """A virtual hub of this test's own, with the fixed history."""
    return virtual_hub_factory("--serial", SERIAL, *HISTORY)


@pytest.fixture
def console(hub: Any, console_factory: Callable[..., ConsoleProcess]) -> ConsoleProcess:
    """A signed-in console with the ceiling 40 on this test's hub."""
    return console_factory(hub.port, "--max-amplitude", 40)
