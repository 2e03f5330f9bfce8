// Application updates on the page: the quiet check after sign-in with its
// "Restart to Update" button, the manual check of the settings view's
// Application Updates card, and the lock a spoke shows while its hub runs
// a newer version (an older hub is only reported). The feed, the download
// and the signature check are the shell's update component; the installer
// from the hub is the back-end's.

import {
  checkForUpdate, downloadAndInstallUpdate, invoke, listen, restartApp,
} from './bridge.js';
import { el } from './dom.js';
import { icon } from './icons.js';
import { showToast } from './toast.js';

const AUTO_CHECK_DELAY_MS = 3000;
const GREEN = '#10b981';
const MUTED = 'var(--muted-foreground)';
const DESTRUCTIVE = 'var(--destructive)';

function failureText(err) {
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Restart into the installed release; a shell that cannot restart gets a
// reload, which at least drops the page's state.
async function restartOrReload() {
  try {
    await restartApp();
  } catch {
    location.reload();
  }
}

// ---- Automatic check ----

// Once per page load, shortly after sign-in: a newer release is installed
// without asking, and the header button offers the restart. Every failure is
// silent and waits for the next page load.
export function startUpdateCheck() {
  const ready = document.getElementById('btn-update-ready');
  if (ready) ready.addEventListener('click', restartOrReload);
  setTimeout(async () => {
    try {
      const update = await checkForUpdate();
      if (!update || update.available !== true) return;
      await downloadAndInstallUpdate();
      if (ready) {
        ready.classList.remove('hidden');
        ready.style.display = 'flex';
      }
    } catch {
      // nothing is shown: the manual check reports failures
    }
  }, AUTO_CHECK_DELAY_MS);
}

// ---- Manual check (settings card) ----

function say(line, text, colour) {
  line.textContent = text;
  line.style.color = colour;
}

// Each click runs a check of its own; the button stays enabled.
async function checkNow(line) {
  say(line, 'Checking for updates...', MUTED);
  try {
    const update = await checkForUpdate();
    if (!update || update.available !== true) {
      say(line, 'You are on the latest version.', GREEN);
      return;
    }
    say(line, `Update ${update.version} available! Downloading...`, GREEN);
    await downloadAndInstallUpdate();
  } catch (err) {
    // A feed without a package for this platform reads as "not found".
    const text = failureText(err).toLowerCase();
    if (text.includes('404') || text.includes('not found')) {
      say(line, 'You are already on the newest version!', GREEN);
    } else {
      say(line, 'Oops! We could not reach the update server. Please check your internet and try again.', DESTRUCTIVE);
    }
    return;
  }
  say(line, 'Update downloaded! Restarting...', GREEN);
  await restartOrReload();
}

// The settings view's last card, its button wired.
export function updateCard() {
  const message = el('span', { id: 'check-updates-message', className: 'check-updates-message' });
  const button = el('button', {
    type: 'button', id: 'btn-check-updates', className: 'btn btn-primary', text: 'Check for Updates',
    onclick: () => checkNow(message),
  });
  return el('div', { id: 'settings-card-updates', className: 'settings-card glass-panel update-card' },
    el('div', { className: 'update-card-title' },
      icon('refresh', { className: 'update-card-icon' }),
      el('h3', { text: 'Application Updates' })),
    el('p', { className: 'card-desc', text: 'Check for the latest updates and enhancements for Kestrova.' }),
    el('div', { className: 'update-card-actions' }, button, message));
}

// ---- Update lock (spoke whose hub runs another version) ----

function buildLock(overlay) {
  overlay.replaceChildren(
    el('div', { className: 'modal-content glass-panel update-lock-card' },
      icon('download', { size: 48, className: 'update-lock-icon' }),
      el('h2', { text: 'System Update Available' }),
      el('p', { text: 'A mandatory update is required to maintain compatibility with the Hub.' }),
      el('div', { className: 'update-lock-info' },
        el('div', {}, el('strong', { text: 'Hub Version:' }), ' ',
          el('span', { id: 'update-hub-version', text: '...' })),
        el('div', { className: 'update-lock-note', text: 'Downloading update locally over Wi-Fi.' })),
      el('button', {
        type: 'button', id: 'update-download-btn', className: 'btn btn-primary update-lock-btn',
        text: 'Restart to Update →',
      }),
      el('p', { id: 'update-status-text', className: 'update-status-text hidden', text: 'Downloading... Please wait.' })));
}

// The hub's installer: "windows" ends this program when the installer
// starts; "android" answers the address of the hub's package.
async function downloadFromHub(button, status) {
  const platform = navigator.userAgent.toLowerCase().includes('android') ? 'android' : 'windows';
  status.classList.remove('hidden');
  button.disabled = true;
  button.textContent = 'Downloading...';
  try {
    const answer = await invoke('download_and_install_update', { platform });
    if (platform === 'android' && typeof answer === 'string') openHubDownload(answer);
  } catch (err) {
    status.textContent = 'Failed to download update: ' + failureText(err);
    button.disabled = false;
    button.textContent = 'Retry Update →';
  }
}

// Only a web address is followed: the text comes from the back-end, and a
// script address must never run in the page.
function openHubDownload(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') location.href = url.href;
}

// Once per page load, from mountApp. The lock is never hidden again: only
// the installer (which ends the program) or a reload lifts it.
export function installUpdateListeners() {
  const overlay = document.getElementById('update-lock-overlay');
  if (!overlay) return;
  buildLock(overlay);
  const button = document.getElementById('update-download-btn');
  const status = document.getElementById('update-status-text');
  button.addEventListener('click', () => downloadFromHub(button, status));
  listen('version-mismatch', ({ payload }) => {
    document.getElementById('update-hub-version').textContent = payload === undefined || payload === null
      ? '' : String(payload);
    overlay.classList.remove('hidden');
  });
  // A hub of an older release than this desk: no installer of the hub's can
  // help, so the desk is not locked; it says what to do instead, once for
  // each version it hears (the monitor repeats the event on every pass).
  let toldOlder = null;
  listen('hub-older', ({ payload }) => {
    const version = payload === undefined || payload === null ? '' : String(payload);
    if (version === toldOlder) return;
    toldOlder = version;
    showToast(`The hub runs an older release, ${version}; update the hub.`, 'warning', 15000);
  });
}
