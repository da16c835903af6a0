// The lab console page (an ES module: nothing of it is global): live state
// over a WebSocket, actions as JSON POSTs to the console. The page signs in
// with the one-time code after "#" in the address it was opened with, keeps
// the token it gets in this tab's session storage and sends it itself (a
// header; a subprotocol for the WebSocket): the browser sends nothing on its
// own that opens the console.
//
// The page shows the state as live only while it is: the console answers,
// the link to the stimulator works and the last poll is recent. Otherwise
// the channels grey out, say how old what they show is, and the bar under
// the header says to stop on the stimulator itself. The words of the
// settings (names, units, ranges) come from the console.

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
const SETTINGS = ["amplitude", "pulse_width", "frequency"];
const CHANNELS = [1, 2];
const TOKEN_KEY = "quorvel-console-token";
const CONSOLE_QUIET = 3000;  // ms without any message: the console is not answering (it sends one each second)
const LIVE_AGE = 1;          // s: the oldest reading that is shown as live
const STOP_WORD = 2500;      // ms after a stop's press: without an answer by then, the page says so itself
const SOCKET_STOP_WAIT = 1000;  // ms a Stop all over the WebSocket waits for its answer before a request goes too
const GIVE_UP = 30000;       // ms after which a request still unanswered is abandoned
const CONFIRMED_SHOWN = 20000;  // ms a confirmation stays (a warning stays until dismissed or superseded)
const ITSELF = "stop it on the stimulator itself";
const UNREACHABLE = "the console cannot be reached. Check that it is still running in its terminal.";

const page = {
  token: sessionStorage.getItem(TOKEN_KEY) || "",
  state: null,
  armPending: 0,       // arm or disarm requests not answered yet
  receivedAt: 0,       // Date.now() when `state` came
  lastMessageAt: 0,    // Date.now() of the last message of any kind
  socket: null,
  socketOpen: false,
  lostAt: 0,           // Date.now() when the connection to the console dropped
  retry: 500,
  signedOut: false,
  shownClock: "",
  typed: Object.fromEntries(CHANNELS.map((n) => [n, new Set()])),  // fields typed and not sent, per channel
};

// The other tabs of this console in this browser: they show the same stop
// words, even while the console itself does not answer.
const tabs = "BroadcastChannel" in window ? new BroadcastChannel("quorvel-console") : null;

function label(name) {
  const range = page.state && page.state.ranges && page.state.ranges[name];
  return range ? range[3] : name.replace("_", " ");
}

// ------------------------------------------------------------------ notices

// A notice stays until it is dismissed or superseded: by the next notice of
// its key, or, for a warning about a stop, by the stimulator reporting the
// channel off. Only confirmations go by themselves.
function showNotice(key, level, words, { share = false, channels = null } = {}) {
  let notice = $(`.notice[data-key="${key}"]`);
  if (!notice) {
    notice = $("#notice-template").content.firstElementChild.cloneNode(true);
    notice.dataset.key = key;
    $(".dismiss", notice).addEventListener("click", () => notice.remove());
    $("#notices").append(notice);
  }
  notice.dataset.level = level;
  notice.dataset.at = String(Date.now());
  notice.dataset.channels = channels ? channels.join(" ") : "";
  $(".notice-text", notice).textContent = words;
  clearTimeout(Number(notice.dataset.timer || 0));
  if (level === "ok") {
    notice.dataset.timer = String(setTimeout(() => notice.remove(), CONFIRMED_SHOWN));
  }
  if (share && tabs) {
    tabs.postMessage({ key, level, words, channels });
  }
}

function clearNotice(key) {
  const notice = $(`.notice[data-key="${key}"]`);
  if (notice && notice.dataset.level !== "warn") {
    notice.remove();
  }
}

if (tabs) {
  tabs.addEventListener("message", (event) => {
    const { key, level, words, channels } = event.data || {};
    if (typeof key === "string" && /^[a-z0-9-]+$/.test(key) && typeof words === "string") {
      showNotice(key, level, words, { channels });
    }
  });
}

