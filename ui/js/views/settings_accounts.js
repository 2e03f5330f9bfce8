// The settings view's security card (every user changes the own password) and
// user accounts card (administrators list, create, re-role, reset and delete
// accounts). Both are rebuilt by every reload of the view, with their
// handlers, so typed and unsent values go with it. The back-end holds every
// rule (strength, roles, the own account); the page checks only what a call
// obviously lacks.

import { apiService, errorText } from '../api.js';
import { el, emptyRow, field, formButtons, formTitle, optionsOf } from '../dom.js';
import { whileDisabled } from '../forms.js';
import { icon } from '../icons.js';
import { confirmAction } from '../modal.js';
import { withoutErrorPrefix } from './settings_network.js';
import { showError, showInfo } from '../toast.js';

const GREEN = '#10b981';
const DESTRUCTIVE = 'var(--destructive)';
const PASSWORD_HINT = 'Min 8 chars, 1 uppercase, 1 digit';
const ROLE_OPTIONS = [['admin', 'Admin'], ['vet', 'Vet'], ['staff', 'Staff']];
const CREATE_ROLE_OPTIONS = [['staff', 'Staff (Receptionist)'], ['vet', 'Vet (Doctor)'], ['admin', 'Admin (Full access)']];

// The card of that id inside the grid, made and appended the first time,
// emptied afterwards.
function cardIn(grid, id) {
  let card = document.getElementById(id);
  if (!card) {
    card = el('div', { id, className: 'settings-card glass-panel' });
    grid.append(card);
  }
  card.replaceChildren();
  return card;
}

function passwordInput(id, placeholder) {
  return el('input', { id, type: 'password', className: 'form-input', placeholder, required: true, autocomplete: 'new-password' });
}

function pill(text, kind) {
  return el('span', { className: `status-pill ${kind}`, text });
}

function buildSecurityCard(state) {
  const card = cardIn(state.grid, 'settings-card-security');
  const current = passwordInput('change-pw-current', 'Enter current password');
  current.autocomplete = 'current-password';
  const fresh = passwordInput('change-pw-new', 'Enter new password');
  const confirm = passwordInput('change-pw-confirm', 'Confirm new password');
  const message = el('p', { id: 'change-pw-message', className: 'save-settings-message' });
  const submit = el('button', { type: 'submit', className: 'btn btn-primary', text: 'Change Password' });
  const form = el('form', { id: 'settings-change-password-form' },
    field('Current Password', current), field('New Password', fresh), field('Confirm New Password', confirm),
    message, el('div', { className: 'settings-actions' }, submit));
  card.append(
    el('h3', {}, icon('lock', { size: 20, className: 'card-icon' }), 'Security Settings'),
    el('p', { className: 'card-desc', text: 'Update your login password. Keep your credentials secure.' }),
    form);

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const said = (text, color) => {
      message.textContent = text;
      message.style.color = color;
    };
    said('', '');
    if (fresh.value !== confirm.value) {
      said('New passwords do not match.', DESTRUCTIVE);
      return;
    }
    whileDisabled(submit, async () => {
      try {
        await apiService.changePassword(current.value, fresh.value, state.token);
        form.reset();
        said('Password updated successfully.', GREEN);
      } catch (err) {
        said(withoutErrorPrefix(err), DESTRUCTIVE);
      }
    });
  });
}

function buildUserAccountsCard(state) {
  const card = cardIn(state.grid, 'settings-card-user-mgmt');
  const create = el('button', { type: 'button', id: 'btn-admin-create-user', className: 'btn btn-primary btn-sm', text: '+ Create User' });
  state.tbody = el('tbody');
  const head = el('tr', {}, el('th', { text: 'Username' }), el('th', { text: 'Role' }), el('th', { text: 'Password Status' }),
    el('th', { text: 'Actions', style: { textAlign: 'right' } }));
  card.append(
    el('div', { className: 'card-title-row' },
      el('h3', {}, icon('people', { size: 20, className: 'card-icon' }), 'User Accounts & Roles'), create),
    el('p', { className: 'card-desc', text: 'Add new receptionist/vet accounts, reset passwords, change access level privileges, or delete staff profiles.' }),
    el('div', { className: 'table-wrapper' },
      el('table', { id: 'settings-users-table', className: 'data-table' }, el('thead', {}, head), state.tbody)));
  create.addEventListener('click', () => openCreateUser(state));
}

function removeUserAccountsCard(state) {
  document.getElementById('settings-card-user-mgmt')?.remove();
  state.tbody = null;
}

async function loadUsers(state) {
  const body = state.tbody;
  if (!body) return;
  let users;
  try {
    users = await apiService.adminGetUsers(state.token);
  } catch {
    return; // the table stays as it is
  }
  if (!Array.isArray(users) || users.length === 0) {
    body.replaceChildren(emptyRow(4, 'No users found.'));
    return;
  }
  body.replaceChildren(...users.map((account) => userRow(state, account)));
}

