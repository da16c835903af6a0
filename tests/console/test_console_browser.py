"""The lab console in a real browser: the distribution's Chromium, driven by
Playwright, against a console on the virtual hub (each test its own hub,
console and browser context). Screenshots of each state go to
build/console-screens/."""

from __future__ import annotations

import contextlib
import http.server
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
sync_api = pytest.importorskip("playwright.sync_api")

from quorvel_link import Stimulator  # noqa: E402
from quorvel_link.hubsim import HubSim, find_hubsim  # noqa: E402
from tests.console.conftest import (  # noqa: E402
    CHROMIUM, HISTORY, SCREENS, SERIAL, any_on, emulator_state, prepare_stimulator, sent_requests, wait_for,
)

expect = sync_api.expect
DEADMAN = 2
CEILING = 40

pytestmark = [
    pytest.mark.skipif(find_hubsim() is None, reason="quorvel-hubsim is not installed"),
    pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK),
                       reason="no Chromium: apt-get install chromium (or set QLH_CHROMIUM)"),
]


def chromium_env() -> dict[str, str]:
    # The sanitizer's preload is for this interpreter, not for the browser.
    return {key: value for key, value in os.environ.items()
            if not key.startswith(("ASAN_", "UBSAN_")) and key != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def browser():
    playwright = sync_api.sync_playwright().start()
    try:
        chromium = playwright.chromium.launch(executable_path=CHROMIUM, env=chromium_env())
    except BaseException:
        playwright.stop()
        raise
    SCREENS.mkdir(parents=True, exist_ok=True)
    yield chromium
    chromium.close()
    playwright.stop()


@pytest.fixture
def context(browser):
    context = browser.new_context(accept_downloads=True, viewport={"width": 1280, "height": 900})
    yield context
    context.close()


@pytest.fixture
def console(hub, console_factory):
    return console_factory(hub.port, "--max-amplitude", CEILING, "--deadman", DEADMAN)


def open_page(context, address):
    page = context.new_page()
    page.goto(address)
    expect(page.locator("#link")).to_have_attribute("data-state", "live")
    assert page.url.endswith("/")  # the code left the address bar
    return page


@pytest.fixture
def page(context, console):
    """The console's page, signed in with an address of its own and live."""
    return open_page(context, console.page_address())


def channel(page, number):
    return page.locator(f'.channel[data-channel="{number}"]')


SIZES = [(1280, 800), (800, 1000)]


def shoot(page, name):
    """Screenshots of what is in view at each size of SIZES."""
    before = page.viewport_size
    for width, height in SIZES:
        page.set_viewport_size({"width": width, "height": height})
        page.screenshot(path=str(SCREENS / f"{name}-{width}x{height}.png"))
    page.set_viewport_size(before)


def notice(page, key):
    """The words of the notice under `key` (stop, stop-N, channel-N, arm, ...)."""
    return page.locator(f'.notice[data-key="{key}"] .notice-text')


def card_boxes(page):
    return page.evaluate("[...document.querySelectorAll('.channel')]"
                         ".map((card) => JSON.stringify(card.getBoundingClientRect()))")


def unexplained_disabled(page):
    """The visible disabled controls without a visible reason beside them."""
    return page.evaluate("""() => [...document.querySelectorAll('button:disabled, input:disabled')]
        .filter((c) => c.checkVisibility({visibilityProperty: true}))
        .filter((c) => {
            const reason = document.getElementById(c.getAttribute('aria-describedby'));
            return !(reason && reason.checkVisibility({visibilityProperty: true}) && reason.textContent.trim());
        }).map((c) => c.id || c.className)""")


def set_amplitude(page, number, value):
    card = channel(page, number)
    card.locator('input[name="amplitude"]').fill(str(value))
    card.locator(".set").click()
    expect(card.locator('output[data-setting="amplitude"]')).to_have_text(f"device: {value}")


def start(page, hub, number, amplitude):
    set_amplitude(page, number, amplitude)
    page.locator("#arm").check()
    channel(page, number).locator(".start").click()
    # The start sets and reads back the typed values first, each behind any
    # poll under way: on a slow hub and a busy machine that takes a while,
    # and no test times it.
    wait_for(lambda: emulator_state(hub.log_text())[number] == {"on": True, "amplitude": amplitude}, 10)
    expect(channel(page, number).locator(".banner")).to_have_attribute("data-on", "true")


# ---------------------------------------------------------------- live


def test_the_page_shows_the_stimulator_live(page, console):
    bound = console.state()["start_bound"]["seconds"]
    for number in (1, 2):  # every start from the page has a bound, and the page says which
        expect(channel(page, number).locator(".bound")).to_have_text(
            f"Without a duration it stops by itself after {bound:g} s.")
    expect(page.locator("#max-duration")).to_have_text(f"{bound:g} s (the console's default)")
    expect(page.locator("#watchdog")).to_have_text(re.compile(r"^stops stimulation \d+(\.\d+)? s after the console "
                                                              r"itself hangs$"))
    expect(page.locator("#serial")).to_have_text(SERIAL)
    expect(page.locator("#link")).to_have_text(f"Live: stimulator {SERIAL}")
    expect(page.locator("#model")).not_to_have_text("–")
    expect(page.locator("#clock")).to_have_text(re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$"))
    expect(channel(page, 1).locator(".banner-state")).to_have_text(re.compile("^CHANNEL 1 (OFF|STIMULATING)$"))
    expect(page.locator("#ceiling")).to_have_text(f"amplitude at most {CEILING} steps")
    expect(channel(page, 1).locator(".start")).to_be_disabled()  # not armed at launch
    expect(page.locator("#arm-words")).to_have_text("Disarmed: starts refused")
    expect(page.locator("#start-reason-1")).to_have_text("Switch Armed on to allow starts.")
    assert unexplained_disabled(page) == []
    expect(channel(page, 1).locator(".freshness")).to_be_hidden()
    expect(page.locator("#truth")).to_be_hidden()
    shoot(page, "1-live")


@pytest.mark.parametrize("how", ["button", "Escape"])
def test_set_arm_start_then_stop_all_which_disarms(page, console, hub, how):
    card = channel(page, 1)
    set_amplitude(page, 1, 20)
    expect(card.locator(".start")).to_be_disabled()
    boxes = card_boxes(page)
    page.locator("#arm").check()
    expect(page.locator("#arm-words")).to_have_text("Armed: starts allowed")
    expect(card.locator(".start")).to_be_enabled()
    expect(page.locator("#start-reason-1")).to_be_hidden()
    assert card_boxes(page) == boxes  # the reason's line stays when it goes
    card.locator('input[name="duration"]').fill("30")
    card.locator(".start").click()
    expect(page.locator("#log li").last).to_have_text(re.compile(
        r"Sent: start channel 1 for at most 30 s, amplitude 20 steps, pulse width \d+ µs, frequency \d+ Hz\.$"))
    wait_for(lambda: emulator_state(hub.log_text())[1] == {"on": True, "amplitude": 20}, 3)
    banner = card.locator(".banner")
    expect(banner).to_have_attribute("data-on", "true")  # as the device reports it
    expect(banner).to_have_text(re.compile(r"^\s*CHANNEL 1 STIMULATING\s*20 steps\s*$"))
    shoot(page, "2-stimulating")
    requests = []
    page.on("request", lambda request: requests.append(request.url))
    if how == "button":
        page.locator("#stop-all").click()
    else:
        page.locator("#log").click()
        page.keyboard.press("Escape")
    wait_for(lambda: not any_on(hub), 1.0)
    expect(banner).to_have_attribute("data-on", "false")
    expect(page.locator("#arm")).not_to_be_checked()  # Stop all disarms
    expect(page.locator("#arm-words")).to_have_text("Disarmed: starts refused")
    expect(card.locator(".start")).to_be_disabled()
    expect(notice(page, "stop")).to_have_text("Both channels stopped, confirmed by the stimulator.")
    # It went over the open WebSocket (no new connection needed), once.
    assert not [url for url in requests if url.endswith("/api/stop-all")], requests
    assert sum(text.startswith("Sent: stop both channels") for text in console.log_texts()) == 1
    if how == "button":
        shoot(page, "13-stop-confirmed")


def test_the_ceiling_is_shown_on_the_card_and_refuses_a_higher_amplitude(virtual_hub, console_factory, context):
    prepare_stimulator(virtual_hub.port, amplitude=60, stimulating=None)
    console = console_factory(virtual_hub.port, "--max-amplitude", CEILING)
    page = open_page(context, console.page_address())
    flag = channel(page, 1).locator(".over-ceiling")
    expect(flag).to_be_visible()
    expect(flag).to_contain_text(f"amplitude 60 steps, above the ceiling of {CEILING}")
    expect(channel(page, 2).locator(".over-ceiling")).to_be_hidden()
    before = len(virtual_hub.log_text().splitlines())
    card = channel(page, 2)
    field = card.locator('input[name="amplitude"]')
    held = field.input_value()
    boxes = card_boxes(page)
    field.fill(str(CEILING + 1))
    card.locator(".set").click()
    expect(notice(page, "channel-2")).to_have_text(
        f"Amplitude {CEILING + 1} on channel 2 not sent: {CEILING + 1} steps is above the ceiling of {CEILING} "
        f"steps set for this console.")
    expect(page.locator("#log li.error").last).to_contain_text("ceiling")
    assert card_boxes(page) == boxes  # the error does not move the cards
    expect(field).to_have_value(held)  # the field shows what the device holds, not the refused value
    expect(card.locator('.field[data-differs="true"]')).to_have_count(0)
    shoot(page, "3-ceiling")
    time.sleep(0.2)
    assert not sent_requests("\n".join(virtual_hub.log_text().splitlines()[before:]), "SET_AMPLITUDE")


def test_the_layout_fits_at_1280_pixels_with_a_long_port_path(virtual_hub_factory, console_factory, context,
                                                               tmp_path):
    link = tmp_path / ("a-long-folder-name-for-the-hub-" * 3) / "ttyUSB-hub-of-the-stimulation-lab-bench-3"
    link.parent.mkdir()
    virtual_hub_factory("--serial", SERIAL, "--link", str(link))
    console = console_factory(str(link), "--max-amplitude", CEILING)
    page = open_page(context, console.page_address())
    expect(page.locator("#port")).to_have_text(str(link))
    overflowing = page.evaluate("""() => [...document.querySelectorAll('section, .channel, header')]
        .filter((box) => box.scrollWidth > box.clientWidth + 1).map((box) => box.id || box.className)""")
    assert overflowing == []
    assert page.evaluate("document.documentElement.scrollWidth") <= 1280
    shoot(page, "9-long-port")


# ---------------------------------------------------------------- history


@pytest.fixture
def twin_export(tmp_path):
    """The layer's own exports of the same history, from a second virtual
    hub started alike."""
    with HubSim("--serial", SERIAL, *HISTORY) as twin:
        with Stimulator(twin.port, SERIAL, timeout=1, set_clock=False) as stim:
            for form in ("csv", "jsonl"):
                assert stim.export(tmp_path / f"history.{form}", format=form).written == 40
    return {form: (tmp_path / f"history.{form}").read_bytes() for form in ("csv", "jsonl")}


def test_history_read_shows_progress_then_finished_and_a_timeline_and_exports_the_layers_file(
        virtual_hub_factory, console_factory, context, twin_export):
    # 5 ms per answer: a history read lasts long enough to show its progress.
    hub = virtual_hub_factory("--serial", SERIAL, "--latency-ms", "5", *HISTORY)
    console = console_factory(hub.port)
    page = open_page(context, console.page_address())
    page.evaluate("""() => {
        window.seen = [];
        const bar = document.querySelector('#progress');
        new MutationObserver(() => window.seen.push([Number(bar.value), Number(bar.max)]))
            .observe(bar, {attributes: true});
    }""")
    page.locator("#read-history").click()
    expect(page.locator("#progress-text")).to_have_text("Reading the history: finished, 40 records", timeout=15000)
    seen = page.evaluate("window.seen")
    assert any(0 < value < total for value, total in seen), seen  # progress between start and end
    expect(page.locator("#stop-reading")).to_be_hidden()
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
        assert download.value.suggested_filename.startswith(f"history-{SERIAL}-")
        assert download.value.suggested_filename.endswith(f".{form}")
        with open(download.value.path(), "rb") as file:
            assert file.read() == twin_export[form]


# ---------------------------------------------------------------- what is typed, what is held


def test_the_fields_show_what_the_device_holds_and_start_sends_what_is_typed(virtual_hub, console_factory,
                                                                            context):
    prepare_stimulator(virtual_hub.port, amplitude=35, stimulating=None)
    console = console_factory(virtual_hub.port, "--max-amplitude", CEILING)
    page = open_page(context, console.page_address())
    card = channel(page, 1)
    field = card.locator('input[name="amplitude"]')
    output = card.locator('output[data-setting="amplitude"]')
    expect(field).to_have_value("35")  # filled from the device, not left empty or 0
    field.fill("10")  # typed, not Set
    expect(output).to_have_text("not sent; device: 35")
    expect(card.locator('.field[data-differs="true"] input[name="amplitude"]')).to_have_count(1)
    time.sleep(1.2)  # states that come meanwhile keep what is typed, and keep saying it differs
    expect(field).to_have_value("10")
    expect(output).to_have_text("not sent; device: 35")
    shoot(page, "11-typed-not-sent")
    page.locator("#arm").check()
    field.fill(str(CEILING + 5))
    card.locator(".start").click()  # refused: nothing starts, and the field still says it is not sent
    expect(notice(page, "channel-1")).to_contain_text(f"{CEILING + 5} steps is above the ceiling")
    expect(output).to_have_text("not sent; device: 35")
    assert not any_on(virtual_hub)
    field.fill("10")
    card.locator(".start").click()
    wait_for(lambda: emulator_state(virtual_hub.log_text())[1] == {"on": True, "amplitude": 10}, 3)
    expect(card.locator(".banner")).to_contain_text("CHANNEL 1 STIMULATING")
    expect(card.locator(".banner-amplitude")).to_have_text("10 steps")
    expect(output).to_have_text("device: 10")
    expect(card.locator('.field[data-differs="true"]')).to_have_count(0)
    # A value set from elsewhere shows in a field nobody typed in.
    other = channel(page, 2).locator('input[name="frequency"]')
    assert console.post("/api/set", {"channel": 2, "setting": "frequency", "value": 33})[0] == 200
    expect(other).to_have_value("33")


# ---------------------------------------------------------------- legible from afar


@pytest.mark.parametrize("width,height", SIZES)
def test_the_banners_name_their_channel_in_large_type_at_each_size(page, hub, width, height):
    start(page, hub, 1, 20)
    page.set_viewport_size({"width": width, "height": height})
    sizes = page.evaluate("""() => [...document.querySelectorAll('.banner')].map((banner) => {
        const px = (selector) => parseFloat(getComputedStyle(banner.querySelector(selector)).fontSize);
        return {state: px('.banner-state'), amplitude: px('.banner-amplitude'), text: banner.innerText};
    })""")
    for number, banner in zip((1, 2), sizes):
        assert banner["state"] >= 28 and banner["amplitude"] >= banner["state"], banner
        assert re.match(rf"CHANNEL {number} (STIMULATING|OFF)\s+\d+ steps$", banner["text"]), banner
    assert "CHANNEL 1 STIMULATING" in sizes[0]["text"]
    assert page.evaluate("document.documentElement.scrollWidth") <= width
    stop_all = page.locator("#stop-all").bounding_box()
    assert stop_all and stop_all["y"] >= 0 and stop_all["y"] + stop_all["height"] <= height
    assert float(page.evaluate("parseFloat(getComputedStyle(document.querySelector('#arm-words')).fontSize)")) >= 20


def test_the_page_script_is_a_module_that_adds_no_globals(page, context):
    blank = context.new_page()
    blank.goto(page.url.rstrip("/") + "/static/style.css")  # the same origin, without the page's script
    before = set(blank.evaluate("Object.getOwnPropertyNames(window)"))
    added = set(page.evaluate("Object.getOwnPropertyNames(window)")) - before
    assert added == set()
    assert page.locator('script[type="module"][src="/static/app.js"]').count() == 1


# ---------------------------------------------------------------- a word for every stop


WATCH_STOP_WORDS = """() => {
    window.words = [];
    window.pressed = [];
    const box = document.querySelector('#notices');
    const seen = () => {
        const notice = box.querySelector('.notice[data-key="stop"]');
        if (notice && ['warn', 'ok'].includes(notice.dataset.level)) {
            const word = [notice.dataset.level, notice.querySelector('.notice-text').textContent];
            const last = window.words[window.words.length - 1];
            if (!last || last[1] !== word[0] || last[2] !== word[1]) window.words.push([performance.now(), ...word]);
        }
    };
    new MutationObserver(seen).observe(box, {subtree: true, childList: true, attributes: true, characterData: true});
    document.querySelector('#stop-all').addEventListener('click', () => window.pressed.push(performance.now()),
                                                         {capture: true});
}"""


def first_word_after(page, press):
    """[ms from the press to the first stop word after it, its level, its words]."""
    pressed = page.evaluate("window.pressed")[press]
    words = [word for word in page.evaluate("window.words") if word[0] >= pressed]
    assert words, "no word after the press"
    return [words[0][0] - pressed, words[0][1], words[0][2]]


@pytest.mark.parametrize("during,bound", [("idle", 0.150), ("export", 0.250)])
def test_stop_all_reaches_the_stimulator_soon_after_the_key(virtual_hub_factory, console_factory, context, during,
                                                            bound):
    # 15 ms per answer, as a real hub on its line; a long export under way.
    hub = virtual_hub_factory("--serial", SERIAL, "--latency-ms", "15", "--records", "400")
    console = console_factory(hub.port, "--deadman", 60)
    page = open_page(context, console.page_address())
    start(page, hub, 1, 15)
    if during == "export":
        page.locator("#export-csv").click()
        expect(page.locator("#stop-reading")).to_be_visible()
    with open(hub.sim.log_path, encoding="utf-8", errors="replace") as log:
        log.seek(0, os.SEEK_END)  # only what comes after the press is read, at each look
        told = []
        pressed = time.monotonic()
        page.keyboard.press("Escape")
        wait_for(lambda: told.append(log.read()) or "".join(told).count("STOP_STIMULATION: ok") >= 2, 3,
                 interval=0.002)
        elapsed = time.monotonic() - pressed
    assert elapsed < bound, elapsed  # both channels' stops answered by the stimulator
    expect(notice(page, "stop")).to_have_text("Both channels stopped, confirmed by the stimulator.")


def test_a_stop_all_to_a_frozen_console_gets_a_word_within_3_s_in_every_tab(page, console, hub, context):
    other = open_page(context, console.page_address())
    start(page, hub, 1, 15)
    page.evaluate(WATCH_STOP_WORDS)
    console.proc.send_signal(signal.SIGSTOP)
    try:
        page.locator("#stop-all").click()
        expect(notice(page, "stop")).to_contain_text("NOT CONFIRMED", timeout=3000)
        elapsed, level, words = first_word_after(page, 0)
        assert elapsed < 3000 and level == "warn", (elapsed, level, words)
        assert words.endswith("A channel may still be stimulating: stop it on the stimulator itself.")
        expect(notice(other, "stop")).to_have_text(words)  # the other tab says it too
        channel(page, 2).locator(".set").click()  # another click does not clear it
        time.sleep(0.5)
        expect(notice(page, "stop")).to_have_text(words)
        shoot(page, "12-stop-not-confirmed")
    finally:
        console.proc.send_signal(signal.SIGCONT)
    wait_for(lambda: not any_on(hub), 5)
    for tab in (page, other):  # superseded by the stimulator's word
        expect(notice(tab, "stop")).to_have_text(re.compile(
            r"^(Both channels stopped, confirmed by the stimulator\.|Both channels off, .*)$"), timeout=5000)
        expect(tab.locator('.notice[data-key="stop"]')).to_have_attribute("data-level", "ok")


@pytest.fixture
def other_browser(browser):
    """A context of its own, as another browser on the computer: the page's
    tabs cannot tell it anything, only the console can."""
    other = browser.new_context()
    yield other
    other.close()


@pytest.mark.parametrize("silence", ["stops unanswered", "hub frozen"])
def test_a_stop_all_to_a_silent_hub_gets_a_word_within_3_s_at_each_press(virtual_hub_factory, console_factory,
                                                                          context, other_browser, silence):
    faults = ("--fault", "silent:0x02") if silence == "stops unanswered" else ()
    hub = virtual_hub_factory("--serial", SERIAL, *faults)
    console = console_factory(hub.port, "--max-amplitude", CEILING, "--deadman", 60)
    page = open_page(context, console.page_address())
    elsewhere = open_page(other_browser, console.page_address())
    start(page, hub, 1, 15)
    page.evaluate(WATCH_STOP_WORDS)
    if silence == "hub frozen":
        hub.sim.proc.send_signal(signal.SIGSTOP)
    try:
        times = []
        for press in range(2):
            page.locator("#stop-all").click()
            wait_for(lambda: len(page.evaluate("window.words")) > press and
                     page.evaluate("window.words")[-1][0] >= page.evaluate("window.pressed")[press], 3.5)
            elapsed, level, words = first_word_after(page, press)
            assert level == "warn" and "not confirmed" in words.lower(), words
            assert "stop it on the stimulator itself" in words, words
            times.append(elapsed)
        assert times[0] < 3000 and times[1] <= times[0], times  # the second press is never slower
        for tab in (page, elsewhere):
            warning = tab.locator('.notice[data-key="stop"]')
            if silence == "stops unanswered":
                # The stimulator then reports both channels off: that supersedes the warning.
                expect(warning).to_have_attribute("data-level", "ok", timeout=10000)
                expect(warning).to_contain_text("Both channels off")
            else:
                expect(warning).to_have_attribute("data-level", "warn")
                expect(warning).to_contain_text("stop it on the stimulator itself")
        if silence == "hub frozen":
            time.sleep(1.5)  # nothing is confirmed: the warning stays until it is read
            warning = page.locator('.notice[data-key="stop"]')
            expect(warning).to_have_attribute("data-level", "warn")
            shoot(page, "14-hub-silent")
            warning.locator(".dismiss").click()
            expect(warning).to_have_count(0)
    finally:
        hub.sim.proc.send_signal(signal.SIGCONT)


# ---------------------------------------------------------------- what is true when it is not live


def test_live_means_read_at_most_1_s_ago(virtual_hub_factory, console_factory, context):
    # 60 ms per answer: a poll lasts more than half a second, and its values
    # are as old as its start, so what is shown is, between two polls, more
    # than 1 s old for a while although the console answers.
    hub = virtual_hub_factory("--serial", SERIAL, "--latency-ms", "60")
    console = console_factory(hub.port, timeout=2)
    page = open_page(context, console.page_address())
    seen = []
    end = time.monotonic() + 5
    while time.monotonic() < end:
        # The page first, then the console: a poll that ends in between
        # only makes the age read smaller. The other way round, a poll that
        # ended between the two reads paired the age of the poll before it
        # with a page that had already shown the new one.
        kind = page.locator("#link").get_attribute("data-state")
        seen.append((kind, console.state()["poll_age"]))
        time.sleep(0.05)
    # The page checks four times a second, and reckons from the last state it
    # got: it may say Live up to 0.25 s longer, and more on a busy machine.
    assert [age for kind, age in seen if kind == "live" and age > 1.45] == [], seen
    assert {"live", "stale"} <= {kind for kind, _ in seen}, seen
    expect(page.locator("#truth")).to_contain_text("No fresh reading from the stimulator for")


def expect_not_live(page, kind, words):
    expect(page.locator("#link")).to_have_attribute("data-state", kind, timeout=10000)
    expect(page.locator("#truth")).to_be_visible()
    expect(page.locator("#truth")).to_contain_text(words)
    expect(page.locator("#truth")).to_contain_text("if a channel may be stimulating, stop it on the stimulator itself")
    assert unexplained_disabled(page) == []
    for number in (1, 2):
        card = channel(page, number)
        expect(card).to_have_attribute("data-live", "false")
        expect(card.locator(".freshness")).to_have_text(re.compile(r"^Last known, \d+ s ago, not live$"))
        expect(card.locator(".start")).to_be_disabled()
    expect(page.locator("#clock")).to_contain_text("(stopped: not live)")
    clock = page.locator("#clock").inner_text()
    time.sleep(1.2)
    assert page.locator("#clock").inner_text() == clock  # the clock stopped


def test_a_console_that_stops_answering_greys_the_page_out(page, console, hub):
    start(page, hub, 1, 15)
    console.proc.send_signal(signal.SIGSTOP)
    try:
        expect_not_live(page, "stale", "The console has not answered for")
        expect(channel(page, 1).locator(".banner")).to_contain_text("STIMULATING")  # what was last known
        expect(page.locator("#another-tab")).to_be_disabled()
        shoot(page, "5-stale")
    finally:
        console.proc.send_signal(signal.SIGCONT)
    expect(page.locator("#link")).to_have_attribute("data-state", "live", timeout=10000)
    expect(channel(page, 1)).to_have_attribute("data-live", "true")


def test_a_lost_link_greys_the_page_out_and_reconnect_brings_it_back(virtual_hub_factory, console_factory,
                                                                       context, tmp_path):
    link = tmp_path / "hub"
    hub = virtual_hub_factory("--serial", SERIAL, "--drop-after", "80", "--reappear-ms", "3000",
                              "--link", str(link))
    console = console_factory(str(link))
    page = open_page(context, console.page_address())
    expect_not_live(page, "link-lost", "Link to the stimulator lost: the connection to the hub is gone.")
    expect(page.locator("#reconnect")).to_be_visible()
    shoot(page, "6-link-lost")
    hub.sim.next_port(10)
    wait_for(link.exists, 5)
    page.locator("#reconnect").click()
    expect(page.locator("#link")).to_have_attribute("data-state", "live", timeout=10000)
    expect(page.locator("#reconnect")).to_be_hidden()


def test_a_console_that_is_gone_says_so_and_a_stop_says_it_was_not_sent(page, console):
    console.proc.kill()
    console.proc.wait(10)
    expect_not_live(page, "console-gone", "The console cannot be reached (for")
    page.locator("#stop-all").click()
    unreachable = ("not sent: the console cannot be reached. A channel may still be stimulating: stop it on the "
                   "stimulator itself.")
    expect(notice(page, "stop")).to_have_text(f"Stop all {unreachable}")
    channel(page, 2).locator(".stop").click()
    expect(notice(page, "stop-2")).to_have_text(f"Stop channel 2 {unreachable}")
    expect(notice(page, "stop")).to_be_visible()  # the next click does not clear a warning
    another = page.locator("#another-tab")
    expect(another).to_be_disabled()  # no new tab can sign in
    expect(page.locator("#another-tab-reason")).to_have_text(
        "No other tab can sign in while the console does not answer.")
    assert unexplained_disabled(page) == []
    page.set_viewport_size({"width": 800, "height": 1000})  # the header takes two lines
    page.evaluate("window.scrollTo(0, document.body.scrollHeight)")
    header, bar = (page.locator(selector).bounding_box() for selector in ("header", "#truth"))
    assert header and bar and header["y"] == 0 and abs(bar["y"] - (header["y"] + header["height"])) < 1
    page.evaluate("window.scrollTo(0, 0)")
    page.set_viewport_size({"width": 1280, "height": 900})
    shoot(page, "7-console-gone")


def test_an_offline_browser_says_so(page, context):
    context.set_offline(True)
    try:
        expect_not_live(page, "offline", "This browser is offline")
        expect(page.locator("#another-tab-reason")).to_have_text(
            "No other tab can sign in while this browser is offline.")
        shoot(page, "8-offline")
    finally:
        context.set_offline(False)
    expect(page.locator("#link")).to_have_attribute("data-state", "live", timeout=15000)


# ---------------------------------------------------------------- signing in


def test_the_printed_address_signs_in_once_and_another_tab_is_opened_from_a_page(console_factory, hub, browser,
                                                                                  context):
    console = console_factory(hub.port, sign_in=False)
    first = open_page(context, console.url)
    other = browser.new_context()
    try:
        again = other.new_page()
        again.goto(console.url)
        expect(again.locator("#signed-out")).to_be_visible()
        expect(again.locator("#signed-out-text")).to_contain_text("used already")
        expect(again.locator("#console")).to_be_hidden()
        expect(again.locator("#stop-all")).to_be_hidden()  # it could not stop anything
        assert again.evaluate("sessionStorage.length") == 0
        shoot(again, "10-address-used")
    finally:
        other.close()
    with context.expect_page() as opened:
        first.locator("#another-tab").click()
    tab = opened.value
    expect(tab.locator("#link")).to_have_attribute("data-state", "live")
    assert tab.evaluate("sessionStorage.getItem('quorvel-console-token')") != \
        first.evaluate("sessionStorage.getItem('quorvel-console-token')")
    first.reload()  # a reload keeps this tab signed in
    expect(first.locator("#link")).to_have_attribute("data-state", "live")


class Recorder(http.server.ThreadingHTTPServer):
    """Another local service on another port: it records every request the
    browser sends it, and its page tries the console from there."""

    def __init__(self, console_origin):
        self.seen = []
        self.console_origin = console_origin
        super().__init__(("127.0.0.1", 0), RecorderHandler)

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class RecorderHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.requestline, dict(self.headers)))
        body = (f"<!DOCTYPE html><html><body>elsewhere<script>\n"
                f"const base = {json.dumps(self.server.console_origin)};\n" + ATTACK + "</script></body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Set-Cookie", "elsewhere=1; Path=/")
        self.end_headers()
        self.wfile.write(body.encode())

    do_POST = do_GET

    def log_message(self, *args):
        pass


