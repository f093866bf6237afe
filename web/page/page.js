// The page of a host's relay boards: the boards and their relays as the
// daemon's event stream says they are, commands sent through its JSON API,
// and the last commands carried out through any of its faces. Every text
// that comes from the network is set as textContent, never as markup.

import { chooseLanguage, textsFor } from "./texts.js";
import { openStream } from "./stream.js";

const KEPT_COMMANDS = 50;

const language = chooseLanguage(navigator.languages && navigator.languages.length
  ? navigator.languages : [navigator.language]);
const t = textsFor(language);
const timeFormat = new Intl.DateTimeFormat(language, {
  hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
});

const boardsEl = document.getElementById("boards");
const noBoardsEl = document.getElementById("no-boards");
const commandsEl = document.getElementById("commands");
const noCommandsEl = document.getElementById("no-commands");
const linkEl = document.getElementById("link");
const linkTextEl = document.getElementById("link-text");
const announceEl = document.getElementById("announce");
const boardTemplate = document.getElementById("board-template");
const relayTemplate = document.getElementById("relay-template");

// id → { data, el, ...its parts }
const boards = new Map();
let live = false; // a snapshot came on the open connection
let everLive = false;
let nextSerial = 1;

function fillTexts(root) {
  for (const el of root.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
}

// Messages for the live region, gathered within one task so that a burst of
// changes is read as one. The region is emptied first and filled a frame
// later, so that the same message twice in a row is read twice.
let sayQueue = [];
function say(text) {
  if (sayQueue.push(text) === 1) {
    setTimeout(() => {
      const shown = sayQueue.length > 6 ? sayQueue.slice(0, 6).concat("…") : sayQueue;
      sayQueue = [];
      announceEl.textContent = "";
      requestAnimationFrame(() => {
        announceEl.textContent = shown.join(" ");
      });
    }, 0);
  }
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function relayCount(data) {
  const count = Number.isInteger(data.relays) ? data.relays : 0;
  const states = Array.isArray(data.states) ? data.states.length : 0;
  return Math.max(0, Math.min(64, count || states));
}

function stateOf(data, relay) {
  const value = Array.isArray(data.states) ? data.states[relay - 1] : null;
  return value === true ? "on" : value === false ? "off" : "unknown";
}

// ---- commands to the daemon ------------------------------------------------

async function post(board, path, body) {
  const url = "api/boards/" + encodeURIComponent(board.data.id) + "/" + path;
  let response;
  try {
    response = await fetch(url, {
      method: "POST",
      body,
      headers: body === undefined ? {} : { "Content-Type": "text/plain" },
      cache: "no-store",
    });
  } catch {
    showError(board, t("unreachable"));
    return;
  }
  if (response.ok) {
    showError(board, "");
    return;
  }
  let message = "HTTP " + response.status;
  try {
    const answer = await response.json();
    if (answer && typeof answer.error === "string" && answer.error) message = answer.error;
  } catch {
    // no JSON error: the status says it
  }
  showError(board, message);
}

function showError(board, message) {
  board.error.textContent = message;
  board.error.hidden = !message;
  if (message) say(t("saidFailed", board.data.id, message));
}

function usable(board) {
  return live && board.data.available !== false;
}

// ---- one board --------------------------------------------------------------

function makeBoard(data) {
  const el = boardTemplate.content.firstElementChild.cloneNode(true);
  fillTexts(el);
  const serial = nextSerial++;
  const board = {
    data,
    el,
    title: el.querySelector(".board-title"),
    badgeText: el.querySelector(".badge-text"),
    kind: el.querySelector(".kind"),
    serial: el.querySelector(".serial"),
    port: el.querySelector(".port"),
    relays: el.querySelector(".relays"),
    allOn: el.querySelector(".all-on"),
    allOff: el.querySelector(".all-off"),
    pulseForm: el.querySelector(".pulse"),
    pulseRelay: el.querySelector(".pulse select"),
    pulseMs: el.querySelector(".pulse input"),
    pulseButton: el.querySelector(".pulse button"),
    error: el.querySelector(".error"),
    switches: [],
  };
  board.title.id = "board-" + serial + "-title";
  el.setAttribute("aria-labelledby", board.title.id);
  board.relays.setAttribute("aria-labelledby", board.title.id);
  for (const button of [board.allOn, board.allOff, board.pulseButton])
    button.setAttribute("aria-describedby", board.title.id);

  board.allOn.addEventListener("click", () => {
    if (usable(board)) post(board, "all", "on");
  });
  board.allOff.addEventListener("click", () => {
    if (usable(board)) post(board, "all", "off");
  });
  board.pulseForm.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!usable(board)) return;
    const ms = Number(board.pulseMs.value);
    if (!Number.isInteger(ms) || ms < 1) {
      showError(board, t("pulseBadLength"));
      board.pulseMs.focus();
      return;
    }
    post(board, "relays/" + board.pulseRelay.value + "/pulse?ms=" + ms);
  });
  updateBoard(board, data);
  return board;
}

