// The view registry and the view switch. Each view module registers a factory
// under its registry key; mountApp builds every module once, in a fixed order.

const factories = new Map();

// Filled by createViews; members are the built view modules.
export const viewRegistry = {};

// The order in which mountApp builds the views.
export const VIEW_BUILD_ORDER = [
  'queue', 'patients', 'appointments', 'invoices', 'prescriptions', 'inventory', 'audit', 'settings', 'records',
];

// Section id -> [registry member, entry to call when the view becomes active].
const RELOAD_ENTRIES = {
  'owners-view': ['patients', 'loadOwners'],
  'pets-view': ['patients', 'loadPets'],
  'queue-view': ['queue', 'reload'],
  'appointments-view': ['appointments', 'reload'],
  'records-view': ['records', 'loadRecords'],
  'billing-view': ['invoices', 'reload'],
  'inventory-view': ['inventory', 'reload'],
  'prescriptions-view': ['prescriptions', 'reload'],
  'audit-view': ['audit', 'reload'],
  'settings-view': ['settings', 'reload'],
};

// factory(user, openFormModal, closeFormModal) -> module; the audit module
// is given the user only.
export function registerView(key, factory) {
  factories.set(key, factory);
}

export function createViews(user, openFormModal, closeFormModal) {
  for (const key of VIEW_BUILD_ORDER) {
    const factory = factories.get(key);
    if (!factory) continue;
    viewRegistry[key] = key === 'audit' ? factory(user) : factory(user, openFormModal, closeFormModal);
  }
}

export function navigateTo(viewId) {
  for (const link of document.querySelectorAll('.nav-link')) {
    link.classList.toggle('active', link.dataset.target === viewId);
  }
  for (const section of document.querySelectorAll('.view-section')) {
    section.classList.toggle('active', section.id === viewId);
  }
  const entry = RELOAD_ENTRIES[viewId];
  if (!entry || !document.getElementById(viewId)) return;
  const [member, method] = entry;
  const view = viewRegistry[member];
  if (!view || typeof view[method] !== 'function') return;
  const result = view[method]();
  if (result && typeof result.catch === 'function') {
    result.catch((err) => console.error(`Reloading ${viewId} failed:`, err));
  }
}

// The view that is showing now, or null.
export function activeViewId() {
  const section = document.querySelector('.view-section.active');
  return section ? section.id : null;
}
