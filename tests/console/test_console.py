"""quorvel-link console without a browser: who gets an answer (token, Host,
Origin), what a request may ask, the ceiling, the arm switch, the dead-man
on what the device reports, signals, and the device owner's queue."""

from __future__ import annotations

import json
import re
import signal
import socket
import threading
import time
import types
from datetime import datetime

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
websockets_client = pytest.importorskip("websockets.sync.client")

from tests.console.conftest import ConsoleProcess, emulator_state, sent_requests, wait_for  # noqa: E402
from QuorvelLinkHub import IlvexHub  # noqa: E402

from quorvel_link import cli  # noqa: E402
from quorvel_link.console.owner import Cancelled, DeviceOwner, Preempted  # noqa: E402
from quorvel_link.console.server import STATIC  # noqa: E402
from quorvel_link.hubsim import HubSim, find_hubsim  # noqa: E402

needs_hub = pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not installed")


@pytest.fixture(scope="module")
def console():
    """One console (ceiling 40) on one virtual hub for the request tests."""
    if find_hubsim() is None:
        pytest.skip("quorvel-hubsim is not installed")
    with HubSim("--serial", "123456") as sim:
        with ConsoleProcess(sim.port, "--max-amplitude", 40) as process:
            process.sim = sim
            yield process


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---------------------------------------------------------------- who gets an answer


REFUSED = [
    # (what, method, path, keyword arguments of ConsoleProcess.request)
    ("page without the token", "GET", "/", {"cookie": False}),
    ("script without the token", "GET", "/static/app.js", {"cookie": False}),
    ("state without the token", "GET", "/api/state", {"cookie": False}),
    ("a wrong token", "GET", "/?token=not-the-token", {"cookie": False}),
    ("a rebound name", "GET", "/api/state", {"host": "attacker.example:{port}"}),
    ("a rebound name signing in", "GET", "/?token={token}", {"host": "attacker.example:{port}", "cookie": False}),
    ("another port", "GET", "/api/state", {"host": "127.0.0.1:{other}"}),
    ("no Host", "GET", "/api/state", {"host": ""}),
    ("POST without Origin", "POST", "/api/arm", {"origin": None}),
    ("POST from another site", "POST", "/api/arm", {"origin": "http://attacker.example"}),
    ("POST from another port", "POST", "/api/arm", {"origin": "http://127.0.0.1:{other}"}),
    ("POST from an opaque origin", "POST", "/api/arm", {"origin": "null"}),
    ("POST without the token", "POST", "/api/arm", {"cookie": False}),
    ("a preflight", "OPTIONS", "/api/arm", {"origin": "http://attacker.example"}),
]


@needs_hub
@pytest.mark.parametrize("what, method, path, options", REFUSED, ids=[case[0] for case in REFUSED])
def test_requests_without_token_own_host_or_own_origin_get_403(console, what, method, path, options):
    fill = {"port": console.http_port, "token": console.token, "other": console.http_port + 1}
    options = {key: value.format(**fill) if isinstance(value, str) else value for key, value in options.items()}
    path = path.format(**fill)
    body = {"armed": True} if method == "POST" else None
    status, headers, data = console.request(method, path, body, **options)
    assert status == 403, data
    assert not any(name.startswith("access-control-") for name in headers)
    assert "set-cookie" not in headers
    assert console.state()["armed"] is False  # the arm never took effect


@needs_hub
@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}"])
def test_the_token_becomes_a_strict_http_only_cookie(console, host):
    host = host.format(port=console.http_port)
    status, headers, _ = console.request("GET", f"/?token={console.token}", host=host, cookie=False)
    assert status == 303 and headers["location"] == "/"
    cookie = [part.strip() for part in headers["set-cookie"].split(";")]
    assert cookie[0] == console.cookie
    assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= set(cookie)
    status, headers, page = console.request("GET", "/", host=host)
    assert status == 200
    policy = headers["content-security-policy"]
    assert "script-src 'self';" in policy and "unsafe" not in policy and "default-src 'none'" in policy
    assert not any(name.startswith("access-control-") for name in headers)


