"""The console's web server: the page, its JSON requests and a WebSocket
of live state, over one DeviceOwner.

Starlette for the routes and uvicorn as the server, run inside this
module's own event loop so that the console, not the server, decides what a
signal does: both channels are stopped before anything ends.

Signing in: the address the console prints carries a one-time code after
``#`` (a browser never sends that part to any server). The page trades it
for a token (``POST /api/sign-in``), keeps the token in its tab's session
storage and sends it itself with each request, in the ``X-Console-Token``
header, and with the WebSocket as a subprotocol. Nothing is a cookie, so
nothing the browser sends to another port or name on this computer opens
the console; a code works once.

Every request passes :class:`Guard` first: the Host header must name the
console's own address; everything but the page's own files needs the
token; requests that change something, the sign-in and the WebSocket must
come from the console's own origin.

Nothing here waits for the terminal: log lines go through a
:class:`~.logbook.Outlet`, and the dead-man is a thread of its own that no
failure ends.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import ipaddress
import json
import logging
import os
import secrets
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
from collections import deque
from collections.abc import Awaitable, Callable, MutableMapping
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO, TypeGuard

from ..errors import ArgumentError, StimulatorError, StopFailedError
from .logbook import Outlet
from .owner import SETTINGS, Busy, Cancelled, DeviceOwner, HistoryStopped
from .words import describe

__all__ = ["ConsoleOptions", "Console", "serve", "allowed_hosts", "DEFAULT_HTTP_PORT", "MAX_BODY"]

DEFAULT_HTTP_PORT = 8765
STATIC = Path(__file__).with_name("static")
LOG_LINES = 300
#: The largest request body the console reads, in bytes.
MAX_BODY = 4096
#: How deeply a request's JSON may nest (the console's requests nest 1 deep).
MAX_DEPTH = 32
#: Seconds a code for another tab stays usable.
TAB_CODE_LIFETIME = 60.0
#: The WebSocket subprotocol of the page; the token comes as a second one.
SUBPROTOCOL = "quorvel-console"
TOKEN_HEADER = "x-console-token"
# Seconds between two tries of the dead-man's stop while it does not succeed.
DEADMAN_RETRY = 1.0
Scope = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[MutableMapping[str, Any]]]
Send = Callable[[MutableMapping[str, Any]], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]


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


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _netloc(host: str, port: int) -> str:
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
    return {_netloc(name, port).lower() for name in names}


# ---------------------------------------------------------------- signing in


class SignIn:
    """One-time codes and the tokens they were traded for."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._codes: dict[str, float | None] = {}  # code -> expiry (time.monotonic()), or None
        self._tokens: list[str] = []
        self.used: dict[str, Callable[[], None]] = {}  # code -> called once it has been used

    def new_code(self, lifetime: float | None = None) -> str:
        code = secrets.token_urlsafe(24)
        with self._lock:
            self._codes[code] = None if lifetime is None else time.monotonic() + lifetime
        return code

    def use(self, code: object) -> str | None:
        """A new token for `code`, which is gone from then on; None for a
        code that is not (or no longer) valid."""
        if not isinstance(code, str) or not code:
            return None
        with self._lock:
            match = next((known for known in self._codes if hmac.compare_digest(known.encode(), code.encode())),
                         None)
            if match is None:
                return None
            expiry = self._codes.pop(match)
            if expiry is not None and time.monotonic() > expiry:
                return None
            token = secrets.token_urlsafe(32)
            self._tokens.append(token)
            done = self.used.pop(match, None)
        if done is not None:
            with contextlib.suppress(Exception):
                done()
        return token

    def valid(self, token: str) -> bool:
        if not token:
            return False
        with self._lock:
            tokens = list(self._tokens)
        found = False
        for known in tokens:  # every token compared, in constant time
            found |= hmac.compare_digest(known.encode(), token.encode())
        return found


def _subprotocol_token(header: str) -> str:
    for part in header.split(","):
        part = part.strip()
        if part.startswith("token."):
            return part[len("token."):]
    return ""


