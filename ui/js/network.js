// The network badge in the header, the offline lock over a spoke's page
// while its hub is away, and the page's side of the hub link's events.

import { invoke, lastEventOf, listen } from './bridge.js';
import { activeViewId, navigateTo } from './router.js';
import { showToast } from './toast.js';

const RETRY_SETTLE_MS = 1500;

// The link's trouble as the back-end last told it (change-stuck), and the
// badge's last mode and reachability: a peer at the hub's address that is
// not the clinic's hub is named as such, never as the hub being offline.
let trouble = null;
let shown = null;
let offlineText = null;

const unproven = () => Boolean(trouble && typeof trouble === 'object' && trouble.unproven === true);

// mode -> [state class, badge text, lock shown], by whether the hub answers.
function badgeState(mode, online) {
  if (mode === 'standalone') return ['standalone', 'Standalone', false];
  if (mode === 'hub') return ['hub', 'Hub Server', false];
  if (mode === 'spoke') {
    if (unproven()) return ['spoke-offline', 'Hub Not Verified', !online];
    return online ? ['spoke-online', 'Hub Online', false] : ['spoke-offline', 'Hub Offline', true];
  }
  return null;
}

// Sets the badge and the lock together; the last call decides.
export function updateNetworkStatus(mode, online) {
  shown = [mode, online];
  const badge = document.getElementById('network-status-badge');
  if (!badge) return;
  badge.className = 'network-badge';
  const state = badgeState(mode, online);
  if (!state) return;
  const [stateClass, text, locked] = state;
  badge.classList.add(stateClass);
  const textEl = badge.querySelector('.badge-text');
  if (textEl) textEl.textContent = text;
  const lock = document.getElementById('offline-lock-overlay');
  if (!lock) return;
  lock.classList.toggle('hidden', !locked);
  const why = lock.querySelector('p');
  if (!why) return;
  if (offlineText === null) offlineText = why.textContent;
  why.textContent = unproven() ? trouble.cause : offlineText;
}

// Beside the badge, what keeps the desk from its hub: the oldest unsent
// change while the hub keeps failing it (what, since when, the hub's
// answer), or a cause of the link's own (a pull that keeps failing, a peer
// that is not the clinic's hub) with the time it began; hidden once all is
// well (null).
export function showStuckChange(stuck) {
  const wasUnproven = unproven();
  trouble = stuck;
  if (shown && wasUnproven !== unproven()) updateNetworkStatus(...shown);
  const el = document.getElementById('stuck-change');
  if (!el) return;
  const visible = Boolean(stuck) && typeof stuck === 'object';
  el.classList.toggle('hidden', !visible);
  if (!visible) return;
  const since = new Date(Number(stuck.since) * 1000).toLocaleString();
  const text = typeof stuck.cause === 'string'
    ? `${stuck.cause} (since ${since})`
    : `Waiting for the hub since ${since}: ${stuck.what} (${stuck.answer})`;
  el.querySelector('.badge-text').textContent = text;
  el.title = text;
}

function storedSessionToken() {
  try {
    const stored = localStorage.getItem('logged_user');
    return stored === null ? '' : String(JSON.parse(stored).session_token ?? '');
  } catch {
    return '';
  }
}

// Asked once at mount. Called straight through the shell (not the command
// client), so a failure here never signs the user out.
export async function startNetworkStatusCheck() {
  const sessionToken = storedSessionToken();
  let config;
  try {
    config = await invoke('get_network_config', { sessionToken });
  } catch {
    return; // the badge keeps what it shows
  }
  if (!config || typeof config !== 'object') return;
  if (config.mode !== 'spoke') {
    updateNetworkStatus(config.mode, true);
    return;
  }
  let reachable = false;
  if (config.hub_ip) {
    try {
      reachable =
        (await invoke('test_connection', {
          sessionToken,
          hubIp: config.hub_ip,
          hubPort: config.hub_port,
          authToken: config.auth_token,
        })) === true;
    } catch {
      reachable = false;
    }
  }
  updateNetworkStatus('spoke', reachable);
}

function wireRetryButton() {
  const button = document.getElementById('offline-retry-btn');
  if (!button) return;
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    const content = [...button.childNodes].map((n) => n.cloneNode(true));
    button.textContent = 'Retrying...';
    button.disabled = true;
    try {
      await invoke('force_initial_sync', {});
    } catch {
      // silent: the lock lifts when the monitor hears the hub again
    }
    setTimeout(() => {
      button.replaceChildren(...content);
      button.disabled = false;
    }, RETRY_SETTLE_MS);
  });
}

function onLinkEvent(event) {
  if (event === 'hub-connected') updateNetworkStatus('spoke', true);
  else if (event === 'hub-disconnected') updateNetworkStatus('spoke', false);
}

let installed = false;

export function installNetworkListeners() {
  if (installed) return;
  installed = true;
  wireRetryButton();
  listen('hub-connected', ({ event }) => onLinkEvent(event));
  listen('hub-disconnected', ({ event }) => onLinkEvent(event));
  listen('sync-complete', () => {
    const id = activeViewId();
    if (id) navigateTo(id);
  });
  // A queued change the hub will never take (refused: its user lost the
  // right to it, it clashes with the hub's rows, ...).
  listen('change-refused', ({ payload }) => {
    if (typeof payload === 'string') showToast(payload, 'error', 10000);
  });
  listen('change-stuck', ({ payload }) => showStuckChange(payload));
  // Events the shell handed this page before it listened.
  const last = lastEventOf(['hub-connected', 'hub-disconnected']);
  if (last) onLinkEvent(last.event);
  const stuck = lastEventOf(['change-stuck']);
  if (stuck) showStuckChange(stuck.payload);
}
