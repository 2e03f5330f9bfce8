// The settings view's database card (export and import through the native
// dialogs the back-end opens) and cloud backup card (clinic name, the master
// recovery key behind a password, a backup now, a restore).
//
// The cloud commands are called through the shell directly, not the command
// client: an expired session shows as their failure text instead of signing
// the user out.

import { apiService, errorText } from '../api.js';
import { invoke } from '../bridge.js';
import { el, field, formButtons, formTitle, localDateTime } from '../dom.js';
import { whileDisabled } from '../forms.js';
import { icon } from '../icons.js';
import { confirmAction } from '../modal.js';
import { plainWords } from '../plain.js';
import { withoutErrorPrefix } from './settings_network.js';
import { alertToast, showError, showInfo } from '../toast.js';

const GREEN = '#10b981';
const DESTRUCTIVE = 'var(--destructive)';
const NO_CLINIC_NAME = 'UnknownClinic';

const CLOUD_DESCRIPTION = "Your database is automatically locked with a highly secure master password and silently backed up to the cloud every 6 hours. Only you hold the key, so nobody else can ever read your clinic's data.";
const NOT_SET_UP = 'Cloud backup is not set up on this computer.';
const KEY_HELP = 'This was automatically generated for you. You only need this if your computer breaks and you need to restore your database on a new PC.';

const UNREACHABLE = 'Cloud backup service is currently unreachable. Please check your internet connection and try again later.';
const NO_BACKUP = 'No backup found for this clinic. Please check the clinic name.';
const WRONG_KEY = 'Invalid Master Recovery Key. Please ensure you entered it exactly as provided.';

const unreachable = (text) => text.includes('Failed to get presigned URL') || text.includes('error sending request for url');
// The download's status is read, not any 404 in the text: a refusal that
// names its figures (404 MiB free, say) is shown as it is.
const noBackupFound = (text) => /Download failed with status: 404\b/.test(text);

// What a failed backup says: the back-end's text, or the plain words for an
// unreachable service.
export function backupFailureText(err) {
  const text = withoutErrorPrefix(err);
  return unreachable(text) ? UNREACHABLE : text;
}

// What a failed restore says; the first rule that applies wins.
export function restoreFailureText(err) {
  const text = withoutErrorPrefix(err);
  if (unreachable(text)) return UNREACHABLE;
  if (noBackupFound(text)) return NO_BACKUP;
  if (text.toLowerCase().includes('decryption') || text.includes('MAC')) return WRONG_KEY;
  return text;
}

function say(node, text, color) {
  node.textContent = text;
  node.style.color = color || '';
}

// Export and import are the administrator's (the back end refuses everyone
// else), so only an administrator is offered them.
export function createDatabaseCard() {
  const exportButton = el('button', { type: 'button', id: 'btn-export-db', className: 'btn btn-primary', text: 'Export Data Backup' });
  const importButton = el('button', { type: 'button', id: 'btn-import-db', className: 'btn btn-secondary', text: 'Import Data Backup' });
  const status = el('p', { id: 'backup-status-message', className: 'save-settings-message' });
  const card = el('div', { id: 'settings-card-database', className: 'settings-card glass-panel' },
    el('h3', {}, icon('database', { size: 20, className: 'card-icon' }), 'Database Backups & Portability'),
    el('p', { className: 'card-desc', text: "Manually back up or restore the clinic's database file to secure your records or move them to a new PC if this one fails." }),
    el('div', { className: 'settings-actions' }, exportButton, importButton),
    status);

  // One export at a time: a second click while the dialog is open does nothing.
  exportButton.addEventListener('click', () => whileDisabled(exportButton, async () => {
    say(status, 'Opening file dialog...', '');
    try {
      const text = await apiService.exportDatabase();
      say(status, `✓ ${text}`, GREEN);
    } catch (err) {
      say(status, `Export failed: ${withoutErrorPrefix(err)}`, DESTRUCTIVE);
    }
  }));

  importButton.addEventListener('click', () => {
    confirmAction('Import Database',
      'This will REPLACE all current data with the selected backup file. This cannot be undone. Are you sure?',
      async () => {
        say(status, 'Opening file picker...', '');
        try {
          const text = await apiService.importDatabase();
          say(status, `✓ ${text}`, GREEN);
        } catch (err) {
          say(status, `Import failed: ${withoutErrorPrefix(err)}`, DESTRUCTIVE);
        }
      });
  });

  return { card };
}