// A warning about a stop is superseded once a reading taken after it says
// its channels are off.
function supersedeStopWarnings() {
  const state = page.state;
  if (!state || truth()[0] !== "live") {
    return;
  }
  const readAt = page.receivedAt - (pollAge() || 0) * 1000;
  for (const notice of $$('.notice[data-level="warn"][data-channels]')) {
    const channels = notice.dataset.channels.split(" ").filter(Boolean);
    if (!channels.length || readAt <= Number(notice.dataset.at)) {
      continue;
    }
    if (channels.every((ch) => state.channels[ch] && state.channels[ch].stimulating === false)) {
      const which = channels.length > 1 ? "Both channels" : `Channel ${channels[0]}`;
      const time = new Date(readAt).toLocaleTimeString();
      showNotice(notice.dataset.key, "ok", `${which} off, as the stimulator reported at ${time}.`);
    }
  }
}

// ------------------------------------------------------------------ signing in

function showSignedOut(words) {
  page.signedOut = true;
  $("#signed-out-text").textContent = words;
  $("#signed-out").hidden = false;
  $("#console").hidden = true;
  $("#truth").hidden = true;
  for (const control of $$(".signed-in, .stop-all")) {
    control.hidden = true;
  }
  setLink("signed-out", "Not signed in");
  if (page.socket) {
    page.socket.close();
  }
}

const NO_LONGER = "This tab is no longer signed in (the console was restarted?): open the address it printed last.";

async function signIn() {
  const match = location.hash.match(/code=([A-Za-z0-9_-]+)/);
  if (match) {
    history.replaceState(null, "", "/");  // the code leaves the address bar
    let response;
    let data = {};
    try {
      response = await fetch("/api/sign-in", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ code: match[1] }),
        credentials: "omit", cache: "no-store",
      });
      data = await response.json();
    } catch (e) {
      showSignedOut(`Sign-in failed: ${UNREACHABLE}`);
      return false;
    }
    if (response.ok && data.token) {
      page.token = data.token;
      sessionStorage.setItem(TOKEN_KEY, page.token);
    } else if (!page.token) {
      showSignedOut(data.error || "This sign-in address is not valid.");
      return false;
    }
  }
  if (!page.token) {
    showSignedOut("Open the address that 'quorvel-link console' printed in its terminal. Each address signs in " +
      "once; for another tab, use 'Open another tab' on a page that is signed in.");
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ requests

class NotSent extends Error {}

async function request(path, body, doing, signal) {
  try {
    return await fetch(path, {
      method: "POST", headers: { "Content-Type": "application/json", "X-Console-Token": page.token },
      body: JSON.stringify(body || {}), credentials: "omit", cache: "no-store", signal,
    });
  } catch (e) {
    if (signal && signal.aborted) {
      throw new NotSent(`${doing}: the console did not answer within ${GIVE_UP / 1000} s.`);
    }
    const why = doing.startsWith("Stop") ? "the console cannot be reached." : UNREACHABLE;
    throw new NotSent(`${doing} not sent: ${why}`);
  }
}

// The answer's JSON; an Error with the console's words for a refusal.
async function answer(response, doing) {
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    if (response.status === 403 && data && /not signed in/.test(data.error || "")) {
      showSignedOut(NO_LONGER);
    }
    throw new Error((data && data.error) ||
      `${doing} failed and the console gave no reason. Check the channels, and look at the console's terminal.`);
  }
  return data || {};
}

async function post(path, body, doing) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), GIVE_UP);
  try {
    return await answer(await request(path, body, doing, controller.signal), doing);
  } finally {
    clearTimeout(timer);
  }
}

// Runs an action; its failure is a notice under `key`, its success clears an
// earlier failure of the same key.
async function act(key, work) {
  try {
    const result = await work();
    clearNotice(key);
    return result;
  } catch (e) {
    showNotice(key, "error", e.message);
    return null;
  }
}

// ------------------------------------------------------------------ stops

// Every press of a stop gets a word within STOP_WORD ms: the stimulator's
// confirmation, the console's refusal, or, when neither came in time, the
// page's own word that it is not confirmed. A later answer supersedes it; a
// confirmation is not undone by a slower answer to the same press.
let stopPresses = 0;
const stopShown = {};  // key -> [the press whose answer is shown, whether it was a confirmation]
const socketStops = new Map();  // id of a Stop all sent over the WebSocket -> its answer's resolve

