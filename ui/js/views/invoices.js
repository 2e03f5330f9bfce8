// Billing (billing-view): invoices with their patient, total, status and
// date; search by invoice id or patient name; new invoices from priced
// items; settling an unpaid invoice with one click.

import { apiService, errorText, reportLoadFailure } from '../api.js';
import { el, dataTable, emptyRow, formButtons, localDate, searchBox, viewHeader } from '../dom.js';
import { NOT_DECIMAL, decimalNumber, whileDisabled } from '../forms.js';
import { listPaginator } from '../paginator.js';
import { patientPicker, pickerField } from '../picker.js';
import { showError, showInfo } from '../toast.js';

// "₱" and the amount with exactly two decimals, no grouping.
export function formatAmount(amount) {
  return `₱${Number(amount).toFixed(2)}`;
}

// The rows of the item list as [description, price], or the `note` of what
// stops the invoice: a price it cannot read or what is left out.
export function readItems(rows) {
  const items = [];
  for (const { description, price } of rows) {
    const desc = description.trim();
    if (desc !== '' && price.includes(',')) return { note: NOT_DECIMAL };
    const value = decimalNumber(price);
    if (desc === '' || Number.isNaN(value) || value < 0) {
      return { note: 'Please fill out all item descriptions and non-negative prices.' };
    }
    items.push([desc, value]);
  }
  if (items.length === 0) return { note: 'Please add at least one item.' };
  return { items };
}

async function load(state, offset = 0) {
  try {
    const term = state.searchInput.value === '' ? undefined : state.searchInput.value;
    // The page and its count travel together; the form reads the patients.
    const [page, total] = await Promise.all([
      apiService.getInvoices(state.paginator.pageSize, offset, term, state.token),
      apiService.getInvoicesCount(term, state.token),
    ]);
    state.rows = page;
    state.paginator.setTotal(total);
    draw(state);
  } catch (err) {
    reportLoadFailure('Loading invoices failed:', err);
  }
}

function reload(state) {
  state.paginator.reset();
  return load(state, 0);
}

function draw(state) {
  if (state.rows.length === 0) {
    state.tbody.replaceChildren(emptyRow(6, 'No invoices generated.'));
    return;
  }
  state.tbody.replaceChildren(...state.rows.map((inv) => invoiceRow(state, inv)));
}

function invoiceRow(state, inv) {
  let action;
  if (inv.status === 'unpaid') {
    action = el('button', { type: 'button', className: 'btn btn-secondary btn-sm btn-pay', text: 'Settle Pay', attrs: { 'data-id': inv.id } });
    action.addEventListener('click', () => whileDisabled(action, async () => {
      try {
        await apiService.payInvoice(inv.id, state.token);
        await reload(state);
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
}

function itemRow() {
  const row = el('div', { className: 'invoice-item-row' },
    el('input', { type: 'text', className: 'form-input item-desc', placeholder: 'Description', style: { flex: '2' } }),
    // Text, not a number field: the browser's would read "4,99" as 499.
    el('input', { type: 'text', inputMode: 'decimal', className: 'form-input item-amount', placeholder: 'Price', style: { flex: '1' } }),
    el('button', { type: 'button', className: 'btn btn-danger btn-remove-row', text: '×' }));
  row.querySelector('.btn-remove-row').addEventListener('click', () => row.remove());
  return row;
}

function showCreate(state) {
  // Asks the back end as the form opens and as the filter is typed in: a
  // patient created a minute ago is there.
  const picked = patientPicker('modal-invoice-pet', '-- Choose Patient --');
  const itemsBox = el('div', { id: 'invoice-items-container' }, itemRow());
  const addRow = el('button', { type: 'button', id: 'btn-add-item-row', className: 'btn btn-secondary btn-sm', text: '+ Add Item' });
  addRow.addEventListener('click', () => itemsBox.append(itemRow()));
  const save = el('button', { type: 'button', id: 'modal-invoice-save', className: 'btn btn-primary', text: 'Create Invoice' });
  save.addEventListener('click', () => whileDisabled(save, async () => {
    const petId = await picked.settled();
    if (!petId) {
      showInfo('Please select a patient.');
      return;
    }
    const read = readItems([...itemsBox.querySelectorAll('.invoice-item-row')].map((row) => ({
      description: row.querySelector('.item-desc').value,
      price: row.querySelector('.item-amount').value,
    })));
    if (read.note) {
      showInfo(read.note);
      return;
    }
    try {
      await apiService.createInvoice(petId, read.items, state.token);
      state.closeFormModal();
      await reload(state);
    } catch (err) {
      showError(`Error creating invoice: ${errorText(err)}`);
    }
  }));
  state.openFormModal(el('div', {},
    el('h3', { text: 'Create New Invoice' }),
    pickerField('Select Patient', picked),
    el('div', { className: 'label-row' }, el('strong', { text: 'Invoice Items' }), addRow),
    itemsBox,
    formButtons(save)));
}

export default function createInvoicesView(user, openFormModal, closeFormModal) {
  const createBtn = el('button', { type: 'button', id: 'btn-create-invoice', className: 'btn btn-primary', text: '+ Create Invoice' });
  const search = searchBox('search-invoices', 'Search invoices by ID or Patient Name...');
  const { container, tbody } = dataTable('invoices-table',
    ['Invoice ID', 'Patient Name', 'Total Amount', 'Status', 'Date', 'Actions'], search);
  document.getElementById('billing-view').replaceChildren(
    viewHeader('Billing & Invoices', 'Create, track, and settle client invoices.', createBtn),
    container, el('div', { id: 'invoices-pagination' }));

  const state = {
    token: user.session_token,
    openFormModal,
    closeFormModal,
    tbody,
    searchInput: search.querySelector('input'),
    paginator: null,
    rows: [], // the page shown
  };
  state.paginator = listPaginator(state, 'invoices-pagination', 20, load);

  createBtn.addEventListener('click', () => showCreate(state));
  state.searchInput.addEventListener('input', () => reload(state));

  reload(state);
  return { reload: () => reload(state) };
}