// The card's nodes, kept in the state.
function drawCloudCard(state) {
  state.clinicName = el('input', { id: 'cloud-clinic-name', type: 'text', className: 'form-input', placeholder: 'Enter clinic name...' });
  state.saveName = el('button', { type: 'button', id: 'btn-save-clinic-name', className: 'btn btn-secondary', text: 'Save' });
  state.reveal = el('button', { type: 'button', id: 'btn-reveal-recovery-key', className: 'btn btn-secondary', text: 'Reveal Master Recovery Key' });
  state.keyField = el('input', { id: 'r2-recovery-key', type: 'text', className: 'form-input monospace hidden', readOnly: true });
  state.hide = el('button', { type: 'button', id: 'btn-hide-recovery-key', className: 'btn btn-secondary hidden', text: 'Hide' });
  state.backup = el('button', { type: 'button', id: 'btn-run-manual-backup', className: 'btn btn-primary', text: 'Force Cloud Sync Now' });
  state.restore = el('button', { type: 'button', id: 'btn-restore-cloud-backup', className: 'btn btn-danger-tint', text: 'Restore from Cloud Backup' });
  state.status = el('p', { id: 'cloud-backup-message', className: 'save-settings-message' });
  state.description = el('p', { className: 'card-desc', text: CLOUD_DESCRIPTION });
  state.keyHelp = el('small', { className: 'field-help', text: KEY_HELP });
  state.keyWarning = el('div', { className: 'key-warning' },
    el('p', { text: '⚠️ Store this key somewhere safe!' }),
    el('p', { text: 'If your computer dies and you lose this key, your cloud backups cannot be recovered.' }));

  state.card = el('div', { id: 'settings-card-cloud', className: 'settings-card glass-panel' },
    el('h3', {}, icon('cloud', { size: 20, className: 'card-icon' }), 'Encrypted Cloud Backups'),
    state.description,
    field('Clinic Name', el('div', { className: 'input-with-buttons' }, state.clinicName, state.saveName),
      el('small', { className: 'field-help', text: 'Identifies your clinic in the cloud backup storage to support multiple branches or clinics.' })),
    el('div', { className: 'form-group' },
      el('label', { text: 'Your Master Recovery Key' }),
      state.keyHelp,
      el('div', { className: 'input-with-buttons' }, state.reveal, state.keyField, state.hide),
      state.keyWarning),
    el('div', { className: 'settings-actions' }, state.backup, state.restore),
    state.status);
}

const session = (state) => ({ sessionToken: state.user.session_token });

// Every load of the card and every act of the user on it (typing the
// clinic name, saving it, a backup) takes the next turn: a load as it asks,
// an act as it starts and as it ends. A load's answer draws the name and
// the status line only if nothing newer has been shown since it asked (no
// later load's answer drawn, no act started or ended) and no act is under
// way: an older answer never writes over a newer one or over the user's
// work, whichever order the answers come back in.
function nextTurn(state) {
  state.turn += 1;
  return state.turn;
}

function userActs(state) {
  state.shown = nextTurn(state);
  state.acting += 1;
}

function userActed(state) {
  state.shown = nextTurn(state);
  state.acting -= 1;
}

// The card promises only what this computer can do: a backup service set
// up, a recovery key the keyring holds.
function drawService(state, settings) {
  state.serviceReady = settings.service_configured !== false;
  state.description.textContent = state.serviceReady ? CLOUD_DESCRIPTION : NOT_SET_UP;
  if (!state.running) state.backup.disabled = !state.serviceReady;
  // A restore downloads from the same service.
  state.restore.disabled = !state.serviceReady;
  const keyReady = settings.recovery_key_ready !== false;
  state.keyHelp.textContent = keyReady ? KEY_HELP : plainWords(String(settings.keyring_error));
  state.keyHelp.classList.toggle('error-text', !keyReady);
  state.reveal.disabled = !keyReady;
  // No key, nothing to keep safe: the warning would speak of a key there is not.
  state.keyWarning.classList.toggle('hidden', !keyReady);
}

