"""quorvel-link console against a virtual hub, without a browser: what
bounds its stimulation (the guardian's watchdog when the console hangs, a
start's bound, the dead-man on page heartbeats), Stop all that answers in
time against a silent hub or a lost link, the typed values a start sends,
failed sign-ins, the limits on connections, and the folders a killed
console leaves."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
websockets_client = pytest.importorskip("websockets.sync.client")

from quorvel_link.console.core import STOP_ANSWER_WAIT, WATCHDOG  # noqa: E402
from quorvel_link.console.limits import HEAD_TIMEOUT, IDLE_TIMEOUT  # noqa: E402
from tests.console.conftest import SERIAL, ConsoleProcess, any_on, emulator_state, sent_requests, wait_for  # noqa: E402

ITSELF = "stop it on the stimulator itself"


def arm_and_start(console: ConsoleProcess, channel: int = 1, **body: object) -> dict:
    assert console.post("/api/arm", {"armed": True})[0] == 200
    status, answer = console.post("/api/start", {"channel": channel, **body})
    assert status == 200, answer
    return answer


def page_socket(console: ConsoleProcess):
    """A WebSocket as the page opens it; its hello already read."""
    ws = websockets_client.connect(f"ws://{console.host}/ws", origin=console.origin,
                                   subprotocols=["quorvel-console", f"token.{console.token}"], open_timeout=10,
                                   legacy=True)
    assert json.loads(ws.recv(timeout=10))["type"] == "hello"
    return ws


def drain(ws) -> None:
    """Reads what the console pushed, so that its queue never holds the test up."""
    with pytest.raises(TimeoutError):
        while True:
            ws.recv(timeout=0.05)


# ---------------------------------------------------------------- what bounds the console's stimulation


def test_a_hung_console_s_stimulation_is_stopped_by_its_guardian(hub, console_factory):
    console = console_factory(hub.port, "--deadman", 600)
    arm_and_start(console, 1)
    assert emulator_state(hub.log_text())[1]["on"]
    console.proc.send_signal(signal.SIGSTOP)  # the whole console: its loop, poller and dead-man
    hung = time.monotonic()
    try:
        wait_for(lambda: not any_on(hub), 10)
        assert time.monotonic() - hung >= WATCHDOG - 1  # the watchdog's time, not a stop of the console's own
    finally:
        console.proc.send_signal(signal.SIGCONT)
    wait_for(lambda: any("the console stopped answering" in text for text in console.log_texts()), 10)


def test_a_start_without_a_duration_has_the_bound_the_console_states(hub, console_factory):
    console = console_factory(hub.port)
    state = console.state()
    assert state["start_bound"] == {"seconds": 600.0, "source": "default"}
    assert state["watchdog"] == WATCHDOG
    texts = console.log_texts()
    assert any(text.startswith("Bounds: a start without a duration stops after 600 s (the console's default")
               for text in texts), texts
    arm_and_start(console, 2)
    assert "Sent: start channel 2 for at most 600 s (the console's default bound)." in console.log_texts()


# ---------------------------------------------------------------- the typed values go with the start


def test_a_start_sends_the_typed_values_and_starts_only_with_them(hub, console):
    typed = {"amplitude": 10, "pulse_width": 250, "frequency": 30}
    answer = arm_and_start(console, 1, settings=typed)
    assert answer == {"channel": 1, "settings": typed}
    assert emulator_state(hub.log_text())[1] == {"on": True, "amplitude": 10}
    channel = console.state()["channels"]["1"]
    assert {name: channel[name] for name in typed} == typed
    assert "Sent: start channel 1 for at most 600 s (the console's default bound), amplitude 10 steps, pulse " \
           "width 250 µs, frequency 30 Hz." in console.log_texts()


def test_a_poll_that_began_before_a_set_never_puts_the_old_value_back(virtual_hub_factory, console_factory):
    # 40 ms an answer: a poll's pass takes about a second, so sets land in
    # the middle of one, after it has read the amplitude they change.
    hub = virtual_hub_factory("--serial", SERIAL, "--latency-ms", "40")
    console = console_factory(hub.port, "--deadman", 600)
    shown = []
    for value in (11, 12, 13, 14, 15, 16):
        status, answer = console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": value})
        assert status == 200, answer
        end = time.monotonic() + 1.5  # past the end of the pass under way
        while time.monotonic() < end:
            shown.append((value, console.state()["channels"]["1"]["amplitude"]))
            time.sleep(0.05)
    assert [(held, seen) for held, seen in shown if seen != held] == []


@pytest.mark.parametrize("settings, words", [
    ({"amplitude": 41}, "41 steps is above the ceiling of 40 steps"),
    ({"pulse_width": 250, "amplitude": 300}, "the stimulator takes amplitude whole numbers 0-255 (steps)"),
    ({"frequency": 20, "voltage": 3}, "the settings must be an object of amplitude"),
])
def test_a_start_whose_typed_value_is_refused_starts_nothing(hub, console, settings, words):
    assert console.post("/api/arm", {"armed": True})[0] == 200
    status, answer = console.post("/api/start", {"channel": 2, "settings": settings})
    assert status == 400 and words in answer["error"] and "not " in answer["error"], answer
    assert not sent_requests(hub.log_text(), "START_STIMULATION")
    assert not any_on(hub)


# ---------------------------------------------------------------- Stop all answers in time


def silence(how: str, hub) -> None:
    if how == "hub frozen":
        hub.sim.proc.send_signal(signal.SIGSTOP)


@pytest.mark.parametrize("timeout", [1, 3])
@pytest.mark.parametrize("how, hub_options", [
    ("stops unanswered", ("--fault", "silent:0x02")),
    ("hub frozen", ()),
])
def test_stop_all_answers_within_3_s_and_a_second_press_is_no_slower(virtual_hub_factory, console_factory,
                                                                      how, hub_options, timeout):
    hub = virtual_hub_factory("--serial", SERIAL, *hub_options)
    console = console_factory(hub.port, "--deadman", 600, timeout=timeout)
    arm_and_start(console, 1)
    silence(how, hub)
    try:
        answers = []
        for _ in range(2):
            pressed = time.monotonic()
            status, answer = console.post("/api/stop-all", timeout=10)
            answers.append((status, answer, time.monotonic() - pressed))
            state = console.state()  # what every tab sees
            assert state["stop_all"]["id"] == 1 and state["stop_all"]["outcome"] == "under_way"
        for status, answer, elapsed in answers:
            assert status == 504 and answer["confirmed"] is False, answer
            assert ITSELF in answer["error"]
            assert elapsed < STOP_ANSWER_WAIT + 0.8, elapsed
        assert answers[1][2] < answers[0][2] + 0.5
        assert console.state()["armed"] is False
    finally:
        hub.sim.proc.send_signal(signal.SIGCONT)
    # Its outcome, in words, for every tab: not confirmed, then confirmed by a later poll.
    wait_for(lambda: console.state()["stop_all"]["outcome"] != "under_way", 6 * timeout + 10)
    outcomes = [console.state()["stop_all"]]
    wait_for(lambda: outcomes.append(console.state()["stop_all"]) or outcomes[-1]["outcome"] == "confirmed", 10)
    assert {told["id"] for told in outcomes} == {1}
    assert outcomes[-1]["text"] in ("Both channels off, as the stimulator now reports.",
                                    "Both channels stopped, confirmed by the stimulator.")
    if outcomes[0]["outcome"] == "not_confirmed":
        assert outcomes[0]["text"].startswith("STOP NOT CONFIRMED") and ITSELF in outcomes[0]["text"]
    assert [channel["stimulating"] for channel in console.state()["channels"].values()] == [False, False]


def test_stop_all_over_a_lost_link_says_not_confirmed_in_time(virtual_hub_factory, console_factory, tmp_path):
    link = tmp_path / "hub"
    hub = virtual_hub_factory("--serial", SERIAL, "--drop-after", "60", "--link", str(link))
    console = console_factory(str(link), "--deadman", 600)
    wait_for(lambda: console.state()["link"] == "failing", 20)
    pressed = time.monotonic()
    status, answer = console.post("/api/stop-all", timeout=10)
    assert time.monotonic() - pressed < STOP_ANSWER_WAIT + 0.8
    assert status in (502, 504) and answer["confirmed"] is False and ITSELF in answer["error"], answer
    wait_for(lambda: console.state()["stop_all"]["outcome"] == "not_confirmed", 15)
    assert ITSELF in console.state()["stop_all"]["text"]
    del hub


def test_stop_all_over_the_page_s_websocket_is_answered_with_its_id(hub, console):
    arm_and_start(console, 2)
    with page_socket(console) as ws:
        ws.send(json.dumps({"type": "stop-all", "id": "press-1"}))
        deadline = time.monotonic() + STOP_ANSWER_WAIT + 1
        while True:
            message = json.loads(ws.recv(timeout=max(0.01, deadline - time.monotonic())))
            if message["type"] == "stop-all":
                break
    assert message == {"type": "stop-all", "id": "press-1", "confirmed": True, "outcome": "confirmed",
                       "text": "Both channels stopped, confirmed by the stimulator."}
    assert not any_on(hub)


# ---------------------------------------------------------------- the dead-man counts from the pages' heartbeats


@pytest.mark.parametrize("page", ["falls silent", "keeps beating", "never beats"])
def test_the_dead_man_counts_from_the_last_heartbeat_of_any_page(hub, console_factory, page):
    deadman = 2
    console = console_factory(hub.port, "--deadman", deadman)
    with page_socket(console) as ws:
        interval = console.state()["heartbeat_interval"]
        assert 0 < interval < deadman

        def beat() -> None:
            ws.send(json.dumps({"type": "heartbeat"}))
        if page != "never beats":
            beat()
        arm_and_start(console, 1)
        if page == "falls silent":  # a frozen page: its socket stays open, its script sends nothing
            beat()
            assert wait_for(lambda: not any_on(hub), deadman + 3) < deadman + 1 + 0.5
            texts = console.log_texts()
            assert any(text.startswith(f"Dead-man: no sign of life for {deadman} s from the 1 page open")
                       for text in texts), texts
            return
        ends = time.monotonic() + 2 * deadman + 1
        while time.monotonic() < ends:  # a page that beats, or one from before heartbeats, keeps it going
            if page == "keeps beating":
                beat()
            drain(ws)
            time.sleep(interval / 2)
        assert emulator_state(hub.log_text())[1]["on"]


# ---------------------------------------------------------------- failed sign-ins


def test_a_burst_of_failed_sign_ins_is_logged_once_and_slowed(console):
    times = []
    for _ in range(6):
        started = time.monotonic()
        status, _, data = console.request("POST", "/api/sign-in", {"code": "not-a-code"}, token=None)
        times.append(time.monotonic() - started)
        assert status == 403 and "has expired or is not valid" in json.loads(data)["error"]
    assert times[-1] > 1.0 > times[0], times  # 0.05 s, doubling each time
    texts = console.log_texts()
    assert sum(text.startswith("Sign-in refused") for text in texts) == 1, texts
    fresh = console.page_address().split("code=", 1)[1]
    started = time.monotonic()
    console.sign_in(fresh)  # a good code is answered at once
    assert time.monotonic() - started < 1.0


# ---------------------------------------------------------------- limits


def test_a_stop_all_gets_through_a_flood_of_idle_connections(hub, console_factory):
    console = console_factory(hub.port, "--deadman", 600, limit_files=1024)
    arm_and_start(console, 1)

    def connect(_: int) -> socket.socket:
        sock = socket.socket()
        sock.settimeout(1)
        sock.connect_ex(("127.0.0.1", console.http_port))
        return sock
    with ThreadPoolExecutor(64) as pool:
        flood = list(pool.map(connect, range(1100)))  # more than the console has descriptors for
    try:
        pressed = time.monotonic()
        status, answer = console.post("/api/stop-all", timeout=5)
        assert status == 200 and answer["confirmed"] is True, answer
        # Well before the 5 s after which idle connections are closed: the
        # stop did not wait for a descriptor to come free.
        assert time.monotonic() - pressed < 3.0
        assert not any_on(hub)
    finally:
        for sock in flood:
            sock.close()
    assert console.state()["link"] == "connected"  # and it goes on


@pytest.mark.parametrize("kind, after", [("head never finished", HEAD_TIMEOUT), ("idle after an answer", IDLE_TIMEOUT)])
def test_slow_and_idle_connections_are_closed_after_their_time(console, kind, after):
    sock = socket.create_connection(("127.0.0.1", console.http_port), timeout=after + 5)
    with sock:
        if kind == "head never finished":
            sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: {console.host}\r\n".encode())
        else:
            sock.sendall(f"GET / HTTP/1.1\r\nHost: {console.host}\r\n\r\n".encode())
            time.sleep(0.5)
            assert sock.recv(65536).startswith(b"HTTP/1.1 200")
        opened = time.monotonic()
        while sock.recv(65536):
            pass
        closed = time.monotonic() - opened
    assert after - 1 < closed < after + 2, closed


# ---------------------------------------------------------------- folders of killed consoles


def dead_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_the_folders_of_a_killed_console_are_removed_at_the_next_start(hub, console_factory, tmp_path):
    env = {"TMPDIR": str(tmp_path)}
    killed = console_factory(hub.port, env=env)
    status, answer = killed.post("/api/export", {"format": "csv"})
    assert status == 200 and answer["written"] == 40
    [left] = [path for path in tmp_path.iterdir() if path.name.startswith("quorvel-console-")]
    assert any(path.is_file() for path in left.rglob("*"))  # the exported history
    killed.proc.kill()
    killed.proc.wait()
    dead = dead_pid()
    keep = [tmp_path / f"quorvel-console-{os.getpid()}-alive", tmp_path / "quorvel-consolex-1-other",
            tmp_path / f"quorvel-console-{dead}-a-file"]
    keep[0].mkdir()
    keep[1].mkdir()
    keep[2].write_text("not a folder")
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "precious").write_text("kept")
    (tmp_path / f"quorvel-console-{dead}-link").symlink_to(target)
    if os.getuid() == 0:
        foreign = tmp_path / f"quorvel-console-{dead}-foreign"
        foreign.mkdir()
        os.chown(foreign, 65534, 65534)
        keep.append(foreign)
    later: list[ConsoleProcess] = []

    def started() -> bool:  # once the killed console's guardian has let go of the port
        try:
            later.append(console_factory(hub.port, env=env))
        except RuntimeError:
            return False
        return True
    wait_for(started, 15, interval=0.2)
    assert not left.exists()
    assert all(path.exists() for path in keep)
    assert (target / "precious").read_text() == "kept"
