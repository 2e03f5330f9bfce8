// Inventory (inventory-view): medications, vaccines and supplies with their
// stock; low stock marked; administrators add items, administrators and
// vets adjust stock. The whole list is fetched; search and paging are done
// here.

import { apiService, errorText, reportLoadFailure } from '../api.js';
import { el, dataTable, emptyRow, field, formButtons, optionsOf, viewHeader } from '../dom.js';
import { NOT_WHOLE, whileDisabled, wholeNumber } from '../forms.js';
import { listPaginator } from '../paginator.js';
import { showError, showInfo } from '../toast.js';

export const LOW_STOCK = 10;

export const isLow = (stock) => stock <= LOW_STOCK;

// The items whose name or type contains the (lower-cased) search text.
export function filterItems(items, term) {
  if (!term) return items;
  return items.filter((i) => String(i.name).toLowerCase().includes(term) || String(i.item_type).toLowerCase().includes(term));
}

async function load(state, offset = 0) {
  try {
    const kept = filterItems(await apiService.getInventory(), state.term);
    state.paginator.setTotal(kept.length);
    state.rows = kept.slice(offset, offset + state.paginator.pageSize);
    draw(state);
  } catch (err) {
    reportLoadFailure('Loading the inventory failed:', err);
  }
}

function reload(state) {
  state.paginator.reset();
  return load(state, 0);
}

function draw(state) {
  if (state.rows.length === 0) {
    state.tbody.replaceChildren(emptyRow(6, 'No inventory items found.'));
    return;
  }
  state.tbody.replaceChildren(...state.rows.map((item) => itemRow(state, item)));
}

function itemRow(state, item) {
  const stock = isLow(item.stock)
    ? [el('strong', { className: 'low-stock', text: String(item.stock), style: { color: '#f59e0b' } }), ' ',
      el('span', { className: 'status-pill waiting', text: 'Low' })]
    : String(item.stock);
  let action = '—';
  if (state.canAdjust) {
    action = el('button', {
      type: 'button', className: 'btn btn-secondary btn-sm btn-update-stock', text: 'Update Stock',
      attrs: { 'data-id': item.id, 'data-name': item.name, 'data-stock': String(item.stock), 'data-unit': item.unit },
    });
    action.addEventListener('click', () => showAdjust(state, item));
  }
  return el('tr', {},
    el('td', {}, el('span', { className: 'muted small', text: item.id })),
    el('td', {}, el('strong', { text: item.name })),
    el('td', {}, el('span', { className: `status-pill ${item.item_type === 'vaccine' ? 'seeing' : 'waiting'}`, text: item.item_type })),
    el('td', { attrs: { 'data-low-stock': String(isLow(item.stock)) } }, stock),
    el('td', { text: item.unit }),
    el('td', {}, action));
}

function showAdd(state) {
  const name = el('input', { type: 'text', id: 'modal-inv-name', className: 'form-input', placeholder: 'e.g. Amoxicillin 500mg' });
  const type = optionsOf(el('select', { id: 'modal-inv-type', className: 'form-input' }),
    [['medication', 'Medication'], ['vaccine', 'Vaccine'], ['supply', 'Supply']]);
  // Text fields read by the page: the browser's number field takes "4,99" as 499.
  const stock = el('input', { type: 'text', inputMode: 'numeric', id: 'modal-inv-stock', className: 'form-input', value: '0' });
  const unit = el('input', { type: 'text', id: 'modal-inv-unit', className: 'form-input', placeholder: 'e.g. tablets, vials, doses' });
  const save = el('button', { type: 'button', id: 'modal-inv-save', className: 'btn btn-primary', text: 'Add Item' });
  save.addEventListener('click', () => whileDisabled(save, async () => {
    const n = name.value.trim();
    const u = unit.value.trim();
    if (n === '' || u === '') {
      showInfo('Name and unit are required.');
      return;
    }
    const count = wholeNumber(stock.value);
    if (Number.isNaN(count)) {
      showInfo(NOT_WHOLE);
      return;
    }
    try {
      await apiService.createInventoryItem(n, type.value, count, u, state.token);
      state.closeFormModal();
      await reload(state);
    } catch (err) {
      showError(`Error adding item: ${errorText(err)}`);
    }
  }));
  state.openFormModal(el('div', {},
    el('h3', { text: 'Add Inventory Item' }),
    field('Item Name', name),
    field('Type', type),
    el('div', { className: 'form-row' }, field('Initial Stock', stock), field('Unit', unit)),
    formButtons(save)));
}