SECURITY_HEADERS = [
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cache-control", b"no-store"),
]

NOT_SIGNED_IN = ("not signed in: open the address that 'quorvel-link console' printed (each address signs in "
                 "once; for another tab use 'Open another tab' on a page that is signed in)")


class Guard:
    """ASGI middleware: Host header, token and Origin checks before the app."""

    def __init__(self, app: ASGIApp, console: Console) -> None:
        self.app = app
        self.console = console

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        headers = {name.decode("latin-1").lower(): value.decode("latin-1")
                   for name, value in scope.get("headers", [])}
        console = self.console
        if headers.get("host", "").lower() not in console.hosts:
            await self._refuse(scope, send, "this console answers only at its own address")
            return
        method = scope.get("method", "GET")
        path = scope["path"]
        websocket = scope["type"] == "websocket"
        shell = not websocket and method in ("GET", "HEAD") and (
            path in ("/", "/favicon.ico") or path.startswith("/static/"))
        if shell:  # the page's own files: nothing in them opens the console
            await self.app(scope, receive, send)
            return
        own_origin = headers.get("origin", "") in console.origins
        if not websocket and path == "/api/sign-in" and method == "POST":
            if not own_origin:
                await self._refuse(scope, send, "a request from another site is refused")
                return
            await self.app(scope, receive, send)
            return
        token = (_subprotocol_token(headers.get("sec-websocket-protocol", "")) if websocket
                 else headers.get(TOKEN_HEADER, ""))
        if not console.signin.valid(token):
            await self._refuse(scope, send, NOT_SIGNED_IN)
            return
        if (websocket or method not in ("GET", "HEAD")) and not own_origin:
            await self._refuse(scope, send, "a request from another site is refused")
            return
        await self.app(scope, receive, send)

    @staticmethod
    async def _refuse(scope: Scope, send: Send, why: str) -> None:
        if scope["type"] == "websocket":
            # Closing before accepting: the server answers the handshake with 403.
            await send({"type": "websocket.close", "code": 1008})
            return
        body = json.dumps({"error": f"Refused: {why}."}).encode()
        await send({"type": "http.response.start", "status": 403, "headers": [
            (b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
            *SECURITY_HEADERS]})
        await send({"type": "http.response.body", "body": body})


# ---------------------------------------------------------------- the console


class Answer(Exception):
    """A request that is answered with `status` and the plain `text`."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status
        self.text = text


class Console:
    """The state shared by the routes: sign-in, addresses, the device owner,
    the connected pages, the log and the dead-man."""

    def __init__(self, options: ConsoleOptions, http_port: int, connect: Callable[[], Any],
                 outlet: Outlet) -> None:
        self.options = options
        self.http_port = http_port
        self.outlet = outlet
        self.signin = SignIn()
        self.hosts = allowed_hosts(options.host, http_port)
        self.origins = {f"http://{host}" for host in self.hosts}
        shown = options.host if options.host not in ("0.0.0.0", "::") else "127.0.0.1"
        self.base = f"http://{_netloc(shown, http_port)}"
        self.url = f"{self.base}/#code={self.signin.new_code()}"
        self.armed = False
        self.pages: set[asyncio.Queue[str]] = set()
        self.page_seen = time.monotonic()  # while a page is open: kept current by the event loop
        self._log_lock = threading.Lock()
        self.log: deque[dict[str, Any]] = deque(maxlen=LOG_LINES)
        self.loop = asyncio.get_running_loop()
        self.exports = Path(tempfile.mkdtemp(prefix="quorvel-console-"))
        self.downloads: dict[str, Path] = {}
        self.stops = ThreadPoolExecutor(4, "quorvel-console-stop")
        self.owner = DeviceOwner(connect, on_change=self._changed, on_log=self.add_log)
        self._ending = threading.Event()
        self._deadman = threading.Thread(target=self._deadman_loop, name="quorvel-console-deadman", daemon=True)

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

    def _changed(self, state: dict[str, Any]) -> None:
        self._push_threadsafe({"type": "state", "state": self.public_state(state)})

    def _push_threadsafe(self, message: dict[str, Any]) -> None:
        with contextlib.suppress(RuntimeError):  # the loop has closed
            self.loop.call_soon_threadsafe(self._push, message)

    def _push(self, message: dict[str, Any]) -> None:
        text = json.dumps(message)
        for queue in self.pages:
            if queue.full():  # a page that does not keep up misses the oldest
                with contextlib.suppress(asyncio.QueueEmpty):
                    queue.get_nowait()
            queue.put_nowait(text)

    def public_state(self, state: dict[str, Any] | None = None) -> dict[str, Any]:
        state = dict(state or self.owner.snapshot())
        state.update(
            armed=self.armed, pages=len(self.pages), deadman=self.options.deadman,
            ceiling=self.options.max_amplitude, max_duration=self.options.max_duration,
            poll_interval=self.owner.poll_interval,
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

    # ------------------------------------------------------------ the dead-man

    async def beat(self) -> None:
        """While the event loop runs and a page is open, the dead-man's
        count stays at zero; a loop that stopped running lets it count.
        Each second, the state goes to the pages with the age of the last
        poll: a page that hears nothing knows the console is not answering,
        one that hears this knows how old the stimulator's state is."""
        beats = 0
        while True:
            if self.pages:
                self.page_seen = time.monotonic()
            beats += 1
            if beats % 5 == 0:
                self.push_state()
            await asyncio.sleep(0.2)

    def start_deadman(self) -> None:
        self._deadman.start()

    def end_deadman(self) -> None:
        self._ending.set()

    def _deadman_loop(self) -> None:
        told = ""
        last_try = 0.0
        while not self._ending.wait(0.2):
            try:
                running, _ = self.owner.running()
                alone = time.monotonic() - self.page_seen
                if self.pages and alone < 1.0:
                    continue
                if not running:
                    told = ""
                    continue
                if alone < self.options.deadman or time.monotonic() - last_try < DEADMAN_RETRY:
                    continue
                last_try = time.monotonic()
                which = " and ".join(str(ch) for ch in running)
                if not told:
                    told = "stopping"
                    self.add_log("warn", f"Dead-man: no console page open for {alone:.0f} s while channel "
                                         f"{which} was stimulating: stopping both channels.")
                self.armed = False
                try:
                    self.owner.stop_now(None, "dead-man")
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

    # ------------------------------------------------------------ stops

    async def stop(self, channel: int | None, why: str) -> None:
        await asyncio.wrap_future(self.stops.submit(self.owner.stop_now, channel, why))

    def stop_soon(self, why: str) -> Future[Any]:
        """Stops both channels on a stop thread, without waiting (a signal)."""
        return self.stops.submit(self.owner.stop_now, None, why)

    def cleanup(self) -> None:
        self.stops.shutdown(wait=False)
        shutil.rmtree(self.exports, ignore_errors=True)


# ---------------------------------------------------------------- request handling


class BadRequest(Exception):
    """A request the console cannot read; nothing was done."""


async def _body(request: Any) -> dict[str, Any]:
    declared = request.headers.get("content-length")
    if declared is not None and (not declared.isdigit() or int(declared) > MAX_BODY):
        raise BadRequest(f"the request is larger than {MAX_BODY} bytes")
    data = bytearray()
    async for chunk in request.stream():
        data += chunk
        if len(data) > MAX_BODY:
            raise BadRequest(f"the request is larger than {MAX_BODY} bytes")
    if _depth(bytes(data)) > MAX_DEPTH:  # told before parsing: the parser's own limit differs by version
        raise BadRequest("the request is nested too deeply")
    try:
        body = json.loads(bytes(data) or b"{}")
    except (ValueError, UnicodeDecodeError):
        raise BadRequest("the request is not JSON; send a JSON object") from None
    except RecursionError:
        raise BadRequest("the request is nested too deeply") from None
    if not isinstance(body, dict):
        raise BadRequest("the request must be a JSON object")
    return body


def _depth(data: bytes) -> int:
    """How deeply the brackets of a JSON text nest (those inside strings
    not counted)."""
    depth = deepest = 0
    in_string = escaped = False
    for byte in data:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # backslash
                escaped = True
            elif byte == 0x22:  # quote
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in (0x5B, 0x7B):  # [ {
            depth += 1
            deepest = max(deepest, depth)
        elif byte in (0x5D, 0x7D):  # ] }
            depth -= 1
    return deepest


def _setting(name: object) -> TypeGuard[str]:
    return isinstance(name, str) and name in SETTINGS


def _shown(value: object) -> str:
    text = json.dumps(value) if not isinstance(value, str) else repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def build_app(console: Console) -> ASGIApp:
    from starlette.applications import Starlette
    from starlette.background import BackgroundTask
    from starlette.requests import Request
    from starlette.responses import FileResponse, JSONResponse, Response
    from starlette.routing import Mount, Route, WebSocketRoute
    from starlette.staticfiles import StaticFiles
    from starlette.websockets import WebSocket, WebSocketDisconnect

    csp = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
           "connect-src 'self' " + " ".join(f"ws://{host}" for host in sorted(console.hosts)) + "; "
           "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
    owner = console.owner

    def failure(error: BaseException, doing: str, refused: str = "") -> JSONResponse:
        if isinstance(error, Answer):
            text, status = error.text, error.status
        elif isinstance(error, BadRequest):
            text, status = f"{doing} not done: {error}. Nothing was sent.", 400
        elif isinstance(error, ArgumentError):  # the session's check (the ceiling included)
            text, status = describe(error, doing, refused=refused), 400
        elif isinstance(error, Cancelled):
            text, status = f"{doing} not done: {error}.", 409
        elif isinstance(error, Busy):
            text, status = f"{doing} not started: {error}; wait for it to finish, or stop it.", 409
        elif isinstance(error, (StimulatorError, OSError)):
            text, status = describe(error, doing), 502 if isinstance(error, StimulatorError) else 503
        else:
            text, status = describe(error, doing), 500
        console.add_log("error", text)
        return JSONResponse({"error": text}, status)

    def handler(what: str, act: Callable[[dict[str, Any]], Awaitable[Any]]) -> Callable[..., Any]:
        async def endpoint(request: Request) -> Response:
            doing = what
            body: dict[str, Any] = {}
            try:
                body = await _body(request)
                doing = _doing(what, body)
                result = await act(body)
            except Exception as e:  # noqa: BLE001 - every failure is answered in words
                return failure(e, doing, _refused(what, body, e))
            return JSONResponse(result if result is not None else {"ok": True})
        return endpoint

    def _doing(what: str, body: dict[str, Any]) -> str:
        channel = body.get("channel")
        on = f" on channel {channel}" if isinstance(channel, int) and not isinstance(channel, bool) else ""
        if what == "Set":
            name = body.get("setting")
            if not _setting(name):
                return what
            return f"{SETTINGS[name][3]} {_shown(body.get('value'))}{on}"
        if what in ("Start", "Stop"):
            return f"{what} channel {_shown(channel)}"
        if what == "Export" and body.get("format") in ("csv", "jsonl"):
            return f"Export as {body['format'].upper()}"
        return what

    def _refused(what: str, body: dict[str, Any], error: BaseException) -> str:
        if not isinstance(error, ArgumentError):
            return ""
        parameter = error.parameter
        if parameter == "channel":
            return "the channel must be 1 or 2"
        if what == "Set" and parameter == "value" and _setting(body.get("setting")):
            low, high, unit, _ = SETTINGS[body["setting"]]
            return f"the stimulator takes whole numbers {low}-{high} ({unit})"
        if parameter == "duration":
            limit = console.options.max_duration
            most = f" and at most {limit:g} (the console's --max-duration)" if limit is not None else ""
            return f"the duration must be a number of seconds above 0{most}"
        return "a value is not allowed"

    async def index(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={"content-security-policy": csp})

    async def state(request: Request) -> Response:
        with console._log_lock:
            log = list(console.log)
        return JSONResponse({**console.public_state(), "log": log})

    async def sign_in(body: dict[str, Any]) -> dict[str, Any]:
        token = console.signin.use(body.get("code"))
        if token is None:
            raise Answer(403, "This sign-in address has been used already or is not valid: each address "
                              "signs in once. Go to the tab that is signed in and use 'Open another tab' "
                              "there, or restart the console for a new address.")
        console.add_log("info", "A page signed in.")
        return {"token": token}

    async def another_tab(body: dict[str, Any]) -> dict[str, Any]:
        return {"url": f"/#code={console.signin.new_code(TAB_CODE_LIFETIME)}"}

    async def arm(body: dict[str, Any]) -> dict[str, Any]:
        armed = body.get("armed")
        if not isinstance(armed, bool):
            raise BadRequest("armed must be true or false")
        console.armed = armed
        console.add_log("info", "Armed: starts are allowed." if armed else "Disarmed: starts are refused.")
        console.push_state()
        return {"armed": armed}

    async def set_value(body: dict[str, Any]) -> dict[str, Any]:
        name = body.get("setting")
        if not _setting(name):
            raise BadRequest("the setting must be amplitude, pulse width or frequency")
        channel: Any = body.get("channel")
        value: Any = body.get("value")

        def job(session: Any) -> int:
            getattr(session, f"set_{name}")(channel, value)
            read = getattr(session, name)(channel)
            owner.record_setting(int(channel), name, read)
            return int(read)
        read = await asyncio.wrap_future(owner.submit(job))
        label, unit = SETTINGS[name][3], SETTINGS[name][2]
        note = "" if read == value else f"; the stimulator reports {read}"
        console.add_log("info", f"Sent: {label.lower()} {value} {unit} on channel {channel}, read back "
                                f"{read}{note}.")
        return {"channel": channel, "setting": name, "value": read}

    async def start(body: dict[str, Any]) -> dict[str, Any]:
        channel = body.get("channel")
        duration = body.get("duration")
        if not console.armed:
            raise Answer(409, f"Start channel {_shown(channel)} not sent: the console is not armed. "
                              f"Switch Armed on first.")
        await asyncio.wrap_future(owner.start_channel(channel, duration))
        bound = f" for at most {duration:g} s" if isinstance(duration, (int, float)) else ""
        console.add_log("info", f"Sent: start channel {channel}{bound}.")
        return {"channel": channel}

    async def stop(body: dict[str, Any]) -> dict[str, Any]:
        channel = body.get("channel")
        await console.stop(channel, "from the page")
        console.add_log("info", f"Sent: stop channel {channel}.")
        return {"channel": channel}

    async def stop_all(body: dict[str, Any]) -> dict[str, Any]:
        try:
            await console.stop(None, "Stop all")
        finally:
            console.disarm("Stop all")
        console.add_log("info", "Sent: stop both channels (Stop all).")
        return {}

    async def reconnect(body: dict[str, Any]) -> dict[str, Any]:
        console.disarm("Reconnect")
        console.add_log("info", "Reconnecting: reopening the hub's port.")
        await asyncio.wrap_future(owner.reconnect())
        console.add_log("info", "Reconnected to the stimulator.")
        return {}

    def record_json(record: Any) -> dict[str, Any]:
        return {"t": record.timestamp, "time": record.time.isoformat(), "kind": record.kind,
                "fields": [list(f) for f in record.fields]}

    async def history(body: dict[str, Any]) -> dict[str, Any]:
        def run(session: Any, progress: Callable[[int, int | None], None]) -> list[dict[str, Any]]:
            return [record_json(record) for record in session.history(progress=progress)]
        try:
            records = await asyncio.wrap_future(owner.read_history("Reading the history", run))
        except HistoryStopped:
            console.add_log("info", "History read stopped, as asked.")
            return {"stopped": True}
        console.add_log("info", f"History read: {len(records)} records.")
        return {"records": records}

    async def history_stop(body: dict[str, Any]) -> dict[str, Any]:
        return {"stopping": owner.stop_history()}

    async def export(body: dict[str, Any]) -> dict[str, Any]:
        form = body.get("format")
        if form not in ("csv", "jsonl"):
            raise BadRequest("the format must be csv or jsonl")
        key = secrets.token_urlsafe(16)
        folder = Path(tempfile.mkdtemp(dir=console.exports))
        path = folder / f"history.{form}"

        def run(session: Any, progress: Callable[[int, int | None], None]) -> Any:
            return session.export(path, "all", format=form, progress=progress)
        try:
            result = await asyncio.wrap_future(owner.read_history(f"Export as {form.upper()}", run))
        except HistoryStopped:
            shutil.rmtree(folder, ignore_errors=True)
            console.add_log("info", "Export stopped, as asked; no file.")
            return {"stopped": True}
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        if not result.written:
            shutil.rmtree(folder, ignore_errors=True)
            console.add_log("warn", "Export: the stimulator has no history records; no file.")
            return {"written": 0}
        console.downloads[key] = path
        console.add_log("info", f"History exported: {result.written} records as {form.upper()}.")
        return {"written": result.written, "url": f"/api/download/{key}"}

    async def download(request: Request) -> Response:
        path = console.downloads.pop(request.path_params["key"], None)
        if path is None or not path.exists():
            return JSONResponse({"error": "This export was downloaded already (each downloads once): export "
                                          "again."}, 404)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        name = f"history-{console.options.serial}-{stamp}{path.suffix}"
        return FileResponse(path, filename=name, media_type="text/csv" if path.suffix == ".csv"
                            else "application/x-ndjson",
                            background=BackgroundTask(shutil.rmtree, path.parent, ignore_errors=True))

    async def pages(websocket: WebSocket) -> None:
        await websocket.accept(subprotocol=SUBPROTOCOL)
        queue: asyncio.Queue[str] = asyncio.Queue(200)
        reading: asyncio.Future[None] | None = None

        async def reader() -> None:
            with contextlib.suppress(WebSocketDisconnect):
                while True:
                    await websocket.receive_text()  # the page sends nothing that matters

        try:
            with console._log_lock:
                log = list(console.log)
            await websocket.send_text(json.dumps({"type": "hello", "state": console.public_state(), "log": log}))
            console.pages.add(queue)
            console.page_seen = time.monotonic()
            console.add_log("info", f"Page connected ({len(console.pages)} open).")
            console.push_state()
            reading = asyncio.ensure_future(reader())
            while not reading.done():
                getting = asyncio.ensure_future(queue.get())
                done, _ = await asyncio.wait({getting, reading}, return_when=asyncio.FIRST_COMPLETED)
                if getting in done:
                    await websocket.send_text(getting.result())
                else:
                    getting.cancel()
        except (WebSocketDisconnect, RuntimeError, OSError):
            pass
        finally:
            if reading is not None:
                reading.cancel()
            if queue in console.pages:
                console.pages.discard(queue)
                console.page_seen = time.monotonic()
                left = len(console.pages)
                console.add_log("info" if left else "warn",
                                f"Page closed ({left} open)." if left else
                                f"The last page closed: the dead-man stops stimulation in "
                                f"{console.options.deadman:g} s unless a page is opened.")
                console.push_state()

    routes = [
        Route("/", index),
        Route("/api/state", state),
        Route("/api/sign-in", handler("Sign-in", sign_in), methods=["POST"]),
        Route("/api/another-tab", handler("Another tab", another_tab), methods=["POST"]),
        Route("/api/arm", handler("Arm", arm), methods=["POST"]),
        Route("/api/set", handler("Set", set_value), methods=["POST"]),
        Route("/api/start", handler("Start", start), methods=["POST"]),
        Route("/api/stop", handler("Stop", stop), methods=["POST"]),
        Route("/api/stop-all", handler("Stop all", stop_all), methods=["POST"]),
        Route("/api/reconnect", handler("Reconnect", reconnect), methods=["POST"]),
        Route("/api/history", handler("Reading the history", history), methods=["POST"]),
        Route("/api/history/stop", handler("Stopping the history read", history_stop), methods=["POST"]),
        Route("/api/export", handler("Export", export), methods=["POST"]),
        Route("/api/download/{key}", download),
        WebSocketRoute("/ws", pages),
        Mount("/static", StaticFiles(directory=STATIC)),
    ]
    app = Starlette(routes=routes)

    async def with_headers(scope: Scope, receive: Receive, send: Send) -> None:
        async def sending(message: MutableMapping[str, Any]) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = [*message.get("headers", []), *SECURITY_HEADERS]
            await send(message)
        await app(scope, receive, sending)

    return Guard(with_headers, console)


# ---------------------------------------------------------------- running


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # As TCP by name: the event loop then sets TCP_NODELAY on each connection
    # (else an answer's second write waits for a delayed ACK, 40 ms).
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if family == socket.AF_INET6 and host == "::":
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind((host, port))
        sock.listen(64)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


def write_opener(folder: Path, url: str) -> Path:
    """A page, readable by this user only, that sends the browser on to `url`
    (so that the address with its code is on no command line)."""
    path = folder / "open-console.html"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    shown = url.replace("&", "&amp;").replace('"', "&quot;")
    with os.fdopen(fd, "w", encoding="utf-8") as file:
        file.write(f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
                   f'<meta http-equiv="refresh" content="0;url={shown}">'
                   f'<meta name="referrer" content="no-referrer"><title>Opening the lab console</title></head>'
                   f'<body><p><a href="{shown}">Open the lab console</a></p></body></html>\n')
    return path


class _Repeats(logging.Filter):
    """Lets the same message through once a minute at most."""

    def __init__(self) -> None:
        super().__init__()
        self._seen: dict[str, float] = {}

    def filter(self, record: logging.LogRecord) -> bool:
        with contextlib.suppress(Exception):
            text = record.getMessage()
            now = time.monotonic()
            if now - self._seen.get(text, -120.0) < 60.0:
                return False
            self._seen[text] = now
            if len(self._seen) > 500:
                self._seen.clear()
        return True


def _print_line(stream: TextIO, text: str) -> None:
    with contextlib.suppress(Exception):
        print(text, file=stream, flush=True)


async def serve(options: ConsoleOptions, connect: Callable[[], Any], out: TextIO, err: TextIO) -> int:
    """Connects (through `connect`), prints the address and serves until
    SIGINT, SIGTERM or SIGHUP. Returns the exit status: 0, or 128 + the signal."""
    outlet = Outlet(err)
    saved_stderr = sys.stderr
    sys.stderr = outlet  # what libraries print goes the same way
    library = logging.getLogger("quorvel_link")
    handler = logging.StreamHandler(outlet)
    handler.setLevel(logging.WARNING)
    handler.setFormatter(logging.Formatter("quorvel-link console: detail: %(message)s"))
    handler.addFilter(_Repeats())
    library.addHandler(handler)
    saved_propagate, library.propagate = library.propagate, False
    try:
        return await _serve(options, connect, out, err, outlet)
    finally:
        library.removeHandler(handler)
        library.propagate = saved_propagate
        sys.stderr = saved_stderr
        outlet.drain(2.0)


async def _serve(options: ConsoleOptions, connect: Callable[[], Any], out: TextIO, err: TextIO,
                 outlet: Outlet) -> int:
    import uvicorn

    try:
        sock = _listen(options.host, options.http_port)
    except OSError as e:
        raise ConsoleStartError(f"cannot listen on {_netloc(options.host, options.http_port)}: "
                                f"{e.strerror or e}; choose another --http-port (0 picks a free one)") from None
    with sock:
        http_port = sock.getsockname()[1]
        console = Console(options, http_port, connect, outlet)
        try:
            await asyncio.to_thread(console.owner.start)
        except BaseException:
            console.cleanup()
            raise
        received: list[int] = []

        class Server(uvicorn.Server):
            @contextlib.contextmanager
            def capture_signals(self) -> Any:  # the console handles the signals itself
                yield

        config = uvicorn.Config(build_app(console), log_level="warning", access_log=False, log_config=None,
                                lifespan="off", ws="websockets-sansio", ws_ping_interval=2.0,
                                ws_ping_timeout=5.0, ws_max_size=MAX_BODY, timeout_graceful_shutdown=2,
                                h11_max_incomplete_event_size=16 * 1024)
        server = Server(config)

        def on_signal(number: int) -> None:
            name = signal.Signals(number).name
            if not received:
                console.armed = False
                console.stop_soon(name)  # first: nothing below may keep it from going out
                console.add_log("warn", f"{name}: stopping both channels and closing.")
            received.append(number)
            server.should_exit = True
            if len(received) > 1:
                server.force_exit = True

        loop = asyncio.get_running_loop()
        # SIGHUP (the terminal closed) as SIGTERM, unless it is ignored (nohup).
        handled = [signal.SIGINT, signal.SIGTERM]
        if signal.getsignal(signal.SIGHUP) is not signal.SIG_IGN:
            handled.append(signal.SIGHUP)
        for number in handled:
            loop.add_signal_handler(number, on_signal, number)
        console.start_deadman()
        tasks = [asyncio.ensure_future(console.beat())]
        if not is_loopback(options.host):
            outlet.line(f"quorvel-link console: WARNING: listening on {options.host}, not only on this computer: "
                        f"anyone on the network who has the address with its code can start stimulation, and "
                        f"the traffic is not encrypted. Use the default --host 127.0.0.1 unless you need this.")
        _print_line(out, console.url)
        console.add_log("info", f"Console ready for stimulator {options.serial} on {options.port}.")
        opener_folder: Path | None = None
        if options.open_browser:
            opener_folder = Path(tempfile.mkdtemp(prefix="quorvel-console-open-"))  # mode 0700
            code = console.signin.new_code()
            opener = write_opener(opener_folder, f"{console.base}/#code={code}")
            console.signin.used[code] = lambda: opener.unlink(missing_ok=True)
            import webbrowser
            asyncio.ensure_future(asyncio.to_thread(webbrowser.open, opener.as_uri()))
        status = 0
        try:
            await server.serve(sockets=[sock])
        finally:
            for task in tasks:
                task.cancel()
            for number in handled:
                loop.remove_signal_handler(number)
            try:
                await asyncio.to_thread(console.owner.close)
            except StopFailedError as e:
                console.add_log("error", describe(e, "Closing"))
                status = 1
            finally:
                console.end_deadman()
                console.cleanup()
                if opener_folder is not None:
                    shutil.rmtree(opener_folder, ignore_errors=True)
        if received:
            status = 128 + received[0]
        return status


class ConsoleStartError(Exception):
    """The console could not start (its address is taken, ...)."""


def connector(options: ConsoleOptions) -> Callable[[], Any]:
    from ..session import Stimulator

    def connect() -> Any:
        bounds: dict[str, Any] = {} if options.max_duration is None else {"max_duration": options.max_duration}
        return Stimulator(options.port, options.serial, timeout=options.timeout, set_clock=False,
                          max_amplitude=options.max_amplitude, handle_signals=False, **bounds)
    return connect


def main(options: ConsoleOptions, out: TextIO = sys.stdout, err: TextIO = sys.stderr) -> int:
    return asyncio.run(serve(options, connect=connector(options), out=out, err=err))


if os.name != "posix":  # pragma: no cover
    raise ImportError("the console needs a POSIX system (signals on the event loop)")
