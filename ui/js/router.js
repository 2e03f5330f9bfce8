// The view switch, the view registry, and the frame parts drawn from the
// view table (views/index.js): sidebar items, page sections, role rules.

import { reportLoadFailure } from './api.js';
import { icon } from './icons.js';

let views = [];

// Filled by createViews; members are the built view modules by registry key.
export const viewRegistry = {};

// Links the views' own stylesheets and draws one sidebar item and one empty
// section per table row. Runs once at
// page start, before sign-in, so the frame is complete when it is shown.
export function installViews(table) {
  views = table;
  for (const href of new Set(views.map((v) => v.css).filter(Boolean))) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = href;
    document.head.appendChild(link);
  }
  const nav = document.querySelector('.sidebar-nav');
  const content = document.querySelector('main.content');
  views.forEach((view, i) => {
    if (nav) {
      const link = document.createElement('button');
      link.type = 'button';
      link.className = i === 0 ? 'nav-link active' : 'nav-link';
      link.dataset.target = view.id;
      const text = document.createElement('span');
      text.className = 'nav-text';
      text.textContent = view.nav;
      link.append(icon(view.icon, { className: 'nav-icon' }), text);
      nav.appendChild(link);
    }
    if (content) {
      const section = document.createElement('section');
      section.id = view.id;
      section.className = i === 0 ? 'view-section active' : 'view-section';
      content.appendChild(section);
    }
  });
}

// Builds every view module once, in build order, into the registry.
export function createViews(user, openFormModal, closeFormModal) {
  const order = [...views].sort((a, b) => a.build - b.build);
  for (const view of order) {
    if (Object.prototype.hasOwnProperty.call(viewRegistry, view.key) || typeof view.create !== 'function') continue;
    viewRegistry[view.key] = view.create(user, openFormModal, closeFormModal);
  }
}

// Hides the sidebar items and the elements the table lists for this role.
export function applyRoleRules(role) {
  for (const view of views) {
    if (view.hiddenFrom && view.hiddenFrom.includes(role)) {
      for (const link of document.querySelectorAll('.nav-link')) {
        if (link.dataset.target === view.id) link.style.display = 'none';
      }
    }
    const ids = view.hide && Object.prototype.hasOwnProperty.call(view.hide, role) ? view.hide[role] : [];
    for (const id of ids) {
      const el = document.getElementById(id);
      if (el) el.style.display = 'none';
    }
  }
}

export function navigateTo(viewId) {
  for (const link of document.querySelectorAll('.nav-link')) {
    link.classList.toggle('active', link.dataset.target === viewId);
  }
  for (const section of document.querySelectorAll('.view-section')) {
    section.classList.toggle('active', section.id === viewId);
  }
  const view = views.find((v) => v.id === viewId);
  if (!view || !document.getElementById(viewId)) return;
  const module = viewRegistry[view.key];
  if (!module || typeof module[view.reload] !== 'function') return;
  const result = module[view.reload]();
  if (result && typeof result.catch === 'function') {
    result.catch((err) => reportLoadFailure(`Reloading ${viewId} failed:`, err));
  }
}

// The view that is showing now, or null.
export function activeViewId() {
  const section = document.querySelector('.view-section.active');
  return section ? section.id : null;
}
