// Row action menus: at most one open at a time, placed against the window so
// the table never clips it, opening upwards only when there is room above.

const MENU_WIDTH = 175;
const FALLBACK_HEIGHT = 100;

// The menu open now. A list redraws its rows whenever its load lands (a view
// shown loads again; the queue reloads every half minute), and the open menu
// would vanish from under the user's hand with its old row: the menu of the
// same id on the row drawn in its place opens instead.
let openMenu = null;

export function closeAllActionMenus(except) {
  openMenu = except || null;
  for (const menu of document.querySelectorAll('.actions-dropdown')) {
    if (menu !== except) menu.classList.add('hidden');
  }
}

export function openActionMenu(event, button, dropdown) {
  if (event) event.stopPropagation();
  closeAllActionMenus(dropdown);
  dropdown.classList.remove('hidden');
  const height = dropdown.offsetHeight || FALLBACK_HEIGHT;
  const box = button.getBoundingClientRect();
  const roomBelow = window.innerHeight - box.bottom;
  const roomAbove = box.top;
  const top = roomBelow < height + 10 && roomAbove > height + 10 ? box.top - height - 4 : box.bottom + 4;
  dropdown.style.top = `${top}px`;
  dropdown.style.left = `${box.right - MENU_WIDTH}px`;
}

// Every row draws its menu button just before its menu.
function reopenRedrawn() {
  if (!openMenu || openMenu.isConnected) return;
  const fresh = openMenu.id ? document.getElementById(openMenu.id) : null;
  const button = fresh && fresh.previousElementSibling;
  if (fresh && button) openActionMenu(null, button, fresh);
  else openMenu = null;
}

let closerInstalled = false;

// A click anywhere else closes every row menu (installed once by mountApp).
export function installActionMenuCloser() {
  if (closerInstalled) return;
  closerInstalled = true;
  document.addEventListener('click', () => closeAllActionMenus());
  new MutationObserver(reopenRedrawn).observe(document.body, { childList: true, subtree: true });
}