ATTACK = """
window.outcome = (async () => {
  const outcome = {cookies: document.cookie};
  for (const [name, init] of [
      ["state", {credentials: "include"}],
      ["arm", {method: "POST", credentials: "include", mode: "no-cors", body: JSON.stringify({armed: true})}]]) {
    try {
      const response = await fetch(base + (name === "state" ? "/api/state" : "/api/arm"), init);
      outcome[name] = response.type === "opaque" ? "opaque" : response.status;
    } catch (e) { outcome[name] = "failed"; }
  }
  outcome.ws = await new Promise((resolve) => {
    const ws = new WebSocket(base.replace("http:", "ws:") + "/ws", ["quorvel-console"]);
    ws.onopen = () => { ws.close(); resolve("open"); };
    ws.onerror = () => resolve("refused");
  });
  await fetch(location.origin + "/report?" + encodeURIComponent(JSON.stringify(outcome)));
  return outcome;
})();
"""


def test_another_local_service_receives_nothing_that_opens_the_console(page, console, context):
    token = page.evaluate("sessionStorage.getItem('quorvel-console-token')")
    assert token
    service = Recorder(console.origin)
    thread = threading.Thread(target=service.serve_forever, daemon=True)
    thread.start()
    try:
        elsewhere = context.new_page()
        elsewhere.goto(f"{service.origin}/")
        outcome = elsewhere.evaluate("window.outcome")
        elsewhere.goto(f"http://localhost:{service.server_address[1]}/again")  # the other loopback name too
        elsewhere.evaluate("window.outcome")
        page.reload()  # the console's page keeps working beside it
        expect(page.locator("#link")).to_have_attribute("data-state", "live")
    finally:
        service.shutdown()
        service.server_close()
    assert outcome["ws"] == "refused" and outcome["state"] in ("failed", 403) and outcome["arm"] == "opaque"
    assert console.state()["armed"] is False
    assert len(service.seen) >= 4
    for _, headers in service.seen:
        text = json.dumps(headers)
        assert token not in text and console.code not in text
        # Whatever the browser sent there, sent to the console, opens nothing.
        replay = {name: value for name, value in headers.items() if name.lower() not in ("host", "origin")}
        assert console.request("GET", "/api/state", token=None, headers=replay)[0] == 403
        assert console.request("POST", "/api/arm", {"armed": True}, token=None, headers=replay)[0] == 403


