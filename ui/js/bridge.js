// The page's only road to the shell: command calls, events and the shell's
// own services (dialogs, restart, updater).
//
// Window mode (page served from the kestrova: scheme) needs no credential.
// Headless mode is an HTTP server on 127.0.0.1 that wants the key handed to
// the page in the URL fragment (#key=...) as a bearer token on every call.

import { createSseParser, decodePayload } from './sse.js';

const KEY_STORE = 'kestrova_headless_key';
const windowMode = location.protocol === 'kestrova:';
const headlessKey = windowMode ? '' : takeKey();

// Read the key once. It is kept in sessionStorage so that a reload (which may
// come without the fragment) still works, and dropped from the address bar so
// it does not linger in history.
function takeKey() {
  const match = /(?:^#|&)key=([^&]*)/.exec(location.hash);
  if (match) {
    let key = match[1];
    try {
      key = decodeURIComponent(key);
    } catch {
      // keep the raw text; the server will refuse it if it is wrong
    }
    try {
      sessionStorage.setItem(KEY_STORE, key);
    } catch {
      // storage may be unavailable; the in-memory copy still serves this load
    }
    history.replaceState(null, '', location.pathname + location.search);
    return key;
  }
  try {
    return sessionStorage.getItem(KEY_STORE) || '';
  } catch {
    return '';
  }
}

function authHeaders() {
  return headlessKey ? { Authorization: 'Bearer ' + headlessKey } : {};
}

// A failed command. Its text form is exactly the back-end's text (no "Error: "
// prefix), which the page shows and searches as it is.
export class CommandError extends Error {
  constructor(text) {
    super(text);
    this.name = 'CommandError';
  }

  toString() {
    return this.message;
  }
}

// Call one command by name; resolves with its result, rejects with a
// CommandError carrying its failure text.
export async function invoke(name, args = {}) {
  let response;
  try {
    response = await fetch('/ipc/' + encodeURIComponent(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...authHeaders() },
      body: JSON.stringify(args ?? {}),
      cache: 'no-store',
    });
  } catch (err) {
    throw new CommandError(`Cannot reach the Kestrova back-end for ${name}: ${err && err.message ? err.message : err}`);
  }
  if (response.status !== 200) {
    const reason = response.statusText ? ' ' + response.statusText : '';
    throw new CommandError(`The shell refused ${name} with HTTP ${response.status}${reason}`);
  }
  let body;
  try {
    body = await response.json();
  } catch {
    throw new CommandError(`The shell answered ${name} with a reply that is not JSON`);
  }
  if (body !== null && typeof body === 'object') {
    if (Object.prototype.hasOwnProperty.call(body, 'error')) throw new CommandError(String(body.error));
    if (Object.prototype.hasOwnProperty.call(body, 'ok')) return body.ok;
  }
  throw new CommandError(`The shell answered ${name} with a reply of unknown form`);
}

// ---- Events ----

const handlers = new Map();

// The last payload of each event heard since this page loaded, in the order
// heard: the shell hands a fresh page the link's last event before any view
// has subscribed, and the views ask for it when they do.
const lastHeard = new Map();
let heardCount = 0;

function dispatch(name, payload) {
  lastHeard.set(name, { payload, order: ++heardCount });
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event: name, payload });
    } catch (err) {
      console.error(`Handler of ${name} failed:`, err);
    }
  }
}

// Outside contract: the window shell pushes events by calling this with an
// already parsed value.
window.__kestrovaDispatchEvent = (name, payload) => dispatch(String(name), payload);

const RECONNECT_DELAY_MS = 1000;
let streamStarted = false;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function readEventStream() {
  for (;;) {
    try {
      const response = await fetch('/events', {
        headers: { Accept: 'text/event-stream', ...authHeaders() },
        cache: 'no-store',
      });
      if (response.ok && response.body) {
        const parser = createSseParser((name, data) => dispatch(name, decodePayload(data)));
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(value);
        }
      }
    } catch {
      // dropped or refused: try again below
    }
    await sleep(RECONNECT_DELAY_MS);
  }
}

// Subscribe to a shell event; the handler receives { event, payload }.
// Returns the function that unsubscribes.
export function listen(name, handler) {
  if (!handlers.has(name)) handlers.set(name, new Set());
  handlers.get(name).add(handler);
  if (!windowMode && !streamStarted) {
    streamStarted = true;
    readEventStream();
  }
  return () => {
    const set = handlers.get(name);
    if (set) set.delete(handler);
  };
}

// The most recent of the named events heard so far, as { event, payload },
// or null when none has been heard.
export function lastEventOf(names) {
  let best = null;
  for (const name of names) {
    const seen = lastHeard.get(name);
    if (seen && (!best || seen.order > best.order)) best = { event: name, payload: seen.payload, order: seen.order };
  }
  return best && { event: best.event, payload: best.payload };
}

// ---- Shell services ----

// Native open-file dialog; resolves with the chosen path or null.
export function openFileDialog({ title, filters = [] } = {}) {
  return invoke('plugin:dialog|open', { title, filters, multiple: false });
}

// Native save-file dialog; resolves with the chosen path or null.
export function saveFileDialog({ filters = [], defaultPath } = {}) {
  return invoke('plugin:dialog|save', { filters, defaultPath });
}

// Native message box; kind is "info", "warning" or "error".
export function messageDialog(message, { title, kind } = {}) {
  return invoke('plugin:dialog|message', { title, message, kind });
}

export function restartApp() {
  return invoke('plugin:process|restart', {});
}

export function checkForUpdate() {
  return invoke('plugin:updater|check', {});
}

export function downloadAndInstallUpdate() {
  return invoke('plugin:updater|download_and_install', {});
}