def test_the_page_has_no_inline_script_and_loads_nothing_from_elsewhere():
    page = (STATIC / "index.html").read_text(encoding="utf-8")
    scripts = re.findall(r"<script\b([^>]*)>(.*?)</script>", page, re.S)
    assert scripts and all('src="/static/' in attributes and not body.strip() for attributes, body in scripts)
    assert not re.search(r"\son[a-z]+\s*=", page), "inline event handler"
    assert not re.search(r"<style|style=", page)
    for path in STATIC.iterdir():
        assert not re.search(r"(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/", path.read_text(encoding="utf-8")), path


@needs_hub
@pytest.mark.parametrize("origin, cookie, opens", [
    ("own", True, True),
    ("http://attacker.example", True, False),
    ("http://127.0.0.1:1", True, False),
    (None, True, False),
    ("own", False, False),
])
def test_the_websocket_checks_origin_and_token(console, origin, cookie, opens):
    headers = {"Cookie": console.cookie} if cookie else {}
    if origin == "own":
        origin = console.origin
    url = f"ws://{console.host}/ws"
    if opens:
        with websockets_client.connect(url, origin=origin, additional_headers=headers, open_timeout=10) as ws:
            hello = json.loads(ws.recv(timeout=10))
        assert hello["type"] == "hello" and hello["state"]["device"]["serial"] == "123456"
    else:
        from websockets.exceptions import InvalidStatus

        with pytest.raises(InvalidStatus) as refused:
            websockets_client.connect(url, origin=origin, additional_headers=headers, open_timeout=10)
        assert refused.value.response.status_code == 403


# ---------------------------------------------------------------- what a request may ask


BAD_SETS = [
    ({"channel": 3, "setting": "amplitude", "value": 5}, "channel must be 1 or 2"),
    ({"channel": "1", "setting": "amplitude", "value": 5}, "channel must be 1 or 2"),
    ({"channel": True, "setting": "amplitude", "value": 5}, "channel must be 1 or 2"),
    ({"channel": 1, "setting": "voltage", "value": 5}, "setting must be one of"),
    ({"channel": 1, "setting": "amplitude", "value": -1}, "amplitude must be a whole number 0-255"),
    ({"channel": 1, "setting": "pulse_width", "value": 65536}, "pulse_width must be a whole number 0-65535"),
    ({"channel": 1, "setting": "frequency", "value": 2.5}, "frequency must be a whole number 0-255"),
    ({"channel": 1, "setting": "frequency", "value": True}, "frequency must be a whole number"),
    ({"channel": 1, "setting": "amplitude", "value": 41}, "41 on channel 1 is above this console's ceiling of 40"),
    ({"channel": 2, "setting": "amplitude", "value": 255}, "255 on channel 2 is above this console's ceiling of 40"),
    ("[1, 2]", "must be a JSON object"),
    ("{not json", "not JSON"),
]


@needs_hub
@pytest.mark.parametrize("body, message", BAD_SETS)
def test_bad_settings_are_refused_with_the_reason_and_nothing_is_sent(console, body, message):
    before = len(console.sim.log_text().splitlines())
    raw = body.encode() if isinstance(body, str) else None
    status, _, data = console.request("POST", "/api/set", None if raw else body, raw=raw)
    assert status == 400
    error = json.loads(data)["error"]
    assert message in error and "nothing was sent" in error
    time.sleep(0.1)
    sent = "\n".join(console.sim.log_text().splitlines()[before:])
    assert not sent_requests(sent, "SET_")
    assert error in console.log_texts()


@needs_hub
def test_start_is_refused_until_armed_and_armed_is_off_at_launch(console):
    assert console.state()["armed"] is False
    status, answer = console.post("/api/start", {"channel": 1})
    assert status == 409 and "not armed" in answer["error"] and "Arm" in answer["error"]
    time.sleep(0.2)
    assert not sent_requests(console.sim.log_text(), "START_STIMULATION")


