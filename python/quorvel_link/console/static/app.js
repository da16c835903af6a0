// The lab console page: live state over a WebSocket, actions as JSON POSTs
// to the console (same origin; the session cookie goes with them).
"use strict";

const $ = (selector, root = document) => root.querySelector(selector);
const SETTINGS = ["amplitude", "pulse_width", "frequency"];
let state = null;
let socket = null;
let retry = 500;

// ------------------------------------------------------------------ requests

async function post(path, body = {}) {
  const response = await fetch(path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    credentials: "same-origin",
  });
  let data = {};
  try { data = await response.json(); } catch (e) { data = { error: `${path}: HTTP ${response.status}` }; }
  if (!response.ok) {
    throw new Error(data.error || `${path}: HTTP ${response.status}`);
  }
  return data;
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
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.addEventListener("open", () => { retry = 500; });
  socket.addEventListener("message", (event) => {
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
    const link = $("#link");
    link.dataset.state = "lost";
    link.textContent = "console unreachable: reconnecting…";
    setTimeout(connect, retry);
    retry = Math.min(retry * 2, 5000);
  });
}

function text(id, value) {
  $(id).textContent = value === null || value === undefined ? "–" : String(value);
}

function render(next) {
  state = next;
  const device = state.device || {};
  text("#serial", device.serial);
  text("#model", device.model);
  text("#firmware", device.firmware);
  text("#battery", state.battery === null ? null : `${state.battery} %`);
  showClock();
  text("#port", state.port);
  text("#ceiling", state.ceiling === null ? "none (0-255)" : `amplitude at most ${state.ceiling}`);
  text("#deadman", `stops both channels ${state.deadman} s after the last page closes`);
  const link = $("#link");
  link.dataset.state = state.link;
  link.textContent = state.link === "connected" ? `connected to ${device.serial || "stimulator"}`
    : state.link === "failing" ? state.link_error : state.link;
  link.title = state.link_error || "";
  $("#arm").checked = state.armed;
  for (const [number, channel] of Object.entries(state.channels)) {
    renderChannel(number, channel);
  }
  renderProgress(state.busy, state.progress);
}

// The stimulator's clock as last read, advanced by the time since the read.
function showClock() {
  if (!state || !state.clock) {
    text("#clock", null);
    return;
  }
  const [day, time] = state.clock.split("T");
  const [h, m, s] = time.split(":").map(Number);
  const [y, mo, d] = day.split("-").map(Number);
  const read = new Date(y, mo - 1, d, h, m, s);
  const shown = new Date(read.getTime() + Math.max(0, Date.now() - state.clock_read_at * 1000));
  const pad = (n) => String(n).padStart(2, "0");
  text("#clock", `${shown.getFullYear()}-${pad(shown.getMonth() + 1)}-${pad(shown.getDate())} ` +
    `${pad(shown.getHours())}:${pad(shown.getMinutes())}:${pad(shown.getSeconds())}`);
}

function renderChannel(number, channel) {
  const card = $(`.channel[data-channel="${number}"]`);
  const running = $(".running", card);
  running.dataset.on = String(channel.stimulating === true);
  running.textContent = channel.stimulating === null ? "unknown" : channel.stimulating ? "stimulating" : "off";
  for (const name of SETTINGS) {
    const [low, high] = state.ranges[name];
    const top = name === "amplitude" && state.ceiling !== null ? Math.min(high, state.ceiling) : high;
    $(`.range[data-setting="${name}"]`, card).textContent =
      name === "amplitude" && state.ceiling !== null ? `(${low}-${high}, ceiling ${top})` : `(${low}-${high})`;
    $(`output[data-setting="${name}"]`, card).textContent = channel[name] === null ? "–" : channel[name];
    const input = $(`input[name="${name}"]`, card);
    if (input.value === "" && channel[name] !== null) {
      input.value = channel[name];
    }
  }
  $(".start", card).disabled = !(state.armed && state.link === "connected");
}

function renderProgress(busy, progress) {
  const box = $("#progress-box");
  if (!busy || !progress) {
    return;
  }
  box.hidden = false;
  const bar = $("#progress");
  if (progress.announced) {
    bar.max = progress.announced;
    bar.value = progress.read;
    $("#progress-text").textContent = `${busy}: ${progress.read} of ${progress.announced} records`;
  } else {
    bar.removeAttribute("value");
    $("#progress-text").textContent = `${busy}: ${progress.read} records`;
  }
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
    $(".start", card).addEventListener("click", () => act(() => post("/api/start", { channel: number })));
    $(".stop", card).addEventListener("click", () => act(() => post("/api/stop", { channel: number })));
    template.parentElement.append(card);
  }
}

async function setChannel(number, card) {
  for (const name of SETTINGS) {
    const input = $(`input[name="${name}"]`, card);
    const value = Number(input.value);
    if (input.value.trim() === "" || !Number.isInteger(value)) {
      throw new Error(`${name.replace("_", " ")} on channel ${number}: enter a whole number; nothing was sent`);
    }
    if (state && state.channels[number][name] === value) {
      continue;
    }
    await post("/api/set", { channel: number, setting: name, value });
  }
}

// ------------------------------------------------------------------ stop, arm

function stopAll() {
  act(() => post("/api/stop-all"));
}

// ------------------------------------------------------------------ history

async function readHistory() {
  const result = await post("/api/history");
  $("#progress-box").hidden = false;
  $("#progress-text").textContent = `history read: ${result.records.length} records`;
  drawTimeline(result.records);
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
  const result = await post("/api/export", { format });
  if (!result.written) {
    throw new Error("export: the stimulator has no history records; no file");
  }
  const link = document.createElement("a");
  link.href = result.url;
  link.download = "";
  document.body.append(link);
  link.click();
  link.remove();
  $("#progress-text").textContent = `exported ${result.written} records as ${format.toUpperCase()}`;
}

// ------------------------------------------------------------------ start

document.addEventListener("DOMContentLoaded", () => {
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
    act(() => post("/api/arm", { armed })).then((result) => {
      if (result === null) { event.target.checked = !armed; }
    });
  });
  $("#read-history").addEventListener("click", () => act(readHistory));
  $("#export-csv").addEventListener("click", () => act(() => exportHistory("csv")));
  $("#export-jsonl").addEventListener("click", () => act(() => exportHistory("jsonl")));
  setInterval(showClock, 1000);
  connect();
});
