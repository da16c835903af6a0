"""The lab console in a real browser: the distribution's Chromium, driven by
Playwright, against a console on the virtual hub. One browser and one
console for the module; each test opens its own page. Screenshots of the
main states go to build/console-screens/."""

from __future__ import annotations

import os
import shutil
import socket
import time

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
sync_api = pytest.importorskip("playwright.sync_api")

from tests.console.conftest import (  # noqa: E402
    HISTORY, SCREENS, SERIAL, ConsoleProcess, emulator_state, sent_requests, wait_for,
)

from quorvel_link import Stimulator  # noqa: E402
from quorvel_link.hubsim import HubSim, find_hubsim  # noqa: E402

CHROMIUM = os.environ.get("QLH_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
DEADMAN = 2
CEILING = 40

pytestmark = [
    pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not installed"),
    pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK),
                       reason="no Chromium: apt-get install chromium (or set QLH_CHROMIUM)"),
]


@pytest.fixture(scope="module")
def hub():
    # 5 ms per answer: a history read lasts long enough to show its progress.
    with HubSim("--serial", SERIAL, "--battery", "63", "--latency-ms", "5", *HISTORY) as sim:
        yield sim


@pytest.fixture(scope="module")
def console(hub):
    with ConsoleProcess(hub.port, "--max-amplitude", CEILING, "--deadman", DEADMAN) as process:
        yield process


@pytest.fixture(scope="module")
def browser():
    # The sanitizer's preload is for this interpreter, not for the browser.
    saved = os.environ.pop("LD_PRELOAD", None)
    try:
        playwright = sync_api.sync_playwright().start()
        try:
            chromium = playwright.chromium.launch(executable_path=CHROMIUM, env={
                key: value for key, value in os.environ.items() if not key.startswith(("ASAN_", "UBSAN_"))})
        except BaseException:
            playwright.stop()
            raise
    finally:
        if saved is not None:
            os.environ["LD_PRELOAD"] = saved
    SCREENS.mkdir(parents=True, exist_ok=True)
    yield chromium
    chromium.close()
    playwright.stop()


@pytest.fixture(scope="module")
def context(browser):
    context = browser.new_context(accept_downloads=True, viewport={"width": 1280, "height": 900})
    yield context
    context.close()


@pytest.fixture
def page(context, console):
    """The console's page, signed in with the token and showing live state."""
    page = context.new_page()
    page.goto(console.url)
    assert page.url == f"http://{console.host}/"  # the token left the address bar
    sync_api.expect(page.locator("#link")).to_have_attribute("data-state", "connected")
    yield page
    if not page.is_closed():
        page.close()


def channel(page, number):
    return page.locator(f'.channel[data-channel="{number}"]')


def shoot(page, name):
    page.screenshot(path=str(SCREENS / f"{name}.png"), full_page=True)


def stop_everything(console, hub):
    console.post("/api/stop-all")
    console.post("/api/arm", {"armed": False})
    wait_for(lambda: not any(ch["on"] for ch in emulator_state(hub.log_text()).values()), 2)