// Stop all over the WebSocket that is open already (it needs no new
// connection); a promise of the console's answer, which may never come.
function stopOverSocket() {
  if (!page.socketOpen) {
    return new Promise(() => {});
  }
  const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  const answered = new Promise((resolve) => socketStops.set(id, resolve));
  setTimeout(() => socketStops.delete(id), GIVE_UP);
  try {
    page.socket.send(JSON.stringify({ type: "stop-all", id }));
  } catch (e) {
    socketStops.delete(id);
  }
  return answered;
}

function pressStop(channel) {
  const key = channel === null ? "stop" : `stop-${channel}`;
  const what = channel === null ? "Stop all" : `Stop channel ${channel}`;
  const channels = channel === null ? CHANNELS : [channel];
  const confirmed = channel === null ? "Both channels stopped, confirmed by the stimulator."
    : `Channel ${channel} stopped, confirmed by the stimulator.`;
  const press = ++stopPresses;
  const share = { share: true, channels };
  const tell = (ok, words) => {
    const [shown, wasOk] = stopShown[key] || [0, false];
    if (press > shown || press === shown && !wasOk) {
      stopShown[key] = [press, ok];
      showNotice(key, ok ? "ok" : "warn", words, share);
    }
  };
  const told = (data) => {
    if (data.confirmed === false) {
      tell(false, data.error || data.text ||
        `${what} NOT CONFIRMED by the stimulator. A channel may still be stimulating: ${ITSELF}.`);
    } else {
      tell(true, data.text || confirmed);
    }
  };
  const shown = $(`.notice[data-key="${key}"]`);
  if (shown && shown.dataset.level === "warn") {
    // Pressed again while not confirmed: the word stays at once, the stop goes again.
    tell(false, `${what} sent again; still NOT CONFIRMED. A channel may still be stimulating: ${ITSELF}.`);
  } else {
    showNotice(key, "pending", `${what}: sent, waiting for the stimulator to confirm…`, share);
  }
  setTimeout(() => {
    if ((stopShown[key] || [0])[0] < press) {
      tell(false, `${what} NOT CONFIRMED: no answer within ${STOP_WORD / 1000} s. A channel may still be ` +
        `stimulating: ${ITSELF}.`);
    }
  }, STOP_WORD);
  const byRequest = () => post(channel === null ? "/api/stop-all" : "/api/stop", channel === null ? {} : { channel },
    what).then(told).catch((e) => tell(false, e instanceof NotSent
    ? `${e.message} A channel may still be stimulating: ${ITSELF}.` : e.message));
  if (channel !== null || !page.socketOpen) {
    byRequest();
    return;
  }
  // Stop all over the open WebSocket; by a request of its own as well when
  // that gives no answer soon (a connection that looks open but is dead).
  let answered = false;
  stopOverSocket().then((data) => {
    answered = true;
    told(data);
  });
  setTimeout(() => {
    if (!answered) {
      byRequest();
    }
  }, SOCKET_STOP_WAIT);
}

// The last Stop all the console tells every page about (whoever pressed it,
// or the dead-man, or a signal): a warning until it is dismissed or a
// confirmed one supersedes it.
let stopAllSeen = null;  // "id outcome" of the last one shown
function showStopAll(stopAll) {
  if (!stopAll || !stopAll.text) {
    return;
  }
  const seen = `${stopAll.id} ${stopAll.outcome}`;
  const first = stopAllSeen === null;
  if (seen === stopAllSeen) {
    return;
  }
  stopAllSeen = seen;
  if (stopAll.outcome === "confirmed") {
    if (!first) {  // an old confirmation is no news to a page opened since
      showNotice("stop", "ok", stopAll.text, { channels: CHANNELS });
    }
  } else if (!first || Date.now() / 1000 - stopAll.at < 3600) {
    const level = stopAll.outcome === "under_way" ? "pending" : "warn";
    const shown = $('.notice[data-key="stop"]');
    if (!(level === "pending" && shown && shown.dataset.level === "warn")) {  // a warning is not taken back
      showNotice("stop", level, stopAll.text, { channels: CHANNELS });
    }
  }
}

// ------------------------------------------------------------------ live state

