"""The console's parts without a process: sign-in codes and failures on a
clock of the test's own, the device owner's poll and typed start over a
fake session, and the web app driven as an ASGI application (a fault of
the console's own, Stop all against a stop that hangs)."""

from __future__ import annotations

import asyncio
import io
import json
import threading
import time
import types
from datetime import datetime

import pytest

pytest.importorskip("starlette")

from quorvel_link.console.core import STOP_ANSWER_WAIT, Console, ConsoleOptions  # noqa: E402
from quorvel_link.console.logbook import Outlet  # noqa: E402
from quorvel_link.console.owner import SETTINGS, DeviceOwner, NotHeld  # noqa: E402
from quorvel_link.console.signin import (  # noqa: E402
    BURST_QUIET, FIRST_DELAY, MOST_DELAY, PRINTED_CODE_LIFETIME, TAB_CODE_LIFETIME, SignIn,
)
from tests.console.conftest import wait_for  # noqa: E402


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


# ---------------------------------------------------------------- sign-in


@pytest.mark.parametrize("lifetime", [PRINTED_CODE_LIFETIME, TAB_CODE_LIFETIME])
def test_a_code_signs_in_once_within_its_lifetime_and_is_purged_after(lifetime):
    clock = Clock()
    signin = SignIn(clock)
    used, expired = signin.new_code(lifetime), signin.new_code(lifetime)
    clock.now += lifetime - 1
    token = signin.use(used)
    assert token and signin.valid(token)
    assert signin.use(used) is None  # once
    assert signin.codes() == 1
    clock.now += 1
    assert signin.codes() == 0  # the unused one is gone at its expiry
    assert signin.use(expired) is None


@pytest.mark.parametrize("code", ["\ud800", "\udfff" * 10, "é", "a b", "", None, 5, ["x"], "x" * 129])
def test_anything_but_a_well_formed_code_or_token_is_refused_without_a_fault(code):
    signin = SignIn(Clock())
    signin.new_code(60)
    assert signin.use(code) is None
    assert signin.valid(code) is False
    assert signin.failures() == 1


def test_failed_sign_ins_are_slowed_more_each_time_up_to_a_bound_and_told_once_a_burst_ends():
    clock = Clock()
    signin = SignIn(clock)
    delays = []
    for _ in range(10):
        signin.use("wrong")
        delays.append(signin.delay())
        clock.now += 1
    assert delays[:4] == [FIRST_DELAY, 2 * FIRST_DELAY, 4 * FIRST_DELAY, 8 * FIRST_DELAY]
    assert max(delays) == MOST_DELAY and delays == sorted(delays)
    assert signin.burst_ended() is None  # not quiet yet
    clock.now += BURST_QUIET
    assert signin.burst_ended() == (10, 9.0)
    assert signin.burst_ended() is None  # told once
    signin.use("wrong")  # a new burst starts from the first delay
    assert signin.delay() == FIRST_DELAY


def test_a_good_code_is_not_slowed_by_a_burst_of_failures():
    signin = SignIn(Clock())
    code = signin.new_code(60)
    for _ in range(20):
        signin.use("wrong")
    assert signin.use(code) is not None


# ---------------------------------------------------------------- the device owner


class FakeSession:
    """A session whose reads answer at once; `held` is what a setting reads
    back after a set (None: the value sent)."""

    def __init__(self, held=None):
        self.calls = []
        self.held = held
        self.values = {}
        self.lock = threading.Lock()
        self.stop_gate = threading.Event()
        self.stop_gate.set()

    def _call(self, *call):
        with self.lock:
            self.calls.append(call)

    def __getattr__(self, name):
        if name.startswith("set_") and name[4:] in SETTINGS:
            def set_value(channel, value):
                self._call(name, channel, value)
                self.values[channel, name[4:]] = value if self.held is None else self.held
            return set_value
        if name in SETTINGS:
            def read(channel):
                self._call(name, channel)
                return self.values.get((channel, name), 0)
            return read

        def call(*args, **kwargs):
            self._call(name, *args)
            return False if name == "stimulating" else 0
        return call

    def stop_all(self):
        self._call("stop_all")
        assert self.stop_gate.wait(30)

    def device_info(self):
        return types.SimpleNamespace(serial="1", model="M", manufacturer="", firmware="", hardware="",
                                     software="", battery=50)

    def clock(self):
        self._call("clock")
        return datetime(2026, 1, 1)

    def names(self):
        with self.lock:
            return [call[0] for call in self.calls]