function showAdjust(state, item) {
  const change = el('input', { type: 'text', inputMode: 'numeric', id: 'modal-stock-change', className: 'form-input', placeholder: 'e.g. 10 or -5' });
  const save = el('button', { type: 'button', id: 'modal-stock-save', className: 'btn btn-primary', text: 'Apply Adjustment' });
  save.addEventListener('click', () => whileDisabled(save, async () => {
    const n = wholeNumber(change.value);
    if (Number.isNaN(n)) {
      showInfo(NOT_WHOLE);
      return;
    }
    if (n === 0) {
      showInfo('Please enter a valid non-zero adjustment.');
      return;
    }
    if (item.stock + n < 0) {
      showInfo('Stock cannot be reduced below zero.');
      return;
    }
    try {
      await apiService.updateInventoryStock(item.id, n, state.token);
      state.closeFormModal();
      await reload(state);
    } catch (err) {
      showError(`Error updating stock: ${errorText(err)}`);
    }
  }));
  state.openFormModal(el('div', {},
    el('h3', { text: `Update Stock: ${item.name}` }),
    el('p', {}, el('strong', { text: 'Item ID:' }), ` ${item.id}`),
    el('p', {}, el('strong', { text: 'Current Stock:' }), ` ${item.stock} ${item.unit}`),
    field('Adjustment Quantity', change, el('small', { className: 'muted', text: 'Positive to add stock, negative to subtract.' })),
    formButtons(save)));
}

// The search field and, for an administrator, "+ Add Item", above the table.
function drawToolbar(state, section, container) {
  const addBtn = state.user.role === 'admin'
    ? el('button', { type: 'button', id: 'btn-add-inventory-item', className: 'btn btn-primary', text: '+ Add Item' })
    : null;
  if (addBtn) addBtn.addEventListener('click', () => showAdd(state));
  const toolbar = el('div', { className: 'inventory-toolbar', style: { display: 'flex', flexWrap: 'wrap', gap: '0.75rem', marginBottom: '1rem' } },
    el('div', { id: 'inventory-search-box', className: 'search-box' },
      el('input', { type: 'text', id: 'search-inventory', className: 'form-input', placeholder: 'Search inventory...', autocomplete: 'off' })),
    addBtn);
  section.insertBefore(toolbar, container);
  toolbar.querySelector('#search-inventory').addEventListener('input', (e) => {
    state.term = e.target.value.toLowerCase();
    state.paginator.reset();
    load(state, 0);
  });
}

export default function createInventoryView(user, openFormModal, closeFormModal) {
  const section = document.getElementById('inventory-view');
  const { container, tbody } = dataTable('inventory-table', ['Item ID', 'Item Name', 'Type', 'Stock Level', 'Unit', 'Actions']);
  section.replaceChildren(
    viewHeader('Inventory Management', 'Track and manage clinic medications and vaccine stock levels.'),
    container, el('div', { id: 'inventory-pagination' }));

  const state = {
    user,
    token: user.session_token,
    canAdjust: user.role === 'admin' || user.role === 'vet',
    openFormModal,
    closeFormModal,
    tbody,
    paginator: null,
    term: '', // the lower-cased search text
    rows: [], // the page shown
  };
  if (!document.getElementById('inventory-search-box')) drawToolbar(state, section, container);
  state.paginator = listPaginator(state, 'inventory-pagination', 20, load);

  load(state, 0);
  return { reload: () => reload(state) };
}
