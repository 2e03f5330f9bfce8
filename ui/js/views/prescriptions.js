// Prescriptions (prescriptions-view): the written prescriptions with search
// and paging, a new prescription optionally linked to stock, and the
// printed A4 slip.

import { apiService, errorText, petsNamedBy, reportLoadFailure } from '../api.js';
import { el, dataTable, emptyRow, field, formButtons, localDate, searchBox, viewHeader } from '../dom.js';
import { NOT_WHOLE, whileDisabled, wholeNumber } from '../forms.js';
import { icon } from '../icons.js';
import { openActionMenu } from '../menus.js';
import { listPaginator } from '../paginator.js';
import { patientPicker, pickerField } from '../picker.js';
import { alertToast, showError, showInfo } from '../toast.js';

const ALL = 9999;

const DURATION_TEXT = 'Please enter a whole number of days, at least 1.';
const QUANTITY_TEXT = 'Please enter a quantity to deduct of at least 1 for the linked item.';

// The form's numbers as the back end takes them: { days, quantity } or
// { note }. A duration is whole days, at least 1; a quantity is a whole
// number, and a linked item takes one of at least 1 (a link that deducts
// nothing would leave the stock wrong); without a link the quantity is
// sent as read.
function readNumbers(durationText, quantityText, linked) {
  const days = wholeNumber(durationText, NaN);
  if (!(days >= 1)) return { note: DURATION_TEXT };
  const quantity = wholeNumber(quantityText, null);
  if (Number.isNaN(quantity)) return { note: NOT_WHOLE };
  if (linked && !(quantity >= 1)) return { note: QUANTITY_TEXT };
  return { days: String(days), quantity };
}

// The patient details printed after the name: "(species)" or
// "(species — breed)", nothing for a pet we do not know.
export function patientDetails(pet) {
  if (!pet) return '';
  return pet.breed ? `(${pet.species} — ${pet.breed})` : `(${pet.species})`;
}

export function prescriberText(user) {
  return user && user.username ? `Dr. ${user.username}` : 'Dr. Attending Veterinarian';
}

export const DEFAULT_CLINIC = 'Kestrova Animal Clinic';

// The slip's element tree; every stored text goes in as text. The header
// names the clinic as saved under Settings (else the default) and gives no
// phone number: the clinic never gave one.
export function buildSlip(rx, pet, prescriber, clinicName) {
  const row = (label, value, last) => el('tr', {},
    el('td', { text: label, style: { padding: '0.5rem 0', fontWeight: '600', color: '#374151', width: '40%', borderBottom: last ? '' : '1px solid #e5e7eb' } }),
    el('td', { text: value, style: { padding: '0.5rem 0', borderBottom: last ? '' : '1px solid #e5e7eb' } }));
  const rows = [
    row('Medication', rx.medication_name, false),
    row('Dosage', rx.dosage, false),
    row('Frequency', rx.frequency, false),
    row('Duration', `${rx.duration} days`, !rx.instructions),
  ];
  if (rx.instructions) rows.push(row('Special Instructions', rx.instructions, true));
  return el('div', { className: 'print-prescription-container' },
    el('div', { className: 'print-prescription-header' },
      el('div', {}, el('h2', { text: clinicName || DEFAULT_CLINIC }), el('p', { text: 'Professional Veterinary Services' })),
      el('div', { style: { textAlign: 'right' } },
        el('h3', { text: 'PRESCRIPTION RECORD', style: { margin: '0', fontSize: '1.1rem', letterSpacing: '0.05em' } }),
        el('p', { style: { margin: '0.25rem 0' } }, el('strong', { text: 'Rx ID:' }), ` ${rx.id}`),
        el('p', { style: { margin: '0' } }, el('strong', { text: 'Date:' }), ` ${localDate(rx.created_at)}`))),
    el('div', { className: 'print-patient-band', style: { borderTop: '3px solid #0d9488', borderBottom: '1px solid #0d9488', padding: '0.5rem 0', margin: '1rem 0' } },
      el('div', { style: { display: 'flex', gap: '2rem', fontSize: '0.95rem' } },
        el('span', {}, el('strong', { text: 'Patient:' }), ` ${rx.pet_name} `, el('span', { text: patientDetails(pet), style: { color: '#666' } })),
        el('span', {}, el('strong', { text: 'Prescribed by:' }), ` ${prescriber}`))),
    el('div', { className: 'rx-symbol', text: 'Rx' }),
    el('div', { className: 'print-prescription-body' },
      el('table', { style: { width: '100%', borderCollapse: 'collapse', marginBottom: '0.75rem' } }, el('tbody', {}, rows))),
    el('div', { className: 'print-prescription-footer' },
      el('div', { style: { display: 'flex', justifyContent: 'space-between', marginTop: '3rem', paddingTop: '1rem', borderTop: '1px solid #e5e7eb', width: '100%' } },
        el('div', {},
          el('p', { text: 'Veterinarian Signature:', style: { fontSize: '0.85rem', margin: '0' } }),
          el('div', { className: 'signature-line', style: { width: '200px', borderBottom: '1px solid black', marginTop: '1.5rem' } }),
          el('p', { text: prescriber, style: { fontSize: '0.8rem', marginTop: '0.25rem' } })),
        el('div', { style: { textAlign: 'right', fontSize: '0.75rem', color: '#9ca3af' } },
          el('p', { text: 'Kestrova Clinic Management System' }),
          el('p', { text: 'This prescription is valid for 30 days from date of issue.' }),
          el('p', { text: 'Keep all medications out of reach of children.' })))));
}