def make_owner(session):
    owner = DeviceOwner(lambda: session, on_change=lambda state: None, on_log=lambda level, text: None,
                        poll_interval=0.02)
    owner.start()
    return owner


def test_each_poll_reads_every_value_shown():
    session = FakeSession()
    owner = make_owner(session)
    try:
        wait_for(lambda: session.names().count("battery") >= 4, 5)
    finally:
        owner.close()
    names = session.names()
    first = names.index("battery")
    second = names.index("battery", first + 1)
    one_poll = names[first:second]
    for name in (*SETTINGS, "stimulating"):
        assert one_poll.count(name) == 2, (name, one_poll)  # both channels
    assert one_poll.count("clock") == 1


def test_a_value_s_age_counts_from_the_start_of_a_slow_poll():
    class SlowClock(FakeSession):
        def clock(self):  # the last read of a pass, long after the channels were read
            time.sleep(0.4)
            return super().clock()

    session = SlowClock()
    owner = make_owner(session)
    try:
        state = owner.snapshot()
    finally:
        owner.close()
    took = state["polled_at"] - state["polled_from"]
    assert took >= 0.4, state
    assert state["poll_age"] >= took - 0.05, state  # not the few ms since the pass ended


@pytest.mark.parametrize("held, started", [(None, True), (7, False)])
def test_a_start_with_typed_values_starts_only_what_reads_back(held, started):
    session = FakeSession(held=held)
    owner = make_owner(session)
    typed = {"amplitude": 12, "pulse_width": 300, "frequency": 20}
    try:
        future = owner.start_channel(2, 5.0, typed)
        if started:
            assert future.result(10) == typed
        else:
            with pytest.raises(NotHeld) as refused:
                future.result(10)
            assert refused.value.args == ("amplitude", 12, 7)
    finally:
        owner.close()
    sets = [call for call in session.calls if call[0].startswith("set_")]
    assert sets == [("set_amplitude", 2, 12), ("set_pulse_width", 2, 300), ("set_frequency", 2, 20)]
    assert (("start", 2) in session.calls) is started
    assert owner.snapshot()["channels"]["2"]["amplitude"] == (12 if started else 7)


# ---------------------------------------------------------------- the app, driven as ASGI


async def call(app, method, path, body=b"", headers=None, host="127.0.0.1:0"):
    """One HTTP request to the ASGI `app`: (status, headers, body)."""
    sent_headers = [(b"host", host.encode()), (b"origin", f"http://{host}".encode())]
    sent_headers += [(name.encode(), value.encode()) for name, value in (headers or {}).items()]
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
             "scheme": "http", "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
             "headers": sent_headers, "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 0)}
    messages = [{"type": "http.request", "body": body, "more_body": False}]
    answer = {}

    async def receive():
        if messages:
            return messages.pop(0)
        await asyncio.sleep(3600)

    async def send(message):
        if message["type"] == "http.response.start":
            answer.update(status=message["status"], headers=dict(message["headers"]), body=b"")
        elif message["type"] == "http.response.body":
            answer["body"] += message.get("body", b"")
    try:
        await app(scope, receive, send)
    except Exception:  # noqa: BLE001 - the server's error middleware raises after answering
        pass
    return answer["status"], answer["headers"], answer["body"]


def run_console(session, test, **options):
    """Runs `test(console, app, token)` inside an event loop with a console
    over `session`; returns its result and what went to the terminal."""
    from quorvel_link.console.app import build_app

    terminal = io.StringIO()

    async def main():
        outlet = Outlet(terminal)
        console = Console(ConsoleOptions("/dev/null", "1", **options), 0, lambda: session, outlet)
        console.owner.start()
        token = console.signin.use(console.url.split("code=", 1)[1])
        try:
            return await test(console, build_app(console), {"x-console-token": token,
                                                            "content-type": "application/json"})
        finally:
            session.stop_gate.set()
            await asyncio.to_thread(console.owner.close)
            console.cleanup()
            outlet.drain(5)
    result = asyncio.run(main())
    return result, terminal.getvalue()


