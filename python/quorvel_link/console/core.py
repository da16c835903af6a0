"""The console's shared state, reached by the web app through
``app.state.console``: its addresses and sign-in, the device owner, the
pages that are open and their signs of life, the log, the exports folder,
Stop all (one under way at a time, joined by every further press) and the
dead-man.

Nothing here waits for the terminal: log lines go through a
:class:`~.logbook.Outlet`, and the dead-man is a thread of its own that no
failure ends.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import ipaddress
import json
import os
import re
import shutil
import socket
import stat
import tempfile
import threading
import time
import traceback
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .logbook import Outlet
from .owner import SETTINGS, Cancelled, DeviceOwner
from .signin import PRINTED_CODE_LIFETIME, SignIn
from .words import describe

__all__ = ["ConsoleOptions", "Console", "offer", "within", "not_yet", "allowed_hosts", "is_loopback", "netloc", "remove_leftovers",
           "DEFAULT_HTTP_PORT", "DEFAULT_START_BOUND", "WATCHDOG", "STOP_ANSWER_WAIT", "FOLDER_PREFIX"]

DEFAULT_HTTP_PORT = 8765
LOG_LINES = 300
#: Seconds a start without a duration runs at most when no --max-duration is given.
DEFAULT_START_BOUND = 600.0
#: Seconds: the console's session watchdog; its guardian stops stimulation this long after the console's
#: last sign of life (the console process frozen, killed or hung).
WATCHDOG = 5.0
#: Seconds Stop all waits for the stimulator's confirmation before it answers "not confirmed yet".
STOP_ANSWER_WAIT = 2.0
#: The console's temporary folders are named this, then its process id, then a dash.
FOLDER_PREFIX = "quorvel-console-"
# Seconds between two tries of the dead-man's stop while it does not succeed.
DEADMAN_RETRY = 1.0
CONFIRMED = "Both channels stopped, confirmed by the stimulator."
OFF_NOW = "Both channels off, as the stimulator now reports."


@dataclass
class ConsoleOptions:
    port: str
    serial: str
    timeout: float = 3.0
    max_amplitude: int | None = None
    http_port: int = DEFAULT_HTTP_PORT
    host: str = "127.0.0.1"
    deadman: float = 10.0
    open_browser: bool = False
    max_duration: float | None = None
    #: Listening on an address other than the loopback needs this, on purpose.
    exposed: bool = False


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def netloc(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def allowed_hosts(host: str, port: int) -> set[str]:
    """The Host header values the console answers: its loopback names and
    the address it was told to listen on, each with its port."""
    names = {"127.0.0.1", "localhost"}
    if host in ("::1", "::"):
        names.add("::1")
    if host not in ("0.0.0.0", "::"):
        names.add(host)
    else:  # every interface: the machine's own names and addresses
        with contextlib.suppress(OSError):
            for name in {socket.gethostname(), socket.getfqdn()}:
                names.add(name)
                for info in socket.getaddrinfo(name, None):
                    names.add(str(info[4][0]))
    return {netloc(name, port).lower() for name in names}


# ---------------------------------------------------------------- temporary folders

_OURS = re.compile(re.escape(FOLDER_PREFIX) + r"(?:open-)?(\d+)-")


def make_folder(kind: str = "") -> Path:
    """A new temporary folder of this console (mode 0700), named by our
    prefix and process id so that the next console can tell a dead one's."""
    return Path(tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{kind}{os.getpid()}-"))


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process: not ours to judge
    return True


def remove_leftovers(folder: str | None = None) -> list[Path]:
    """Removes the temporary folders that consoles killed before they could
    clean up left in `folder` (the temporary folder): only folders (not
    links) owned by this user, named by our prefix and a process id that
    is no longer running. Returns those removed."""
    base = Path(folder or tempfile.gettempdir())
    removed: list[Path] = []
    try:
        entries = list(os.scandir(base))
    except OSError:
        return removed
    for entry in entries:
        match = _OURS.match(entry.name)
        if match is None:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
            continue
        pid = int(match.group(1))
        if pid == os.getpid() or _pid_alive(pid):
            continue
        shutil.rmtree(entry.path, ignore_errors=True)
        removed.append(Path(entry.path))
    return removed


# ---------------------------------------------------------------- the console


async def within(future: concurrent.futures.Future[Any]) -> asyncio.Future[Any] | None:
    """The stop's outcome if it came within STOP_ANSWER_WAIT seconds, else
    None (the stop goes on, and says its outcome where it was asked to)."""
    waiting = asyncio.wrap_future(future)
    done, _ = await asyncio.wait({waiting}, timeout=STOP_ANSWER_WAIT)
    if not done:
        waiting.add_done_callback(lambda f: f.cancelled() or f.exception())  # retrieved: never "never retrieved"
        return None
    return waiting


def not_yet(doing: str) -> str:
    return (f"{doing} not confirmed yet: the stimulator has not answered within {STOP_ANSWER_WAIT:g} s; the "
            f"console keeps trying. Until it confirms, stop it on the stimulator itself.")


def offer(queue: asyncio.Queue[str], text: str) -> None:
    """Queues a message for a page; a page that does not keep up misses the oldest."""
    if queue.full():
        with contextlib.suppress(asyncio.QueueEmpty):
            queue.get_nowait()
    queue.put_nowait(text)


@dataclass
class Page:
    """A page connected over the WebSocket."""

    queue: asyncio.Queue[str]
    beats: bool = False  # it has sent a heartbeat: from then on its heartbeats count, not its connection
    seen: float = field(default_factory=time.monotonic)


class Console:
    """The state shared by the routes: sign-in, addresses, the device owner,
    the connected pages, the log, Stop all and the dead-man. Made inside
    the running event loop."""

    def __init__(self, options: ConsoleOptions, http_port: int, connect: Callable[[], Any],
                 outlet: Outlet) -> None:
        self.options = options
        self.http_port = http_port
        self.outlet = outlet
        self.signin = SignIn()
        self.hosts = allowed_hosts(options.host, http_port)
        self.origins = {f"http://{host}" for host in self.hosts}
        shown = options.host if options.host not in ("0.0.0.0", "::") else "127.0.0.1"
        self.base = f"http://{netloc(shown, http_port)}"
        self.url = f"{self.base}/#code={self.signin.new_code(PRINTED_CODE_LIFETIME)}"
        self.csp = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                    "connect-src 'self' " + " ".join(f"ws://{host}" for host in sorted(self.hosts)) + "; "
                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
        self.armed = False
        self.pages: dict[asyncio.Queue[str], Page] = {}
        now = time.monotonic()
        self.page_seen = now  # the last sign of life of any page
        self.loop_seen = now  # the event loop's last turn
        self._log_lock = threading.Lock()
        self.log: deque[dict[str, Any]] = deque(maxlen=LOG_LINES)
        self.loop = asyncio.get_running_loop()
        self.exports = make_folder()
        self.downloads: dict[str, Path] = {}
        self.stops = concurrent.futures.ThreadPoolExecutor(4, "quorvel-console-stop")  # a channel's Stop
        self._stopping_all = concurrent.futures.ThreadPoolExecutor(1, "quorvel-console-stop-all")  # never queued behind
        self._channel_stops: dict[int, concurrent.futures.Future[None]] = {}
        self.owner = DeviceOwner(connect, on_change=self._changed, on_log=self.add_log)
        self._stop_lock = threading.Lock()
        self._stop_all: concurrent.futures.Future[None] | None = None
        self.stop_all_state: dict[str, Any] | None = None
        self._ending = threading.Event()
        self._deadman = threading.Thread(target=self._deadman_loop, name="quorvel-console-deadman", daemon=True)

    @property
    def start_bound(self) -> tuple[float, str]:
        """How long a start without a duration runs at most, and who said so."""
        if self.options.max_duration is not None:
            return self.options.max_duration, "--max-duration"
        return DEFAULT_START_BOUND, "default"

    @property
    def heartbeat_interval(self) -> float:
        """Seconds between two heartbeats of a page: several per dead-man interval."""
        return min(1.0, max(0.2, self.options.deadman / 4))

    # ------------------------------------------------------------ telling the pages and the log

    def add_log(self, level: str, text: str) -> None:
        """Logs a line: the page's log, the terminal (best-effort). Never
        raises, from any thread."""
        try:
            line = {"time": time.strftime("%H:%M:%S"), "level": level, "text": text}
            with self._log_lock:
                self.log.append(line)
            self.outlet.line(f"quorvel-link console: {level}: {text}")
            self._push_threadsafe({"type": "log", "line": line})
        except Exception:  # noqa: BLE001 - logging is best-effort
            pass

    def log_lines(self) -> list[dict[str, Any]]:
        with self._log_lock:
            return list(self.log)

    def fault(self, error: BaseException, doing: str) -> None:
        """A fault of the console's own: its traceback to the terminal."""
        with contextlib.suppress(Exception):
            text = "".join(traceback.format_exception(error))
            self.outlet.write(f"quorvel-link console: fault while {doing}:\n{text}")

    def _changed(self, state: dict[str, Any]) -> None:
        self._supersede(state)
        self._push_threadsafe({"type": "state", "state": self.public_state(state)})

    def _push_threadsafe(self, message: dict[str, Any]) -> None:
        with contextlib.suppress(RuntimeError):  # the loop has closed
            self.loop.call_soon_threadsafe(self._push, message)

    def _push(self, message: dict[str, Any]) -> None:
        text = json.dumps(message)
        for queue in self.pages:
            offer(queue, text)

    def public_state(self, state: dict[str, Any] | None = None) -> dict[str, Any]:
        state = dict(state or self.owner.snapshot())
        bound, source = self.start_bound
        state.update(
            armed=self.armed, pages=len(self.pages), deadman=self.options.deadman,
            ceiling=self.options.max_amplitude, max_duration=self.options.max_duration,
            poll_interval=self.owner.poll_interval, heartbeat_interval=self.heartbeat_interval,
            start_bound={"seconds": bound, "source": source}, watchdog=WATCHDOG,
            stop_all=dict(self.stop_all_state) if self.stop_all_state else None,
            ranges={name: [low, high, unit, label] for name, (low, high, unit, label) in SETTINGS.items()},
            port=self.options.port, serial=self.options.serial)
        return state

    def push_state(self) -> None:
        self._push_threadsafe({"type": "state", "state": self.public_state()})

    def disarm(self, why: str) -> None:
        if self.armed:
            self.armed = False
            self.add_log("info", f"Disarmed ({why}): starts are refused until Armed is switched on again.")
        self.push_state()

    # ------------------------------------------------------------ pages and their signs of life

    def page_opened(self, queue: asyncio.Queue[str]) -> None:
        self.pages[queue] = Page(queue)
        self.page_seen = time.monotonic()

    def heartbeat(self, queue: asyncio.Queue[str]) -> None:
        page = self.pages.get(queue)
        if page is not None:
            page.beats = True
            page.seen = self.page_seen = time.monotonic()

    def page_closed(self, queue: asyncio.Queue[str]) -> int:
        """Forgets a page; the pages left. A page that never sent a heartbeat
        was alive until it closed; one that did, until its last heartbeat."""
        page = self.pages.pop(queue, None)
        if page is not None and not page.beats:
            self.page_seen = time.monotonic()
        return len(self.pages)

    async def beat(self) -> None:
        """The event loop's own turn: it feeds the session's watchdog, keeps
        pages that send no heartbeats counted as alive while their WebSocket
        is open, and each second sends the state with the age of the last
        poll (a page that hears nothing knows the console is not
        answering), logs the end of a burst of failed sign-ins and purges
        expired sign-in codes."""
        beats = 0
        while True:
            now = time.monotonic()
            self.loop_seen = now
            self.owner.sign_of_life()
            if any(not page.beats for page in self.pages.values()):
                self.page_seen = now
            beats += 1
            if beats % 5 == 0:
                self.push_state()
                self.signin.purge()
                ended = self.signin.burst_ended()
                if ended is not None:
                    failures, lasted = ended
                    self.add_log("warn", f"Sign-in: {failures} failed sign-in{'s' if failures > 1 else ''} "
                                         f"in {lasted:.0f} s, each refused (a wrong, used or expired address).")
            await asyncio.sleep(0.2)

    # ------------------------------------------------------------ Stop all

    def stop_all(self, by: str) -> concurrent.futures.Future[None]:
        """Stops both channels on a stop thread, or joins the Stop all under
        way; disarms at once. The future ends with the stop (StopFailedError
        or Cancelled when it failed). The outcome goes to every page."""
        was_armed, self.armed = self.armed, False
        with self._stop_lock:
            future = self._stop_all
            if future is not None and not future.done():
                return future
            number = (self.stop_all_state or {}).get("id", 0) + 1
            self.stop_all_state = {"id": number, "outcome": "under_way", "by": by, "at": time.time(),
                                   "text": "Stopping both channels..."}
            future = self._stopping_all.submit(self._stop_all_job, number, by)
            self._stop_all = future
        if was_armed:  # told once the stop is on its way
            self.add_log("info", f"Disarmed ({by}): starts are refused until Armed is switched on again.")
        self.push_state()
        return future

    def _stop_all_job(self, number: int, by: str) -> None:
        try:
            self.owner.stop_now(None, by)
        except BaseException as e:
            text = describe(e, "Stop all") if not isinstance(e, Cancelled) else (
                f"STOP NOT CONFIRMED: the console is not connected to the stimulator ({e}). It may still be "
                f"stimulating: stop it on the stimulator itself now.")
            self._stop_all_told(number, "not_confirmed", text)
            raise
        self._stop_all_told(number, "confirmed", CONFIRMED)

    def _stop_all_told(self, number: int, outcome: str, text: str) -> None:
        with self._stop_lock:
            if self.stop_all_state is not None and self.stop_all_state["id"] == number:
                self.stop_all_state = {**self.stop_all_state, "outcome": outcome, "text": text,
                                       "at": time.time()}
        self.push_state()

    def _supersede(self, state: dict[str, Any]) -> None:
        """A Stop all not confirmed is superseded by a poll after it that
        reads both channels off."""
        told = self.stop_all_state
        if told is None or told["outcome"] != "not_confirmed":
            return
        polled = state.get("polled_from")  # a poll that began after it was told
        channels = state.get("channels", {})
        if polled is None or polled <= told["at"] or state.get("link") != "connected":
            return
        if all(values.get("stimulating") is False for values in channels.values()):
            with self._stop_lock:
                if self.stop_all_state is told:
                    self.stop_all_state = {**told, "outcome": "confirmed", "text": OFF_NOW, "at": time.time()}

    async def press_stop_all(self, by: str) -> tuple[int, dict[str, Any]]:
        """Stop all for a request: (HTTP status, answer) within
        STOP_ANSWER_WAIT seconds, whether the stop is confirmed by then or not."""
        waiting = await within(self.stop_all(by))
        if waiting is None:
            text = not_yet("Stop all")
            self.add_log("warn", text)
            return 504, {"confirmed": False, "outcome": "under_way", "error": text}
        error = waiting.exception()
        if error is not None:
            text = (self.stop_all_state or {}).get("text") or describe(error, "Stop all")
            self.add_log("error", text)
            return 502, {"confirmed": False, "outcome": "not_confirmed", "error": text}
        self.add_log("info", "Sent: stop both channels (Stop all); confirmed by the stimulator.")
        return 200, {"confirmed": True, "outcome": "confirmed", "text": CONFIRMED}

    def stop_channel(self, channel: object, why: str) -> concurrent.futures.Future[None]:
        """Stops one channel on a stop thread, or joins the stop of that
        channel under way (so that presses on a silent hub do not pile up)."""
        key = channel if isinstance(channel, int) and not isinstance(channel, bool) else None
        with self._stop_lock:
            future = self._channel_stops.get(key) if key is not None else None
            if future is not None and not future.done():
                return future
            # The session checks the channel (and answers a wrong one in words).
            future = self.stops.submit(self.owner.stop_now, channel, why)  # type: ignore[arg-type]
            if key is not None:
                self._channel_stops[key] = future
        return future

    # ------------------------------------------------------------ the dead-man

    def start_deadman(self) -> None:
        self._deadman.start()

    def end_deadman(self) -> None:
        self._ending.set()

    def _deadman_words(self, quiet: float, which: str) -> str:
        pages = len(self.pages)
        now = time.monotonic()
        if now - self.loop_seen > 1.0:
            why = f"the console's own server has not run for {now - self.loop_seen:.0f} s"
        elif not pages:
            why = f"no console page open for {quiet:.0f} s"
        else:
            why = (f"no sign of life for {quiet:.0f} s from the {pages} page{'s' if pages > 1 else ''} open "
                   f"(frozen, asleep or cut off)")
        return f"Dead-man: {why} while channel {which} was stimulating: stopping both channels."

    def _deadman_loop(self) -> None:
        told = ""
        last_try = 0.0
        while not self._ending.wait(0.2):
            try:
                running, _ = self.owner.running()
                quiet = time.monotonic() - self.page_seen
                if not running:
                    told = ""
                    continue
                if quiet < self.options.deadman or time.monotonic() - last_try < DEADMAN_RETRY:
                    continue
                last_try = time.monotonic()
                if not told:
                    told = "stopping"
                    self.add_log("warn", self._deadman_words(quiet, " and ".join(map(str, running))))
                try:
                    self.stop_all("the dead-man").result()
                except Exception as e:  # noqa: BLE001 - tried again in a second
                    text = describe(e, "Dead-man stop")
                    if text != told:
                        told = text
                        self.add_log("error", text)
                else:
                    self.add_log("info", "Dead-man: both channels stopped.")
                self.push_state()
            except Exception:  # noqa: BLE001 - a failing round never ends the dead-man
                time.sleep(0.2)

    def cleanup(self) -> None:
        self.stops.shutdown(wait=False)
        self._stopping_all.shutdown(wait=False)
        shutil.rmtree(self.exports, ignore_errors=True)