function connect() {
  if (page.signedOut) {
    return;
  }
  const socket = new WebSocket(`ws://${location.host}/ws`, ["quorvel-console", `token.${page.token}`]);
  page.socket = socket;
  socket.addEventListener("open", () => {
    page.retry = 500;
    page.socketOpen = true;
    page.lostAt = 0;
  });
  socket.addEventListener("message", (event) => {
    page.lastMessageAt = Date.now();
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
      $("#log").replaceChildren();
      message.log.forEach(addLog);
      render(message.state);
    } else if (message.type === "state") {
      render(message.state);
    } else if (message.type === "log") {
      addLog(message.line);
    } else if (message.type === "stop-all" && socketStops.has(message.id)) {
      socketStops.get(message.id)(message);
      socketStops.delete(message.id);
    }
    if (message.type === "hello" || Date.now() - beatAt >= beatInterval()) {
      beat();
    }
  });
  socket.addEventListener("close", () => {
    page.socketOpen = false;
    if (!page.lostAt) {
      page.lostAt = Date.now();
    }
    if (page.signedOut) {
      return;
    }
    checkSignedIn();
    setTimeout(connect, page.retry);
    page.retry = Math.min(page.retry * 2, 4000);
    showTruth();
  });
}

// The page's sign of life for the dead-man: sent while this script runs, so
// a frozen browser stops sending them although its connection stays open.
// A timer sends them, and so does each message from the console when one
// is due (a browser slows the timers of a tab in the background, not the
// messages it takes).
let beating = 0;
let beatAt = 0;
function beatInterval() {
  return 1000 * (page.state && page.state.heartbeat_interval ? page.state.heartbeat_interval : 0.5);
}

function beat() {
  clearTimeout(beating);
  if (page.socketOpen && page.socket.readyState === WebSocket.OPEN) {
    try {
      page.socket.send(JSON.stringify({ type: "heartbeat" }));
      beatAt = Date.now();
    } catch (e) { /* closed: it reconnects */ }
  }
  beating = setTimeout(beat, beatInterval());
}

// A WebSocket refused for its token looks like one that could not connect:
// ask the console plainly.
async function checkSignedIn() {
  try {
    const response = await fetch("/api/state", { headers: { "X-Console-Token": page.token }, credentials: "omit" });
    if (response.status === 403) {
      showSignedOut(NO_LONGER);
    }
  } catch (e) { /* unreachable: shown as such */ }
}

function secondsSince(at) {
  return Math.max(0, Math.round((Date.now() - at) / 1000));
}

// Seconds since the stimulator's state shown was read, or null.
function pollAge() {
  const state = page.state;
  if (!state || state.poll_age === null || state.poll_age === undefined) {
    return null;
  }
  return state.poll_age + (Date.now() - page.receivedAt) / 1000;
}

// The pill's words for each kind of truth (the sentence goes below the header).
const PILL = {
  stale: "Not live", "link-lost": "Link lost", restart: "Restart needed", "console-gone": "Console unreachable",
  offline: "Browser offline", connecting: "Connecting…",
};

// What is true now: one of live, stale, link-lost, restart, console-gone,
// offline, connecting; and the words for it.
function truth() {
  const state = page.state;
  if (!navigator.onLine) {
    return ["offline", "This browser is offline: what is shown is not live."];
  }
  if (!page.socketOpen) {
    if (!state) {
      return ["console-gone", "The console cannot be reached: reconnecting…"];
    }
    return ["console-gone", `The console cannot be reached (for ${secondsSince(page.lostAt)} s): reconnecting…`];
  }
  if (!state) {
    return ["connecting", "connecting…"];
  }
  if (Date.now() - page.lastMessageAt > CONSOLE_QUIET) {
    return ["stale", `The console has not answered for ${secondsSince(page.lastMessageAt)} s.`];
  }
  if (state.link === "closed") {
    return ["console-gone", "The console has closed its session with the stimulator."];
  }
  if (state.link === "restart") {
    return ["restart", state.link_error];
  }
  if (state.link === "failing") {
    return ["link-lost", state.link_error];
  }
  if (state.link === "reconnecting") {
    return ["link-lost", "Reconnecting to the stimulator…"];
  }
  const age = pollAge();
  // Live while what is shown was read at most LIVE_AGE ago.
  if (age === null || age > LIVE_AGE) {
    return ["stale", age === null ? "No reading from the stimulator yet."
      : `No fresh reading from the stimulator for ${Math.round(age)} s.`];
  }
  return ["live", `Live: stimulator ${(state.device && state.device.serial) || state.serial}`];
}

