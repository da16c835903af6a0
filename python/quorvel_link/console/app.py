"""The console's web app: the page, its JSON requests and a WebSocket of
live state (Starlette). Every endpoint reaches the console through
``request.app.state.console`` (:class:`~.core.Console`).

Signing in: the address the console prints carries a one-time code after
``#`` (a browser never sends that part to any server). The page trades it
for a token (``POST /api/sign-in``), keeps the token in its tab's session
storage and sends it itself with each request, in the ``X-Console-Token``
header, and with the WebSocket as a subprotocol. Nothing is a cookie, so
nothing the browser sends to another port or name on this computer opens
the console.

Every request passes the :data:`middleware` in order: security headers on
every answer; the Host header must name the console's own address, and
anything that changes something (every method but GET and HEAD, and the
WebSocket) must come from the console's own origin; the token, checked by
an authentication backend, for everything but :data:`PUBLIC_PATHS`.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import secrets
import shutil
import tempfile
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any, TypeGuard

from starlette.applications import Starlette
from starlette.authentication import (
    AuthCredentials, AuthenticationBackend, AuthenticationError, SimpleUser, requires,
)
from starlette.background import BackgroundTask
from starlette.datastructures import Headers
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.middleware.authentication import AuthenticationMiddleware
from starlette.requests import HTTPConnection, Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route, WebSocketRoute
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from starlette.websockets import WebSocket

from ..errors import ArgumentError, StimulatorError
from .core import Console, not_yet, offer, within
from .owner import SETTINGS, Busy, Cancelled, HistoryStopped, NotHeld
from .signin import TAB_CODE_LIFETIME
from .words import describe

__all__ = ["build_app", "routes", "middleware", "PUBLIC_PATHS", "STATIC", "MAX_BODY", "SUBPROTOCOL",
           "TOKEN_HEADER"]

STATIC = Path(__file__).with_name("static")
#: The largest request body the console reads, in bytes (a WebSocket message too).
MAX_BODY = 4096
#: How deeply a request's JSON may nest (the console's requests nest 2 deep).
MAX_DEPTH = 32
#: The WebSocket subprotocol of the page; the token comes as a second one.
SUBPROTOCOL = "quorvel-console"
TOKEN_HEADER = "x-console-token"
#: What a signed-in page is allowed (the one scope of the authentication backend).
SIGNED_IN = "signed-in"
#: The paths that need no token: the page's own files (nothing in them opens the console) and the sign-in
#: (its code is the credential). A path ending in "/" stands for everything under it.
PUBLIC_PATHS = ("/", "/favicon.ico", "/static/", "/api/sign-in")

SECURITY_HEADERS = [
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-frame-options", b"DENY"),
    (b"cache-control", b"no-store"),
]
NOT_SIGNED_IN = ("not signed in: open the address that 'quorvel-link console' printed (each address signs in "
                 "once; for another tab use 'Open another tab' on a page that is signed in)")
OTHER_SITE = "a request from another site is refused"
OTHER_HOST = "this console answers only at its own address"


def is_public(path: str) -> bool:
    return any(path.startswith(public) if public.endswith("/") and public != "/" else path == public
               for public in PUBLIC_PATHS)


def _console(connection: HTTPConnection | Scope) -> Console:
    app = connection.app if isinstance(connection, HTTPConnection) else connection["app"]
    return app.state.console  # type: ignore[no-any-return]


def _refusal(why: str, status: int = 403) -> JSONResponse:
    return JSONResponse({"error": f"Refused: {why}."}, status)


# ---------------------------------------------------------------- middleware


class SecurityHeaders:
    """Adds the security headers and the page's Content-Security-Policy to
    every answer."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        policy = _console(scope).csp.encode()

        async def sending(message: Message) -> None:
            if message["type"] == "http.response.start":
                message["headers"] = [*message.get("headers", []), *SECURITY_HEADERS,
                                      (b"content-security-policy", policy)]
            await send(message)
        await self.app(scope, receive, sending)