async function loadCloud(state) {
  const turn = nextTurn(state);
  let settings;
  try {
    settings = await invoke('get_cloud_settings', session(state));
  } catch {
    return;
  }
  // What this computer can do is drawn from the newest answer had so far:
  // an older one that lands late draws that again, never its own.
  if (turn > state.loaded) {
    state.loaded = turn;
    state.settings = settings;
  }
  drawService(state, state.settings);
  const current = turn > state.shown && state.acting === 0;
  if (current) {
    state.shown = turn;
    state.clinicName.value = settings.clinic_name === NO_CLINIC_NAME ? '' : (settings.clinic_name ?? '');
  }
  if (!current) return;
  if (settings.last_backup_at > 0) {
    state.status.className = 'save-settings-message success';
    state.status.textContent = `Last automatic backup: ${localDateTime(settings.last_backup_at)}`;
  } else {
    state.status.className = 'save-settings-message';
    state.status.textContent = 'No backups have been run yet.';
  }
}

async function saveClinicName(state) {
  const { saveName } = state;
  const name = state.clinicName.value.trim();
  if (name === '') {
    showInfo('Clinic Name cannot be empty.');
    return;
  }
  saveName.disabled = true;
  saveName.textContent = 'Saving...';
  userActs(state);
  try {
    await invoke('update_clinic_name', { ...session(state), clinicName: name });
    saveName.textContent = 'Saved!';
    setTimeout(() => { saveName.textContent = 'Save'; }, 2000);
  } catch (err) {
    showError(`Failed to save Clinic Name: ${errorText(err)}`);
    saveName.textContent = 'Save';
  } finally {
    userActed(state);
    saveName.disabled = false;
  }
}

// Asks the password in the form modal, then shows the key in place of the button.
function openRevealKey(state) {
  const password = el('input', { id: 'reveal-key-password', type: 'password', className: 'form-input', placeholder: 'Your password' });
  const eye = el('button', { type: 'button', id: 'btn-toggle-reveal-pw', className: 'password-toggle-btn', attrs: { 'aria-label': 'Toggle Password Visibility' } },
    icon('eye'));
  const confirm = el('button', { type: 'button', id: 'btn-confirm-reveal', className: 'btn btn-primary', text: 'Reveal Key' });
  state.openFormModal(el('div', {},
    formTitle('Verify Identity'),
    el('p', { text: 'Enter your Kestrova password to reveal the Master Recovery Key.' }),
    el('div', { className: 'form-group' }, el('div', { className: 'password-input-wrapper' }, password, eye)),
    formButtons(confirm)));
  eye.addEventListener('click', () => {
    const showing = password.type === 'text';
    password.type = showing ? 'password' : 'text';
    eye.replaceChildren(icon(showing ? 'eye' : 'eyeOff'));
  });
  confirm.addEventListener('click', async () => {
    if (password.value === '' || confirm.disabled) return;
    confirm.disabled = true;
    try {
      const key = await invoke('export_recovery_key', { ...session(state), password: password.value });
      state.keyField.value = String(key);
      state.keyField.classList.remove('hidden');
      state.reveal.classList.add('hidden');
      state.hide.classList.remove('hidden');
      state.closeFormModal();
    } catch (err) {
      showError(`Failed to reveal key: ${errorText(err)}`);
    } finally {
      confirm.disabled = false;
    }
  });
}

function hideKey(state) {
  state.keyField.value = '';
  state.keyField.classList.add('hidden');
  state.hide.classList.add('hidden');
  state.reveal.classList.remove('hidden');
}