function setLink(kind, words) {
  const link = $("#link");
  link.dataset.state = kind;
  link.textContent = words;
}

// Enables `control`, or disables it with its reason beside it.
function allow(control, reason) {
  control.disabled = Boolean(reason);
  const beside = document.getElementById(control.getAttribute("aria-describedby"));
  if (beside) {
    beside.textContent = reason || "";
    const shown = Boolean(reason) && !control.hidden;
    if (beside.classList.contains("reserved")) {
      beside.dataset.shown = String(shown);  // its line stays: nothing below it moves
    } else {
      beside.hidden = !shown;
    }
  }
}

function startRefusal(kind) {
  const state = page.state;
  if (kind !== "live") {
    return "Start waits for a live state: the page cannot see the stimulator now.";
  }
  if (page.armPending || !state.armed) {
    return "Switch Armed on to allow starts.";
  }
  return "";
}

function showTruth() {
  if (page.signedOut) {
    return;
  }
  const state = page.state;
  const [kind, words] = truth();
  const live = kind === "live";
  setLink(kind, live ? words : PILL[kind]);
  const bar = $("#truth");
  bar.hidden = live;
  bar.dataset.state = kind;
  bar.textContent = live || kind === "connecting" ? words
    : `${words} The page cannot vouch for what the stimulator does: if a channel may be stimulating, ${ITSELF}.`;
  const age = pollAge();
  const ago = age === null ? "" : `${Math.round(age)} s ago, `;
  for (const card of $$(".channel")) {
    card.dataset.live = String(live);
    const note = $(".freshness", card);
    note.hidden = live;
    note.textContent = `Last known, ${ago}not live`;
    allow($(".start", card), startRefusal(kind));
  }
  document.body.dataset.live = String(live);
  const reconnect = $("#reconnect");
  reconnect.hidden = !(state && page.socketOpen && (state.link === "failing" || state.link === "reconnecting"));
  allow(reconnect, state && state.link === "reconnecting" ? "Reconnecting to the stimulator…" : "");
  const quiet = Date.now() - page.lastMessageAt > CONSOLE_QUIET;
  allow($("#another-tab"), kind === "offline" ? "No other tab can sign in while this browser is offline."
    : kind === "console-gone" || quiet ? "No other tab can sign in while the console does not answer." : "");
  showArmed();
  showClock(live);
  supersedeStopWarnings();
}

function showArmed() {
  const armed = $("#arm").checked;
  $("#arm-words").textContent = armed ? "Armed: starts allowed" : "Disarmed: starts refused";
  $(".arm").dataset.armed = String(armed);
}

function text(id, value) {
  $(id).textContent = value === null || value === undefined ? "–" : String(value);
}

function render(next) {
  page.state = next;
  page.receivedAt = Date.now();
  const state = next;
  const device = state.device || {};
  text("#serial", device.serial || state.serial);
  text("#model", device.model);
  text("#firmware", device.firmware);
  text("#battery", state.battery === null ? null : `${state.battery} %`);
  text("#port", state.port);
  text("#ceiling", state.ceiling === null ? "none (0-255 steps)" : `amplitude at most ${state.ceiling} steps`);
  const bound = state.start_bound;
  text("#max-duration", bound ? `${bound.seconds} s (${bound.source === "default" ? "the console's default"
    : bound.source})` : state.max_duration === null ? "no limit" : `${state.max_duration} s`);
  text("#deadman", `stops both channels ${state.deadman} s after the last sign of life from any page`);
  $("#deadman").title = "While a channel stimulates and no console page is open";
  $("#watchdog-row").hidden = typeof state.watchdog !== "number";
  text("#watchdog", `stops stimulation ${state.watchdog} s after the console itself hangs`);
  for (const card of $$(".channel")) {
    $(".bound", card).textContent = bound ? `Without a duration it stops by itself after ${bound.seconds} s.` : "";
    $('input[name="duration"]', card).placeholder = bound ? String(bound.seconds) : "no limit";
  }
  showStopAll(state.stop_all);
  if (!page.armPending) { $("#arm").checked = state.armed; }
  for (const [number, channel] of Object.entries(state.channels)) {
    renderChannel(Number(number), channel);
  }
  renderProgress(state.progress);
  showTruth();
}