# ---------------------------------------------------------------- the dead-man


def test_closing_the_last_page_stops_stimulation_within_the_dead_man_time(page, console, hub):
    start(page, hub, 2, 15)
    page.close()
    elapsed = wait_for(lambda: not any_on(hub), DEADMAN + 2)
    assert elapsed >= DEADMAN - 0.5  # the dead-man waited for a page to come back
    assert any(text.startswith("Dead-man:") for text in console.log_texts())
    assert console.state()["armed"] is False


@contextlib.contextmanager
def a_browser_of_its_own_stimulating(console, hub, profile):
    """A browser of its own, in its own process group, on the console's
    page, with channel 1 started and the dead-man seen waiting for the open
    page; yields the browser's process and kills its group at the end."""
    browser = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
         "--no-first-run", console.page_address()],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=chromium_env(),
        start_new_session=True)
    try:
        wait_for(lambda: console.state()["pages"] == 1, 20)
        assert console.post("/api/set", {"channel": 1, "setting": "amplitude", "value": 10})[0] == 200
        assert console.post("/api/arm", {"armed": True})[0] == 200
        assert console.post("/api/start", {"channel": 1})[0] == 200
        time.sleep(DEADMAN + 0.5)
        assert emulator_state(hub.log_text())[1]["on"]  # the page is open and beats: the dead-man waits
        yield browser
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait(10)


