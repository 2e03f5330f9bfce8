// The confirmation dialog, the one form modal and the full-window busy overlay.

import { errorText } from './api.js';
import { icon } from './icons.js';
import { showError } from './toast.js';

export function confirmAction(title, message, action) {
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';

  const card = document.createElement('div');
  card.className = 'modal-content confirm-dialog';
  card.setAttribute('role', 'alertdialog');

  const heading = document.createElement('h3');
  heading.textContent = title;
  const text = document.createElement('p');
  text.textContent = message;

  const actions = document.createElement('div');
  actions.className = 'confirm-actions';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.className = 'btn btn-secondary btn-cancel-confirm';
  cancel.textContent = 'Cancel';
  const confirm = document.createElement('button');
  confirm.type = 'button';
  confirm.className = 'btn btn-primary btn-do-confirm';
  confirm.textContent = 'Confirm';
  actions.append(cancel, confirm);

  card.append(heading, text, actions);
  overlay.appendChild(card);
  document.body.appendChild(overlay);

  cancel.addEventListener('click', () => overlay.remove());
  confirm.addEventListener('click', async () => {
    if (confirm.disabled) return;
    confirm.disabled = true;
    confirm.textContent = 'Processing...';
    try {
      await action();
    } catch (err) {
      showError(errorText(err));
    } finally {
      overlay.remove();
    }
  });
  return overlay;
}

// Made once by mountApp and handed to every view. `content` is either a
// fixed markup template (never with data in it: views fill values in after
// opening) or a DOM node built by the view.
export function createFormModal() {
  const overlay = document.getElementById('form-modal-overlay');
  const container = document.getElementById('form-container');

  function closeFormModal() {
    overlay.classList.add('hidden');
    container.replaceChildren();
  }

  function openFormModal(content, options = {}) {
    if (options.isDynamic) {
      container.style.maxWidth = '850px';
      container.style.width = '95%';
    } else {
      container.style.maxWidth = '';
      container.style.width = '';
    }
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'modal-close-btn';
    close.setAttribute('aria-label', 'Close modal');
    close.appendChild(icon('close'));
    container.replaceChildren(close);
    if (typeof content === 'string') {
      container.insertAdjacentHTML('beforeend', content);
    } else if (content) {
      container.appendChild(content);
    }
    overlay.classList.remove('hidden');
    const cancel = container.querySelector('.btn-cancel');
    if (cancel) cancel.addEventListener('click', closeFormModal);
    close.addEventListener('click', closeFormModal);
  }

  return { openFormModal, closeFormModal };
}

export function showLoadingOverlay(text = 'Processing...') {
  let overlay = document.getElementById('global-loading-overlay');
  if (!overlay) {
    overlay = document.createElement('div');
    overlay.id = 'global-loading-overlay';
    overlay.className = 'loading-overlay';
    const card = document.createElement('div');
    card.className = 'loading-card';
    const spinner = document.createElement('div');
    spinner.className = 'loading-spinner';
    const label = document.createElement('div');
    label.className = 'loading-text';
    label.id = 'global-loading-text';
    card.append(spinner, label);
    overlay.appendChild(card);
    document.body.appendChild(overlay);
  }
  document.getElementById('global-loading-text').textContent = text;
  overlay.style.display = 'flex';
  return overlay;
}

export function hideLoadingOverlay() {
  const overlay = document.getElementById('global-loading-overlay');
  if (overlay) overlay.style.display = 'none';
}
