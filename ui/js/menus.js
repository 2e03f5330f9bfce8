// Row action menus: at most one open at a time, placed against the window so
// the table never clips it, opening upwards only when there is room above.

const MENU_WIDTH = 175;
const FALLBACK_HEIGHT = 100;

export function closeAllActionMenus(except) {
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

let closerInstalled = false;

// A click anywhere else closes every row menu (installed once by mountApp).
export function installActionMenuCloser() {
  if (closerInstalled) return;
  closerInstalled = true;
  document.addEventListener('click', () => closeAllActionMenus());
}
