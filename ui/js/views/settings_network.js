// The settings view's network card: the Standalone, Hub and Spoke panels, the
// hub's address, token and connected devices, installer hand-out to spokes,
// the connection test and Save. Selecting a panel stores nothing; Save does,
// and the new mode takes effect at the next start.

import { apiService, errorText } from '../api.js';
import { invoke, openFileDialog } from '../bridge.js';
import { el, field } from '../dom.js';
import { whileDisabled } from '../forms.js';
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

// A port field as a decimal integer, 7890 when empty. Anything else goes to
// the back-end as it reads, which refuses it: a fraction as the number typed
// (never cut to a port that was not asked for), other text as nothing.
function portOf(input) {
  const text = input.value.trim();
  if (text === '') return DEFAULT_PORT;
  const n = Number(text);
  return Number.isFinite(n) ? n : Number.parseInt(text, 10);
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

// `isShown` tells whether the settings view is on screen: the device list is
// refreshed only while it is.
export function createNetworkCard(user, isShown) {
  const toggles = MODES.map(([mode, label]) => el('button', {
    type: 'button', className: mode === 'standalone' ? 'mode-toggle-btn active' : 'mode-toggle-btn',
    dataset: { mode }, text: label,
  }));
  const toggleGroup = el('div', { id: 'network-mode-toggle-group', className: 'network-mode-toggle' }, toggles);

  // Hub panel.
  const localIp = el('input', { id: 'hub-local-ip', type: 'text', className: 'form-input', readOnly: true, value: 'Loading...' });
  const copyIp = iconButton('btn-copy-local-ip', 'Copy IP Address', 'copy');
  const hubPort = el('input', { id: 'hub-server-port', type: 'number', className: 'form-input', value: String(DEFAULT_PORT), min: '0', max: '65535' });
  const hubToken = el('input', { id: 'hub-auth-token', type: 'text', className: 'form-input monospace', readOnly: true, value: '' });
  const copyToken = iconButton('btn-copy-hub-token', 'Copy Token', 'copy');
  const regenerate = iconButton('btn-regenerate-hub-token', 'Regenerate Token', 'refresh');
  const tokenStatus = el('p', { id: 'hub-token-status', className: 'token-status hidden', style: { color: GREEN } });
  const deviceCount = el('span', { id: 'hub-connected-devices-count', className: 'status-pill completed', text: '0 Active' });
  const deviceList = el('div', { id: 'hub-connected-devices-list', className: 'device-list monospace', text: 'No devices connected.' });
  const uploadWindows = el('button', { type: 'button', id: 'btn-upload-windows-update', className: 'btn btn-secondary' },
    icon('upload', { size: 16 }), 'Upload Windows Update (.exe)');
  const uploadAndroid = el('button', { type: 'button', id: 'btn-upload-android-update', className: 'btn btn-secondary' },
    icon('upload', { size: 16 }), 'Upload Android Update (.apk)');
  const uploadStatus = el('p', { id: 'upload-update-status', className: 'upload-status hidden' });

  const hubPanel = el('div', { id: 'panel-hub', className: 'network-panel' },
    note("This PC is the **central server**. Keep this PC running during clinic hours. Spoke clients will connect using this PC's local IP address."),
    field("This PC's Local IP Address", el('div', { className: 'input-with-buttons' }, localIp, copyIp)),
    field('Port', hubPort),
    field('Network Access Token', el('div', { className: 'input-with-buttons' }, hubToken, copyToken, regenerate)),
    tokenStatus,
    el('div', { className: 'form-group' },
      el('div', { className: 'devices-heading' }, el('label', { text: 'Connected Devices' }), deviceCount),
      deviceList),
    el('div', { className: 'installer-box' },
      el('label', { text: 'Distribute System Updates' }),
      el('p', { className: 'network-note', text: 'Upload new application versions here. Spoke devices will automatically detect and download them.' }),
      el('div', { className: 'installer-buttons' }, uploadWindows, uploadAndroid),
      uploadStatus));

  // Spoke panel.
  const spokeIp = el('input', { id: 'spoke-hub-ip', type: 'text', className: 'form-input', placeholder: 'e.g. 192.168.1.100' });
  const spokePort = el('input', { id: 'spoke-hub-port', type: 'number', className: 'form-input', value: String(DEFAULT_PORT), min: '0', max: '65535' });
  const spokeToken = el('input', { id: 'spoke-auth-token', type: 'text', className: 'form-input monospace' });
  const testButton = el('button', { type: 'button', id: 'btn-test-connection', className: 'btn btn-secondary', text: 'Test Connection' });
  const testResult = el('span', { id: 'connection-test-result', className: 'connection-test-result' });
  const spokePanel = el('div', { id: 'panel-spoke', className: 'network-panel' },
    note("This PC acts as a **client**. It will fetch/write data to the central Hub machine. Enter the Hub's IP and port below."),
    field('Hub IP Address', spokeIp),
    field('Hub Port', spokePort),
    field('Network Access Token', spokeToken),
    el('div', { className: 'connection-test-row' }, testButton, testResult));

  const standalonePanel = el('div', { id: 'panel-standalone', className: 'network-panel active' },
    note('This PC acts as a self-contained station. Data is stored on this machine and is not shared over the network.'));

  const saveButton = el('button', { type: 'button', id: 'btn-save-network-settings', className: 'btn btn-primary', text: 'Save Network Configuration' });
  const saveMessage = el('p', { id: 'save-settings-message', className: 'save-settings-message' });

  const card = el('div', { id: 'settings-card-network', className: 'settings-card glass-panel' },
    el('h3', {}, icon('network', { size: 20, className: 'card-icon' }), 'Multi-Staff LAN Sync Configuration'),
    el('p', { className: 'card-desc', text: 'Set up this PC to collaborate with other staff members. Standalone runs a local database, Hub serves as the central server, and Spoke connects to a Hub.' }),
    toggleGroup, standalonePanel, hubPanel, spokePanel,
    el('div', { className: 'settings-actions' }, saveButton), saveMessage);
  const panels = [standalonePanel, hubPanel, spokePanel];

  let refreshTimer = null;
  let statusTimer = null;

  function stopRefresh() {
    if (refreshTimer !== null) clearInterval(refreshTimer);
    refreshTimer = null;
  }

  function startRefresh() {
    if (refreshTimer === null && isShown()) refreshTimer = setInterval(refreshDevices, DEVICE_REFRESH_MS);
  }

  function selectPanel(mode) {
    for (const button of toggles) button.classList.toggle('active', button.dataset.mode === mode);
    for (const panel of panels) panel.classList.toggle('active', panel.id === `panel-${mode}`);
    if (mode === 'hub') {
      loadLocalIp();
      refreshDevices();
      startRefresh();
    } else {
      stopRefresh();
    }
  }

  async function loadLocalIp() {
    localIp.value = 'Detecting...';
    try {
      const ip = await apiService.getLocalIp(user.session_token);
      localIp.value = ip ? String(ip) : 'Could not detect IP';
    } catch {
      localIp.value = 'Not available';
    }
  }

  async function refreshDevices() {
    let answer;
    try {
      answer = await invoke('get_connected_devices', {});
    } catch {
      return; // the next tick tries again; nothing to tell the user
    }
    const codes = Array.isArray(answer?.device_codes) ? answer.device_codes : [];
    deviceCount.textContent = `${answer?.total_count ?? 0} Active`;
    if (codes.length === 0) deviceList.replaceChildren('No devices connected.');
    else deviceList.replaceChildren(...codes.map((code) => el('div', { className: 'device-code', text: code })));
  }

  function showTokenStatus(text, color, ms) {
    say(tokenStatus, text, color);
    tokenStatus.classList.remove('hidden');
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => tokenStatus.classList.add('hidden'), ms);
  }

  // Applies the stored configuration (the reload's steps 1 to 4); answers
  // whether the device is a spoke.
  function apply(config) {
    const mode = config.mode || 'standalone';
    selectPanel(mode);
    hubToken.value = user.role === 'admin' ? (config.auth_token ?? '') : '';
    if (mode === 'hub') hubPort.value = String(config.hub_port || DEFAULT_PORT);
    if (mode !== 'spoke') return false;
    spokeIp.value = config.hub_ip ?? '';
    spokePort.value = String(config.hub_port || DEFAULT_PORT);
    spokeToken.value = config.auth_token ?? '';
    toggleGroup.classList.add('hidden');
    saveButton.disabled = true;
    saveButton.textContent = 'Network Managed centrally';
    for (const input of [spokeIp, spokePort, spokeToken]) input.readOnly = true;
    return true;
  }

  for (const button of toggles) button.addEventListener('click', () => selectPanel(button.dataset.mode));

  copyIp.addEventListener('click', () => {
    if (localIp.value) copyField(localIp);
  });

  copyToken.addEventListener('click', async () => {
    if (!hubToken.value) return;
    await copyField(hubToken);
    showTokenStatus('✓ Token copied to clipboard!', GREEN, 3000);
  });

  regenerate.addEventListener('click', () => {
    confirmAction('Regenerate Access Token',
      'This will generate a new Network Access Token. Spoke devices will need this new token to connect. Existing spokes will lose connection until updated. Proceed?',
      async () => {
        hubToken.value = newNetworkToken();
        showTokenStatus('New token generated. Click "Save Network Configuration" to apply changes.', PRIMARY, 5000);
      });
  });

  async function uploadInstaller(platform, extension) {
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
      await invoke('upload_spoke_update', { platform, filePath: chosen, sessionToken: user.session_token });
      say(uploadStatus, 'Upload complete! Spokes can now download this update.', PRIMARY);
    } catch (err) {
      say(uploadStatus, `Upload failed: ${errorText(err)}`, DESTRUCTIVE);
    }
  }
  // One upload per button at a time: two copies of one installer would race.
  uploadWindows.addEventListener('click', () => whileDisabled(uploadWindows, () => uploadInstaller('windows', 'exe')));
  uploadAndroid.addEventListener('click', () => whileDisabled(uploadAndroid, () => uploadInstaller('android', 'apk')));

  testButton.addEventListener('click', async () => {
    testResult.className = 'connection-test-result';
    testResult.textContent = 'Testing...';
    try {
      const ok = await apiService.testConnection(spokeIp.value.trim(), portOf(spokePort), spokeToken.value.trim(),
        user.session_token);
      testResult.className = ok === true ? 'connection-test-result success' : 'connection-test-result error';
      testResult.textContent = ok === true ? '✓ Connection successful!' : '✗ Could not connect to Hub.';
    } catch (err) {
      testResult.className = 'connection-test-result error';
      testResult.textContent = `✗ Error: ${withoutErrorPrefix(err)}`;
    }
  });

  saveButton.addEventListener('click', async () => {
    if (saveButton.disabled) return;
    const active = toggles.find((b) => b.classList.contains('active'));
    const mode = active ? active.dataset.mode : 'standalone';
    let hubIp = null;
    let port = DEFAULT_PORT;
    let token = '';
    if (mode === 'hub') {
      port = portOf(hubPort);
      token = hubToken.value.trim();
    } else if (mode === 'spoke') {
      hubIp = spokeIp.value.trim();
      port = portOf(spokePort);
      token = spokeToken.value.trim();
      if (hubIp === '') {
        say(saveMessage, 'Hub IP address is required for Spoke mode.', DESTRUCTIVE);
        return;
      }
    }
    const label = saveButton.textContent;
    saveButton.textContent = 'Saving configuration...';
    saveButton.disabled = true;
    say(saveMessage, '', '');
    try {
      await apiService.setNetworkConfig(mode, hubIp, port, token, user.session_token);
      say(saveMessage, '✓ Network configuration saved. Restart the app for changes to take effect.', GREEN);
    } catch (err) {
      say(saveMessage, `Failed to save: ${withoutErrorPrefix(err)}`, DESTRUCTIVE);
    } finally {
      saveButton.textContent = label;
      saveButton.disabled = false;
    }
  });

  return { card, apply, stopRefresh };
}
