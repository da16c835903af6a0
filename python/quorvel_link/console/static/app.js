// The lab console page: live state over a WebSocket, actions as JSON POSTs
// to the console. The page signs in with the one-time code after "#" in the
// address it was opened with, keeps the token it gets in this tab's session
// storage and sends it itself (a header; a subprotocol for the WebSocket):
// the browser sends nothing on its own that opens the console.
//
// The page shows the state as live only while it is: the console answers,
// the link to the stimulator works and the last poll is recent. Otherwise
// the channels grey out and say how old what they show is.
"use strict";

const $ = (selector, root = document) => root.querySelector(selector);
const SETTINGS = ["amplitude", "pulse_width", "frequency"];
const TOKEN_KEY = "quorvel-console-token";
const CONSOLE_QUIET = 3000;  // ms without any message: the console is not answering (it sends one each second)
const UNREACHABLE = "the console cannot be reached. Check that it is still running in its terminal.";

let token = sessionStorage.getItem(TOKEN_KEY) || "";
let state = null;
let armPending = 0;  // arm or disarm requests not answered yet
let receivedAt = 0;      // Date.now() when `state` came
let lastMessageAt = 0;   // Date.now() of the last message of any kind
let socket = null;
let socketOpen = false;
let lostAt = 0;          // Date.now() when the connection to the console dropped
let retry = 500;
let signedOut = false;
let shownClock = "";

// ------------------------------------------------------------------ signing in

function showSignedOut(text) {
  signedOut = true;
  $("#signed-out-text").textContent = text;
  $("#signed-out").hidden = false;
  $("#console").hidden = true;
  $("#truth").hidden = true;
  for (const button of document.querySelectorAll(".signed-in")) {
    button.hidden = true;
  }
  setLink("signed-out", "Not signed in");
  if (socket) {
    socket.close();
  }
}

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
      token = data.token;
      sessionStorage.setItem(TOKEN_KEY, token);
    } else if (!token) {
      showSignedOut(data.error || "This sign-in address is not valid.");
      return false;
    }
  }
  if (!token) {
    showSignedOut("Open the address that 'quorvel-link console' printed in its terminal. Each address signs in " +
      "once; for another tab, use 'Open another tab' on a page that is signed in.");
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ requests

async function request(path, body, doing) {
  let response;
  try {
    response = await fetch(path, {
      method: "POST", headers: { "Content-Type": "application/json", "X-Console-Token": token },
      body: JSON.stringify(body || {}), credentials: "omit", cache: "no-store",
    });
  } catch (e) {
    throw new Error(doing === "Stop" || doing === "Stop all"
      ? `${doing} not sent: the console cannot be reached. Stop the stimulator on the device.`
      : `${doing} not sent: ${UNREACHABLE}`);
  }
  return response;
}

async function post(path, body, doing) {
  const response = await request(path, body, doing);
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    if (response.status === 403 && data && /not signed in/.test(data.error || "")) {
      showSignedOut("This tab is no longer signed in (the console was restarted?): open the address it " +
        "printed last.");
    }
    throw new Error((data && data.error) ||
      `${doing} failed and the console gave no reason. Check the channels, and look at the console's terminal.`);
  }
  return data || {};
}

function showMessage(text) {
  const box = $("#message");
  box.textContent = text;
  box.hidden = !text;
}

async function act(work) {
  try {
    showMessage("");
    return await work();
  } catch (e) {
    showMessage(e.message);
    return null;
  }
}

// ------------------------------------------------------------------ live state

function connect() {
  if (signedOut) {
    return;
  }
  socket = new WebSocket(`ws://${location.host}/ws`, ["quorvel-console", `token.${token}`]);
  socket.addEventListener("open", () => {
    retry = 500;
    socketOpen = true;
    lostAt = 0;
  });
  socket.addEventListener("message", (event) => {
    lastMessageAt = Date.now();
    const message = JSON.parse(event.data);
    if (message.type === "hello") {
      $("#log").replaceChildren();
      message.log.forEach(addLog);
      render(message.state);
    } else if (message.type === "state") {
      render(message.state);
    } else if (message.type === "log") {
      addLog(message.line);
    }
  });
  socket.addEventListener("close", () => {
    socketOpen = false;
    if (!lostAt) {
      lostAt = Date.now();
    }
    if (signedOut) {
      return;
    }
    checkSignedIn();
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 4000);
    showTruth();
  });
}

// A WebSocket refused for its token looks like one that could not connect:
// ask the console plainly.
async function checkSignedIn() {
  try {
    const response = await fetch("/api/state", { headers: { "X-Console-Token": token }, credentials: "omit" });
    if (response.status === 403) {
      showSignedOut("This tab is no longer signed in (the console was restarted?): open the address it printed " +
        "last.");
    }
  } catch (e) { /* unreachable: shown as such */ }
}