// The stimulator's clock as last read, advanced by the time since the read
// while the state is live; stopped otherwise.
function showClock(live) {
  const state = page.state;
  if (!state || !state.clock) {
    text("#clock", null);
    return;
  }
  if (live || !page.shownClock) {
    const [day, time] = state.clock.split("T");
    const [h, m, s] = time.split(":").map(Number);
    const [y, mo, d] = day.split("-").map(Number);
    const read = new Date(y, mo - 1, d, h, m, s);
    const shown = new Date(read.getTime() + Math.max(0, Date.now() - state.clock_read_at * 1000));
    const pad = (n) => String(n).padStart(2, "0");
    page.shownClock = `${shown.getFullYear()}-${pad(shown.getMonth() + 1)}-${pad(shown.getDate())} ` +
      `${pad(shown.getHours())}:${pad(shown.getMinutes())}:${pad(shown.getSeconds())}`;
  }
  $("#clock").textContent = live ? page.shownClock : `${page.shownClock} (stopped: not live)`;
}

function renderChannel(number, channel) {
  const state = page.state;
  const card = $(`.channel[data-channel="${number}"]`);
  const banner = $(".banner", card);
  const on = channel.stimulating === null ? "unknown" : String(channel.stimulating);
  banner.dataset.on = on;
  const word = on === "unknown" ? "STATE UNKNOWN" : on === "true" ? "STIMULATING" : "OFF";
  $(".banner-state", banner).textContent = `CHANNEL ${number} ${word}`;
  $(".banner-amplitude", banner).textContent = channel.amplitude === null ? "– steps" : `${channel.amplitude} steps`;
  const over = $(".over-ceiling", card);
  const above = state.ceiling !== null && channel.amplitude !== null && channel.amplitude > state.ceiling;
  over.hidden = !above;
  over.textContent = above ? `The stimulator holds amplitude ${channel.amplitude} steps, above the ceiling of ` +
    `${state.ceiling}: a start will be refused. Set it lower.` : "";
  card.dataset.overCeiling = String(above);
  for (const name of SETTINGS) {
    const [low, high, unit] = state.ranges[name];
    $(`.label[data-setting="${name}"]`, card).textContent = `${label(name)} (${unit})`;
    $(`.range[data-setting="${name}"]`, card).textContent =
      name === "amplitude" && state.ceiling !== null ? `(${low}-${high}, ceiling ${state.ceiling})`
        : `(${low}-${high})`;
    showField(number, card, name);
  }
}

// A field shows what the stimulator holds, unless something else was typed
// in it and not sent yet: then it says so, with the value the device holds.
function showField(number, card, name) {
  const held = page.state ? page.state.channels[number][name] : null;
  const input = $(`input[name="${name}"]`, card);
  const output = $(`output[data-setting="${name}"]`, card);
  const typed = page.typed[number];
  if (typed.has(name) && input.value.trim() !== "" && Number(input.value) === held) {
    typed.delete(name);
  }
  if (!typed.has(name)) {
    input.value = held === null ? "" : String(held);
  }
  const differs = typed.has(name);
  input.closest(".field").dataset.differs = String(differs);
  const shown = held === null ? "not known" : String(held);
  output.textContent = differs ? `not sent; device: ${shown}` : `device: ${shown}`;
}

// Forgets what was typed in the fields of channel `number`: they show the
// device's values again.
function untype(number, card) {
  page.typed[number].clear();
  for (const name of SETTINGS) {
    showField(number, card, name);
  }
}

function renderProgress(progress) {
  const box = $("#progress-box");
  $("#stop-reading").hidden = !(progress && progress.outcome === "running");
  if (!progress) {
    return;
  }
  box.hidden = false;
  box.dataset.outcome = progress.outcome;
  const bar = $("#progress");
  const of = progress.announced === null ? "" : ` of ${progress.announced}`;
  if (progress.announced) {
    bar.max = progress.announced;
    bar.value = progress.read;
  } else if (progress.outcome === "running") {
    bar.removeAttribute("value");
  }
  const words = {
    running: `${progress.what}: ${progress.read}${of} records`,
    finished: `${progress.what}: finished, ${progress.read} records`,
    stopped: `${progress.what}: stopped after ${progress.read}${of} records, as asked; nothing was saved`,
    failed: progress.text || `${progress.what}: failed after ${progress.read}${of} records`,
  };
  $("#progress-text").textContent = words[progress.outcome] || "";
}