async function load(state, offset = 0) {
  try {
    const term = state.searchInput.value === '' ? undefined : state.searchInput.value;
    const page = await apiService.getPrescriptions(null, state.paginator.pageSize, offset, term);
    const pets = await petsNamedBy(page); // the slip's details
    if (state.inventory.length === 0) state.inventory = await apiService.getInventory();
    const total = (await apiService.getPrescriptions(null, ALL, 0, term)).length;
    state.rows = page;
    state.pets = pets;
    state.paginator.setTotal(total);
    draw(state);
  } catch (err) {
    reportLoadFailure('Loading prescriptions failed:', err);
  }
}

function reload(state) {
  state.paginator.reset();
  // Only the slip needs the name: asked beside the list, a failure keeps the default.
  apiService.getClinicName().then((name) => { state.clinicName = typeof name === 'string' ? name : null; }, () => {});
  return load(state, 0);
}

function draw(state) {
  if (state.rows.length === 0) {
    state.tbody.replaceChildren(emptyRow(8, 'No prescriptions written.', true));
    return;
  }
  state.tbody.replaceChildren(...state.rows.map((rx) => prescriptionRow(state, rx)));
}

function prescriptionRow(state, rx) {
  const menuBtn = el('button', { type: 'button', className: 'kebab-btn btn-open-rx-menu', attrs: { 'aria-label': 'Actions', 'data-id': rx.id } },
    icon('kebab', { size: 16 }));
  const printItem = el('button', { type: 'button', className: 'dropdown-action-item btn-print-rx', text: 'Print Rx' });
  const drop = el('div', { className: 'actions-dropdown hidden', id: `rx-drop-${rx.id}` }, printItem);
  menuBtn.addEventListener('click', (e) => openActionMenu(e, menuBtn, drop));
  printItem.addEventListener('click', () => printSlip(state, rx));
  return el('tr', {},
    el('td', {}, el('span', { className: 'muted small', text: rx.id })),
    el('td', {}, el('strong', { text: rx.pet_name || 'Unknown' })),
    el('td', {}, el('strong', { text: rx.medication_name })),
    el('td', { text: rx.dosage }),
    el('td', { text: rx.frequency }),
    el('td', { text: `${rx.duration} days` }),
    el('td', { text: localDate(rx.created_at), style: { whiteSpace: 'nowrap' } }),
    el('td', { style: { textAlign: 'right' } }, menuBtn, drop));
}

function printSlip(state, rx) {
  if (window.innerWidth <= 768) {
    alertToast('Not available on mobile mode');
    return;
  }
  const pet = state.pets.find((p) => p.id === rx.pet_id);
  const area = document.getElementById('print-area');
  area.replaceChildren(buildSlip(rx, pet, prescriberText(state.user), state.clinicName));
  window.print();
  clearTimeout(state.clearTimer);
  state.clearTimer = setTimeout(() => area.replaceChildren(), 1000);
}