class FaultySession(FakeSession):
    def set_amplitude(self, channel, value):
        raise ZeroDivisionError("a fault of the console's own")


def test_a_fault_of_the_console_s_own_is_a_500_whose_details_are_in_the_terminal(monkeypatch):
    async def test(console, app, headers):
        status, _, body = await call(app, "POST", "/api/set", b'{"channel": 1, "setting": "amplitude", "value": 3}',
                                     headers)
        outside = await call_with_broken_backend(console, app, headers)
        return status, json.loads(body)["error"], outside

    async def call_with_broken_backend(console, app, headers):
        def broken(token):
            raise KeyError("inside the token check")
        monkeypatch.setattr(console.signin, "valid", broken)
        status, answer_headers, body = await call(app, "GET", "/api/state", headers=headers)
        return status, json.loads(body)["error"], answer_headers
    (status, error, outside), terminal = run_console(FaultySession(), test)
    assert status == 500
    assert "fault in the console itself (its details are in the console's terminal)" in error
    assert "Traceback" in terminal and "ZeroDivisionError: a fault of the console's own" in terminal
    status, error, headers = outside
    assert status == 500 and "its details are in the console's terminal" in error
    assert "KeyError: 'inside the token check'" in terminal
    assert headers[b"x-frame-options"] == b"DENY"


def test_stop_all_answers_in_time_while_the_stop_hangs_and_a_second_press_joins_it():
    session = FakeSession()
    session.stop_gate.clear()  # the stop is sent and never comes back

    async def test(console, app, headers):
        async def press():
            started = time.monotonic()
            status, _, body = await call(app, "POST", "/api/stop-all", b"{}", headers)
            return status, json.loads(body), time.monotonic() - started
        first = await press()
        second, third = await asyncio.gather(press(), press())
        told = console.public_state()["stop_all"]
        session.stop_gate.set()  # the stimulator answers at last
        await asyncio.to_thread(wait_for, lambda: console.stop_all_state["outcome"] == "confirmed", 5)
        return first, second, third, told, console.public_state()["stop_all"]
    (first, second, third, told, after), _ = run_console(session, test)
    for status, answer, elapsed in (first, second, third):
        assert status == 504 and answer["outcome"] == "under_way" and answer["confirmed"] is False
        assert answer["error"].endswith("stop it on the stimulator itself.")
        assert STOP_ANSWER_WAIT - 0.1 < elapsed < STOP_ANSWER_WAIT + 0.8, elapsed
    assert session.names().count("stop_all") == 1  # every press joined the one stop under way
    assert told["outcome"] == "under_way" and told["id"] == 1
    assert after == {**after, "outcome": "confirmed", "id": 1,
                     "text": "Both channels stopped, confirmed by the stimulator."}


def test_the_dead_man_says_what_it_saw_frozen_pages_or_none():
    session = FakeSession()

    async def test(console, app, headers):
        queue = asyncio.Queue()
        said = [console._deadman_words(12.0, "1")]
        console.page_opened(queue)
        console.heartbeat(queue)
        said.append(console._deadman_words(12.0, "1"))
        console.loop_seen -= 5
        said.append(console._deadman_words(12.0, "1"))
        return said
    said, _ = run_console(session, test)
    assert said[0] == ("Dead-man: no console page open for 12 s while channel 1 was stimulating: stopping both "
                       "channels.")
    assert said[1].startswith("Dead-man: no sign of life for 12 s from the 1 page open (frozen, asleep or cut off)")
    assert said[2].startswith("Dead-man: the console's own server has not run for 5 s")



# ---------------------------------------------------------------- the cap on connections


class Transport:
    def __init__(self) -> None:
        self.protocol = None
        self.closing = False

    def get_protocol(self):
        return self.protocol

    def is_closing(self):
        return self.closing

    def close(self):
        self.closing = True


