// Settings (settings-view): the network card, the database card
// (administrators), the security card and, for administrators, the user
// accounts card in one column; the cloud backup card (administrators) and
// the application updates card below.
// A spoke's network card is locked and its database and cloud cards hidden.
// Each card lives in its own module; this one lays them out and runs reload.

import { apiService } from '../api.js';
import { el, viewHeader } from '../dom.js';
import { updateCard } from '../updates.js';
import { createAccountCards } from './settings_accounts.js';
import { createCloudCard, createDatabaseCard } from './settings_backup.js';
import { createNetworkCard } from './settings_network.js';

async function reload(state) {
  const { user, network, database, cloud, accounts } = state;
  // The cards with forms are made again before the first wait, never
  // after: what is typed while the configuration loads stays where it was
  // typed.
  accounts.buildSecurityCard();
  if (user.role === 'admin') accounts.buildUserAccountsCard();
  else accounts.removeUserAccountsCard();
  let config = null;
  try {
    config = await apiService.getNetworkConfig(user.session_token);
  } catch {
    // the card keeps what it shows
  }
  if (config && network.apply(config)) state.spoke = true;
  if (state.spoke) {
    database.card.classList.add('hidden');
    cloud.card.classList.add('hidden');
  }

  if (user.role === 'admin') {
    await accounts.loadUsers();
    if (!state.spoke) {
      cloud.card.classList.remove('hidden');
      await cloud.load();
    }
  } else {
    cloud.card.classList.add('hidden');
  }
}

export default function createSettingsView(user, openFormModal, closeFormModal) {
  const section = document.getElementById('settings-view');
  const isShown = () => section.classList.contains('active');

  const network = createNetworkCard(user, isShown);
  const database = createDatabaseCard();
  // Both of its buttons are the administrator's alone: others see no card
  // whose every control would answer "Permission denied".
  if (user.role !== 'admin') database.card.classList.add('hidden');
  const cloud = createCloudCard(user, openFormModal, closeFormModal);
  cloud.card.classList.add('hidden'); // shown by reload to an administrator off a spoke
  const grid = el('div', { id: 'settings-content-grid', className: 'settings-content-grid' }, network.card, database.card);
  section.replaceChildren(
    viewHeader('Application Settings', 'Configure clinic settings and multi-staff network synchronization.'),
    grid, cloud.card, updateCard());
  const accounts = createAccountCards(user, grid, openFormModal, closeFormModal);

  // The device list is polled only while the view is on screen; coming back
  // runs reload, which starts it again for a hub.
  new MutationObserver(() => {
    if (!isShown()) network.stopRefresh();
  }).observe(section, { attributes: true, attributeFilter: ['class'] });

  const state = {
    user,
    network,
    database,
    cloud,
    accounts,
    // Once a spoke, always a spoke for this page: the back-end refuses to
    // leave spoke mode, so the lock never lifts.
    spoke: false,
  };
  reload(state);
  return { reload: () => reload(state) };
}