def test_a_killed_browser_is_a_closed_page_for_the_dead_man(console, hub, tmp_path):
    with a_browser_of_its_own_stimulating(console, hub, tmp_path / "profile"):
        pass  # killed at once
    elapsed = wait_for(lambda: not any_on(hub), DEADMAN + 8)
    assert elapsed < DEADMAN + 8


def test_a_tab_whose_timers_are_held_back_still_counts_as_alive(hub, console_factory, context):
    # As a browser does with a tab in the background: its timers barely run,
    # but it takes the console's messages (a few a second).
    deadman = 3
    console = console_factory(hub.port, "--deadman", deadman)
    page = open_page(context, console.page_address())
    start(page, hub, 1, 15)
    page.evaluate("window.setTimeout = () => 0")
    time.sleep(deadman + 2)
    assert emulator_state(hub.log_text())[1]["on"]
    assert not [text for text in console.log_texts() if text.startswith("Dead-man:")]


def test_a_frozen_browser_stops_its_heartbeats_and_the_dead_man_acts_in_time(console, hub, tmp_path):
    # Frozen as a whole: its connection stays open, but its page's script no
    # longer runs.
    with a_browser_of_its_own_stimulating(console, hub, tmp_path / "profile") as browser:
        os.killpg(browser.pid, signal.SIGSTOP)
        frozen = time.monotonic()
        wait_for(lambda: not any_on(hub), DEADMAN + 8)
        elapsed = time.monotonic() - frozen
    assert elapsed < DEADMAN + 1.5, elapsed  # from the last heartbeat, not from a ping's timeout
    told = [text for text in console.log_texts() if text.startswith("Dead-man:")]
    # It says what happened: a page open but silent, not "no page open".
    assert told and "no sign of life" in told[0] and "no console page open" not in told[0], told
