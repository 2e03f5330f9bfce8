// Page start, sign-in, the forced password change, mountApp and sign-out.

import { apiService, errorText } from './api.js';
import { applyStoredTheme, wireThemeSwitch } from './theme.js';
import { collapseSidebarOnNarrowWindow, wireProfileMenu, wireSidebar } from './frame.js';
import { confirmAction, createFormModal } from './modal.js';
import { installActionMenuCloser } from './menus.js';
import { applyRoleRules, createViews, navigateTo } from './router.js';
import { whileDisabled } from './forms.js';
import { wireUserGuide } from './guide.js';
import { installNetworkListeners, startNetworkStatusCheck } from './network.js';
import { installUpdateListeners, startUpdateCheck } from './updates.js';

const HUB_OFFLINE_TEXT =
  'Cannot log in because the Hub is currently offline. Please ensure the Hub is running and accessible.';

const EYE_OPEN = 'M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8zM12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6z';
const EYE_STRUCK =
  'M17.94 17.94A10.07 10.07 0 0 1 12 20c-7 0-11-8-11-8a18.45 18.45 0 0 1 5.06-5.94M9.9 4.24A9.12 9.12 0 0 1 12 4' +
  'c7 0 11 8 11 8a18.5 18.5 0 0 1-2.16 3.19m-6.72-1.07a3 3 0 1 1-4.24-4.24M1 1l22 22';

const ROLE_LABELS = {
  admin: 'Administrator (Owner)',
  vet: 'Veterinarian (Doctor)',
  staff: 'Receptionist (Staff)',
};

export function roleLabel(role) {
  return Object.prototype.hasOwnProperty.call(ROLE_LABELS, role) ? ROLE_LABELS[role] : String(role).toUpperCase();
}

// The back-end's failures come as they are; the page's own checks read "Error: ...".
function withoutErrorPrefix(err) {
  return errorText(err).replace('Error: ', '');
}

function showFatalError(appEl, err) {
  const block = document.createElement('div');
  block.className = 'fatal-error';
  block.textContent = 'Fatal Application Error: ' + (err && err.message !== undefined ? err.message : errorText(err));
  appEl.replaceChildren(block);
  appEl.style.display = 'flex';
}

export async function startPage() {
  const appEl = document.getElementById('app');
  if (!appEl) return;
  try {
    applyStoredTheme();
    wireThemeSwitch();

    const overlay = document.getElementById('login-overlay');
    const loginError = document.getElementById('login-error');

    const stored = localStorage.getItem('logged_user');
    if (stored !== null) {
      let login = null;
      let allowed;
      try {
        login = JSON.parse(stored);
        allowed = await apiService.verifySessionAllowed(login.role, login.session_token);
      } catch {
        allowed = undefined;
      }
      if (allowed === true) {
        overlay.style.display = 'none';
        if (login.must_change_password === true) showForcedPasswordChange(login);
        else mountApp(appEl, login);
        return;
      }
      localStorage.removeItem('logged_user');
      if (allowed === false) loginError.textContent = HUB_OFFLINE_TEXT;
    }

    overlay.style.display = 'flex';
    wirePasswordToggle();
    wireSignInForm(appEl);
  } catch (err) {
    showFatalError(appEl, err);
  }
}

function wirePasswordToggle() {
  const button = document.getElementById('password-toggle-btn');
  const input = document.getElementById('login-password');
  const path = document.getElementById('password-toggle-eye-path');
  if (!button || !input) return;
  button.addEventListener('click', () => {
    const reveal = input.type === 'password';
    input.type = reveal ? 'text' : 'password';
    if (path) path.setAttribute('d', reveal ? EYE_STRUCK : EYE_OPEN);
  });
}

function wireSignInForm(appEl) {
  const form = document.getElementById('login-form');
  const overlay = document.getElementById('login-overlay');
  const loginError = document.getElementById('login-error');
  const submit = document.getElementById('login-submit-btn');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    loginError.textContent = '';
    const username = document.getElementById('login-username').value.trim();
    const password = document.getElementById('login-password').value;
    if (!username || !password) {
      loginError.textContent = 'Please enter both username and password';
      return;
    }
    whileDisabled(submit, async () => {
      let user;
      try {
        user = await apiService.loginUser(username, password);
      } catch (err) {
        loginError.textContent = withoutErrorPrefix(err);
        return;
      }
      localStorage.setItem('logged_user', JSON.stringify(user));
      overlay.style.display = 'none';
      if (user.must_change_password) showForcedPasswordChange(user);
      else mountApp(appEl, user);
    });
  });
}