function addLog(line) {
  const item = document.createElement("li");
  item.className = line.level;
  item.textContent = `${line.time}  ${line.text}`;
  const log = $("#log");
  log.append(item);
  while (log.children.length > 300) {
    log.firstElementChild.remove();
  }
  log.scrollTop = log.scrollHeight;
}

// ------------------------------------------------------------------ channels

function buildChannels() {
  const template = $("#channel-template");
  for (const number of CHANNELS) {
    const card = template.content.firstElementChild.cloneNode(true);
    card.dataset.channel = number;
    const reason = $(".start-reason", card);
    reason.id = `start-reason-${number}`;
    $(".start", card).setAttribute("aria-describedby", reason.id);
    for (const name of SETTINGS) {
      const input = $(`input[name="${name}"]`, card);
      input.addEventListener("input", () => {
        page.typed[number].add(name);
        showField(number, card, name);
      });
    }
    $(".settings", card).addEventListener("submit", (event) => {
      event.preventDefault();
      act(`channel-${number}`, () => setChannel(number, card));
    });
    $(".start", card).addEventListener("click", () => act(`channel-${number}`, () => startChannel(number, card)));
    $(".stop", card).addEventListener("click", () => pressStop(number));
    template.parentElement.append(card);
  }
}

// The fields' values, checked (an Error that names the field otherwise);
// with `changed`, only those that differ from what the device holds.
function fieldValues(number, card, doing, changed) {
  const values = {};
  for (const name of SETTINGS) {
    const input = $(`input[name="${name}"]`, card);
    const value = Number(input.value);
    if (input.value.trim() === "" || !Number.isInteger(value)) {
      throw new Error(`${doing} not sent: enter a whole number for ${label(name).toLowerCase()}.`);
    }
    if (!changed || !page.state || page.state.channels[number][name] !== value) {
      values[name] = value;
    }
  }
  return values;
}

// Takes the values the console read back after sending them.
function took(number, card, values) {
  for (const [name, value] of Object.entries(values || {})) {
    page.state.channels[number][name] = value;  // until the next state comes
    page.typed[number].delete(name);
    showField(number, card, name);
  }
}

async function setChannel(number, card) {
  try {
    const values = fieldValues(number, card, `Set on channel ${number}`, true);
    for (const [name, value] of Object.entries(values)) {
      const done = await post("/api/set", { channel: number, setting: name, value },
        `${label(name)} ${value} on channel ${number}`);
      took(number, card, { [name]: done.value });
    }
  } finally {
    untype(number, card);  // what was not taken shows the device's value again; the notice says why
  }
}

// What is typed is what is started: the fields' values go with the start,
// and the console starts only once each reads back as sent. A refused
// start leaves what was typed, still marked as not sent.
async function startChannel(number, card) {
  const doing = `Start channel ${number}`;
  const field = $('input[name="duration"]', card);
  const body = { channel: number, settings: fieldValues(number, card, doing, false) };
  if (field.value.trim() !== "") {
    const duration = Number(field.value);
    if (!Number.isFinite(duration)) {
      throw new Error(`${doing} not sent: the duration must be a number of seconds.`);
    }
    body.duration = duration;
  }
  const done = await post("/api/start", body, doing);
  took(number, card, done.settings);
  return done;
}

// ------------------------------------------------------------------ history

async function readHistory() {
  const result = await post("/api/history", {}, "Reading the history");
  if (result.records) {
    drawTimeline(result.records);
  }
}

