// Light and dark theme, kept in local storage under "theme". Applied before
// sign-in so the overlays already follow it.

export function applyStoredTheme() {
  const dark = localStorage.getItem('theme') === 'dark';
  document.documentElement.classList.toggle('dark', dark);
  const toggle = document.getElementById('dark-mode-switch');
  if (toggle) toggle.checked = dark;
}

export function wireThemeSwitch() {
  const toggle = document.getElementById('dark-mode-switch');
  if (!toggle) return;
  toggle.addEventListener('change', () => {
    document.documentElement.classList.toggle('dark', toggle.checked);
    localStorage.setItem('theme', toggle.checked ? 'dark' : 'light');
  });
}
