"""quorvel-link console without a browser: who gets an answer (sign-in,
token, Host, Origin), what a request may ask, the ceiling, the arm switch,
the dead-man on what the device reports, signals, a terminal that is gone,
recovery, and how the console uses its session's threads."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import stat
import sys
import threading
import time
import types
from datetime import datetime
from pathlib import Path

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
websockets_client = pytest.importorskip("websockets.sync.client")

from quorvel_link import cli  # noqa: E402
from quorvel_link.console.owner import Cancelled, DeviceOwner, HistoryStopped  # noqa: E402
from quorvel_link.console.app import MAX_BODY, STATIC  # noqa: E402
from tests.console.conftest import (  # noqa: E402
    SERIAL, ConsoleProcess, any_on, emulator_state, prepare_stimulator, sent_requests, wait_for,
)

# Words a lab should never read: names of the program's insides.
INSIDE_WORDS = re.compile(r"reconnect\(\)|Errno|Error\b|Exception|Traceback|max_amplitude|\bstr\b|"
                          r"Preempted|Cancelled|HTTP \d|received:")


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_channel(console: ConsoleProcess, channel: int, amplitude: int = 12) -> None:
    assert console.post("/api/set", {"channel": channel, "setting": "amplitude", "value": amplitude})[0] == 200
    assert console.post("/api/arm", {"armed": True})[0] == 200
    assert console.post("/api/start", {"channel": channel}) == (200, {"channel": channel})


# ---------------------------------------------------------------- who gets an answer


REFUSED = [
    # (what, method, path, keyword arguments of ConsoleProcess.request)
    ("state without the token", "GET", "/api/state", {"token": None}),
    ("state with a wrong token", "GET", "/api/state", {"token": "not-the-token"}),
    ("the token as a cookie", "GET", "/api/state", {"token": None, "headers": {"Cookie": "token={token}"}}),
    ("the printed code as a token", "GET", "/api/state", {"token": "{code}"}),
    ("a download without the token", "GET", "/api/download/x", {"token": None}),
    ("a rebound name", "GET", "/api/state", {"host": "attacker.example:{port}"}),
    ("a rebound name, the page", "GET", "/", {"host": "attacker.example:{port}"}),
    ("another port", "GET", "/api/state", {"host": "127.0.0.1:{other}"}),
    ("no Host", "GET", "/api/state", {"host": ""}),
    ("POST without Origin", "POST", "/api/arm", {"origin": None}),
    ("POST from another site", "POST", "/api/arm", {"origin": "http://attacker.example"}),
    ("POST from another port", "POST", "/api/arm", {"origin": "http://127.0.0.1:{other}"}),
    ("POST from an opaque origin", "POST", "/api/arm", {"origin": "null"}),
    ("POST without the token", "POST", "/api/arm", {"token": None}),
    ("a preflight", "OPTIONS", "/api/arm", {"origin": "http://attacker.example"}),
    ("a sign-in from another site", "POST", "/api/sign-in", {"origin": "http://127.0.0.1:{other}", "token": None}),
]


@pytest.mark.parametrize("what, method, path, options", REFUSED, ids=[case[0] for case in REFUSED])
def test_requests_without_token_own_host_or_own_origin_get_403(console, what, method, path, options):
    fresh = console.page_address().split("code=", 1)[1]
    fill = {"port": console.http_port, "token": console.token, "code": console.code,
            "other": console.http_port + 1}

    def filled(value):
        if isinstance(value, str):
            return value.format(**fill)
        if isinstance(value, dict):
            return {key: filled(item) for key, item in value.items()}
        return value
    options = filled(options)
    body = {"armed": True, "code": fresh} if method == "POST" else None
    status, headers, data = console.request(method, path, body, **options)
    assert status == 403, data
    assert not any(name.startswith("access-control-") for name in headers)
    assert "set-cookie" not in headers
    assert console.state()["armed"] is False  # the arm never took effect
    console.sign_in(fresh)  # nor was the code used up


def test_the_page_itself_opens_nothing_and_no_answer_sets_a_cookie(console):
    status, headers, page = console.request("GET", "/", token=None)
    assert status == 200
    policy = headers["content-security-policy"]
    assert "script-src 'self';" in policy and "unsafe" not in policy and "default-src 'none'" in policy
    assert console.token.encode() not in page and console.code.encode() not in page
    second = console.page_address().split("code=", 1)[1]
    for method, path, body in [("POST", "/api/sign-in", {"code": second}), ("GET", "/api/state", None),
                               ("POST", "/api/arm", {"armed": False})]:
        status, headers, _ = console.request(method, path, body)
        assert status == 200 and "set-cookie" not in headers
        assert not any(name.startswith("access-control-") for name in headers)


@pytest.mark.parametrize("code_of", ["printed", "another tab"])
def test_each_sign_in_address_works_once(console_factory, hub, code_of):
    console = console_factory(hub.port, sign_in=False)
    code = console.code if code_of == "printed" else None
    if code is None:
        console.token = console.sign_in(console.code)
        code = console.page_address().split("code=", 1)[1]
    token = console.sign_in(code)
    assert console.request("GET", "/api/state", token=token)[0] == 200
    status, _, data = console.request("POST", "/api/sign-in", {"code": code}, token=None)
    assert status == 403
    assert "used already" in json.loads(data)["error"] and "token" not in json.loads(data)


def test_the_page_has_no_inline_script_and_loads_nothing_from_elsewhere():
    page = (STATIC / "index.html").read_text(encoding="utf-8")
    scripts = re.findall(r"<script\b([^>]*)>(.*?)</script>", page, re.S)
    assert scripts and all('src="/static/' in attributes and not body.strip() for attributes, body in scripts)
    assert not re.search(r"\son[a-z]+\s*=", page), "inline event handler"
    assert not re.search(r"<style|style=", page)
    for path in STATIC.iterdir():
        assert not re.search(r"(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/", path.read_text(encoding="utf-8")), path


@pytest.mark.parametrize("origin, protocols, opens", [
    ("own", ["quorvel-console", "token.{token}"], True),
    ("http://attacker.example", ["quorvel-console", "token.{token}"], False),
    ("http://127.0.0.1:1", ["quorvel-console", "token.{token}"], False),
    (None, ["quorvel-console", "token.{token}"], False),
    ("own", ["quorvel-console"], False),
    ("own", ["quorvel-console", "token.{code}"], False),
])
def test_the_websocket_checks_origin_and_token(console, origin, protocols, opens):
    protocols = [p.format(token=console.token, code=console.code) for p in protocols]
    if origin == "own":
        origin = console.origin
    url = f"ws://{console.host}/ws"
    if opens:
        with websockets_client.connect(url, origin=origin, subprotocols=protocols, open_timeout=10) as ws:
            hello = json.loads(ws.recv(timeout=10))
        assert hello["type"] == "hello" and hello["state"]["device"]["serial"] == SERIAL
    else:
        from websockets.exceptions import InvalidStatus

        with pytest.raises(InvalidStatus) as refused:
            websockets_client.connect(url, origin=origin, subprotocols=protocols, open_timeout=10)
        assert refused.value.response.status_code == 403


# ---------------------------------------------------------------- what a request may ask


BAD_SETS = [
    # The session finds these; the console words them.
    ({"channel": 3, "setting": "amplitude", "value": 5}, "Amplitude 5 on channel 3 not sent: the channel must be 1 or 2."),
    ({"channel": "1", "setting": "amplitude", "value": 5}, "the channel must be 1 or 2"),
    ({"channel": True, "setting": "amplitude", "value": 5}, "the channel must be 1 or 2"),
    ({"channel": 1, "setting": "amplitude", "value": -1},
     "Amplitude -1 on channel 1 not sent: the stimulator takes whole numbers 0-255 (steps)."),
    ({"channel": 1, "setting": "pulse_width", "value": 65536}, "whole numbers 0-65535 (µs)"),
    ({"channel": 1, "setting": "frequency", "value": 2.5}, "whole numbers 0-255 (Hz)"),
    ({"channel": 1, "setting": "frequency", "value": True}, "whole numbers 0-255 (Hz)"),
    ({"channel": 1, "setting": "amplitude", "value": "5"}, "whole numbers 0-255 (steps)"),
    ({"channel": 1, "setting": "amplitude", "value": 41},
     "Amplitude 41 on channel 1 not sent: 41 steps is above the ceiling of 40 steps set for this console."),
    ({"channel": 2, "setting": "amplitude", "value": 255}, "255 steps is above the ceiling of 40 steps"),
    # The console cannot read these.
    ({"channel": 1, "setting": "voltage", "value": 5}, "the setting must be amplitude, pulse width or frequency"),
    ({"channel": 1, "setting": ["amplitude"], "value": 5}, "the setting must be amplitude"),
    ("[1, 2]", "must be a JSON object"),
    ("{not json", "not JSON"),
    ("[" * 100_000 + "]" * 100_000, f"larger than {MAX_BODY} bytes"),
    ("[" * (MAX_BODY // 2) + "]" * (MAX_BODY // 2), "nested too deeply"),
    ('{"channel": 1, "pad": "' + "x" * MAX_BODY + '"}', f"larger than {MAX_BODY} bytes"),
]


@pytest.mark.parametrize("body, message", BAD_SETS, ids=range(len(BAD_SETS)))
def test_bad_settings_are_refused_in_plain_words_and_nothing_is_sent(console, hub, body, message):
    before = len(hub.log_text().splitlines())
    raw = body.encode() if isinstance(body, str) else None
    status, _, data = console.request("POST", "/api/set", None if raw else body, raw=raw)
    assert status == 400, data
    error = json.loads(data)["error"]
    assert message in error and ("not sent" in error or "Nothing was sent" in error)
    assert not INSIDE_WORDS.search(error), error
    time.sleep(0.1)
    assert not sent_requests("\n".join(hub.log_text().splitlines()[before:]), "SET_")
    assert error in console.log_texts()
    assert "Traceback" not in console.stderr_text()


MALFORMED = [
    # (path, body): every one is a 4xx, none a fault
    ("/api/sign-in", b'{"code": "\\ud800"}'),
    ("/api/sign-in", b'{"code": ["x"]}'),
    ("/api/sign-in", b'\xff\xfe'),
    ("/api/arm", b'{"armed": "\\ud800"}'),
    ("/api/set", b'{"channel": 1, "setting": "amplitude", "value": "\\ud800"}'),
    ("/api/set", b'{"channel": "\\udfff", "setting": "amplitude", "value": 1}'),
    ("/api/set", b'{"channel": 1, "setting": "amplitude", "value": 1e400}'),
    ("/api/set", b'{"channel": 1, "setting": "frequency", "value": NaN}'),
    ("/api/set", b'{"channel": 100000000000000000000000000000, "setting": "amplitude", "value": 1}'),
    ("/api/set", b'{"channel": 1, "setting": {"a": 1}, "value": 1}'),
    ("/api/start", b'{"channel": 1, "settings": []}'),
    ("/api/start", b'{"channel": 1, "settings": {"voltage": 1}}'),
    ("/api/start", b'{"channel": 1, "duration": "\\ud800"}'),
    ("/api/stop", b'{}'),
    ("/api/stop", b'{"channel": "\\ud800"}'),
    ("/api/stop", b'{"channel": -1}'),
    ("/api/export", b'{"format": "\\ud800"}'),
    ("/api/export", b'{"format": null}'),
    ("/api/nowhere", b'{}'),
    ("/api/download/%ff", b''),
]


@pytest.mark.parametrize("path, body", MALFORMED, ids=range(len(MALFORMED)))
def test_every_malformed_request_is_a_4xx_in_words(console, hub, path, body):
    assert console.post("/api/arm", {"armed": True})[0] == 200  # so that a start reaches the session's checks
    method = "GET" if path.startswith("/api/download") else "POST"
    status, _, data = console.request(method, path, raw=body)
    assert 400 <= status < 500, (status, data)
    error = json.loads(data)["error"]
    assert error and not INSIDE_WORDS.search(error), error
    assert not sent_requests(hub.log_text(), "START_STIMULATION") and not sent_requests(hub.log_text(), "SET_")
    assert "Traceback" not in console.stderr_text()


def test_start_is_refused_until_armed_and_armed_is_off_at_launch(console, hub):
    assert console.state()["armed"] is False
    status, answer = console.post("/api/start", {"channel": 1})
    assert status == 409
    assert answer["error"] == "Start channel 1 not sent: the console is not armed. Switch Armed on first."
    time.sleep(0.2)
    assert not sent_requests(hub.log_text(), "START_STIMULATION")


def test_a_setting_is_sent_and_read_back(console):
    status, answer = console.post("/api/set", {"channel": 2, "setting": "pulse_width", "value": 450})
    assert status == 200 and answer["value"] == 450
    assert console.state()["channels"]["2"]["pulse_width"] == 450
    assert "Sent: pulse width 450 µs on channel 2, read back 450." in console.log_texts()


def test_stop_all_stops_both_and_disarms(console, hub):
    start_channel(console, 1)
    assert emulator_state(hub.log_text())[1]["on"]
    assert console.post("/api/stop-all") == (200, {"confirmed": True, "outcome": "confirmed",
                                                   "text": "Both channels stopped, confirmed by the stimulator."})
    assert not any_on(hub)
    assert console.state()["armed"] is False
    assert "Disarmed (Stop all): starts are refused until Armed is switched on again." in console.log_texts()
    assert console.post("/api/start", {"channel": 1})[0] == 409


# ---------------------------------------------------------------- the device's own state


def test_dead_man_and_ceiling_act_on_what_the_device_reports(virtual_hub, console_factory):
    prepare_stimulator(virtual_hub.port, amplitude=60, stimulating=2)
    launched = time.monotonic()
    console = console_factory(virtual_hub.port, "--max-amplitude", 40, "--deadman", 1)
    # The amplitude the device holds is above the ceiling: a start is refused.
    assert console.post("/api/arm", {"armed": True})[0] == 200
    status, answer = console.post("/api/start", {"channel": 1})
    assert status == 400
    assert answer["error"] == ("Start channel 1 refused: the stimulator holds amplitude 60 steps, above the "
                               "ceiling of 40 steps set for this console. Set a lower amplitude first; "
                               "stimulation was not started.")
    # No page ever connected: channel 2, started elsewhere, is stopped.
    wait_for(lambda: not emulator_state(virtual_hub.log_text())[2]["on"], timeout=1 + 4)
    assert time.monotonic() - launched < 1 + 6
    assert any(text.startswith("Dead-man: no console page open") and "channel 2" in text
               for text in console.log_texts())
    assert console.state()["armed"] is False  # the dead-man disarmed
    assert not sent_requests(virtual_hub.log_text(), "START_STIMULATION 01")


def test_the_dead_man_acts_on_fresh_state_during_a_history_read(virtual_hub_factory, console_factory):
    # 2000 records at 3 ms an answer: the read takes far longer than the dead-man.
    hub = virtual_hub_factory("--serial", SERIAL, "--records", "2000", "--latency-ms", "3")
    console = console_factory(hub.port, "--deadman", 1.5)
    assert console.post("/api/stop-all")[0] == 200
    reading = threading.Thread(target=console.post, args=("/api/history",), kwargs={"timeout": 120})
    reading.start()
    try:
        wait_for(lambda: (console.state()["progress"] or {}).get("read", 0) > 10, 20)
        started = time.monotonic()  # before the start: its answer may come late on a busy machine
        start_channel(console, 1)  # goes in between two records
        wait_for(lambda: not emulator_state(hub.log_text())[1]["on"], 1.5 + 4)
        stopped = time.monotonic() - started
        progress = console.state()["progress"]
        assert progress["outcome"] == "running", progress  # the read went on meanwhile
        assert stopped < 1.5 + 3, stopped  # no page was ever open: it acts once it sees the stimulation
    finally:
        console.post("/api/history/stop")
        reading.join(120)


@pytest.mark.parametrize("number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_signal_stops_both_channels_before_the_console_ends(console, hub, number, status):
    start_channel(console, 1)
    assert emulator_state(hub.log_text())[1] == {"on": True, "amplitude": 12}
    assert console.signal(number) == status
    stderr = console.stderr_text()
    assert not any_on(hub)
    log = hub.log_text()
    last_start = log.rindex("START_STIMULATION 01")
    assert "STOP_STIMULATION 01" in log[last_start:] and "STOP_STIMULATION 02" in log[last_start:]
    assert f"{signal.Signals(number).name}: stopping both channels" in stderr
    assert "Traceback" not in stderr


def test_a_start_is_bounded_by_its_duration_and_by_the_longest_start(hub, console_factory):
    console = console_factory(hub.port, "--max-duration", 2)
    assert console.state()["max_duration"] == 2
    assert console.post("/api/arm", {"armed": True})[0] == 200
    for duration in (5, 0, -1, "1", True):
        status, answer = console.post("/api/start", {"channel": 1, "duration": duration})
        assert status == 400, answer
        assert answer["error"] == (f"Start channel 1 not sent: the duration must be a number of seconds above "
                                   f"0 and at most 2 (the console's --max-duration).")
    assert not sent_requests(hub.log_text(), "START_STIMULATION")
    for duration, channel in ((0.5, 1), (None, 2)):  # without one, the longest start bounds it
        body = {"channel": channel} if duration is None else {"channel": channel, "duration": duration}
        assert console.post("/api/start", body) == (200, {"channel": channel})
        started = time.monotonic()
        wait_for(lambda: emulator_state(hub.log_text())[channel]["on"] is False, (duration or 2) + 2)
        assert time.monotonic() - started >= (duration or 2) - 0.3
    told = {"Channel 1 stopped: its duration of 0.5 s ran out.", "Channel 2 stopped: its duration of 2 s ran out."}
    wait_for(lambda: told <= set(console.log_texts()), 3)
    assert "Sent: start channel 1 for at most 0.5 s." in console.log_texts()


# ---------------------------------------------------------------- a terminal that is gone


@pytest.mark.parametrize("stderr", ["closed", "stuck"])
def test_with_stderr_gone_actions_answer_and_the_dead_man_stops(hub, console_factory, stderr):
    console = console_factory(hub.port, "--deadman", 1, stderr=stderr)
    # Each of these logs lines to the pipe: far more than a pipe holds (64 KiB).
    for _ in range(3 if stderr == "closed" else 300):
        assert console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": 9})[0] == 200
        assert console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": 300})[0] == 400
    assert console.post("/api/arm", {"armed": True}) == (200, {"armed": True})
    assert console.post("/api/start", {"channel": 1}) == (200, {"channel": 1})
    assert emulator_state(hub.log_text())[1]["on"]
    wait_for(lambda: not any_on(hub), 1 + 4)
    assert console.post("/api/arm", {"armed": True})[0] == 200
    assert console.post("/api/start", {"channel": 2})[0] == 200  # and it watches again
    wait_for(lambda: not any_on(hub), 1 + 4)
    assert any(text.startswith("Dead-man: both channels stopped") for text in console.log_texts())


@pytest.mark.parametrize("number, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)])
@pytest.mark.parametrize("stderr", ["closed", "stuck"])
def test_with_stderr_gone_a_signal_still_stops(hub, console_factory, number, status, stderr):
    console = console_factory(hub.port, stderr=stderr)
    for _ in range(0 if stderr == "closed" else 300):
        assert console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": 300})[0] == 400
    start_channel(console, 2)
    assert console.signal(number) == status
    assert not any_on(hub)


# ---------------------------------------------------------------- history, recovery


def test_an_incomplete_history_read_gives_no_file(virtual_hub_factory, console_factory, tmp_path):
    hub = virtual_hub_factory("--records", "20", "--fault", "silent:0x26@5")
    console = console_factory(hub.port, env={"TMPDIR": str(tmp_path)})
    status, answer = console.post("/api/export", {"format": "csv"})
    assert status == 502
    assert answer["error"].startswith("Export as CSV did not finish: 4 of 20 records read, the hub did not answer ")
    assert "Nothing was saved" in answer["error"] and not INSIDE_WORDS.search(answer["error"])
    assert "url" not in answer
    assert console.state()["progress"]["outcome"] == "failed"
    assert [path for path in tmp_path.rglob("*") if path.is_file()] == []
    wait_for(lambda: console.state()["link"] == "connected", 5)  # and the console goes on
    console.stop()
    assert list(tmp_path.iterdir()) == []  # its folder of exports went with it


def test_a_history_read_says_finished_or_stopped(virtual_hub_factory, console_factory):
    hub = virtual_hub_factory("--serial", SERIAL, "--records", "400", "--latency-ms", "5")
    console = console_factory(hub.port)
    answer = {}
    reading = threading.Thread(target=lambda: answer.update(read=console.post("/api/history", timeout=120)))
    reading.start()
    wait_for(lambda: (console.state()["progress"] or {}).get("read", 0) > 5, 20)
    assert console.post("/api/history") [0] == 409  # one at a time
    assert console.post("/api/history/stop") == (200, {"stopping": True})
    reading.join(60)
    assert answer["read"] == (200, {"stopped": True})
    progress = console.state()["progress"]
    assert progress["outcome"] == "stopped" and 5 < progress["read"] < 400
    status, result = console.post("/api/history", timeout=120)
    assert status == 200 and len(result["records"]) == 400
    assert console.state()["progress"] == {"what": "Reading the history", "read": 400, "announced": 400,
                                           "outcome": "finished", "text": ""}


def test_after_the_hub_is_unplugged_reconnect_brings_it_back(virtual_hub_factory, console_factory, tmp_path):
    link = tmp_path / "hub"
    hub = virtual_hub_factory("--serial", SERIAL, "--drop-after", "40", "--reappear-ms", "1500",
                              "--link", str(link))
    console = console_factory(str(link))
    wait_for(lambda: console.state()["link"] == "failing", 20)
    state = console.state()
    assert state["link_error"].startswith("Link to the stimulator lost")
    assert "press Reconnect" in state["link_error"] and not INSIDE_WORDS.search(state["link_error"])
    assert "stop it on the stimulator itself" in state["link_error"]
    hub.sim.next_port(10)  # plugged in again
    wait_for(lambda: link.exists(), 5)
    assert console.post("/api/reconnect") == (200, {})
    state = console.state()
    assert state["link"] == "connected" and state["armed"] is False
    start_channel(console, 1)
    wait_for(lambda: console.state()["channels"]["1"]["stimulating"] is True, 5)


def test_reconnect_to_a_device_that_is_not_there_says_what_helps(virtual_hub_factory, console_factory, tmp_path):
    link = tmp_path / "hub"
    virtual_hub_factory("--serial", SERIAL, "--drop-after", "20", "--link", str(link))
    console = console_factory(str(link))
    wait_for(lambda: console.state()["link"] == "failing", 20)
    status, answer = console.post("/api/reconnect")
    assert status == 502
    state = console.state()
    assert state["link"] == "failing"
    assert f"the hub's device {link} is not there" in state["link_error"]
    assert "only a restart of the console" in state["link_error"]
    assert not INSIDE_WORDS.search(answer["error"])


# ---------------------------------------------------------------- starting up


def test_a_console_that_cannot_connect_says_why_and_serves_nothing(virtual_hub, capsys):
    status = cli.main(["--port", virtual_hub.port, "--serial", "654321", "--timeout", "1", "console",
                       "--http-port", "0"])
    out, err = capsys.readouterr()
    assert status == 4 and out == ""
    assert "did not connect to stimulator '654321'" in err


def test_a_wide_address_needs_its_flag_and_is_announced_loudly(virtual_hub, console_factory, capsys):
    assert cli.main(["--port", virtual_hub.port, "--serial", SERIAL, "console", "--http-port", "0",
                     "--host", "0.0.0.0"]) == 2
    err = capsys.readouterr().err
    assert "--host 0.0.0.0 would let anyone on that network reach the stimulator" in err
    assert "--i-know-this-exposes-the-stimulator" in err
    console = console_factory(virtual_hub.port, "--host", "0.0.0.0", "--i-know-this-exposes-the-stimulator")
    assert console.request("GET", "/api/state")[0] == 200
    wait_for(lambda: re.search(r"WARNING: listening on 0\.0\.0\.0, not only on this computer",
                               console.stderr_text()), 5)


def test_open_puts_the_address_on_no_command_line(virtual_hub, console_factory, tmp_path):
    # The system's browser, as webbrowser runs it: records its command line
    # and what the file it was given holds.
    seen = tmp_path / "seen"
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\necho \"$@\" > {seen}.args\nf=\"${{1#file://}}\"\n"
                       f"stat -c '%a' \"$f\" \"$(dirname \"$f\")\" > {seen}.modes\ncp \"$f\" {seen}.html\n")
    browser.chmod(0o700)
    console = console_factory(virtual_hub.port, "--open", env={"BROWSER": f"{browser} %s"})
    wait_for(lambda: Path(f"{seen}.html").exists(), 10)
    args = Path(f"{seen}.args").read_text()
    assert args.startswith("file://") and "code=" not in args and console.code not in args
    assert Path(f"{seen}.modes").read_text().split() == ["600", "700"]
    code = re.search(r"#code=([\w-]+)", Path(f"{seen}.html").read_text()).group(1)
    assert code != console.code
    console.sign_in(code)  # signs in once; the file is gone then
    wait_for(lambda: not Path(args.strip()[len("file://"):]).exists(), 5)
    assert console.request("POST", "/api/sign-in", {"code": code}, token=None)[0] == 403


@pytest.mark.parametrize("argv, message", [
    (["console", "--max-amplitude", "256"], "256 is out of range"),
    (["console", "--http-port", "70000"], "70000 is out of range"),
    (["console", "--deadman", "-1"], "-1 is out of range"),
    (["console", "--deadman", "soon"], "'soon' is not a number of seconds"),
    (["console", "--max-duration", "0"], "0 is out of range"),
])
def test_console_options_out_of_range_are_usage_errors(argv, message, capsys):
    assert cli.main(["--serial", "123456", *argv]) == 2
    assert message in capsys.readouterr().err


def test_a_taken_http_port_is_a_clear_usage_error(virtual_hub, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status = cli.main(["--port", virtual_hub.port, "--serial", "123456", "console", "--http-port", str(port)])
    assert status == 2
    assert f"cannot listen on 127.0.0.1:{port}" in capsys.readouterr().err


# ---------------------------------------------------------------- the session's threads


class FakeSession:
    """Records the calls made on it. `set_amplitude` and `start` wait for
    `release` (work piles up behind them); `history` yields slowly;
    `fail_polls` makes that many battery reads raise."""

    def __init__(self) -> None:
        self.calls: list[tuple[object, ...]] = []
        self.release = threading.Event()
        self.busy = threading.Event()
        self.fail_polls = 0
        self.lock = threading.Lock()

    def _call(self, name, *args):
        with self.lock:
            self.calls.append((name, *args))

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self._call(name, *args)
            if name in ("set_amplitude", "start"):
                self.busy.set()
                assert self.release.wait(10)
            if name == "battery" and self.fail_polls:
                self.fail_polls -= 1
                raise RuntimeError("a fault of its own")
            return False if name == "stimulating" else 0
        return call

    def device_info(self):
        return types.SimpleNamespace(serial="1", model="M", manufacturer="", firmware="", hardware="",
                                     software="", battery=50)

    def clock(self):
        return datetime(2026, 1, 1)

    def history(self, progress):
        for read in range(1000):
            progress(read, 1000)
            self._call("record", read)
            time.sleep(0.002)
            yield types.SimpleNamespace(read=read)

    def names(self):
        with self.lock:
            return [call[0] for call in self.calls]


@pytest.fixture
def owner():
    session = FakeSession()
    owner = DeviceOwner(lambda: session, on_change=lambda state: None, on_log=lambda level, text: None,
                        poll_interval=0.02)
    owner.session = session
    owner.start()
    yield owner
    session.release.set()
    owner.close()


def test_a_start_not_yet_sent_when_its_channel_is_stopped_is_not_sent(owner):
    session = owner.session
    running = owner.submit(lambda s: s.set_amplitude(1, 5))
    assert session.busy.wait(10)
    waiting = [owner.start_channel(1, None), owner.start_channel(2, None)]
    owner.stop_now(1, "test")  # from this thread, while the worker is busy
    assert ("stop", 1) in session.calls
    session.release.set()
    running.result(10)
    with pytest.raises(Cancelled, match="a stop came first"):
        waiting[0].result(10)
    waiting[1].result(10)  # the other channel's start goes
    starts = [call for call in session.calls if call[0] == "start"]
    assert starts == [("start", 2)]


def test_a_start_under_way_when_a_stop_comes_is_stopped_again(owner):
    session = owner.session
    starting = owner.start_channel(2, 30)
    assert session.busy.wait(10)  # inside the session's start
    owner.stop_now(None, "test")
    session.release.set()
    with pytest.raises(Cancelled, match="stopped again"):
        starting.result(10)
    names = session.names()
    assert names.index("stop") > names.index("start")  # the stop after the start
    assert names[names.index("start"):].count("stop_all") == 1


def test_the_poller_goes_on_during_a_history_read(owner):
    session = owner.session

    def read(s, progress):
        return [record.read for record in s.history(progress=progress)]
    records = owner.read_history("Reading the history", read).result(30)
    assert records == list(range(1000))
    names = session.names()
    first, last = names.index("record"), len(names) - 1 - names[::-1].index("record")
    assert names[first:last].count("stimulating") >= 10  # polled between two records
    assert owner.snapshot()["progress"]["outcome"] == "finished"


def test_a_failing_round_never_ends_the_poller(owner):
    session = owner.session
    session.fail_polls = 3
    seen = []
    owner._on_change = lambda state: seen.append(state["link"])
    wait_for(lambda: session.fail_polls == 0, 5)
    polls = session.names().count("battery")
    wait_for(lambda: session.names().count("battery") > polls + 3, 5)
    assert "failing" in seen and seen[-1] == "connected"


def test_a_history_read_stops_between_two_records_when_asked(owner):
    session = owner.session

    def read(s, progress):
        return [record.read for record in s.history(progress=progress)]
    reading = owner.read_history("Reading the history", read)
    wait_for(lambda: session.names().count("record") > 5, 10)
    assert owner.stop_history()
    with pytest.raises(HistoryStopped):
        reading.result(10)
    assert owner.snapshot()["progress"]["outcome"] == "stopped"
    assert session.names().count("record") < 1000


def test_closing_the_owner_stops_and_closes_the_session(owner):
    owner.close()
    assert owner.session.calls[-1] == ("close",)
    with pytest.raises(Cancelled, match="closing"):
        owner.submit(lambda s: s.start(1)).result(1)


class StimulatingSession(FakeSession):
    """Reports channel 1 stimulating until a stop of both succeeds; the
    first stops fail, in the ways given."""

    def __init__(self, failures):
        super().__init__()
        self.on = True
        self.failures = list(failures)

    def stimulating(self, channel):
        self._call("stimulating", channel)
        return self.on and channel == 1

    def stop_all(self):
        self._call("stop_all")
        if self.failures:
            raise self.failures.pop(0)
        self.on = False


def test_a_failing_round_never_ends_the_dead_man():
    import asyncio

    from quorvel_link.console.core import Console, ConsoleOptions
    from quorvel_link.console.logbook import Outlet
    from quorvel_link.errors import NoAnswerError, StopFailedError

    session = StimulatingSession([StopFailedError("stop_all", {1: NoAnswerError("stop", 1.0)}),
                                  RuntimeError("a fault of its own")])

    async def run():
        console = Console(ConsoleOptions("/dev/null", "1", deadman=0.2), 0, lambda: session, Outlet(None))
        console.owner.poll_interval = 0.05
        console.owner.start()
        console.start_deadman()
        try:
            await asyncio.to_thread(wait_for, lambda: not session.on, 10)
            await asyncio.sleep(0.2)  # the lines from the threads arrive
        finally:
            console.end_deadman()
            console.owner.close()
            console.cleanup()
        return [line["text"] for line in console.log]
    texts = asyncio.run(run())
    assert session.names().count("stop_all") == 3
    assert any(text.startswith("STOP NOT CONFIRMED on channel 1 (channel 1: the hub did not answer within 1 s)")
               for text in texts), texts
    assert "Dead-man: both channels stopped." in texts
