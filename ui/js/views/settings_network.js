// The settings view's network card: the Standalone, Hub and Spoke panels, the
// hub's address, token and connected devices, installer hand-out to spokes,
// the connection test and Save. Selecting a panel stores nothing; Save does,
// and the new mode takes effect at the next start.

import { apiService, errorText } from '../api.js';
import { invoke, openFileDialog } from '../bridge.js';
import { el, field } from '../dom.js';
import { whileDisabled, wholeNumber } from '../forms.js';
import { icon } from '../icons.js';
import { confirmAction } from '../modal.js';
import { newNetworkToken } from '../token.js';

export const DEFAULT_PORT = 7890;
const DEVICE_REFRESH_MS = 5000;
const GREEN = '#10b981';
const PRIMARY = 'var(--primary)';
const DESTRUCTIVE = 'var(--destructive)';
const MUTED = 'var(--muted-foreground)';

const MODES = [['standalone', 'Standalone'], ['hub', 'Hub (Server)'], ['spoke', 'Spoke (Client)']];

// The back-end's failures come as they are; the page's own refusals read "Error: ...".
export const withoutErrorPrefix = (err) => errorText(err).replace('Error: ', '');

export const PORT_TEXT = 'Port must be a whole number from 1 to 65535.';
export const ADDRESS_TEXT = 'Hub IP address must be an IPv4 address, such as 192.168.1.100.';

// A port field as a whole number, 7890 when empty; null for anything that
// is not a port (a fraction is never cut to a port that was not asked for).
function portOf(input) {
  if (input.validity && input.validity.badInput) return null;
  const text = input.value.trim();
  if (text === '') return DEFAULT_PORT;
  const n = wholeNumber(text, NaN);
  return n >= 1 && n <= 65535 ? n : null;
}

