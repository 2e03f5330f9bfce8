// Billing (billing-view): invoices with their patient, total, status and
// date; search by invoice id or patient name; new invoices from priced
// items; settling an unpaid invoice with one click.

import { apiService, errorText } from '../api.js';
import { el, dataTable, emptyRow, field, formButtons, localDate, searchBox, viewHeader } from '../dom.js';
import { whileDisabled } from '../forms.js';
import { createPaginator } from '../paginator.js';
import { showError } from '../toast.js';

// "₱" and the amount with exactly two decimals, no grouping.
export function formatAmount(amount) {
  return `₱${Number(amount).toFixed(2)}`;
}

// The rows of the item list as [description, price], or the message that
// stops the invoice.
export function readItems(rows) {
  const items = [];
  for (const { description, price } of rows) {
    const desc = description.trim();
    const value = price.trim() === '' ? NaN : Number(price);
    if (desc === '' || Number.isNaN(value) || value < 0) {
      return { error: 'Please fill out all item descriptions and non-negative prices.' };
    }
    items.push([desc, value]);
  }
  if (items.length === 0) return { error: 'Please add at least one item.' };
  return { items };
}

export default function createInvoicesView(user, openFormModal, closeFormModal) {
  const section = document.getElementById('billing-view');
  const token = user.session_token;
  let rows = [];
  let pets = [];

  const createBtn = el('button', { type: 'button', id: 'btn-create-invoice', className: 'btn btn-primary', text: '+ Create Invoice' });
  const search = searchBox('search-invoices', 'Search invoices by ID or Patient Name...');
  const { container, tbody } = dataTable('invoices-table',
    ['Invoice ID', 'Patient Name', 'Total Amount', 'Status', 'Date', 'Actions'], search);
  section.replaceChildren(viewHeader('Billing & Invoices', 'Create, track, and settle client invoices.', createBtn),
    container, el('div', { id: 'invoices-pagination' }));
  const searchInput = search.querySelector('input');

  const paginator = createPaginator({
    pageSize: 20,
    containerId: 'invoices-pagination',
    onPageChange: (_page, offset) => load(offset),
  });

  async function load(offset = 0) {
    try {
      const term = searchInput.value === '' ? undefined : searchInput.value;
      // The page, its count and the patient list travel together.
      const [page, total, petList] = await Promise.all([
        apiService.getInvoices(paginator.pageSize, offset, term, token),
        apiService.getInvoicesCount(term, token),
        pets.length === 0 ? apiService.getAllPets() : pets,
      ]);
      pets = petList;
      rows = page;
      paginator.setTotal(total);
      draw();
    } catch (err) {
      console.error('Loading invoices failed:', err);
    }
  }

  function reload() {
    paginator.reset();
    return load(0);
  }

  function draw() {
    if (rows.length === 0) {
      tbody.replaceChildren(emptyRow(6, 'No invoices generated.'));
      return;
    }
    tbody.replaceChildren(...rows.map((inv) => {
      let action;
      if (inv.status === 'unpaid') {
        action = el('button', { type: 'button', className: 'btn btn-secondary btn-sm btn-pay', text: 'Settle Pay', attrs: { 'data-id': inv.id } });
        action.addEventListener('click', () => whileDisabled(action, async () => {
          try {
            await apiService.payInvoice(inv.id, token);
            await reload();
          } catch (err) {
            showError(`Error paying invoice: ${errorText(err)}`);
          }
        }));
      } else {
        action = el('span', { className: 'muted', text: 'Settled' });
      }
      return el('tr', {},
        el('td', { text: inv.id }),
        el('td', {}, el('strong', { text: inv.pet_name })),
        el('td', { text: formatAmount(inv.total_amount) }),
        el('td', {}, el('span', { className: `status-pill ${inv.status === 'paid' ? 'completed' : 'cancelled'}`, text: inv.status })),
        el('td', { text: localDate(inv.created_at) }),
        el('td', {}, action));
    }));
  }

  function itemRow() {
    const row = el('div', { className: 'invoice-item-row' },
      el('input', { type: 'text', className: 'form-input item-desc', placeholder: 'Description', style: { flex: '2' } }),
      el('input', { type: 'number', className: 'form-input item-amount', placeholder: 'Price', min: '0', step: '0.01', style: { flex: '1' } }),
      el('button', { type: 'button', className: 'btn btn-danger btn-remove-row', text: '×' }));
    row.querySelector('.btn-remove-row').addEventListener('click', () => row.remove());
    return row;
  }

  function showCreate() {
    const petSelect = el('select', { id: 'modal-invoice-pet', className: 'form-input' },
      el('option', { value: '', text: '-- Choose Patient --' }),
      pets.map((p) => el('option', { value: p.id, text: `${p.name} (${p.species})` })));
    const itemsBox = el('div', { id: 'invoice-items-container' }, itemRow());
    const addRow = el('button', { type: 'button', id: 'btn-add-item-row', className: 'btn btn-secondary btn-sm', text: '+ Add Item' });
    addRow.addEventListener('click', () => itemsBox.append(itemRow()));
    const save = el('button', { type: 'button', id: 'modal-invoice-save', className: 'btn btn-primary', text: 'Create Invoice' });
    save.addEventListener('click', () => whileDisabled(save, async () => {
      if (!petSelect.value) {
        showError('Please select a patient.');
        return;
      }
      const read = readItems([...itemsBox.querySelectorAll('.invoice-item-row')].map((row) => ({
        description: row.querySelector('.item-desc').value,
        price: row.querySelector('.item-amount').value,
      })));
      if (read.error) {
        showError(read.error);
        return;
      }
      try {
        await apiService.createInvoice(petSelect.value, read.items, token);
        closeFormModal();
        await reload();
      } catch (err) {
        showError(`Error creating invoice: ${errorText(err)}`);
      }
    }));
    openFormModal(el('div', {},
      el('h3', { text: 'Create New Invoice' }),
      field('Select Patient', petSelect),
      el('div', { className: 'label-row' }, el('strong', { text: 'Invoice Items' }), addRow),
      itemsBox,
      formButtons(save)));
  }

  createBtn.addEventListener('click', showCreate);
  searchInput.addEventListener('input', () => reload());

  reload();
  return { reload };
}
