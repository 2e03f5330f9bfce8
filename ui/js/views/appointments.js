// Appointment calendar (appointments-view).
// Its content arrives with its own work; until then it only registers, so
// the view switch and mountApp already treat it like every other view.

import { registerView } from '../router.js';

registerView('appointments', (user, openFormModal, closeFormModal) => ({
  reload() {},
}));