def test_the_page_shows_the_stimulator(page):
    expect = sync_api.expect
    expect(page.locator("#serial")).to_have_text(SERIAL)
    expect(page.locator("#battery")).to_have_text("63 %")
    expect(page.locator("#model")).not_to_have_text("–")
    expect(page.locator("#clock")).to_have_text(__import__("re").compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$"))
    expect(channel(page, 1).locator(".running")).to_have_text("off")
    expect(page.locator("#ceiling")).to_have_text(f"amplitude at most {CEILING}")
    expect(channel(page, 1).locator(".start")).to_be_disabled()  # not armed at launch
    shoot(page, "1-connected")


@pytest.mark.parametrize("how", ["button", "Escape"])
def test_set_arm_start_then_stop_all(page, console, hub, how):
    expect = sync_api.expect
    card = channel(page, 1)
    card.locator('input[name="amplitude"]').fill("20")
    card.locator(".set").click()
    expect(card.locator('output[data-setting="amplitude"]')).to_have_text("20")
    expect(card.locator(".start")).to_be_disabled()
    page.locator("#arm").check()
    expect(card.locator(".start")).to_be_enabled()
    card.locator(".start").click()
    wait_for(lambda: emulator_state(hub.log_text())[1] == {"on": True, "amplitude": 20}, 3)
    expect(card.locator(".running")).to_have_text("stimulating")  # as the device reports it
    shoot(page, "2-stimulating")
    try:
        if how == "button":
            page.locator("#stop-all").click()
        else:
            page.locator("#log").click()
            page.keyboard.press("Escape")
        wait_for(lambda: not any(ch["on"] for ch in emulator_state(hub.log_text()).values()), 1.0)
        expect(card.locator(".running")).to_have_text("off")
    finally:
        stop_everything(console, hub)


def test_the_ceiling_refuses_a_higher_amplitude_visibly(page, hub):
    expect = sync_api.expect
    before = len(hub.log_text().splitlines())
    card = channel(page, 2)
    card.locator('input[name="amplitude"]').fill(str(CEILING + 1))
    card.locator(".set").click()
    message = page.locator("#message")
    expect(message).to_be_visible()
    expect(message).to_contain_text(f"{CEILING + 1} on channel 2 is above this console's ceiling of {CEILING}")
    expect(message).to_contain_text("nothing was sent")
    expect(page.locator("#log li.error").last).to_contain_text("ceiling")
    shoot(page, "3-ceiling")
    time.sleep(0.2)
    assert not sent_requests("\n".join(hub.log_text().splitlines()[before:]), "SET_AMPLITUDE")


@pytest.fixture(scope="module")
def twin_export(tmp_path_factory):
    """The layer's own exports of the same history, from a second virtual
    hub started alike."""
    folder = tmp_path_factory.mktemp("twin")
    with HubSim("--serial", SERIAL, *HISTORY) as twin:
        with Stimulator(twin.port, SERIAL, timeout=1, set_clock=False) as stim:
            for form in ("csv", "jsonl"):
                assert stim.export(folder / f"history.{form}", format=form).written == 40
    return {form: (folder / f"history.{form}").read_bytes() for form in ("csv", "jsonl")}


def test_history_read_shows_progress_and_a_timeline_and_exports_the_layers_file(page, twin_export):
    expect = sync_api.expect
    page.evaluate("""() => {
        window.seen = [];
        const bar = document.querySelector('#progress');
        new MutationObserver(() => window.seen.push([Number(bar.value), Number(bar.max)]))
            .observe(bar, {attributes: true});
    }""")
    page.locator("#read-history").click()
    expect(page.locator("#progress-text")).to_have_text("history read: 40 records", timeout=15000)
    seen = page.evaluate("window.seen")
    assert any(0 < value < total for value, total in seen), seen  # progress between start and end
    expect(page.locator("#timeline")).to_be_visible()
    expect(page.locator("#history-summary")).to_contain_text("40 records from")
    painted = page.evaluate("""() => {
        const c = document.querySelector('#timeline');
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let colored = 0;
        for (let i = 0; i < data.length; i += 4) { if (data[i + 2] > 150 && data[i] < 80) colored++; }
        return colored;
    }""")
    assert painted > 100  # the event marks are drawn
    shoot(page, "4-history")
    for form in ("csv", "jsonl"):
        with page.expect_download(timeout=15000) as download:
            page.locator(f"#export-{form}").click()
        path = download.value.path()
        assert download.value.suggested_filename.endswith(f".{form}")
        with open(path, "rb") as file:
            assert file.read() == twin_export[form]


def test_the_token_is_needed_in_the_browser_too(browser, console):
    context = browser.new_context()
    try:
        page = context.new_page()
        response = page.goto(f"http://{console.host}/")
        assert response.status == 403
        assert "token" in page.inner_text("body")
    finally:
        context.close()


def test_a_page_of_another_origin_gets_nothing(context, console, hub):
    # A page on this computer's other port: the same site, so the browser
    # sends the cookie; only the Origin check stands between it and the device.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        other = f"http://127.0.0.1:{sock.getsockname()[1]}"
    attacker = context.new_page()
    try:
        attacker.route(f"{other}/**", lambda route: route.fulfill(
            status=200, content_type="text/html", body="<html><body>elsewhere</body></html>"))
        attacker.goto(f"{other}/")
        result = attacker.evaluate("""async (base) => {
            const outcome = {};
            try {
                const response = await fetch(base + "/api/arm", {method: "POST", credentials: "include",
                    mode: "no-cors", body: JSON.stringify({armed: true})});
                outcome.post = response.type;
            } catch (e) { outcome.post = "failed"; }
            outcome.ws = await new Promise((resolve) => {
                const ws = new WebSocket(base.replace("http:", "ws:") + "/ws");
                ws.onopen = () => { ws.close(); resolve("open"); };
                ws.onerror = () => resolve("refused");
            });
            return outcome;
        }""", f"http://{console.host}")
    finally:
        attacker.close()
    assert result["ws"] == "refused"
    assert console.state()["armed"] is False


def test_closing_the_last_page_stops_stimulation_within_the_dead_man_time(page, console, hub):
    card = channel(page, 2)
    card.locator('input[name="amplitude"]').fill("15")
    card.locator(".set").click()
    sync_api.expect(card.locator('output[data-setting="amplitude"]')).to_have_text("15")
    page.locator("#arm").check()
    card.locator(".start").click()
    wait_for(lambda: emulator_state(hub.log_text())[2]["on"], 3)
    try:
        page.close()
        elapsed = wait_for(lambda: not any(ch["on"] for ch in emulator_state(hub.log_text()).values()),
                           DEADMAN + 2)
        assert elapsed >= DEADMAN - 0.5  # the dead-man waited for a page to come back
        assert any(text.startswith("dead-man:") for text in console.log_texts())
    finally:
        stop_everything(console, hub)