class HostAndOrigin:
    """Refuses a Host header that is not the console's own address (with
    its port: a name made to point at this computer gets nothing), and a
    request that changes something, or a WebSocket, from another origin."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        console = _console(scope)
        headers = Headers(scope=scope)
        why = ""
        if headers.get("host", "").lower() not in console.hosts:
            why = OTHER_HOST
        elif (scope["type"] == "websocket" or scope.get("method") not in ("GET", "HEAD")) \
                and headers.get("origin", "") not in console.origins:
            why = OTHER_SITE
        if not why:
            await self.app(scope, receive, send)
        elif scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": 1008})  # before accepting: the handshake gets 403
        else:
            await _refusal(why)(scope, receive, send)


def _subprotocol_token(header: str) -> str:
    for part in header.split(","):
        part = part.strip()
        if part.startswith("token."):
            return part[len("token."):]
    return ""


class TokenBackend(AuthenticationBackend):
    """The page's token, from its header (or the WebSocket's subprotocols).
    Everything but the public paths needs it."""

    async def authenticate(self, conn: HTTPConnection) -> tuple[AuthCredentials, SimpleUser] | None:
        if conn.scope["type"] == "http" and is_public(conn.url.path):
            return None
        token = (_subprotocol_token(conn.headers.get("sec-websocket-protocol", ""))
                 if conn.scope["type"] == "websocket" else conn.headers.get(TOKEN_HEADER, ""))
        if not _console(conn).signin.valid(token):
            raise AuthenticationError(NOT_SIGNED_IN)
        return AuthCredentials([SIGNED_IN]), SimpleUser("page")


def _not_signed_in(conn: HTTPConnection, error: AuthenticationError) -> Response:
    return _refusal(str(error))


middleware = [
    Middleware(SecurityHeaders),
    Middleware(HostAndOrigin),
    Middleware(AuthenticationMiddleware, backend=TokenBackend(), on_error=_not_signed_in),
]


# ---------------------------------------------------------------- reading a request


class BadRequest(Exception):
    """A request the console cannot read; nothing was done."""


class Answer(Exception):
    """A request that is answered with `status` and the plain `text`."""

    def __init__(self, status: int, text: str) -> None:
        super().__init__(text)
        self.status = status
        self.text = text


async def _body(request: Request) -> dict[str, Any]:
    declared = request.headers.get("content-length")
    if declared is not None and (not declared.isdigit() or int(declared) > MAX_BODY):
        raise BadRequest(f"the request is larger than {MAX_BODY} bytes")
    data = bytearray()
    async for chunk in request.stream():
        data += chunk
        if len(data) > MAX_BODY:
            raise BadRequest(f"the request is larger than {MAX_BODY} bytes")
    return parse(bytes(data))


def parse(data: bytes | str) -> dict[str, Any]:
    """A request's JSON object; BadRequest for anything else."""
    raw = data.encode("utf-8", "surrogatepass") if isinstance(data, str) else data
    if _depth(raw) > MAX_DEPTH:  # told before parsing: the parser's own limit differs by version
        raise BadRequest("the request is nested too deeply")
    try:
        body = json.loads(raw or b"{}")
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
    text = json.dumps(value) if not isinstance(value, str) else ascii(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _doing(what: str, body: dict[str, Any]) -> str:
    """The action as the log and the answer name it ("Amplitude 5 on channel 1")."""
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


def _refused(console: Console, what: str, body: dict[str, Any], error: BaseException) -> str:
    """Why the session refused an argument, in the console's terms."""
    if not isinstance(error, ArgumentError):
        return ""
    parameter = error.parameter
    if parameter == "channel":
        return "the channel must be 1 or 2"
    name = body.get("setting") if what == "Set" else error.operation.removeprefix("set_")
    if parameter == "value" and _setting(name):
        low, high, unit, label = SETTINGS[name]
        which = "" if what == "Set" else f"{label.lower()} "
        return f"the stimulator takes {which}whole numbers {low}-{high} ({unit})"
    if parameter == "duration":
        limit = console.options.max_duration
        most = f" and at most {limit:g} (the console's --max-duration)" if limit is not None else ""
        return f"the duration must be a number of seconds above 0{most}"
    return "a value is not allowed"


def _failure(console: Console, error: BaseException, doing: str, refused: str = "") -> JSONResponse:
    """The answer to an action that failed: its words, logged, and a 4xx
    for anything the request asked wrongly."""
    if isinstance(error, Answer):
        text, status = error.text, error.status
    elif isinstance(error, BadRequest):
        text, status = f"{doing} not done: {error}. Nothing was sent.", 400
    elif isinstance(error, ArgumentError):  # the session's check (the ceiling included)
        text, status = describe(error, doing, refused=refused), 400
    elif isinstance(error, NotHeld):
        name, sent, held = error.args
        text, status = (f"{doing} not sent: {SETTINGS[name][3].lower()} reads back {held} after {sent} was "
                        f"sent, so the stimulator does not hold what was typed. Nothing was started; check the "
                        f"value and try again."), 409
    elif isinstance(error, Cancelled):
        text, status = f"{doing} not done: {error}.", 409
    elif isinstance(error, Busy):
        text, status = f"{doing} not started: {error}; wait for it to finish, or stop it.", 409
    elif isinstance(error, (StimulatorError, OSError)):
        text, status = describe(error, doing), 502 if isinstance(error, StimulatorError) else 503
    else:
        console.fault(error, doing)
        text, status = describe(error, doing), 500
    console.add_log("error", text)
    return JSONResponse({"error": text}, status)


Act = Callable[[Console, dict[str, Any]], Awaitable[Any]]


def action(what: str, *, public: bool = False) -> Callable[[Act], Callable[[Request], Awaitable[Response]]]:
    """Makes `act(console, body)` an endpoint for a JSON POST: the body
    read and checked, the answer its result (a dict, or a Response), every
    failure answered in words. It needs the token unless `public`."""

    def wrap(act: Act) -> Callable[[Request], Awaitable[Response]]:
        async def endpoint(request: Request) -> Response:
            console = _console(request)
            doing = what
            body: dict[str, Any] = {}
            try:
                body = await _body(request)
                doing = _doing(what, body)
                result = await act(console, body)
            except Exception as e:  # noqa: BLE001 - every failure is answered in words
                return _failure(console, e, doing, _refused(console, what, body, e))
            if isinstance(result, Response):
                return result
            return JSONResponse(result if result is not None else {"ok": True})
        endpoint.__name__ = endpoint.__qualname__ = act.__name__
        return endpoint if public else requires(SIGNED_IN)(endpoint)
    return wrap


# ---------------------------------------------------------------- endpoints


async def index(request: Request) -> Response:
    return FileResponse(STATIC / "index.html")


@requires(SIGNED_IN)
async def state(request: Request) -> Response:
    console = _console(request)
    return JSONResponse({**console.public_state(), "log": console.log_lines()})


@action("Sign-in", public=True)
async def sign_in(console: Console, body: dict[str, Any]) -> Any:
    token = console.signin.use(body.get("code"))
    if token is not None:
        console.add_log("info", "A page signed in.")
        return {"token": token}
    if console.signin.failures() == 1:  # the first of a burst; its end tells how many
        console.add_log("warn", "Sign-in refused: the address was used already, has expired or is not valid. "
                                "Further failures are counted and told when they stop.")
    await asyncio.sleep(console.signin.delay())
    return JSONResponse({"error": "This sign-in address has been used already, has expired or is not valid: "
                                  "each address signs in once. Go to the tab that is signed in and use 'Open "
                                  "another tab' there, or restart the console for a new address."}, 403)


@action("Another tab")
async def another_tab(console: Console, body: dict[str, Any]) -> Any:
    return {"url": f"/#code={console.signin.new_code(TAB_CODE_LIFETIME)}", "lifetime": TAB_CODE_LIFETIME}


@action("Arm")
async def arm(console: Console, body: dict[str, Any]) -> Any:
    armed = body.get("armed")
    if not isinstance(armed, bool):
        raise BadRequest("armed must be true or false")
    console.armed = armed
    console.add_log("info", "Armed: starts are allowed." if armed else "Disarmed: starts are refused.")
    console.push_state()
    return {"armed": armed}


@action("Set")
async def set_value(console: Console, body: dict[str, Any]) -> Any:
    name = body.get("setting")
    if not _setting(name):
        raise BadRequest("the setting must be amplitude, pulse width or frequency")
    channel: Any = body.get("channel")
    value: Any = body.get("value")
    read = await asyncio.wrap_future(console.owner.set_value(channel, name, value))
    label, unit = SETTINGS[name][3], SETTINGS[name][2]
    note = "" if read == value else f"; the stimulator reports {read}"
    console.add_log("info", f"Sent: {label.lower()} {value} {unit} on channel {channel}, read back "
                            f"{read}{note}.")
    return {"channel": channel, "setting": name, "value": read}


@action("Start")
async def start(console: Console, body: dict[str, Any]) -> Any:
    channel = body.get("channel")
    duration = body.get("duration")
    settings = body.get("settings")
    if settings is not None and not (isinstance(settings, dict) and all(map(_setting, settings))):
        raise BadRequest("the settings must be an object of amplitude, pulse_width and frequency")
    if not console.armed:
        raise Answer(409, f"Start channel {_shown(channel)} not sent: the console is not armed. "
                          f"Switch Armed on first.")
    bound = ""
    if duration is None:
        duration, source = console.start_bound
        bound = f" for at most {duration:g} s (" + (
            "the console's --max-duration)" if source == "--max-duration" else "the console's default bound)")
    elif isinstance(duration, (int, float)) and not isinstance(duration, bool):
        bound = f" for at most {duration:g} s"
    held = await asyncio.wrap_future(console.owner.start_channel(channel, duration, settings))
    typed = "".join(f", {SETTINGS[name][3].lower()} {value} {SETTINGS[name][2]}" for name, value in held.items())
    console.add_log("info", f"Sent: start channel {channel}{bound}{typed}.")
    return {"channel": channel, "settings": held} if settings is not None else {"channel": channel}


@action("Stop")
async def stop(console: Console, body: dict[str, Any]) -> Any:
    channel = body.get("channel")
    if channel is None:
        raise BadRequest("the channel must be 1 or 2 (Stop all stops both)")
    waiting = await within(console.stop_channel(channel, "from the page"))
    if waiting is None:
        text = not_yet(f"Stop channel {_shown(channel)}")
        console.add_log("warn", text)
        return JSONResponse({"channel": channel, "confirmed": False, "outcome": "under_way", "error": text}, 504)
    waiting.result()  # what the stop raised is answered in words
    console.add_log("info", f"Sent: stop channel {channel}.")
    return {"channel": channel, "confirmed": True}


@action("Stop all")
async def stop_all(console: Console, body: dict[str, Any]) -> Any:
    status, answer = await console.press_stop_all("Stop all")
    return JSONResponse(answer, status)


@action("Reconnect")
async def reconnect(console: Console, body: dict[str, Any]) -> Any:
    console.disarm("Reconnect")
    console.add_log("info", "Reconnecting: reopening the hub's port.")
    await asyncio.wrap_future(console.owner.reconnect())
    console.add_log("info", "Reconnected to the stimulator.")
    return {}


def _record_json(record: Any) -> dict[str, Any]:
    return {"t": record.timestamp, "time": record.time.isoformat(), "kind": record.kind,
            "fields": [list(f) for f in record.fields]}


@action("Reading the history")
async def history(console: Console, body: dict[str, Any]) -> Any:
    def run(session: Any, progress: Callable[[int, int | None], None]) -> list[dict[str, Any]]:
        return [_record_json(record) for record in session.history(progress=progress)]
    try:
        records = await asyncio.wrap_future(console.owner.read_history("Reading the history", run))
    except HistoryStopped:
        console.add_log("info", "History read stopped, as asked.")
        return {"stopped": True}
    console.add_log("info", f"History read: {len(records)} records.")
    return {"records": records}


@action("Stopping the history read")
async def history_stop(console: Console, body: dict[str, Any]) -> Any:
    return {"stopping": console.owner.stop_history()}


@action("Export")
async def export(console: Console, body: dict[str, Any]) -> Any:
    form = body.get("format")
    if form not in ("csv", "jsonl"):
        raise BadRequest("the format must be csv or jsonl")
    key = secrets.token_urlsafe(16)
    folder = Path(tempfile.mkdtemp(dir=console.exports))
    path = folder / f"history.{form}"

    def run(session: Any, progress: Callable[[int, int | None], None]) -> Any:
        return session.export(path, "all", format=form, progress=progress)
    try:
        result = await asyncio.wrap_future(console.owner.read_history(f"Export as {form.upper()}", run))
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


@requires(SIGNED_IN)
async def download(request: Request) -> Response:
    console = _console(request)
    path = console.downloads.pop(request.path_params["key"], None)
    if path is None or not path.exists():
        return JSONResponse({"error": "This export was downloaded already (each downloads once): export "
                                      "again."}, 404)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    name = f"history-{console.options.serial}-{stamp}{path.suffix}"
    return FileResponse(path, filename=name, media_type="text/csv" if path.suffix == ".csv"
                        else "application/x-ndjson",
                        background=BackgroundTask(shutil.rmtree, path.parent, ignore_errors=True))


def _message_id(value: object) -> str | int | None:
    if isinstance(value, str) and len(value) <= 40:
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    return None


@requires(SIGNED_IN)
async def pages(websocket: WebSocket) -> None:
    """The live state to one page; from the page, its heartbeats and Stop all."""
    console = _console(websocket)
    await websocket.accept(subprotocol=SUBPROTOCOL)
    queue: asyncio.Queue[str] = asyncio.Queue(200)
    tasks: set[asyncio.Future[Any]] = set()

    async def stop_all(ident: str | int | None) -> None:
        _, answer = await console.press_stop_all("Stop all")
        offer(queue, json.dumps({"type": "stop-all", "id": ident, **answer}))

    async def reader() -> None:
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return
            with contextlib.suppress(BadRequest):
                asked = parse(message.get("text") or message.get("bytes") or b"")
                if asked.get("type") == "heartbeat":
                    console.heartbeat(queue)
                elif asked.get("type") == "stop-all":
                    task = asyncio.ensure_future(stop_all(_message_id(asked.get("id"))))
                    tasks.add(task)
                    task.add_done_callback(tasks.discard)

    reading: asyncio.Future[None] | None = None
    try:
        await websocket.send_text(json.dumps({"type": "hello", "state": console.public_state(),
                                              "log": console.log_lines()}))
        console.page_opened(queue)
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
    except Exception:  # noqa: BLE001 - a page gone is a page closed
        pass
    finally:
        if reading is not None:
            reading.cancel()
        if queue in console.pages:
            left = console.page_closed(queue)
            console.add_log("info" if left else "warn",
                            f"Page closed ({left} open)." if left else
                            f"The last page closed: the dead-man stops stimulation in "
                            f"{console.options.deadman:g} s unless a page is opened.")
            console.push_state()


routes = [
    Route("/", index),
    Route("/api/state", state),
    Route("/api/sign-in", sign_in, methods=["POST"]),
    Route("/api/another-tab", another_tab, methods=["POST"]),
    Route("/api/arm", arm, methods=["POST"]),
    Route("/api/set", set_value, methods=["POST"]),
    Route("/api/start", start, methods=["POST"]),
    Route("/api/stop", stop, methods=["POST"]),
    Route("/api/stop-all", stop_all, methods=["POST"]),
    Route("/api/reconnect", reconnect, methods=["POST"]),
    Route("/api/history", history, methods=["POST"]),
    Route("/api/history/stop", history_stop, methods=["POST"]),
    Route("/api/export", export, methods=["POST"]),
    Route("/api/download/{key}", download),
    WebSocketRoute("/ws", pages),
    Mount("/static", StaticFiles(directory=STATIC)),
]


# ---------------------------------------------------------------- errors outside the actions


async def _http_error(request: Request, error: Exception) -> Response:
    assert isinstance(error, HTTPException)
    words = {404: "there is no such address on this console", 405: "this address does not take that method"}
    return _refusal(words.get(error.status_code, "the request is not one the console takes"), error.status_code)


async def _fault(request: Request, error: Exception) -> Response:
    """A fault of the console's own outside every action: its traceback to
    the terminal, and words that say so."""
    _console(request).fault(error, f"answering {request.method} {request.url.path}")
    response = JSONResponse({"error": "The console failed because of a fault of its own (its details are in the "
                                      "console's terminal). Check the channels; if in doubt, stop it on the "
                                      "stimulator itself."}, 500)
    response.raw_headers.extend(SECURITY_HEADERS)
    return response


def build_app(console: Console) -> Starlette:
    app = Starlette(routes=routes, middleware=middleware,
                    exception_handlers={HTTPException: _http_error, Exception: _fault})
    app.state.console = console
    return app