// Four numbers from 0 to 255 joined by dots, without leading zeros (which
// some readers take as octal).
export function isIPv4(text) {
  const parts = String(text).split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

function say(node, text, color) {
  node.textContent = text;
  node.style.color = color || '';
}

// A note whose **marked** words are drawn bold (as text nodes: no markup).
function note(text) {
  const parts = text.split(/\*\*(.+?)\*\*/);
  return el('p', { className: 'network-note' }, parts.map((part, i) => (i % 2 ? el('strong', { text: part }) : part)));
}

function iconButton(id, title, shape) {
  return el('button', { type: 'button', id, className: 'btn btn-secondary btn-icon', title, attrs: { 'aria-label': title } },
    icon(shape, { size: 16 }));
}

// Writes text to the clipboard; where the clipboard refuses, the field's text
// is selected and copied the old way.
async function copyField(input) {
  try {
    await navigator.clipboard.writeText(input.value);
  } catch {
    input.select();
    document.execCommand('copy');
  }
}

// The card's nodes, kept in the state: the mode toggles, the three panels,
// Save and its message.
function drawNetworkCard(state) {
  state.toggles = MODES.map(([mode, label]) => el('button', {
    type: 'button', className: mode === 'standalone' ? 'mode-toggle-btn active' : 'mode-toggle-btn',
    dataset: { mode }, text: label,
  }));
  state.toggleGroup = el('div', { id: 'network-mode-toggle-group', className: 'network-mode-toggle' }, state.toggles);
  const standalonePanel = el('div', { id: 'panel-standalone', className: 'network-panel active' },
    note('This PC acts as a self-contained station. Data is stored on this machine and is not shared over the network.'));
  const hubPanel = drawHubPanel(state);
  const spokePanel = drawSpokePanel(state);
  state.panels = [standalonePanel, hubPanel, spokePanel];
  state.saveButton = el('button', { type: 'button', id: 'btn-save-network-settings', className: 'btn btn-primary', text: 'Save Network Configuration' });
  state.saveMessage = el('p', { id: 'save-settings-message', className: 'save-settings-message' });
  state.card = el('div', { id: 'settings-card-network', className: 'settings-card glass-panel' },
    el('h3', {}, icon('network', { size: 20, className: 'card-icon' }), 'Multi-Staff LAN Sync Configuration'),
    el('p', { className: 'card-desc', text: 'Set up this PC to collaborate with other staff members. Standalone runs a local database, Hub serves as the central server, and Spoke connects to a Hub.' }),
    state.toggleGroup, standalonePanel, hubPanel, spokePanel,
    el('div', { className: 'settings-actions' }, state.saveButton), state.saveMessage);
}

function drawHubPanel(state) {
  state.localIp = el('input', { id: 'hub-local-ip', type: 'text', className: 'form-input', readOnly: true, value: 'Loading...' });
  state.copyIp = iconButton('btn-copy-local-ip', 'Copy IP Address', 'copy');
  state.hubPort = el('input', { id: 'hub-server-port', type: 'number', className: 'form-input', value: String(DEFAULT_PORT), min: '1', max: '65535' });
  state.hubToken = el('input', { id: 'hub-auth-token', type: 'text', className: 'form-input monospace', readOnly: true, value: '' });
  state.copyToken = iconButton('btn-copy-hub-token', 'Copy Token', 'copy');
  state.regenerate = iconButton('btn-regenerate-hub-token', 'Regenerate Token', 'refresh');
  state.tokenStatus = el('p', { id: 'hub-token-status', className: 'token-status hidden', style: { color: GREEN } });
  state.deviceCount = el('span', { id: 'hub-connected-devices-count', className: 'status-pill completed', text: '0 Active' });
  state.deviceList = el('div', { id: 'hub-connected-devices-list', className: 'device-list monospace', text: 'No devices connected.' });
  state.uploadWindows = el('button', { type: 'button', id: 'btn-upload-windows-update', className: 'btn btn-secondary' },
    icon('upload', { size: 16 }), 'Upload Windows Update (.exe)');
  state.uploadAndroid = el('button', { type: 'button', id: 'btn-upload-android-update', className: 'btn btn-secondary' },
    icon('upload', { size: 16 }), 'Upload Android Update (.apk)');
  state.uploadStatus = el('p', { id: 'upload-update-status', className: 'upload-status hidden' });

  return el('div', { id: 'panel-hub', className: 'network-panel' },
    note("This PC is the **central server**. Keep this PC running during clinic hours. Spoke clients will connect using this PC's local IP address."),
    field("This PC's Local IP Address", el('div', { className: 'input-with-buttons' }, state.localIp, state.copyIp)),
    field('Port', state.hubPort),
    field('Network Access Token', el('div', { className: 'input-with-buttons' }, state.hubToken, state.copyToken, state.regenerate)),
    state.tokenStatus,
    el('div', { className: 'form-group' },
      el('div', { className: 'devices-heading' }, el('label', { text: 'Connected Devices' }), state.deviceCount),
      state.deviceList),
    el('div', { className: 'installer-box' },
      el('label', { text: 'Distribute System Updates' }),
      el('p', { className: 'network-note', text: 'Upload new application versions here. Spoke devices will automatically detect and download them.' }),
      el('div', { className: 'installer-buttons' }, state.uploadWindows, state.uploadAndroid),
      state.uploadStatus));
}

function drawSpokePanel(state) {
  state.spokeIp = el('input', { id: 'spoke-hub-ip', type: 'text', className: 'form-input', placeholder: 'e.g. 192.168.1.100' });
  state.spokePort = el('input', { id: 'spoke-hub-port', type: 'number', className: 'form-input', value: String(DEFAULT_PORT), min: '1', max: '65535' });
  state.spokeToken = el('input', { id: 'spoke-auth-token', type: 'text', className: 'form-input monospace' });
  state.testButton = el('button', { type: 'button', id: 'btn-test-connection', className: 'btn btn-secondary', text: 'Test Connection' });
  state.testResult = el('span', { id: 'connection-test-result', className: 'connection-test-result' });
  return el('div', { id: 'panel-spoke', className: 'network-panel' },
    note("This PC acts as a **client**. It will fetch/write data to the central Hub machine. Enter the Hub's IP and port below."),
    field('Hub IP Address', state.spokeIp),
    field('Hub Port', state.spokePort),
    field('Network Access Token', state.spokeToken),
    el('div', { className: 'connection-test-row' }, state.testButton, state.testResult));
}

function stopRefresh(state) {
  if (state.refreshTimer !== null) clearInterval(state.refreshTimer);
  state.refreshTimer = null;
}

function startRefresh(state) {
  if (state.refreshTimer === null && state.isShown()) state.refreshTimer = setInterval(() => refreshDevices(state), DEVICE_REFRESH_MS);
}

function selectPanel(state, mode) {
  for (const button of state.toggles) button.classList.toggle('active', button.dataset.mode === mode);
  for (const panel of state.panels) panel.classList.toggle('active', panel.id === `panel-${mode}`);
  if (mode === 'hub') {
    loadLocalIp(state);
    refreshDevices(state);
    startRefresh(state);
  } else {
    stopRefresh(state);
  }
}

async function loadLocalIp(state) {
  const { localIp } = state;
  localIp.value = 'Detecting...';
  try {
    const ip = await apiService.getLocalIp(state.user.session_token);
    localIp.value = ip ? String(ip) : 'Could not detect IP';
  } catch {
    localIp.value = 'Not available';
  }
}

async function refreshDevices(state) {
  let answer;
  try {
    answer = await invoke('get_connected_devices', {});
  } catch {
    return; // the next tick tries again; nothing to tell the user
  }
  const codes = Array.isArray(answer?.device_codes) ? answer.device_codes : [];
  state.deviceCount.textContent = `${answer?.total_count ?? 0} Active`;
  if (codes.length === 0) state.deviceList.replaceChildren('No devices connected.');
  else state.deviceList.replaceChildren(...codes.map((code) => el('div', { className: 'device-code', text: code })));
}

function showTokenStatus(state, text, color, ms) {
  const { tokenStatus } = state;
  say(tokenStatus, text, color);
  tokenStatus.classList.remove('hidden');
  clearTimeout(state.statusTimer);
  state.statusTimer = setTimeout(() => tokenStatus.classList.add('hidden'), ms);
}

// Applies the stored configuration (the reload's steps 1 to 4); answers
// whether the device is a spoke.
function apply(state, config) {
  const mode = config.mode || 'standalone';
  selectPanel(state, mode);
  state.hubToken.value = state.user.role === 'admin' ? (config.auth_token ?? '') : '';
  if (mode === 'hub') state.hubPort.value = String(config.hub_port || DEFAULT_PORT);
  if (mode !== 'spoke') return false;
  state.spokeIp.value = config.hub_ip ?? '';
  state.spokePort.value = String(config.hub_port || DEFAULT_PORT);
  state.spokeToken.value = config.auth_token ?? '';
  state.toggleGroup.classList.add('hidden');
  state.saveButton.disabled = true;
  state.saveButton.textContent = 'Network Managed centrally';
  for (const input of [state.spokeIp, state.spokePort, state.spokeToken]) input.readOnly = true;
  return true;
}

function regenerateToken(state) {
  confirmAction('Regenerate Access Token',
    'This will generate a new Network Access Token. Spoke devices will need this new token to connect. Existing spokes will lose connection until updated. Proceed?',
    async () => {
      state.hubToken.value = newNetworkToken();
      showTokenStatus(state, 'New token generated. Click "Save Network Configuration" to apply changes.', PRIMARY, 5000);
    });
}

async function uploadInstaller(state, platform, extension) {
  const { uploadStatus } = state;
  let chosen;
  try {
    chosen = await openFileDialog({ filters: [{ name: 'Update File', extensions: [extension] }] });
  } catch {
    return;
  }
  if (typeof chosen !== 'string' || chosen === '') return;
  uploadStatus.classList.remove('hidden');
  say(uploadStatus, 'Uploading...', MUTED);
  try {
    // The hub keeps installers only for an administrator's session.
    await invoke('upload_spoke_update', { platform, filePath: chosen, sessionToken: state.user.session_token });
    say(uploadStatus, 'Upload complete! Spokes can now download this update.', PRIMARY);
  } catch (err) {
    say(uploadStatus, `Upload failed: ${errorText(err)}`, DESTRUCTIVE);
  }
}

async function testConnection(state) {
  const { testResult } = state;
  // Checked here, before any connection is tried: the connection library's
  // own words for a bad address or port mean nothing to a clinic.
  const address = state.spokeIp.value.trim();
  const port = portOf(state.spokePort);
  const refused = !isIPv4(address) ? ADDRESS_TEXT : port === null ? PORT_TEXT : null;
  if (refused) {
    testResult.className = 'connection-test-result error';
    testResult.textContent = `✗ ${refused}`;
    return;
  }
  testResult.className = 'connection-test-result';
  testResult.textContent = 'Testing...';
  try {
    const ok = await apiService.testConnection(address, port, state.spokeToken.value.trim(),
      state.user.session_token);
    testResult.className = ok === true ? 'connection-test-result success' : 'connection-test-result error';
    testResult.textContent = ok === true ? '✓ Connection successful!' : '✗ Could not connect to Hub.';
  } catch (err) {
    testResult.className = 'connection-test-result error';
    testResult.textContent = `✗ Error: ${withoutErrorPrefix(err)}`;
  }
}

async function save(state) {
  const { saveButton, saveMessage } = state;
  if (saveButton.disabled) return;
  const active = state.toggles.find((b) => b.classList.contains('active'));
  const mode = active ? active.dataset.mode : 'standalone';
  let hubIp = null;
  let port = DEFAULT_PORT;
  let token = '';
  if (mode === 'hub') {
    port = portOf(state.hubPort);
    token = state.hubToken.value.trim();
  } else if (mode === 'spoke') {
    hubIp = state.spokeIp.value.trim();
    port = portOf(state.spokePort);
    token = state.spokeToken.value.trim();
    if (hubIp === '') {
      say(saveMessage, 'Hub IP address is required for Spoke mode.', DESTRUCTIVE);
      return;
    }
    if (!isIPv4(hubIp)) {
      say(saveMessage, ADDRESS_TEXT, DESTRUCTIVE);
      return;
    }
  }
  if (port === null) {
    say(saveMessage, PORT_TEXT, DESTRUCTIVE);
    return;
  }
  const label = saveButton.textContent;
  saveButton.textContent = 'Saving configuration...';
  saveButton.disabled = true;
  say(saveMessage, '', '');
  try {
    await apiService.setNetworkConfig(mode, hubIp, port, token, state.user.session_token);
    say(saveMessage, '✓ Network configuration saved. Restart the app for changes to take effect.', GREEN);
  } catch (err) {
    say(saveMessage, `Failed to save: ${withoutErrorPrefix(err)}`, DESTRUCTIVE);
  } finally {
    saveButton.textContent = label;
    saveButton.disabled = false;
  }
}

function wireNetworkCard(state) {
  for (const button of state.toggles) button.addEventListener('click', () => selectPanel(state, button.dataset.mode));
  state.copyIp.addEventListener('click', () => {
    if (state.localIp.value) copyField(state.localIp);
  });
  state.copyToken.addEventListener('click', async () => {
    if (!state.hubToken.value) return;
    await copyField(state.hubToken);
    showTokenStatus(state, '✓ Token copied to clipboard!', GREEN, 3000);
  });
  state.regenerate.addEventListener('click', () => regenerateToken(state));
  // One upload per button at a time: two copies of one installer would race.
  const { uploadWindows, uploadAndroid } = state;
  uploadWindows.addEventListener('click', () => whileDisabled(uploadWindows, () => uploadInstaller(state, 'windows', 'exe')));
  uploadAndroid.addEventListener('click', () => whileDisabled(uploadAndroid, () => uploadInstaller(state, 'android', 'apk')));
  state.testButton.addEventListener('click', () => testConnection(state));
  state.saveButton.addEventListener('click', () => save(state));
}

// `isShown` tells whether the settings view is on screen: the device list is
// refreshed only while it is.
export function createNetworkCard(user, isShown) {
  const state = {
    user,
    isShown,
    refreshTimer: null, // the device list's refresh while the hub panel is shown
    statusTimer: null, // hides the token's status line
  };
  drawNetworkCard(state);
  wireNetworkCard(state);
  return { card: state.card, apply: (config) => apply(state, config), stopRefresh: () => stopRefresh(state) };
}
