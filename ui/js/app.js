// Page entry: installs the page-wide helpers, registers the views and starts
// the page (theme, stored login or sign-in).

import { installAlertRouting, showToast } from './toast.js';
import { confirmAction, hideLoadingOverlay, showLoadingOverlay } from './modal.js';
import { navigateTo } from './router.js';
import { startPage } from './auth.js';
import './views/index.js';

window.showToast = showToast;
window.navigateTo = navigateTo;
window.confirmAction = confirmAction;
window.showLoadingOverlay = showLoadingOverlay;
window.hideLoadingOverlay = hideLoadingOverlay;
installAlertRouting();

startPage();