async function runBackup(state) {
  const { backup, status } = state;
  const name = state.clinicName.value.trim();
  if (name === '') {
    showInfo('Please enter a Clinic Name before running a cloud backup.');
    return;
  }
  state.running = true;
  userActs(state);
  backup.disabled = true;
  backup.textContent = 'Running...';
  status.className = 'save-settings-message';
  status.textContent = 'Backup in progress...';
  let done = false;
  try {
    // The backup is filed under the name shown, so it is stored first.
    await invoke('update_clinic_name', { ...session(state), clinicName: name });
    await invoke('trigger_manual_backup', session(state));
    status.className = 'save-settings-message success';
    status.textContent = 'Backup completed successfully!';
    done = true;
  } catch (err) {
    status.className = 'save-settings-message error';
    status.textContent = `Backup failed: ${backupFailureText(err)}`;
  } finally {
    state.running = false;
    userActed(state);
    backup.disabled = !state.serviceReady;
    backup.textContent = 'Force Cloud Sync Now';
  }
  if (done) await loadCloud(state);
}

function openRestore(state) {
  const name = el('input', { id: 'restore-clinic-name', type: 'text', className: 'form-input', placeholder: 'e.g. Sample Vet Clinic' });
  const key = el('input', { id: 'restore-recovery-key', type: 'password', className: 'form-input', placeholder: 'Enter your 64-character hex key...' });
  const confirm = el('button', { type: 'button', id: 'btn-confirm-restore', className: 'btn btn-danger', text: 'Restore Database' });
  state.openFormModal(el('div', {},
    el('h2', { className: 'danger-title', text: 'Restore from Cloud Backup' }),
    el('p', { text: 'WARNING: This will download and completely replace your current database with the latest cloud backup for the given clinic.' }),
    field('Clinic Name', name),
    field('Master Recovery Key', key),
    formButtons(confirm)), { isDynamic: true });
  confirm.addEventListener('click', async () => {
    if (confirm.disabled) return;
    const clinic = name.value.trim();
    const recoveryKey = key.value.trim();
    if (clinic === '') {
      showInfo('Clinic Name is required.');
      return;
    }
    if (recoveryKey === '') {
      showInfo('Master Recovery Key is required.');
      return;
    }
    confirm.disabled = true;
    confirm.textContent = 'Connecting...';
    let warning;
    try {
      warning = await invoke('restore_from_cloud', { ...session(state), clinicName: clinic, recoveryKey });
    } catch (err) {
      alertToast(`Restore failed: ${restoreFailureText(err)}`);
      confirm.disabled = false;
      confirm.textContent = 'Restore Database';
      return;
    }
    if (typeof warning === 'string' && warning !== '') {
      showRestoreWarning(state, warning);
      return;
    }
    alertToast('Database restored successfully! The application will now reload to apply the changes.');
    location.reload();
  });
}

// The data is restored but the key was not kept: the administrator reads
// why before the page reloads, however the notice is closed.
function showRestoreWarning(state, warning) {
  state.openFormModal(el('div', {},
    el('h2', { text: 'Database restored' }),
    el('p', { id: 'restore-warning', text: warning }),
    el('button', { type: 'button', id: 'btn-restore-reload', className: 'btn btn-primary', text: 'Reload' })));
  for (const button of document.querySelectorAll('#btn-restore-reload, #form-container .modal-close-btn')) {
    button.addEventListener('click', () => location.reload());
  }
}

export function createCloudCard(user, openFormModal, closeFormModal) {
  const state = {
    user,
    openFormModal,
    closeFormModal,
    serviceReady: true, // this computer can reach a backup service
    running: false, // a backup now is in flight
    turn: 0, // the last turn taken by a load or an act of the user
    shown: 0, // the turn of the newest answer drawn or act started or ended
    loaded: 0, // the turn of the newest settings answer had
    settings: null, // that answer
    acting: 0, // acts of the user under way (a save, a backup)
  };
  drawCloudCard(state);
  state.clinicName.addEventListener('input', () => {
    userActs(state);
    userActed(state);
  });
  state.saveName.addEventListener('click', () => saveClinicName(state));
  state.reveal.addEventListener('click', () => openRevealKey(state));
  state.hide.addEventListener('click', () => hideKey(state));
  state.backup.addEventListener('click', () => runBackup(state));
  state.restore.addEventListener('click', () => openRestore(state));
  return { card: state.card, load: () => loadCloud(state) };
}