function passwordInput(id, placeholder, autocomplete) {
  const input = document.createElement('input');
  input.type = 'password';
  input.id = id;
  input.placeholder = placeholder;
  input.required = true;
  input.autocomplete = autocomplete;
  return input;
}

export function showForcedPasswordChange(login) {
  const appEl = document.getElementById('app');
  const existing = document.getElementById('must-change-pw-overlay');
  if (existing) existing.remove();

  const overlay = document.createElement('div');
  overlay.id = 'must-change-pw-overlay';
  overlay.className = 'modal-overlay';

  const card = document.createElement('div');
  card.className = 'modal-content glass-panel mcp-card';

  const head = document.createElement('div');
  head.className = 'mcp-head';
  const heading = document.createElement('h2');
  heading.textContent = 'Set Your Password';
  const intro = document.createElement('p');
  const rules = document.createElement('b');
  rules.textContent = 'Minimum: 8 chars, 1 uppercase, 1 digit.';
  intro.append('Your account requires a password change before you can continue.', document.createElement('br'), rules);
  head.append(heading, intro);

  const form = document.createElement('form');
  form.id = 'must-change-pw-form';
  const oldInput = passwordInput('mcp-old', 'Current (temporary) password', 'current-password');
  const newInput = passwordInput('mcp-new', 'New password', 'new-password');
  const confirmInput = passwordInput('mcp-confirm', 'Confirm new password', 'new-password');
  const error = document.createElement('p');
  error.id = 'mcp-error';
  error.className = 'error-msg';
  const submit = document.createElement('button');
  submit.type = 'submit';
  submit.className = 'btn btn-primary';
  submit.textContent = 'Set Password & Continue';
  form.append(oldInput, newInput, confirmInput, error, submit);

  card.append(head, form);
  overlay.appendChild(card);
  document.body.appendChild(overlay);
  oldInput.focus();

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    error.textContent = '';
    if (newInput.value !== confirmInput.value) {
      error.textContent = 'New passwords do not match.';
      return;
    }
    whileDisabled(submit, async () => {
      try {
        await apiService.changePassword(oldInput.value, newInput.value, login.session_token);
      } catch (err) {
        error.textContent = withoutErrorPrefix(err);
        return;
      }
      const changed = { ...login, must_change_password: false };
      localStorage.setItem('logged_user', JSON.stringify(changed));
      overlay.remove();
      mountApp(appEl, changed);
    });
  });
}

function fillProfile(user) {
  const name = String(user.username ?? '');
  const profileButton = document.getElementById('profile-btn');
  if (profileButton) {
    const nameEl = profileButton.querySelector('.username');
    if (nameEl) nameEl.textContent = name;
    const avatar = profileButton.querySelector('.avatar');
    if (avatar) avatar.textContent = Array.from(name).slice(0, 2).join('').toUpperCase();
  }
  const displayName = document.getElementById('profile-display-name');
  if (displayName) displayName.textContent = name;
  const displayRole = document.getElementById('profile-display-role');
  if (displayRole) displayRole.textContent = roleLabel(user.role);
}

function wireSignOut() {
  const button = document.getElementById('logout-btn');
  if (!button) return;
  button.addEventListener('click', () => {
    confirmAction('Log Out', 'Are you sure you want to log out of Kestrova?', async () => {
      const stored = localStorage.getItem('logged_user');
      if (stored !== null) {
        let token = '';
        try {
          token = JSON.parse(stored).session_token;
        } catch {
          // an unreadable login is simply dropped below
        }
        if (token) await apiService.logoutUser(token);
      }
      localStorage.removeItem('logged_user');
      location.reload();
    });
  });
}

let mounted = false;

export function mountApp(appEl, user) {
  if (mounted) return;
  mounted = true;

  appEl.style.display = 'flex';
  const { openFormModal, closeFormModal } = createFormModal();
  installActionMenuCloser();
  wireSidebar();
  fillProfile(user);
  wireProfileMenu();
  wireSignOut();
  createViews(user, openFormModal, closeFormModal);
  // After the views are built, so the buttons they draw exist to be hidden.
  applyRoleRules(user.role);
  wireUserGuide();

  for (const link of document.querySelectorAll('.nav-link')) {
    link.addEventListener('click', () => {
      navigateTo(link.dataset.target);
      collapseSidebarOnNarrowWindow();
    });
  }

  navigateTo('queue-view');
  startNetworkStatusCheck();
  startUpdateCheck();
  installUpdateListeners();
  installNetworkListeners();
}