function drawTimeline(records) {
  const canvas = $("#timeline");
  const summary = $("#history-summary");
  if (!records.length) {
    canvas.hidden = true;
    summary.textContent = "The stimulator has no history records.";
    return;
  }
  const kinds = [...new Set(records.map((r) => r.kind))].sort();
  const row = 16, left = 170, top = 8, axis = 28;
  const width = Math.max(600, canvas.parentElement.clientWidth - 4);
  canvas.width = width;
  canvas.height = top + kinds.length * row + axis;
  canvas.hidden = false;
  const context = canvas.getContext("2d");
  const first = Math.min(...records.map((r) => r.t));
  const last = Math.max(...records.map((r) => r.t));
  const span = Math.max(last - first, 1);
  const x = (t) => left + ((t - first) / span) * (width - left - 12);
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.font = "12px system-ui, sans-serif";
  context.textBaseline = "middle";
  kinds.forEach((kind, index) => {
    const y = top + index * row + row / 2;
    context.fillStyle = index % 2 ? "#f3f5f8" : "#ffffff";
    context.fillRect(0, y - row / 2, width, row);
    context.fillStyle = "#1d232b";
    context.fillText(kind, 6, y);
  });
  const colors = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"];
  for (const record of records) {
    const index = kinds.indexOf(record.kind);
    context.fillStyle = colors[index % colors.length];
    context.beginPath();
    context.arc(x(record.t), top + index * row + row / 2, 4, 0, 2 * Math.PI);
    context.fill();
  }
  const base = top + kinds.length * row + 4;
  context.fillStyle = "#5b6573";
  context.textBaseline = "top";
  for (let i = 0; i <= 4; i += 1) {
    const t = first + (span * i) / 4;
    const at = x(t);
    context.fillRect(at, base - 4, 1, 6);
    context.textAlign = i === 0 ? "left" : i === 4 ? "right" : "center";
    context.fillText(new Date(t * 1000).toLocaleString(), at, base + 4);
  }
  summary.textContent = `${records.length} records from ${new Date(first * 1000).toLocaleString()} ` +
    `to ${new Date(last * 1000).toLocaleString()}, ${kinds.length} kinds of event.`;
}

async function exportHistory(format) {
  const doing = `Export as ${format.toUpperCase()}`;
  const result = await post("/api/export", { format }, doing);
  if (result.stopped) {
    return;
  }
  if (!result.written) {
    throw new Error("Export: the stimulator has no history records; no file.");
  }
  let response;
  try {
    response = await fetch(result.url, { headers: { "X-Console-Token": page.token }, credentials: "omit" });
  } catch (e) {
    throw new Error(`Download of the export not done: ${UNREACHABLE}`);
  }
  if (!response.ok) {
    let data = {};
    try { data = await response.json(); } catch (e) { data = {}; }
    throw new Error(data.error || "Download of the export failed: export again.");
  }
  const disposition = response.headers.get("content-disposition") || "";
  const named = disposition.match(/filename="?([^";]+)"?/);
  const blob = await response.blob();
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = named ? named[1] : `history.${format}`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  $("#progress-text").textContent = `Exported ${result.written} records as ${format.toUpperCase()}.`;
}

// ------------------------------------------------------------------ start

function arm(event) {
  const armed = event.target.checked;
  page.armPending += 1;  // a state read before this answer does not undo the click
  showTruth();
  act("arm", () => post("/api/arm", { armed }, armed ? "Arm" : "Disarm")).then((result) => {
    if (result === null) { event.target.checked = !armed; }
  }).finally(() => {
    page.armPending -= 1;
    showTruth();
  });
}

async function main() {
  buildChannels();
  $("#stop-all").addEventListener("click", () => pressStop(null));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      pressStop(null);
    }
  });
  $("#arm").addEventListener("change", arm);
  $("#reconnect").addEventListener("click", () => act("reconnect", () => post("/api/reconnect", {}, "Reconnect")));
  $("#another-tab").addEventListener("click", () => act("another-tab", async () => {
    const result = await post("/api/another-tab", {}, "Open another tab");
    window.open(result.url, "_blank", "noopener");
  }));
  $("#read-history").addEventListener("click", () => act("history", readHistory));
  $("#stop-reading").addEventListener("click",
    () => act("history", () => post("/api/history/stop", {}, "Stop reading")));
  $("#export-csv").addEventListener("click", () => act("history", () => exportHistory("csv")));
  $("#export-jsonl").addEventListener("click", () => act("history", () => exportHistory("jsonl")));
  window.addEventListener("online", showTruth);
  window.addEventListener("offline", showTruth);
  setInterval(showTruth, 250);
  if (await signIn()) {
    connect();
  }
}

main();