function makeSwitch(board, relay) {
  const button = relayTemplate.content.firstElementChild.cloneNode(true);
  button.querySelector(".relay-name").textContent = t("relay", relay);
  button.dataset.relay = String(relay);
  button.addEventListener("click", () => {
    if (!usable(board)) return;
    post(board, "relays/" + relay, button.getAttribute("aria-checked") === "true" ? "off" : "on");
  });
  return button;
}

function setSwitch(button, state) {
  button.dataset.state = state;
  button.setAttribute("aria-checked", state === "on" ? "true" : "false");
  const stateEl = button.querySelector(".relay-state");
  stateEl.textContent = t(state);
  // The switch's role carries on and off; only an unknown state is said in
  // its name.
  if (state === "unknown") stateEl.removeAttribute("aria-hidden");
  else stateEl.setAttribute("aria-hidden", "true");
}

function updateBoard(board, data) {
  board.data = data;
  board.title.textContent = text(data.id);
  board.kind.textContent = text(data.kind);
  board.serial.textContent = text(data.serial);
  board.port.textContent = text(data.port);
  board.serial.parentElement.hidden = !text(data.serial);
  board.port.parentElement.hidden = !text(data.port);

  const count = relayCount(data);
  if (board.switches.length !== count) {
    const focused = board.switches.indexOf(document.activeElement);
    board.switches = [];
    board.relays.replaceChildren();
    const chosen = board.pulseRelay.value;
    board.pulseRelay.replaceChildren();
    for (let relay = 1; relay <= count; ++relay) {
      const button = makeSwitch(board, relay);
      board.switches.push(button);
      board.relays.append(button);
      const option = document.createElement("option");
      option.value = String(relay);
      option.textContent = String(relay);
      board.pulseRelay.append(option);
    }
    if (chosen && Number(chosen) <= count) board.pulseRelay.value = chosen;
    if (focused >= 0 && board.switches.length) board.switches[Math.min(focused, count - 1)].focus();
  }
  board.switches.forEach((button, i) => setSwitch(button, stateOf(data, i + 1)));
  showUsable(board);
}

// Availability and whether the daemon is there, on the board's mark and its
// controls. Controls are marked aria-disabled rather than disabled so that a
// focused one keeps the focus while the board is away.
function showUsable(board) {
  const available = board.data.available !== false;
  board.el.dataset.available = String(available);
  board.el.dataset.stale = String(!live);
  const unplugged = board.data.present === false;
  board.el.dataset.present = String(!unplugged);
  board.badgeText.textContent =
    !live ? t("stale") : available ? t("available") : unplugged ? t("unplugged") : t("unavailable");
  const disabled = String(!usable(board));
  for (const control of [...board.switches, board.allOn, board.allOff, board.pulseButton])
    control.setAttribute("aria-disabled", disabled);
}

function addBoard(data) {
  const board = makeBoard(data);
  boards.set(data.id, board);
  boardsEl.append(board.el);
  return board;
}

// An unplugged board stays on the page, marked so, until it comes back or a
// snapshot no longer lists it: a board that vanishes from the screen would
// leave its user wondering where it went.
function unplugBoard(id) {
  const board = boards.get(id);
  if (!board) return;
  updateBoard(board, { ...board.data, present: false, available: false });
}

function removeBoard(id) {
  const board = boards.get(id);
  if (!board) return;
  const hadFocus = board.el.contains(document.activeElement);
  board.el.remove();
  boards.delete(id);
  if (hadFocus) {
    const first = boardsEl.querySelector("button");
    if (first) first.focus();
  }
}

function showEmpty() {
  noBoardsEl.hidden = !(live && boards.size === 0);
}

// ---- events -----------------------------------------------------------------

function validBoard(data) {
  return data && typeof data === "object" && typeof data.id === "string" && data.id !== "";
}

function onSnapshot(list) {
  const seen = new Set();
  for (const data of Array.isArray(list) ? list : []) {
    if (!validBoard(data) || seen.has(data.id)) continue;
    seen.add(data.id);
    const known = boards.get(data.id);
    if (known) {
      updateBoard(known, data);
      boardsEl.append(known.el); // in the daemon's order
    } else {
      addBoard(data);
    }
  }
  for (const id of [...boards.keys()]) if (!seen.has(id)) removeBoard(id);
}

