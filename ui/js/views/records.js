// Medical records (records-view): every record with its patient, date and a
// notes preview; details with attached files; new records from templates;
// notes edits and deletion. The patients view opens it for one pet through
// filterMedicalRecordsByPet.

import { apiService, errorText, petsNamedBy, reportLoadFailure } from '../api.js';
import { invoke } from '../bridge.js';
import { el, dataTable, emptyRow, field, formButtons, localDateTime, searchBox, viewHeader } from '../dom.js';
import { DATE_MAX, DATE_MIN, DATE_RANGE_TEXT, dateInRange, whileDisabled } from '../forms.js';
import { icon } from '../icons.js';
import { openActionMenu } from '../menus.js';
import { confirmAction } from '../modal.js';
import { listPaginator } from '../paginator.js';
import { patientPicker, pickerField } from '../picker.js';
import { TEMPLATES } from './record_templates.js';
import { showError, showInfo } from '../toast.js';

const ALL = 9999;
const PREVIEW = 80;

const NOTES_PLACEHOLDER = [
  'Enter clinical notes (SOAP format recommended)',
  'S — Subjective: Owner observations, chief complaint',
  'O — Objective: Exam findings, vitals',
  'A — Assessment: Diagnosis, differentials',
  'P — Plan: Treatment, medications, follow-up',
].join('\n');

export function notesPreview(notes) {
  if (!notes) return 'No notes';
  const chars = Array.from(notes);
  return chars.length > PREVIEW ? `${chars.slice(0, PREVIEW).join('')}…` : notes;
}

export function charCountText(n) {
  return `${n.toLocaleString()} char${n === 1 ? '' : 's'}`;
}