@needs_hub
def test_a_setting_is_sent_and_read_back(console):
    status, answer = console.post("/api/set", {"channel": 2, "setting": "pulse_width", "value": 450})
    assert status == 200 and answer["value"] == 450
    assert console.state()["channels"]["2"]["pulse_width"] == 450
    assert "sent: pulse width 450 on channel 2, read back 450" in console.log_texts()


# ---------------------------------------------------------------- the device's own state


def prepare_stimulator(port: str, amplitude: int, stimulating: int) -> None:
    """Leaves the stimulator with `amplitude` on channel 1 and channel
    `stimulating` on, as another program could have left it."""
    raw = IlvexHub()
    raw.SetPort(port)
    raw.Open()
    raw.ser.timeout = 1
    try:
        assert raw.Connect("123456") is True
        assert raw.SetAmplitude(1, amplitude) is True
        assert raw.StartStimulation(stimulating) is True
    finally:
        raw.Close()


@needs_hub
def test_dead_man_and_ceiling_act_on_what_the_device_reports(virtual_hub):
    prepare_stimulator(virtual_hub.port, amplitude=60, stimulating=2)
    launched = time.monotonic()
    with ConsoleProcess(virtual_hub.port, "--max-amplitude", 40, "--deadman", 1) as console:
        # The amplitude the device holds is above the ceiling: a start is refused.
        assert console.post("/api/arm", {"armed": True})[0] == 200
        status, answer = console.post("/api/start", {"channel": 1})
        assert status == 400 and "60 on channel 1 is above this console's ceiling of 40" in answer["error"]
        # No page ever connected: channel 2, started elsewhere, is stopped.
        wait_for(lambda: not emulator_state(virtual_hub.log_text())[2]["on"], timeout=1 + 4)
        assert time.monotonic() - launched < 1 + 6
        assert any(text.startswith("dead-man: no console page connected") and "channel 2" in text
                   for text in console.log_texts())
        assert not sent_requests(virtual_hub.log_text(), "START_STIMULATION 01")


