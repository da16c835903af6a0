"""The console's web server: the page, its JSON requests and a WebSocket
of live state, over one DeviceOwner.

Starlette for the routes and uvicorn as the server, run inside this
module's own event loop so that the console, not the server, decides what a
signal does: both channels are stopped before anything ends.

Every request passes :class:`Guard` first: the Host header must name the
console's own address, the per-launch token must come with it (in the
address once, then as a cookie), and requests that change something and
the WebSocket must come from the console's own origin.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import ipaddress
import json
import os
import secrets
import shutil
import signal
import socket
import sys
import tempfile
import time
from collections import deque
from collections.abc import Awaitable, Callable, MutableMapping
from concurrent.futures import Future
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import parse_qs

from ..errors import ArgumentError, SafetyLimitError, StimulatorError
from ..session import CHANNELS
from .owner import SETTINGS, Cancelled, DeviceOwner, Preempted, plain_words

__all__ = ["ConsoleOptions", "Console", "serve", "allowed_hosts", "DEFAULT_HTTP_PORT"]

DEFAULT_HTTP_PORT = 8765
STATIC = Path(__file__).with_name("static")
LOG_LINES = 300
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
        host = headers.get("host", "").lower()
        if host not in console.hosts:
            await self._refuse(scope, send, "this console answers only at its own address")
            return
        if scope["type"] == "http" and scope["path"] == "/" and scope.get("method") == "GET":
            token = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token")
            if token is not None:
                if len(token) == 1 and console.token_ok(token[0]):
                    await self._sign_in(send)
                else:
                    await self._refuse(scope, send, "wrong token: open the address that "
                                                    "'quorvel-link console' printed")
                return
        if not console.token_ok(_cookie(headers.get("cookie", ""), console.cookie_name)):
            await self._refuse(scope, send, "no token: open the address that 'quorvel-link console' "
                                            "printed, with its ?token=")
            return
        changes = scope["type"] == "websocket" or scope.get("method") not in ("GET", "HEAD")
        if changes and headers.get("origin", "") not in console.origins:
            await self._refuse(scope, send, "a request from another site is refused")
            return
        await self.app(scope, receive, send)

    async def _sign_in(self, send: Send) -> None:
        cookie = (f"{self.console.cookie_name}={self.console.token}; Path=/; HttpOnly; "
                  f"SameSite=Strict")
        await send({"type": "http.response.start", "status": 303, "headers": [
            (b"location", b"/"), (b"set-cookie", cookie.encode()), (b"content-length", b"0"),
            *SECURITY_HEADERS]})
        await send({"type": "http.response.body", "body": b""})

    @staticmethod
    async def _refuse(scope: Scope, send: Send, why: str) -> None:
        if scope["type"] == "websocket":
            # Closing before accepting: the server answers the handshake with 403.
            await send({"type": "websocket.close", "code": 1008})
            return
        body = f"403 forbidden: {why}\n".encode()
        await send({"type": "http.response.start", "status": 403, "headers": [
            (b"content-type", b"text/plain; charset=utf-8"), (b"content-length", str(len(body)).encode()),
            *SECURITY_HEADERS]})
        await send({"type": "http.response.body", "body": body})


SECURITY_HEADERS = [
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cache-control", b"no-store"),
]


def _cookie(header: str, name: str) -> str:
    for part in header.split(";"):
        key, _, value = part.strip().partition("=")
        if key == name:
            return value
    return ""


class BadRequest(Exception):
    """A request with a missing or wrong field; nothing was queued."""


class Console:
    """The state shared by the routes: token, addresses, the device owner,
    the connected pages and the log."""

    def __init__(self, options: ConsoleOptions, http_port: int,
                 connect: Callable[[], Any]) -> None:
        self.options = options
        self.http_port = http_port
        self.token = secrets.token_urlsafe(32)
        self.cookie_name = f"quorvel_console_{http_port}"
        self.hosts = allowed_hosts(options.host, http_port)
        self.origins = {f"http://{host}" for host in self.hosts}
        shown = options.host if options.host not in ("0.0.0.0", "::") else "127.0.0.1"
        self.url = f"http://{_netloc(shown, http_port)}/?token={self.token}"
        self.armed = False
        self.pages: set[asyncio.Queue[str]] = set()
        self.last_page_seen = time.monotonic()
        self.log: deque[dict[str, Any]] = deque(maxlen=LOG_LINES)
        self.loop = asyncio.get_running_loop()
        self.exports = Path(tempfile.mkdtemp(prefix="quorvel-console-"))
        self.downloads: dict[str, Path] = {}
        self.owner = DeviceOwner(connect, on_change=self._changed, on_log=self._logged)
        self._deadman_stop: Future[Any] | None = None
        self._deadman_fired = False

    def token_ok(self, given: str) -> bool:
        return bool(given) and hmac.compare_digest(given.encode(), self.token.encode())

    # ------------------------------------------------------------ pushing to pages

    def _changed(self, state: dict[str, Any]) -> None:
        self.loop.call_soon_threadsafe(self._push, {"type": "state", "state": self.public_state(state)})

    def _logged(self, level: str, text: str) -> None:
        self.loop.call_soon_threadsafe(self.add_log, level, text)

    def add_log(self, level: str, text: str) -> None:
        line = {"time": time.strftime("%H:%M:%S"), "level": level, "text": text}
        self.log.append(line)
        print(f"quorvel-link console: {level}: {text}", file=sys.stderr, flush=True)
        self._push({"type": "log", "line": line})

    def _push(self, message: dict[str, Any]) -> None:
        text = json.dumps(message)
        for queue in self.pages:
            queue.put_nowait(text)

    def public_state(self, state: dict[str, Any] | None = None) -> dict[str, Any]:
        state = dict(state or self.owner.snapshot())
        state.update(
            armed=self.armed, pages=len(self.pages), deadman=self.options.deadman,
            ceiling=self.options.max_amplitude,
            ranges={name: [low, high, unit] for name, (low, high, unit) in SETTINGS.items()},
            port=self.options.port)
        return state

    def push_state(self) -> None:
        self._push({"type": "state", "state": self.public_state()})

    # ------------------------------------------------------------ the dead-man

    async def deadman(self) -> None:
        """Stops both channels while the stimulator reports stimulation and
        no page has been connected for the dead-man time."""
        while True:
            await asyncio.sleep(0.2)
            if self.pages:
                self.last_page_seen = time.monotonic()
                self._deadman_fired = False
                continue
            state = self.owner.state
            running = [ch for ch in CHANNELS if state["channels"][str(ch)]["stimulating"]]
            alone = time.monotonic() - self.last_page_seen
            if not running or alone < self.options.deadman:
                continue
            if self._deadman_stop is not None and not self._deadman_stop.done():
                continue
            if not self._deadman_fired:
                which = " and ".join(str(ch) for ch in running)
                self.add_log("warn", f"dead-man: no console page connected for {alone:.0f} s while "
                                     f"channel {which} was stimulating: stopping both channels")
            self._deadman_fired = True
            self._deadman_stop = self.owner.stop(None, "dead-man")
            self._deadman_stop.add_done_callback(self._deadman_done)

    def _deadman_done(self, future: Future[Any]) -> None:
        error = future.exception()
        if error is not None:
            self.loop.call_soon_threadsafe(self.add_log, "error", f"dead-man stop: {plain_words(error)}")
        else:
            self.loop.call_soon_threadsafe(self.add_log, "info", "sent: stop both channels (dead-man)")

    # ------------------------------------------------------------ device requests

    async def run(self, name: str, job: Callable[[Any], Any]) -> Any:
        return await asyncio.wrap_future(self.owner.submit(name, job))

    async def stop(self, channel: int | None, why: str) -> None:
        await asyncio.wrap_future(self.owner.stop(channel, why))

    def check_ceiling(self, value: int, what: str, channel: int) -> None:
        ceiling = self.options.max_amplitude
        if ceiling is not None and value > ceiling:
            raise SafetyLimitError(what, "amplitude", value, ceiling,
                                   f"{value} on channel {channel} is above this console's ceiling of {ceiling} "
                                   f"(--max-amplitude); nothing was sent")

    def cleanup(self) -> None:
        shutil.rmtree(self.exports, ignore_errors=True)


# ---------------------------------------------------------------- request handling


def _channel(body: dict[str, Any]) -> int:
    channel = body.get("channel")
    if isinstance(channel, bool) or channel not in CHANNELS:
        raise BadRequest(f"channel must be 1 or 2, not {channel!r}")
    return int(channel)


async def _body(request: Any) -> dict[str, Any]:
    try:
        body = json.loads(await request.body() or b"{}")
    except (ValueError, UnicodeDecodeError):
        raise BadRequest("the request body is not JSON; send a JSON object") from None
    if not isinstance(body, dict):
        raise BadRequest("the request body must be a JSON object")
    return body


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

    def failure(error: BaseException, what: str) -> JSONResponse:
        if isinstance(error, BadRequest):
            text, status = f"{what}: {error}; nothing was sent", 400
        elif isinstance(error, ArgumentError):
            text, status = plain_words(error), 400
        elif isinstance(error, Cancelled):
            text, status = f"{error}", 409
        elif isinstance(error, StimulatorError):
            text, status = plain_words(error), 502
        else:
            text, status = f"{what}: unexpected {type(error).__name__}: {error}", 500
        console.add_log("error", text)
        return JSONResponse({"error": text}, status)

    def handler(what: str, act: Callable[[dict[str, Any]], Awaitable[Any]]) -> Callable[..., Any]:
        async def endpoint(request: Request) -> Response:
            try:
                result = await act(await _body(request))
            except (BadRequest, StimulatorError, Cancelled, Preempted) as e:
                return failure(e, what)
            return JSONResponse(result if result is not None else {"ok": True})
        return endpoint

    async def index(request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={"content-security-policy": csp})

    async def state(request: Request) -> Response:
        return JSONResponse({**console.public_state(), "log": list(console.log)})

    async def arm(body: dict[str, Any]) -> dict[str, Any]:
        armed = body.get("armed")
        if not isinstance(armed, bool):
            raise BadRequest(f"armed must be true or false, not {armed!r}")
        console.armed = armed
        console.add_log("info", "armed: starts are allowed" if armed else "disarmed: starts are refused")
        console.push_state()
        return {"armed": armed}

    async def set_value(body: dict[str, Any]) -> dict[str, Any]:
        channel = _channel(body)
        name = body.get("setting")
        if name not in SETTINGS:
            raise BadRequest(f"setting must be one of {', '.join(SETTINGS)}, not {name!r}")
        low, high, _ = SETTINGS[name]
        value = body.get("value")
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise BadRequest(f"{name} must be a whole number {low}-{high}, not {value!r}")
        if name == "amplitude":
            console.check_ceiling(value, "set_amplitude", channel)

        def job(session: Any) -> int:
            getattr(session, f"set_{name}")(channel, value)
            read = getattr(session, name)(channel)
            console.owner.record_setting(channel, name, read)
            return int(read)
        read = await console.run(f"set {name} on channel {channel}", job)
        shown = name.replace("_", " ")
        note = "" if read == value else f" - the stimulator reports {read}"
        console.add_log("info", f"sent: {shown} {value} on channel {channel}, read back {read}{note}")
        return {"channel": channel, "setting": name, "value": read}

    async def start(body: dict[str, Any]) -> dict[str, Any]:
        channel = _channel(body)
        if not console.armed:
            raise Cancelled(f"start channel {channel}: not sent, the console is not armed; switch Arm on "
                            f"first")

        def job(session: Any) -> None:
            amplitude = session.amplitude(channel)
            console.owner.record_setting(channel, "amplitude", amplitude)
            console.check_ceiling(amplitude, "start", channel)
            session.start(channel)
        await console.run(f"start channel {channel}", job)
        console.add_log("info", f"sent: start channel {channel}")
        return {"channel": channel}

    async def stop(body: dict[str, Any]) -> dict[str, Any]:
        channel = _channel(body)
        await console.stop(channel, "from the page")
        console.add_log("info", f"sent: stop channel {channel}")
        return {"channel": channel}

    async def stop_all(body: dict[str, Any]) -> dict[str, Any]:
        await console.stop(None, "Stop all")
        console.add_log("info", "sent: stop both channels (Stop all)")
        return {}

    def progress_of(what: str) -> Callable[[int, int | None], None]:
        def progress(read: int, announced: int | None) -> None:
            if console.owner.preempted():
                raise Preempted(f"{what}: given up for a stop")
            console.owner.set_busy(what, {"read": read, "announced": announced})
        return progress

    async def history(body: dict[str, Any]) -> dict[str, Any]:
        def job(session: Any) -> list[dict[str, Any]]:
            progress = progress_of("reading the history")
            records = []
            try:
                for record in session.history(progress=progress):
                    records.append({"t": record.timestamp, "time": record.time.isoformat(),
                                    "kind": record.kind, "fields": [list(f) for f in record.fields]})
            finally:
                console.owner.set_busy(None)
            return records
        records = await console.run("read the history", job)
        console.add_log("info", f"history read: {len(records)} records")
        return {"records": records}

    async def export(body: dict[str, Any]) -> dict[str, Any]:
        form = body.get("format")
        if form not in ("csv", "jsonl"):
            raise BadRequest(f"format must be csv or jsonl, not {form!r}")
        key = secrets.token_urlsafe(16)
        folder = Path(tempfile.mkdtemp(dir=console.exports))
        path = folder / f"history.{form}"

        def job(session: Any) -> Any:
            try:
                return session.export(path, "all", format=form, progress=progress_of("exporting"))
            finally:
                console.owner.set_busy(None)
        try:
            result = await console.run(f"export the history as {form}", job)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        if not result.written:
            shutil.rmtree(folder, ignore_errors=True)
            console.add_log("warn", "export: the stimulator has no history records; no file")
            return {"written": 0}
        console.downloads[key] = path
        console.add_log("info", f"history exported: {result.written} records as {form}")
        return {"written": result.written, "url": f"/api/download/{key}"}

    async def download(request: Request) -> Response:
        path = console.downloads.pop(request.path_params["key"], None)
        if path is None or not path.exists():
            return JSONResponse({"error": "no such export (each export downloads once); export again"}, 404)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        name = f"history-{console.options.serial}-{stamp}{path.suffix}"
        return FileResponse(path, filename=name, media_type="text/csv" if path.suffix == ".csv"
                            else "application/x-ndjson",
                            background=BackgroundTask(shutil.rmtree, path.parent, ignore_errors=True))

    async def pages(websocket: WebSocket) -> None:
        await websocket.accept()
        queue: asyncio.Queue[str] = asyncio.Queue()
        reading: asyncio.Future[None] | None = None

        async def reader() -> None:
            with contextlib.suppress(WebSocketDisconnect):
                while True:
                    await websocket.receive_text()  # the page sends nothing that matters

        try:
            await websocket.send_text(json.dumps({"type": "hello", "state": console.public_state(),
                                                  "log": list(console.log)}))
            console.pages.add(queue)
            console.add_log("info", f"page connected ({len(console.pages)} open)")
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
                console.last_page_seen = time.monotonic()
                left = len(console.pages)
                console.add_log("info" if left else "warn",
                                f"page closed ({left} open)" if left else
                                f"the last page closed: the dead-man stops stimulation in "
                                f"{console.options.deadman:g} s unless a page connects")
                console.push_state()

    routes = [
        Route("/", index),
        Route("/api/state", state),
        Route("/api/arm", handler("arm", arm), methods=["POST"]),
        Route("/api/set", handler("set", set_value), methods=["POST"]),
        Route("/api/start", handler("start", start), methods=["POST"]),
        Route("/api/stop", handler("stop", stop), methods=["POST"]),
        Route("/api/stop-all", handler("stop all", stop_all), methods=["POST"]),
        Route("/api/history", handler("history", history), methods=["POST"]),
        Route("/api/export", handler("export", export), methods=["POST"]),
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
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6 and host == "::":
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind((host, port))
        sock.listen(64)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


async def serve(options: ConsoleOptions, connect: Callable[[], Any], out: TextIO, err: TextIO) -> int:
    """Connects (through `connect`), prints the address and serves until
    SIGINT or SIGTERM. Returns the exit status: 0, or 128 + the signal."""
    import uvicorn

    try:
        sock = _listen(options.host, options.http_port)
    except OSError as e:
        raise ConsoleStartError(f"cannot listen on {_netloc(options.host, options.http_port)}: "
                                f"{e.strerror or e}; choose another --http-port (0 picks a free one)") from None
    with sock:
        http_port = sock.getsockname()[1]
        console = Console(options, http_port, connect)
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
                                ws_ping_timeout=5.0, timeout_graceful_shutdown=2)
        server = Server(config)

        def on_signal(number: int) -> None:
            if not received:
                console.add_log("warn", f"{signal.Signals(number).name}: stopping both channels and closing")
                console.owner.stop(None, signal.Signals(number).name)
            received.append(number)
            server.should_exit = True
            if len(received) > 1:
                server.force_exit = True

        loop = asyncio.get_running_loop()
        for number in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(number, on_signal, number)
        watchdog = asyncio.ensure_future(console.deadman())
        if not is_loopback(options.host):
            print(f"quorvel-link console: WARNING: listening on {options.host}, not only on this computer: "
                  f"anyone on the network who has the address with its token can start stimulation, and "
                  f"the traffic is not encrypted. Use the default --host 127.0.0.1 unless you need this.",
                  file=err, flush=True)
        print(console.url, file=out, flush=True)
        console.add_log("info", f"console ready for stimulator {options.serial} on {options.port}")
        if options.open_browser:
            import webbrowser
            await asyncio.to_thread(webbrowser.open, console.url)
        status = 0
        try:
            await server.serve(sockets=[sock])
        finally:
            watchdog.cancel()
            for number in (signal.SIGINT, signal.SIGTERM):
                loop.remove_signal_handler(number)
            try:
                await asyncio.to_thread(console.owner.close)
            finally:
                console.cleanup()
        if received:
            status = 128 + received[0]
        return status


class ConsoleStartError(Exception):
    """The console could not start (its address is taken, ...)."""


def connector(options: ConsoleOptions) -> Callable[[], Any]:
    from ..session import Stimulator

    def connect() -> Any:
        return Stimulator(options.port, options.serial, timeout=options.timeout, set_clock=False,
                          max_amplitude=options.max_amplitude)
    return connect


def main(options: ConsoleOptions, out: TextIO = sys.stdout, err: TextIO = sys.stderr) -> int:
    return asyncio.run(serve(options, connector(options), out, err))


if os.name != "posix":  # pragma: no cover
    raise ImportError("the console needs a POSIX system (signals on the event loop)")
