// Inventory (inventory-view): medications, vaccines and supplies with their
// stock; low stock marked; administrators add items, administrators and
// vets adjust stock. The whole list is fetched; search and paging are done
// here.

import { apiService, errorText } from '../api.js';
import { el, dataTable, emptyRow, field, formButtons, optionsOf, viewHeader } from '../dom.js';
import { NOT_WHOLE, whileDisabled, wholeNumber } from '../forms.js';
import { createPaginator } from '../paginator.js';
import { showError } from '../toast.js';

export const LOW_STOCK = 10;

export const isLow = (stock) => stock <= LOW_STOCK;

// The items whose name or type contains the (lower-cased) search text.
export function filterItems(items, term) {
  if (!term) return items;
  return items.filter((i) => String(i.name).toLowerCase().includes(term) || String(i.item_type).toLowerCase().includes(term));
}


export default function createInventoryView(user, openFormModal, closeFormModal) {
  const section = document.getElementById('inventory-view');
  const token = user.session_token;
  const canAdjust = user.role === 'admin' || user.role === 'vet';
  let term = '';
  let rows = [];

  const { container, tbody } = dataTable('inventory-table', ['Item ID', 'Item Name', 'Type', 'Stock Level', 'Unit', 'Actions']);
  section.replaceChildren(
    viewHeader('Inventory Management', 'Track and manage clinic medications and vaccine stock levels.'),
    container, el('div', { id: 'inventory-pagination' }));

  if (!document.getElementById('inventory-search-box')) {
    const addBtn = user.role === 'admin'
      ? el('button', { type: 'button', id: 'btn-add-inventory-item', className: 'btn btn-primary', text: '+ Add Item' })
      : null;
    if (addBtn) addBtn.addEventListener('click', showAdd);
    const toolbar = el('div', { className: 'inventory-toolbar', style: { display: 'flex', flexWrap: 'wrap', gap: '0.75rem', marginBottom: '1rem' } },
      el('div', { id: 'inventory-search-box', className: 'search-box' },
        el('input', { type: 'text', id: 'search-inventory', className: 'form-input', placeholder: 'Search inventory...', autocomplete: 'off' })),
      addBtn);
    section.insertBefore(toolbar, container);
    toolbar.querySelector('#search-inventory').addEventListener('input', (e) => {
      term = e.target.value.toLowerCase();
      paginator.reset();
      load(0);
    });
  }

  const paginator = createPaginator({
    pageSize: 20,
    containerId: 'inventory-pagination',
    onPageChange: (_page, offset) => load(offset),
  });

  async function load(offset = 0) {
    try {
      const kept = filterItems(await apiService.getInventory(), term);
      paginator.setTotal(kept.length);
      rows = kept.slice(offset, offset + paginator.pageSize);
      draw();
    } catch (err) {
      console.error('Loading the inventory failed:', err);
    }
  }

  function reload() {
    paginator.reset();
    return load(0);
  }

  function draw() {
    if (rows.length === 0) {
      tbody.replaceChildren(emptyRow(6, 'No inventory items found.'));
      return;
    }
    tbody.replaceChildren(...rows.map((item) => {
      const stock = isLow(item.stock)
        ? [el('strong', { className: 'low-stock', text: String(item.stock), style: { color: '#f59e0b' } }), ' ',
          el('span', { className: 'status-pill waiting', text: 'Low' })]
        : String(item.stock);
      let action = '—';
      if (canAdjust) {
        action = el('button', {
          type: 'button', className: 'btn btn-secondary btn-sm btn-update-stock', text: 'Update Stock',
          attrs: { 'data-id': item.id, 'data-name': item.name, 'data-stock': String(item.stock), 'data-unit': item.unit },
        });
        action.addEventListener('click', () => showAdjust(item));
      }
      return el('tr', {},
        el('td', {}, el('span', { className: 'muted small', text: item.id })),
        el('td', {}, el('strong', { text: item.name })),
        el('td', {}, el('span', { className: `status-pill ${item.item_type === 'vaccine' ? 'seeing' : 'waiting'}`, text: item.item_type })),
        el('td', { attrs: { 'data-low-stock': String(isLow(item.stock)) } }, stock),
        el('td', { text: item.unit }),
        el('td', {}, action));
    }));
  }

  function showAdd() {
    const name = el('input', { type: 'text', id: 'modal-inv-name', className: 'form-input', placeholder: 'e.g. Amoxicillin 500mg' });
    const type = optionsOf(el('select', { id: 'modal-inv-type', className: 'form-input' }),
      [['medication', 'Medication'], ['vaccine', 'Vaccine'], ['supply', 'Supply']]);
    const stock = el('input', { type: 'number', id: 'modal-inv-stock', className: 'form-input', value: '0', min: '0' });
    const unit = el('input', { type: 'text', id: 'modal-inv-unit', className: 'form-input', placeholder: 'e.g. tablets, vials, doses' });
    const save = el('button', { type: 'button', id: 'modal-inv-save', className: 'btn btn-primary', text: 'Add Item' });
    save.addEventListener('click', () => whileDisabled(save, async () => {
      const n = name.value.trim();
      const u = unit.value.trim();
      if (n === '' || u === '') {
        showError('Name and unit are required.');
        return;
      }
      const count = wholeNumber(stock.value);
      if (Number.isNaN(count)) {
        showError(NOT_WHOLE);
        return;
      }
      try {
        await apiService.createInventoryItem(n, type.value, count, u, token);
        closeFormModal();
        await reload();
      } catch (err) {
        showError(`Error adding item: ${errorText(err)}`);
      }
    }));
    openFormModal(el('div', {},
      el('h3', { text: 'Add Inventory Item' }),
      field('Item Name', name),
      field('Type', type),
      el('div', { className: 'form-row' }, field('Initial Stock', stock), field('Unit', unit)),
      formButtons(save)));
  }

  function showAdjust(item) {
    const change = el('input', { type: 'number', id: 'modal-stock-change', className: 'form-input', placeholder: 'e.g. 10 or -5' });
    const save = el('button', { type: 'button', id: 'modal-stock-save', className: 'btn btn-primary', text: 'Apply Adjustment' });
    save.addEventListener('click', () => whileDisabled(save, async () => {
      const n = wholeNumber(change.value);
      if (Number.isNaN(n)) {
        showError(NOT_WHOLE);
        return;
      }
      if (n === 0) {
        showError('Please enter a valid non-zero adjustment.');
        return;
      }
      if (item.stock + n < 0) {
        showError('Stock cannot be reduced below zero.');
        return;
      }
      try {
        await apiService.updateInventoryStock(item.id, n, token);
        closeFormModal();
        await reload();
      } catch (err) {
        showError(`Error updating stock: ${errorText(err)}`);
      }
    }));
    openFormModal(el('div', {},
      el('h3', { text: `Update Stock: ${item.name}` }),
      el('p', {}, el('strong', { text: 'Item ID:' }), ` ${item.id}`),
      el('p', {}, el('strong', { text: 'Current Stock:' }), ` ${item.stock} ${item.unit}`),
      field('Adjustment Quantity', change, el('small', { className: 'muted', text: 'Positive to add stock, negative to subtract.' })),
      formButtons(save)));
  }

  load(0);
  return { reload };
}