function onBoard(change, data) {
  if (!validBoard(data)) return;
  const known = boards.get(data.id);
  if (!known) {
    addBoard(data);
    say(t("saidArrived", data.id));
    return;
  }
  const before = known.data;
  updateBoard(known, data);
  const wasAvailable = before.available !== false;
  const isAvailable = data.available !== false;
  if (change === "arrival" && before.present === false) {
    say(t(isAvailable ? "saidAvailable" : "saidArrived", data.id));
  } else if (wasAvailable !== isAvailable) {
    say(t(isAvailable ? "saidAvailable" : "saidUnavailable", data.id));
  } else if (change === "arrival") {
    say(t("saidArrived", data.id));
  }
  for (let relay = 1; relay <= relayCount(data); ++relay) {
    const state = stateOf(data, relay);
    if (state !== stateOf(before, relay)) say(t("saidState", data.id, relay, t(state)));
  }
}

function commandTime(value) {
  let date = null;
  if (typeof value === "number" && Number.isFinite(value)) {
    date = new Date(value < 1e11 ? value * 1000 : value); // seconds or milliseconds
  } else if (typeof value === "string" && value) {
    date = new Date(value);
  }
  return date && !Number.isNaN(date.getTime()) ? date : new Date();
}

function onCommand(event) {
  const li = document.createElement("li");
  li.className = "command";
  li.dataset.ok = String(event.ok !== false);
  const when = commandTime(event.time);
  const time = document.createElement("time");
  time.dateTime = when.toISOString();
  time.textContent = timeFormat.format(when);
  const who = document.createElement("span");
  who.className = "command-board";
  who.textContent = text(event.id);
  const what = document.createElement("span");
  what.className = "command-what";
  const relay = Number.isInteger(event.relay) && event.relay > 0 ? t("relayShort", event.relay) : t("allRelays");
  // A command on every relay is "all-on" or "all-off".
  const action = text(event.action).toLowerCase().replace(/^all-/, "");
  const actionText = ["on", "off", "toggle", "pulse"].includes(action) ? t("action_" + action) : text(event.action);
  what.textContent = relay + " · " + actionText;
  const result = document.createElement("span");
  result.className = "command-result";
  result.textContent = event.ok === false ? t("failed", text(event.error)) : t("done");
  li.append(time, who, what, result);
  commandsEl.prepend(li);
  while (commandsEl.children.length > KEPT_COMMANDS) commandsEl.lastElementChild.remove();
  noCommandsEl.hidden = true;
}

function onEvent(event) {
  switch (event.type) {
    case "snapshot":
      onSnapshot(event.boards);
      // The daemon's last commands, oldest first: they replace the list, so
      // that a stream opened again shows none twice.
      if (Array.isArray(event.commands)) {
        commandsEl.replaceChildren();
        event.commands.forEach(onCommand);
        noCommandsEl.hidden = commandsEl.children.length > 0;
      }
      if (!live) {
        live = true;
        if (everLive) say(t("saidBack"));
        // For the page's benchmark: a frame callback runs before the next
        // paint, a task it queues after it, when the boards are on the screen.
        else requestAnimationFrame(() => setTimeout(() => performance.mark("relaydesk-boards-shown"), 0));
        everLive = true;
        showLink("live");
      }
      break;
    case "board":
      if (live) onBoard(event.change, event.board);
      break;
    case "removed":
      if (live && boards.has(event.id)) {
        unplugBoard(event.id);
        say(t("saidRemoved", event.id));
      }
      break;
    case "command":
      if (live) onCommand(event);
      break;
    default:
      break; // a kind of event this page does not know
  }
  for (const board of boards.values()) showUsable(board);
  showEmpty();
}

function showLink(state) {
  linkEl.dataset.state = state;
  linkTextEl.textContent = t(state === "live" ? "linkLive" : state === "away" ? "linkAway" : "linkConnecting");
  document.body.dataset.link = state;
}

function onLink(state) {
  if (state === "open") return; // live once the snapshot is in
  if (state === "away" && live) {
    live = false;
    say(t("saidAway"));
    for (const board of boards.values()) showUsable(board);
  }
  // An error before the first snapshot shows the daemon away as well.
  showLink(state === "connecting" && !everLive ? "connecting" : "away");
}

document.documentElement.lang = language;
document.title = t("docTitle");
fillTexts(document.body);
openStream("api/events", onEvent, onLink);