function parseAttachments(text) {
  if (!text) return [];
  try {
    const list = JSON.parse(text);
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

// The Unix second of a yyyy-mm-dd date at the current local time of day.
function visitSeconds(dateText) {
  const now = new Date();
  if (!dateText) return Math.floor(now.getTime() / 1000);
  const [y, m, d] = dateText.split('-').map(Number);
  const at = new Date(y, m - 1, d, now.getHours(), now.getMinutes(), now.getSeconds());
  return Math.floor(at.getTime() / 1000);
}

function todayText() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Loads overlap (the view shown, then the patients view's filter): only the
// latest draws, so an older one never puts its rows or names under the
// newer filter.
async function load(state, offset = 0) {
  const ticket = ++state.loads;
  const filter = state.petFilter;
  try {
    const text = state.searchInput.value;
    const term = text === '' ? undefined : text;
    let page;
    let total;
    if (filter === null) {
      page = await apiService.getAllMedicalRecords(state.paginator.pageSize, offset, term);
    } else {
      const all = await apiService.getAllMedicalRecords(ALL, 0);
      const mine = all.filter((r) => r.pet_id === filter);
      page = mine.slice(offset, offset + state.paginator.pageSize);
      total = mine.length;
    }
    const pets = await petsNamedBy(page, [filter]);
    if (filter === null) total = (await apiService.getAllMedicalRecords(ALL, 0, term)).length;
    if (ticket !== state.loads) return;
    state.pets = pets;
    state.rows = page;
    state.paginator.setTotal(total);
    drawBanner(state);
    drawTable(state);
  } catch (err) {
    reportLoadFailure('Loading medical records failed:', err);
  }
}

function loadRecords(state) {
  state.paginator.reset();
  return load(state, 0);
}

const petOf = (state, id) => state.pets.find((p) => p.id === id);

function drawBanner(state) {
  if (state.petFilter === null) {
    state.banner.replaceChildren();
    return;
  }
  const pet = petOf(state, state.petFilter);
  const clear = el('button', { type: 'button', id: 'btn-clear-pet-filter', className: 'btn btn-secondary', text: 'Show All' });
  clear.addEventListener('click', () => {
    state.petFilter = null;
    loadRecords(state);
  });
  state.banner.replaceChildren(el('div', { className: 'filter-banner' },
    el('span', {}, 'Showing records for: ', el('strong', { text: pet ? pet.name : state.petFilter })), clear));
}

function drawTable(state) {
  if (state.rows.length === 0) {
    state.tbody.replaceChildren(emptyRow(4, 'No medical records found.'));
    return;
  }
  state.tbody.replaceChildren(...state.rows.map((r) => recordRow(state, r)));
}

function recordRow(state, r) {
  const { role } = state.user;
  const pet = petOf(state, r.pet_id);
  const menuBtn = el('button', {
    type: 'button', className: 'actions-btn btn-open-record-menu', attrs: { 'data-id': r.id, 'aria-label': 'Actions' },
  }, icon('kebab', { size: 16 }));
  const drop = el('div', { className: 'actions-dropdown hidden', id: `record-drop-${r.id}` },
    el('button', { type: 'button', className: 'action-item btn-view-record', text: 'View Details', onclick: () => showDetails(state, r.id) }),
    role === 'admin' || role === 'vet'
      ? el('button', { type: 'button', className: 'action-item btn-edit-record', text: 'Edit Notes', onclick: () => showEdit(state, r.id) })
      : null,
    role === 'admin'
      ? el('button', { type: 'button', className: 'action-item btn-delete-record delete-action', text: 'Delete Record', onclick: () => askDelete(state, r.id) })
      : null);
  menuBtn.addEventListener('click', (e) => openActionMenu(e, menuBtn, drop));
  return el('tr', {},
    el('td', {},
      el('strong', { text: pet ? pet.name : 'Unknown' }), ' ',
      el('span', { className: 'muted small', text: `(${(pet && pet.species) || 'Unknown'})` }),
      el('div', { className: 'muted small mono', text: `ID: ${String(r.pet_id).slice(0, 8)}` })),
    el('td', { text: localDateTime(r.date_added) }),
    el('td', {}, el('div', { className: 'notes-preview', text: notesPreview(r.notes) })),
    el('td', { className: 'actions-cell' }, menuBtn, drop));
}

async function showDetails(state, id) {
  try {
    const all = await apiService.getAllMedicalRecords();
    const record = all.find((r) => r.id === id);
    if (!record) return;
    const pet = petOf(state, record.pet_id);
    const attachButton = el('button', { type: 'button', id: 'btn-attach-file', className: 'btn btn-secondary', text: '+ Attach File' });
    const list = el('div', { id: 'modal-record-attachments-container' }, attachmentList(state, record));
    attachButton.addEventListener('click', async () => {
      attachButton.disabled = true;
      attachButton.textContent = 'Uploading...';
      try {
        const stored = await apiService.selectAndCopyAttachment(record.id, state.token);
        if (stored) {
          await showDetails(state, record.id);
          loadRecords(state);
        }
      } catch (err) {
        showError(`Failed to attach file: ${errorText(err)}`);
      } finally {
        attachButton.disabled = false;
        attachButton.textContent = '+ Attach File';
      }
    });
    state.openFormModal(el('div', { className: 'record-details' },
      el('h3', { text: 'Medical Record Details' }),
      el('p', {}, 'Patient: ', el('strong', { text: pet ? pet.name : 'Unknown' }),
        ` (${pet ? pet.species : 'N/A'}) • ${localDateTime(record.date_added)}`),
      el('div', { className: 'detail-label', text: 'CLINICAL NOTES' }),
      el('div', { className: 'notes-box', text: record.notes || 'No notes entered.' }),
      el('div', { className: 'detail-label-row' }, el('div', { className: 'detail-label', text: 'LAB RESULTS / ATTACHMENTS' }), attachButton),
      list,
      el('div', { className: 'form-actions' }, el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Close' }))),
    { isDynamic: true });
  } catch (err) {
    showError(`Failed to view details: ${errorText(err)}`);
  }
}

function attachmentList(state, record) {
  const entries = parseAttachments(record.attachments);
  if (entries.length === 0) return el('div', { className: 'attachments-empty', text: 'No attached files.' });
  return el('div', { className: 'attachments-list' }, entries.map((entry) => {
    const open = el('button', { type: 'button', className: 'btn btn-secondary btn-open-att', text: 'Open' });
    open.addEventListener('click', async () => {
      try {
        await apiService.openAttachment(record.id, entry.name, state.token);
      } catch (err) {
        showError(`Failed to open file: ${errorText(err)}`);
      }
    });
    const del = el('button', { type: 'button', className: 'btn btn-danger btn-delete-att', text: 'Delete' });
    del.addEventListener('click', () => confirmAction('Delete Attachment', `Permanently delete "${entry.name}"?`, async () => {
      await apiService.deleteAttachment(record.id, entry.id, state.token);
      await showDetails(state, record.id);
      loadRecords(state);
    }));
    return el('div', { className: 'attachment-row' }, el('span', { className: 'attachment-name', text: entry.name, title: entry.name }), open, del);
  }));
}

function showEdit(state, id) {
  try {
    const record = state.rows.find((r) => r.id === id);
    if (!record) return;
    const pet = petOf(state, record.pet_id);
    const notes = el('textarea', { id: 'modal-edit-record-notes', className: 'form-input mono', value: record.notes || '', style: { minHeight: '300px' } });
    const save = el('button', { type: 'button', id: 'btn-save-edit-record', className: 'btn btn-primary', text: 'Save Changes' });
    save.addEventListener('click', async () => {
      const text = notes.value.trim();
      if (text === '') {
        showInfo('Notes cannot be empty.');
        return;
      }
      save.disabled = true;
      save.textContent = 'Saving...';
      try {
        // Called directly: an expired session shows as this form's failure.
        await invoke('update_medical_record', { sessionToken: state.token, id: record.id, notes: text });
        state.closeFormModal();
        loadRecords(state);
      } catch (err) {
        showError(`Failed to update record: ${errorText(err)}`);
        save.disabled = false;
        save.textContent = 'Save Changes';
      }
    });
    state.openFormModal(el('div', { className: 'record-form', style: { maxWidth: '700px', width: '90vw' } },
      el('h3', { text: 'Edit Medical Record' }),
      el('p', {}, 'Patient: ', el('strong', { text: pet ? pet.name : 'Unknown' })),
      field('Clinical Notes *', notes),
      formButtons(save)), { isDynamic: true });
  } catch (err) {
    showError(`Failed to open edit modal: ${errorText(err)}`);
  }
}

function askDelete(state, id) {
  confirmAction('Delete Medical Record', 'Are you sure you want to delete this medical record? This action cannot be undone.', async () => {
    try {
      await invoke('delete_medical_record', { sessionToken: state.token, id });
      loadRecords(state);
    } catch (err) {
      showError(`Failed to delete medical record: ${errorText(err)}`);
    }
  });
}

function showNewRecord(state) {
  // Asks the back end as the form opens and as the filter is typed in.
  const picked = patientPicker('modal-record-pet', '— Choose Patient —', { chosen: state.petFilter ?? '' });
  const date = el('input', {
    type: 'date', id: 'modal-record-date', className: 'form-input', min: DATE_MIN, max: DATE_MAX, value: todayText(),
    style: { minWidth: '140px' },
  });
  const count = el('span', { id: 'modal-record-charcount', text: '0 chars' });
  const notes = el('textarea', {
    id: 'modal-record-notes', className: 'form-input mono', rows: 14, placeholder: NOTES_PLACEHOLDER, style: { resize: 'vertical' },
  });
  notes.addEventListener('input', () => { count.textContent = charCountText(Array.from(notes.value).length); });
  const templateButtons = TEMPLATES.map((t) => el('button', { type: 'button', className: 'btn btn-secondary template-btn', text: t.label, attrs: { 'data-template': t.key } }));
  templateButtons.forEach((button, i) => button.addEventListener('click', () => {
    notes.value = TEMPLATES[i].text;
    notes.focus();
    count.textContent = charCountText(Array.from(notes.value).length);
    templateButtons.forEach((b) => b.classList.toggle('active', b === button));
  }));
  const save = el('button', { type: 'button', id: 'modal-record-save', className: 'btn btn-primary', text: 'Save Record' });
  save.addEventListener('click', () => whileDisabled(save, async () => {
    const petId = await picked.settled();
    if (!petId) {
      showInfo('Please select a patient.');
      return;
    }
    if (notes.value.trim() === '') {
      showInfo('Clinical notes are required.');
      return;
    }
    if (date.value !== '' && !dateInRange(date.value)) {
      showInfo(DATE_RANGE_TEXT);
      return;
    }
    try {
      await apiService.createMedicalRecord(petId, notes.value, visitSeconds(date.value), state.token, []);
      state.closeFormModal();
      loadRecords(state);
    } catch (err) {
      showError(`Error adding record: ${errorText(err)}`);
    }
  }));
  state.openFormModal(el('div', { className: 'record-form', style: { maxWidth: '700px', width: '90vw' } },
    el('h3', { text: 'Add Medical Record' }),
    el('p', { className: 'subtitle', text: 'Complete the clinical notes below. Use a quick template to save time.' }),
    el('div', { className: 'form-row' }, pickerField('Patient *', picked), field('Visit Date', date)),
    el('div', { className: 'form-group' }, el('label', { text: 'Quick Templates' }), el('div', { className: 'template-buttons' }, templateButtons)),
    el('div', { className: 'form-group' },
      el('div', { className: 'label-row' }, el('label', { text: 'Clinical Notes *', htmlFor: 'modal-record-notes' }), count), notes),
    el('div', { className: 'hint-box' }, '💡 You can attach lab results and files after saving by clicking ', el('strong', { text: 'View' }), ' on the record.'),
    formButtons(save)), { isDynamic: true });
}

// The view built at sign-in; null before.
let built = null;

// Shows only this pet's records: empties the search box and loads page 1.
// Before sign-in there is no view to show them in, and nothing happens.
export function filterMedicalRecordsByPet(petId) {
  if (built === null) return undefined;
  built.petFilter = petId;
  built.searchInput.value = '';
  return loadRecords(built);
}

export default function createRecordsView(user, openFormModal, closeFormModal) {
  const addBtn = el('button', { type: 'button', id: 'add-record-btn', className: 'btn btn-primary', text: '+ Add Record' });
  const search = searchBox('search-records', 'Search records...');
  const { container, tbody } = dataTable('records-table',
    ['Patient', 'Date', 'Notes', { text: 'Actions', align: 'right' }], search);
  const banner = el('div', { id: 'records-filter-banner' });
  document.getElementById('records-view').replaceChildren(
    viewHeader('Medical Records', 'View and manage all patient clinical histories.', addBtn),
    banner, container, el('div', { id: 'records-pagination' }));

  const state = {
    user,
    token: user.session_token,
    openFormModal,
    closeFormModal,
    banner,
    tbody,
    searchInput: search.querySelector('input'),
    paginator: null,
    rows: [], // the page shown
    pets: [], // the patients of the rows shown and of the filter: name them
    petFilter: null, // the one pet whose records are shown, or null for all
    loads: 0, // the latest load's number
  };
  state.paginator = listPaginator(state, 'records-pagination', 20, load);

  addBtn.addEventListener('click', () => showNewRecord(state));
  state.searchInput.addEventListener('input', () => {
    state.petFilter = null;
    loadRecords(state);
  });
  built = state;

  load(state, 0);
  return { loadRecords: () => loadRecords(state) };
}