function showCreate(state) {
  const { inventory } = state;
  // Asks the back end as the form opens and as the filter is typed in.
  const picked = patientPicker('modal-rx-pet', '-- Choose Patient --');
  const invSelect = el('select', { id: 'modal-rx-inv', className: 'form-input' },
    el('option', { value: '', text: '-- No inventory link --' }),
    inventory.map((i) => el('option', { value: i.id, text: `${i.name} (Stock: ${i.stock} ${i.unit})` })));
  const medication = el('input', { type: 'text', id: 'modal-rx-medication', className: 'form-input', placeholder: 'Amoxicillin 500mg, etc.' });
  invSelect.addEventListener('change', () => {
    const item = inventory.find((i) => i.id === invSelect.value);
    if (item) medication.value = item.name;
  });
  const dosage = el('input', { type: 'text', id: 'modal-rx-dosage', className: 'form-input', placeholder: '1 tablet' });
  const frequency = el('input', { type: 'text', id: 'modal-rx-frequency', className: 'form-input', placeholder: 'Twice a day' });
  // Text fields read by the page: the browser's number field takes "3,5" as 35.
  const duration = el('input', { type: 'text', inputMode: 'numeric', id: 'modal-rx-duration', className: 'form-input', value: '7' });
  const qty = el('input', { type: 'text', inputMode: 'numeric', id: 'modal-rx-qty', className: 'form-input', placeholder: 'e.g. 14' });
  const instructions = el('textarea', { id: 'modal-rx-instructions', className: 'form-input', rows: 2, placeholder: 'Take with food. Store at room temperature.' });
  const save = el('button', { type: 'button', id: 'modal-rx-save', className: 'btn btn-primary', text: 'Write Prescription' });
  save.addEventListener('click', () => whileDisabled(save, async () => {
    const petId = await picked.settled();
    const med = medication.value.trim();
    const dose = dosage.value.trim();
    const freq = frequency.value.trim();
    const days = duration.value.trim();
    const notes = instructions.value.trim();
    if (!petId || !med || !dose || !freq || !days) {
      showInfo('Please fill out all required fields.');
      return;
    }
    const numbers = readNumbers(days, qty.value, invSelect.value !== '');
    if (numbers.note) {
      showInfo(numbers.note);
      return;
    }
    try {
      await apiService.createPrescription(petId, null, med, dose, freq, numbers.days, notes || null, state.token,
        invSelect.value || null, numbers.quantity);
      state.closeFormModal();
      await reload(state);
    } catch (err) {
      showError(`Error creating prescription: ${errorText(err)}`);
    }
  }));
  const lighter = (text) => el('span', { className: 'muted', text, style: { fontWeight: '400' } });
  state.openFormModal(el('div', {},
    el('h3', { text: 'Write Prescription' }),
    pickerField('Select Patient', picked),
    el('div', { className: 'form-group' }, el('label', { htmlFor: 'modal-rx-inv' }, 'Link to Inventory Item ', lighter('(optional — auto-fills name & deducts stock)')), invSelect),
    field('Medication Name', medication),
    el('div', { className: 'form-row' }, field('Dosage', dosage), field('Frequency', frequency)),
    el('div', { className: 'form-row' }, field('Duration (days)', duration),
      el('div', { className: 'form-group' }, el('label', { htmlFor: 'modal-rx-qty' }, 'Qty to Deduct ', lighter('(if linked)')), qty)),
    field('Instructions', instructions),
    formButtons(save)));
}

export default function createPrescriptionsView(user, openFormModal, closeFormModal) {
  const createBtn = el('button', { type: 'button', id: 'btn-create-prescription', className: 'btn btn-primary', text: '+ Write Prescription' });
  const search = searchBox('search-prescriptions', 'Search prescriptions by Medication or Patient Name...');
  const { container, tbody } = dataTable('prescriptions-table',
    ['Prescription ID', 'Patient Name', 'Medication', 'Dosage', 'Frequency', 'Duration', 'Date', { text: 'Actions', align: 'right' }], search);
  document.getElementById('prescriptions-view').replaceChildren(
    viewHeader('Prescriptions', 'Issue and track prescriptions written for clinic patients.', createBtn),
    container, el('div', { id: 'prescriptions-pagination' }));

  const state = {
    user, // the signed-in user: the slip names the prescriber
    token: user.session_token,
    openFormModal,
    closeFormModal,
    tbody,
    searchInput: search.querySelector('input'),
    paginator: null,
    rows: [], // the page shown
    pets: [], // the patients of the rows shown: the slip's details
    inventory: [], // the stock, asked once: the form's inventory link
    clinicName: null, // the slip's header; null prints the default
    clearTimer: null, // empties the print area after printing
  };
  state.paginator = listPaginator(state, 'prescriptions-pagination', 20, load);

  createBtn.addEventListener('click', () => showCreate(state));
  state.searchInput.addEventListener('input', () => reload(state));

  reload(state);
  return { reload: () => reload(state) };
}