function userRow(state, account) {
  const own = account.id === state.user.id;
  const name = el('td', {}, el('strong', { text: account.username }));
  if (own) name.append(' ', pill('You', 'completed'));

  let role;
  if (own) {
    role = el('td', { className: 'role-text', text: account.role });
  } else {
    const select = optionsOf(el('select', { className: 'role-select select-input', dataset: { id: account.id } }), ROLE_OPTIONS);
    select.value = account.role;
    select.addEventListener('change', () => changeRole(state, account, select.value));
    role = el('td', {}, select);
  }

  const status = el('td', {}, account.password_changed === true ? pill('Set', 'completed') : pill('Requires Reset', 'waiting'));

  const reset = el('button', { type: 'button', className: 'btn btn-secondary btn-sm btn-reset-pw', text: 'Reset PW', dataset: { id: account.id } });
  reset.addEventListener('click', () => openResetPassword(state, account));
  const actions = el('td', { className: 'user-actions' }, reset);
  if (!own) {
    const remove = el('button', { type: 'button', className: 'btn btn-sm btn-delete-user', text: 'Delete', dataset: { id: account.id } });
    remove.addEventListener('click', () => deleteAccount(state, account));
    actions.append(remove);
  }
  return el('tr', {}, name, role, status, actions);
}

async function changeRole(state, account, role) {
  try {
    await apiService.adminUpdateUserRole(account.id, role, state.token);
  } catch (err) {
    showError(errorText(err));
    return;
  }
  await loadUsers(state);
}

function openResetPassword(state, account) {
  const password = el('input', { id: 'modal-reset-password', type: 'password', className: 'form-input', placeholder: PASSWORD_HINT, autocomplete: 'new-password' });
  const save = el('button', { type: 'button', id: 'modal-reset-save', className: 'btn btn-primary', text: 'Reset Password' });
  state.openFormModal(el('div', {},
    formTitle(`Reset Password for "${account.username}"`),
    el('p', { text: 'Set a temporary password. The user will be required to change it on their next login.' }),
    field('New Temporary Password', password),
    formButtons(save)));
  save.addEventListener('click', () => {
    if (password.value === '') {
      showInfo('Password is required.');
      return;
    }
    whileDisabled(save, async () => {
      try {
        await apiService.adminResetUserPassword(account.id, password.value, state.token);
      } catch (err) {
        showError(`Error resetting password: ${withoutErrorPrefix(err)}`);
        return;
      }
      state.closeFormModal();
      await loadUsers(state);
    });
  });
}

function deleteAccount(state, account) {
  confirmAction('Delete User Account',
    `Are you sure you want to delete the user "${account.username}"? This action cannot be undone.`,
    async () => {
      await apiService.adminDeleteUser(account.id, state.token);
      await loadUsers(state);
    });
}

function openCreateUser(state) {
  const username = el('input', { id: 'modal-user-username', type: 'text', className: 'form-input', placeholder: 'e.g. reception_john', autocomplete: 'off' });
  const password = el('input', { id: 'modal-user-password', type: 'password', className: 'form-input', placeholder: PASSWORD_HINT, autocomplete: 'new-password' });
  const role = optionsOf(el('select', { id: 'modal-user-role', className: 'select-input' }), CREATE_ROLE_OPTIONS);
  role.value = 'staff';
  const save = el('button', { type: 'button', id: 'modal-user-save', className: 'btn btn-primary', text: 'Create Account' });
  state.openFormModal(el('div', {},
    formTitle('Create New User Account'),
    field('Username', username),
    field('Temporary Password', password),
    field('Access Role Level', role),
    formButtons(save)));
  save.addEventListener('click', () => {
    const name = username.value.trim();
    if (name === '' || password.value === '' || role.value === '') {
      showInfo('All fields are required.');
      return;
    }
    whileDisabled(save, async () => {
      try {
        await apiService.adminCreateUser(name, password.value, role.value, state.token);
      } catch (err) {
        let text = withoutErrorPrefix(err);
        // The shell's refusal of an argument it cannot read says little to a user.
        if (text.toLowerCase().includes('invalid args')) text = 'Please make sure all fields are filled out correctly.';
        showError(`Could not create account: ${text}`);
        return;
      }
      state.closeFormModal();
      await loadUsers(state);
    });
  });
}

export function createAccountCards(user, grid, openFormModal, closeFormModal) {
  const state = {
    user,
    token: user.session_token,
    grid, // the settings grid the cards go into
    openFormModal,
    closeFormModal,
    tbody: null, // the accounts table's body while its card is shown
  };
  return {
    buildSecurityCard: () => buildSecurityCard(state),
    buildUserAccountsCard: () => buildUserAccountsCard(state),
    removeUserAccountsCard: () => removeUserAccountsCard(state),
    loadUsers: () => loadUsers(state),
  };
}
