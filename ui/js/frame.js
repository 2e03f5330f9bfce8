// The frame's own controls: sidebar collapse (kept under "sidebar_collapsed")
// and the profile menu.

const NARROW_QUERY = '(max-width: 768px)';

export function isNarrowWindow() {
  return window.matchMedia(NARROW_QUERY).matches;
}

function setCollapsed(sidebar, collapsed) {
  sidebar.classList.toggle('collapsed', collapsed);
  localStorage.setItem('sidebar_collapsed', collapsed ? 'true' : 'false');
}

export function wireSidebar() {
  const sidebar = document.getElementById('app-sidebar');
  const toggle = document.getElementById('sidebar-toggle-btn');
  const content = document.querySelector('main.content');
  if (!sidebar) return;
  if (localStorage.getItem('sidebar_collapsed') === 'true') sidebar.classList.add('collapsed');
  if (toggle) toggle.addEventListener('click', () => setCollapsed(sidebar, !sidebar.classList.contains('collapsed')));
  // On a narrow window the sidebar is a drawer over the content.
  if (content) {
    content.addEventListener('click', () => {
      if (isNarrowWindow() && !sidebar.classList.contains('collapsed')) setCollapsed(sidebar, true);
    });
  }
}

export function collapseSidebarOnNarrowWindow() {
  const sidebar = document.getElementById('app-sidebar');
  if (sidebar && isNarrowWindow()) setCollapsed(sidebar, true);
}

export function wireProfileMenu() {
  const button = document.getElementById('profile-btn');
  const dropdown = document.getElementById('profile-dropdown');
  if (!button || !dropdown) return;
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    const open = dropdown.classList.toggle('hidden') === false;
    button.classList.toggle('active', open);
  });
  document.addEventListener('click', (event) => {
    if (button.contains(event.target) || dropdown.contains(event.target)) return;
    dropdown.classList.add('hidden');
    button.classList.remove('active');
  });
}
