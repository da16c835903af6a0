"""Running the console: its listening socket, uvicorn inside this
module's own event loop (so that the console, not the server, decides what
a signal does: both channels are stopped before anything ends), the
startup text and the clean-up.

The web app is in :mod:`.app`, the shared state in :mod:`.core`, the
device work in :mod:`.owner`.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import shutil
import signal
import socket
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, TextIO

from ..errors import StopFailedError
from .core import (
    DEFAULT_HTTP_PORT, WATCHDOG, Console, ConsoleOptions, allowed_hosts, is_loopback,
    make_folder, netloc, remove_leftovers,
)
from .limits import BACKLOG
from .logbook import Outlet
from .signin import PRINTED_CODE_LIFETIME
from .words import describe

__all__ = ["ConsoleOptions", "Console", "serve", "main", "allowed_hosts", "ConsoleStartError",
           "DEFAULT_HTTP_PORT", "EXPOSE_FLAG"]

#: The option without which the console listens on the loopback only.
EXPOSE_FLAG = "--i-know-this-exposes-the-stimulator"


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
        sock.listen(BACKLOG)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


OPENER = "open-console.html"


def write_opener(path: Path, url: str) -> Path:
    """A page at `path`, readable by this user only, that sends the browser
    on to `url` (so that the address with its code is on no command line)."""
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


def startup_text(console: Console) -> list[str]:
    """What the console says at start, in its terminal and its log."""
    options = console.options
    bound, source = console.start_bound
    said = "--max-duration" if source == "--max-duration" else "the console's default; --max-duration sets another"
    ceiling = "none" if options.max_amplitude is None else f"{options.max_amplitude} steps"
    return [
        f"Console ready for stimulator {options.serial} on {options.port}.",
        f"Bounds: a start without a duration stops after {bound:g} s ({said}); amplitude ceiling: {ceiling}; "
        f"with no sign of life from any page for {options.deadman:g} s the dead-man stops both channels; if "
        f"the console itself hangs or dies, its guardian stops them {WATCHDOG:g} s after its last sign of life.",
        f"The printed address signs in once, within {PRINTED_CODE_LIFETIME / 60:g} minutes.",
    ]


async def _serve(options: ConsoleOptions, connect: Callable[[], Any], out: TextIO, err: TextIO,
                 outlet: Outlet) -> int:
    import uvicorn

    from .app import MAX_BODY, build_app
    from .limits import IDLE_TIMEOUT, bounded_protocol, connection_cap

    if not is_loopback(options.host) and not options.exposed:
        raise ConsoleStartError(f"--host {options.host} would let anyone on that network reach the stimulator "
                                f"(plain HTTP, not encrypted); the console listens on this computer only unless "
                                f"you also give {EXPOSE_FLAG}")
    for folder in remove_leftovers():
        outlet.line(f"quorvel-link console: removed {folder}, left behind by a console that was killed.")
    try:
        sock = _listen(options.host, options.http_port)
    except OSError as e:
        raise ConsoleStartError(f"cannot listen on {netloc(options.host, options.http_port)}: "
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
                                lifespan="off", http=bounded_protocol(connection_cap()), backlog=BACKLOG,
                                ws="websockets-sansio", ws_ping_interval=2.0, ws_ping_timeout=5.0,
                                ws_max_size=MAX_BODY, timeout_graceful_shutdown=2,
                                timeout_keep_alive=int(IDLE_TIMEOUT), h11_max_incomplete_event_size=16 * 1024)
        server = Server(config)

        def on_signal(number: int) -> None:
            name = signal.Signals(number).name
            if not received:
                console.stop_all(name)  # first: nothing below may keep it from going out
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
            outlet.line(f"quorvel-link console: WARNING: listening on {options.host}, not only on this computer "
                        f"({EXPOSE_FLAG}): anyone on the network who has the address with its code can start "
                        f"stimulation, and the traffic is not encrypted.")
        _print_line(out, console.url)
        for text in startup_text(console):
            console.add_log("info", text)
        opener_folder: Path | None = None
        if options.open_browser:
            opener_folder = make_folder("open-")  # mode 0700
            opener = opener_folder / OPENER

            def used() -> None:  # the address is gone from the disk once it has signed in
                opener.unlink(missing_ok=True)
            code = console.signin.new_code(PRINTED_CODE_LIFETIME, on_use=used)
            write_opener(opener, f"{console.base}/#code={code}")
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
                          max_amplitude=options.max_amplitude, handle_signals=False, watchdog=WATCHDOG,
                          **bounds)
    return connect


def main(options: ConsoleOptions, out: TextIO = sys.stdout, err: TextIO = sys.stderr) -> int:
    return asyncio.run(serve(options, connect=connector(options), out=out, err=err))


if os.name != "posix":  # pragma: no cover
    raise ImportError("the console needs a POSIX system (signals on the event loop)")
