// Page entry: installs the page-wide helpers, draws the views' frame parts and starts
// the page (theme, stored login or sign-in).

import { installAlertRouting, showToast } from './toast.js';
import { hideLoadingOverlay, showLoadingOverlay } from './modal.js';
import { installViews, navigateTo } from './router.js';
import { startPage } from './auth.js';
import { VIEWS } from './views/index.js';

// Outside contract: scripts that are not the page's modules (automation, the
// browser tests) reach these four on the window. The page's own modules import
// them and never read them from here.
window.showToast = showToast;
window.navigateTo = navigateTo;
window.showLoadingOverlay = showLoadingOverlay;
window.hideLoadingOverlay = hideLoadingOverlay;
installAlertRouting();
installViews(VIEWS);

startPage();