function secondsSince(at) {
  return Math.max(0, Math.round((Date.now() - at) / 1000));
}

// Seconds since the stimulator's state shown was read, or null.
function pollAge() {
  if (!state || state.poll_age === null || state.poll_age === undefined) {
    return null;
  }
  return state.poll_age + (Date.now() - receivedAt) / 1000;
}

// The pill's words for each kind of truth (the sentence goes below the header).
const PILL = {
  stale: "Not live", "link-lost": "Link lost", restart: "Restart needed", "console-gone": "Console unreachable",
  offline: "Browser offline", connecting: "Connecting…",
};

// What is true now: one of live, stale, link-lost, restart, console-gone,
// offline, connecting; and the words for it.
function truth() {
  if (!navigator.onLine) {
    return ["offline", "This browser is offline: what is shown is not live."];
  }
  if (!socketOpen) {
    if (!state) {
      return ["console-gone", "The console cannot be reached: reconnecting…"];
    }
    return ["console-gone", `The console cannot be reached (for ${secondsSince(lostAt)} s): reconnecting…`];
  }
  if (!state) {
    return ["connecting", "connecting…"];
  }
  if (Date.now() - lastMessageAt > CONSOLE_QUIET) {
    return ["stale", `The console has not answered for ${secondsSince(lastMessageAt)} s.`];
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
  // Live while the next poll is at most two intervals late.
  if (age === null || age > 3 * state.poll_interval) {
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

function showTruth() {
  if (signedOut) {
    return;
  }
  const [kind, words] = truth();
  const live = kind === "live";
  setLink(kind, live ? words : PILL[kind]);
  const bar = $("#truth");
  bar.hidden = live;
  bar.dataset.state = kind;
  bar.textContent = live ? "" : words;
  const age = pollAge();
  const ago = age === null ? "" : `${Math.round(age)} s ago, `;
  for (const card of document.querySelectorAll(".channel")) {
    card.dataset.live = String(live);
    const note = $(".freshness", card);
    note.hidden = live;
    note.textContent = `Last known, ${ago}not live`;
  }
  document.body.dataset.live = String(live);
  $("#reconnect").hidden = !(state && socketOpen && (state.link === "failing" || state.link === "reconnecting"));
  $("#reconnect").disabled = Boolean(state && state.link === "reconnecting");
  for (const button of document.querySelectorAll(".start")) {
    button.disabled = !(state && state.armed && live);
  }
  showClock(live);
}

function text(id, value) {
  $(id).textContent = value === null || value === undefined ? "–" : String(value);
}

function render(next) {
  state = next;
  receivedAt = Date.now();
  const device = state.device || {};
  text("#serial", device.serial || state.serial);
  text("#model", device.model);
  text("#firmware", device.firmware);
  text("#battery", state.battery === null ? null : `${state.battery} %`);
  text("#port", state.port);
  text("#ceiling", state.ceiling === null ? "none (0-255 steps)" : `amplitude at most ${state.ceiling} steps`);
  text("#max-duration", state.max_duration === null ? "no limit" : `${state.max_duration} s`);
  text("#deadman", `stops both channels ${state.deadman} s after the last page closes`);
  $("#deadman").title = "While a channel stimulates and no console page is open";
  if (!armPending) { $("#arm").checked = state.armed; }
  for (const [number, channel] of Object.entries(state.channels)) {
    renderChannel(number, channel);
  }
  renderProgress(state.progress);
  showTruth();
}

// The stimulator's clock as last read, advanced by the time since the read
// while the state is live; stopped otherwise.
function showClock(live) {
  if (!state || !state.clock) {
    text("#clock", null);
    return;
  }
  if (live || !shownClock) {
    const [day, time] = state.clock.split("T");
    const [h, m, s] = time.split(":").map(Number);
    const [y, mo, d] = day.split("-").map(Number);
    const read = new Date(y, mo - 1, d, h, m, s);
    const shown = new Date(read.getTime() + Math.max(0, Date.now() - state.clock_read_at * 1000));
    const pad = (n) => String(n).padStart(2, "0");
    shownClock = `${shown.getFullYear()}-${pad(shown.getMonth() + 1)}-${pad(shown.getDate())} ` +
      `${pad(shown.getHours())}:${pad(shown.getMinutes())}:${pad(shown.getSeconds())}`;
  }
  $("#clock").textContent = live ? shownClock : `${shownClock} (stopped: not live)`;
}

function renderChannel(number, channel) {
  const card = $(`.channel[data-channel="${number}"]`);
  const banner = $(".banner", card);
  const on = channel.stimulating === null ? "unknown" : String(channel.stimulating);
  banner.dataset.on = on;
  $(".banner-state", banner).textContent = on === "unknown" ? "STATE UNKNOWN" : on === "true" ? "STIMULATING" : "OFF";
  $(".banner-amplitude", banner).textContent = channel.amplitude === null ? "amplitude –"
    : `amplitude ${channel.amplitude} steps`;
  const over = $(".over-ceiling", card);
  const above = state.ceiling !== null && channel.amplitude !== null && channel.amplitude > state.ceiling;
  over.hidden = !above;
  over.textContent = above ? `The stimulator holds amplitude ${channel.amplitude} steps, above the ceiling of ` +
    `${state.ceiling}: a start will be refused. Set it lower.` : "";
  card.dataset.overCeiling = String(above);
  for (const name of SETTINGS) {
    const [low, high] = state.ranges[name];
    $(`.range[data-setting="${name}"]`, card).textContent =
      name === "amplitude" && state.ceiling !== null ? `(${low}-${high}, ceiling ${state.ceiling})` : `(${low}-${high})`;
    $(`output[data-setting="${name}"]`, card).textContent = channel[name] === null ? "–" : channel[name];
    const input = $(`input[name="${name}"]`, card);
    if (input.value === "" && channel[name] !== null) {
      input.value = channel[name];
    }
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
  for (const number of [1, 2]) {
    const card = template.content.firstElementChild.cloneNode(true);
    card.dataset.channel = number;
    $(".number", card).textContent = number;
    $(".settings", card).addEventListener("submit", (event) => {
      event.preventDefault();
      act(() => setChannel(number, card));
    });
    $(".start", card).addEventListener("click", () => act(() => startChannel(number, card)));
    $(".stop", card).addEventListener("click", () => act(() => post("/api/stop", { channel: number }, "Stop")));
    template.parentElement.append(card);
  }
}

const LABELS = { amplitude: "Amplitude", pulse_width: "Pulse width", frequency: "Frequency" };

async function setChannel(number, card) {
  for (const name of SETTINGS) {
    const input = $(`input[name="${name}"]`, card);
    const value = Number(input.value);
    if (input.value.trim() === "" || !Number.isInteger(value)) {
      throw new Error(`${LABELS[name]} on channel ${number} not sent: enter a whole number.`);
    }
    if (state && state.channels[number][name] === value) {
      continue;
    }
    await post("/api/set", { channel: number, setting: name, value }, `${LABELS[name]} on channel ${number}`);
  }
}

async function startChannel(number, card) {
  const field = $('input[name="duration"]', card);
  const body = { channel: number };
  if (field.value.trim() !== "") {
    const duration = Number(field.value);
    if (!Number.isFinite(duration)) {
      throw new Error(`Start channel ${number} not sent: the duration must be a number of seconds.`);
    }
    body.duration = duration;
  }
  return post("/api/start", body, `Start channel ${number}`);
}

// ------------------------------------------------------------------ stop, arm

function stopAll() {
  act(() => post("/api/stop-all", {}, "Stop all"));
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
    const label = new Date(t * 1000).toLocaleString();
    const at = x(t);
    context.fillRect(at, base - 4, 1, 6);
    context.textAlign = i === 0 ? "left" : i === 4 ? "right" : "center";
    context.fillText(label, at, base + 4);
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
    response = await fetch(result.url, { headers: { "X-Console-Token": token }, credentials: "omit" });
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

document.addEventListener("DOMContentLoaded", async () => {
  buildChannels();
  $("#stop-all").addEventListener("click", stopAll);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      stopAll();
    }
  });
  $("#arm").addEventListener("change", (event) => {
    const armed = event.target.checked;
    armPending += 1;  // a state read before this answer does not undo the click
    act(() => post("/api/arm", { armed }, armed ? "Arm" : "Disarm")).then((result) => {
      if (result === null) { event.target.checked = !armed; }
    }).finally(() => { armPending -= 1; });
  });
  $("#reconnect").addEventListener("click", () => act(() => post("/api/reconnect", {}, "Reconnect")));
  $("#another-tab").addEventListener("click", () => act(async () => {
    const result = await post("/api/another-tab", {}, "Open another tab");
    window.open(result.url, "_blank", "noopener");
  }));
  $("#read-history").addEventListener("click", () => act(readHistory));
  $("#stop-reading").addEventListener("click", () => act(() => post("/api/history/stop", {}, "Stop reading")));
  $("#export-csv").addEventListener("click", () => act(() => exportHistory("csv")));
  $("#export-jsonl").addEventListener("click", () => act(() => exportHistory("jsonl")));
  window.addEventListener("online", showTruth);
  window.addEventListener("offline", showTruth);
  setInterval(showTruth, 250);
  if (await signIn()) {
    connect();
  }
});
