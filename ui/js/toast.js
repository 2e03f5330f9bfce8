// Toast notifications, and the routing of alerts into them: views report
// results and failures through alertToast, and the key words pick the colour.

import { icon } from './icons.js';

const TOAST_TYPES = ['info', 'success', 'warning', 'error'];

// Checked in this order: a text with both "failed" and "saved" is an error.
const KEY_WORDS = [
  ['error', ['error', 'failed', 'invalid', 'denied']],
  ['success', ['success', 'saved', 'created', 'issued', 'restored', 'updated', 'adjusted']],
  ['warning', ['confirm', 'warning']],
];

export function toastTypeFor(message) {
  const text = String(message).toLowerCase();
  for (const [type, words] of KEY_WORDS) {
    if (words.some((word) => text.includes(word))) return type;
  }
  return 'info';
}

const HIDE_MS = 300;

function hideToast(toast) {
  if (!toast.isConnected) return;
  toast.classList.add('toast-hide');
  setTimeout(() => toast.remove(), HIDE_MS);
}

export function showToast(message, type = 'info', duration = 4000) {
  let container = document.getElementById('toast-container');
  if (!container) {
    container = document.createElement('div');
    container.id = 'toast-container';
    document.body.appendChild(container);
  }
  const toast = document.createElement('div');
  toast.className = `toast toast-${type}`;
  toast.setAttribute('role', type === 'error' ? 'alert' : 'status');

  toast.appendChild(icon(TOAST_TYPES.includes(type) ? type : 'info', { className: 'toast-icon' }));

  const text = document.createElement('span');
  text.className = 'toast-msg';
  text.textContent = message;
  toast.appendChild(text);

  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'toast-close';
  close.setAttribute('aria-label', 'Close notification');
  close.textContent = '\u00d7';
  close.addEventListener('click', () => hideToast(toast));
  toast.appendChild(close);

  container.appendChild(toast);
  setTimeout(() => hideToast(toast), duration);
  return toast;
}

// An alert as the page shows it: no blocking box, a toast typed by its key
// words. Views call it directly.
export function alertToast(message) {
  const text = message === undefined ? '' : String(message);
  showToast(text, toastTypeFor(text));
}

// Outside contract: the window's alert is replaced for the whole page, so an
// alert from any other script becomes a toast too.
export function installAlertRouting() {
  window.alert = alertToast;
}

// What the back end refused, or a call that failed: always an error toast,
// whatever its words.
export function showError(message) {
  return showToast(message === undefined ? '' : String(message), 'error');
}

// A form's own check, before anything is sent ("Please select a patient.",
// "Please enter a whole number."): an information toast, whatever its words.
// Every form shows its own checks through here, so a note of what to fix
// never looks like a refusal.
export function showInfo(message) {
  return showToast(message === undefined ? '' : String(message), 'info');
}
