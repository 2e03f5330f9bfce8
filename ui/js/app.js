// Page entry: installs the page-wide helpers, draws the views' frame parts and starts
// the page (theme, stored login or sign-in).

import { installAlertRouting, showToast } from './toast.js';
import { confirmAction, hideLoadingOverlay, showLoadingOverlay } from './modal.js';
import { installViews, navigateTo } from './router.js';
import { startPage } from './auth.js';
import { VIEWS } from './views/index.js';

window.showToast = showToast;
window.navigateTo = navigateTo;
window.confirmAction = confirmAction;
window.showLoadingOverlay = showLoadingOverlay;
window.hideLoadingOverlay = hideLoadingOverlay;
installAlertRouting();
installViews(VIEWS);

startPage();