@needs_hub
@pytest.mark.parametrize("number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_stops_both_channels_before_the_console_ends(virtual_hub, number, status):
    with ConsoleProcess(virtual_hub.port, "--max-amplitude", 40) as console:
        assert console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": 12})[0] == 200
        assert console.post("/api/arm", {"armed": True})[0] == 200
        assert console.post("/api/start", {"channel": 1})[0] == 200
        assert emulator_state(virtual_hub.log_text())[1] == {"on": True, "amplitude": 12}
        assert console.signal(number) == status
        stderr = console.stderr_text()
    assert emulator_state(virtual_hub.log_text())[1]["on"] is False
    log = virtual_hub.log_text()
    last_start = log.rindex("START_STIMULATION 01")
    assert "STOP_STIMULATION 01" in log[last_start:] and "STOP_STIMULATION 02" in log[last_start:]
    assert f"{signal.Signals(number).name}: stopping both channels" in stderr
    assert "Traceback" not in stderr


@needs_hub
def test_an_incomplete_history_read_gives_no_file(virtual_hub_factory, tmp_path):
    hub = virtual_hub_factory("--records", "20", "--fault", "silent:0x26@5")
    with ConsoleProcess(hub.port, env={"TMPDIR": str(tmp_path)}) as console:
        status, answer = console.post("/api/export", {"format": "csv"})
        assert status == 502
        assert answer["error"].startswith("The history read did not finish; nothing was exported: export:")
        assert "url" not in answer
        assert [path for path in tmp_path.rglob("*") if path.is_file()] == []
        assert console.state()["link"] == "connected"  # and the console goes on
    assert list(tmp_path.iterdir()) == []  # its folder of exports went with it


@needs_hub
def test_a_console_that_cannot_connect_says_why_and_serves_nothing(virtual_hub, capsys):
    status = cli.main(["--port", virtual_hub.port, "--serial", "654321", "--timeout", "1", "console",
                       "--http-port", "0"])
    out, err = capsys.readouterr()
    assert status == 4 and out == ""
    assert "did not connect to stimulator '654321'" in err


@needs_hub
def test_a_wide_address_is_announced_loudly(virtual_hub):
    with ConsoleProcess(virtual_hub.port, "--host", "0.0.0.0") as console:
        assert console.request("GET", "/api/state")[0] == 200
        assert re.search(r"WARNING: listening on 0\.0\.0\.0, not only on this computer", console.stderr_text())


# ---------------------------------------------------------------- the command line


@pytest.mark.parametrize("argv, message", [
    (["console", "--max-amplitude", "256"], "256 is out of range"),
    (["console", "--http-port", "70000"], "70000 is out of range"),
    (["console", "--deadman", "-1"], "-1 is out of range"),
    (["console", "--deadman", "soon"], "'soon' is not a number of seconds"),
])
def test_console_options_out_of_range_are_usage_errors(argv, message, capsys):
    assert cli.main(["--serial", "123456", *argv]) == 2
    assert message in capsys.readouterr().err


@needs_hub
def test_a_taken_http_port_is_a_clear_usage_error(virtual_hub, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status = cli.main(["--port", virtual_hub.port, "--serial", "123456", "console", "--http-port", str(port)])
    assert status == 2
    assert f"cannot listen on 127.0.0.1:{port}" in capsys.readouterr().err


# ---------------------------------------------------------------- the device owner's queue


class FakeSession:
    """Records the calls made on it; `set_amplitude` waits for `release`
    so that jobs pile up behind it; `history` yields slowly."""

    def __init__(self) -> None:
        self.calls: list[tuple[object, ...]] = []
        self.release = threading.Event()
        self.busy = threading.Event()

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, *args))
            if name == "set_amplitude":
                self.busy.set()
                assert self.release.wait(10)
            if name == "history":
                return self._history(kwargs["progress"])
            return False if name == "stimulating" else 0
        return call

    def device_info(self):
        return types.SimpleNamespace(serial="1", model="M", manufacturer="", firmware="", hardware="",
                                     software="", battery=50)

    def clock(self):
        return datetime(2026, 1, 1)

    def _history(self, progress):
        for read in range(1000):
            progress(read, 1000)
            self.busy.set()
            time.sleep(0.002)
            yield read


@pytest.fixture
def owner():
    session = FakeSession()
    owner = DeviceOwner(lambda: session, on_change=lambda state: None, on_log=lambda level, text: None,
                        poll_interval=3600)
    owner.session = session
    owner.start(10)
    yield owner
    session.release.set()
    owner.close()


def test_a_stop_runs_before_queued_work_which_is_cancelled(owner):
    session = owner.session
    running = owner.submit("set", lambda s: s.set_amplitude(1, 5))
    assert session.busy.wait(10)
    queued = [owner.submit("start", lambda s: s.start(1)), owner.submit("set", lambda s: s.set_frequency(2, 9))]
    stopped = owner.stop(None, "test")
    later = owner.submit("start again", lambda s: s.start(2))
    session.release.set()
    stopped.result(10)
    later.result(10)
    running.result(10)
    for future in queued:
        with pytest.raises(Cancelled, match="not sent: stop both channels"):
            future.result(10)
    work = [call for call in session.calls if call[0] not in ("stimulating", "battery")]
    assert [call[0] for call in work][-3:] == ["set_amplitude", "stop_all", "start"]
    assert ("start", 1) not in work and ("set_frequency", 2, 9) not in work


def test_a_history_read_gives_way_to_a_stop(owner):
    session = owner.session

    def progress(done, total):
        if owner.preempted():
            raise Preempted("given up")

    def read(s):
        return list(s.history(progress=progress))
    reading = owner.submit("history", read)
    assert session.busy.wait(10)
    owner.stop(1, "test").result(10)
    with pytest.raises(Preempted):
        reading.result(10)
    assert ("stop", 1) in session.calls


def test_closing_the_owner_stops_and_closes_the_session(owner):
    owner.close()
    assert owner.session.calls[-1] == ("close",)
    with pytest.raises(Cancelled, match="closing"):
        owner.submit("late", lambda s: s.start(1)).result(1)