def test_over_the_cap_the_longest_idle_connections_make_room_never_a_busy_one_or_a_websocket():
    from quorvel_link.console.limits import bounded_protocol

    kind = bounded_protocol(4)
    connections = set()

    def connection(idle_since, *, busy=False, upgraded=False):
        protocol = object.__new__(kind)
        protocol.connections = connections
        protocol.transport = Transport()
        protocol.transport.protocol = object() if upgraded else protocol
        protocol.cycle = types.SimpleNamespace(response_complete=not busy) if busy or idle_since % 2 else None
        protocol._idle_since = idle_since
        connections.add(protocol)
        return protocol
    oldest_busy = connection(1, busy=True)
    oldest_socket = connection(2, upgraded=True)
    idle = [connection(since) for since in (5, 3, 4, 6)]
    newest = connection(7)
    newest._make_room()  # 7 open, cap 4: the three longest idle go
    closed = {protocol._idle_since for protocol in connections if protocol.transport.closing}
    assert closed == {3, 4, 5}
    assert not oldest_busy.transport.closing and not oldest_socket.transport.closing
    assert not idle[3].transport.closing and not newest.transport.closing
    newest._make_room()  # those closing are not counted again
    assert {protocol._idle_since for protocol in connections if protocol.transport.closing} == {3, 4, 5}


def test_every_address_but_the_public_ones_needs_the_token():
    from starlette.routing import Route

    from quorvel_link.console.app import is_public, routes

    async def test(console, app, headers):
        answers = {}
        for route in routes:
            if not isinstance(route, Route):
                continue
            path = route.path.replace("{key}", "x")
            method = "POST" if "POST" in (route.methods or ()) else "GET"
            answers[route.path] = await call(app, method, path, b"{}" if method == "POST" else b"",
                                             {"content-type": "application/json"})
        answers["/static/app.js"] = await call(app, "GET", "/static/app.js", b"")
        return answers
    answers, _ = run_console(FakeSession(), test)
    for path, (status, headers, body) in answers.items():
        if is_public(path):
            assert b"Refused: not signed in" not in body, path
        else:
            assert status == 403 and b"Refused: not signed in" in body, (path, status, body)
        assert headers[b"x-content-type-options"] == b"nosniff" and b"content-security-policy" in headers
    assert {path for path in answers if is_public(path)} == {"/", "/api/sign-in", "/static/app.js"}
    assert answers["/"][0] == answers["/static/app.js"][0] == 200


@pytest.mark.parametrize("reason, why", [
    ("duration", "Channel 1 stopped: its duration ran out."),
    ("watchdog", "Channel 1 stopped: the console stopped answering."),
    ("outside", "Channel 1 stopped: it was stopped from outside (an emergency stop from another terminal)."),
    ("a reason to come", "Channel 1 stopped: a bound of the session stopped it."),
])
def test_a_stop_by_a_bound_says_why_in_a_lab_s_words(reason, why):
    from quorvel_link.console.words import describe
    from quorvel_link.errors import BoundStoppedError

    error = BoundStoppedError("start", (1,), reason, "guardian")
    assert describe(error, "Stimulation") == f"{why} Start again if it should go on."
    assert describe(error, "Start channel 1").endswith("Start channel 1 was not done: try it again.")


def test_a_channel_s_stop_answers_in_time_joins_its_presses_and_never_holds_up_stop_all():
    class Session(FakeSession):
        def stop(self, channel):
            self._call("stop", channel)
            assert self.stop_gate.wait(30)

    session = Session()
    session.stop_gate.clear()  # a channel's stop is sent and never comes back

    async def test(console, app, headers):
        async def press(path, body):
            started = time.monotonic()
            status, _, data = await call(app, "POST", path, body, headers)
            return status, json.loads(data), time.monotonic() - started
        first = await press("/api/stop", b'{"channel": 2}')
        again = await asyncio.gather(*(press("/api/stop", b'{"channel": 2}') for _ in range(5)))
        session.stop_all = lambda: session._call("stop_all")  # Stop all itself is answered
        stop_all = await press("/api/stop-all", b"{}")
        return first, again, stop_all
    (first, again, stop_all), terminal = run_console(session, test)
    assert "fault" not in terminal, terminal  # a fault's traceback goes to the terminal
    for status, answer, elapsed in (first, *again):
        assert status == 504 and answer["confirmed"] is False and answer["channel"] == 2, (answer, terminal)
        assert answer["error"].startswith("Stop channel 2 not confirmed yet") and "stimulator itself" in answer["error"]
        assert elapsed < STOP_ANSWER_WAIT + 0.8
    assert session.names().count("stop") == 1  # the presses joined it
    status, answer, elapsed = stop_all
    assert status == 200 and answer["confirmed"] is True, (answer, terminal)
    assert elapsed < 0.5  # not queued behind the stuck stops
