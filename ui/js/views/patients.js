// Owners and patients (owners-view, pets-view): two paged, searchable tables
// with their forms, row menus and deletions. One module draws both views;
// the patients table names each row's owner, asked by id.

import { apiService, errorText, ownersNamedBy } from '../api.js';
import { afterPaint, asList, el, field, formTitle, formActions, orEmpty } from '../dom.js';
import { whileDisabled } from '../forms.js';
import { icon } from '../icons.js';
import { openActionMenu } from '../menus.js';
import { confirmAction } from '../modal.js';
import { createPaginator } from '../paginator.js';
import { ownerPicker, pickerField } from '../picker.js';
import { navigateTo } from '../router.js';
import { showError, showInfo } from '../toast.js';
import { filterMedicalRecordsByPet } from './records.js';

const COUNT_LIMIT = 9999;
const RECORDS_JUMP_DELAY_MS = 50;

// Header, "+ Add" button, search box and the table with its paginator.
function drawShell(section, v) {
  const tbody = el('tbody');
  const search = el('input', { type: 'search', id: v.searchId, placeholder: v.placeholder, autocomplete: 'off' });
  const addButton = el('button', { type: 'button', id: v.addId, className: 'btn btn-primary', text: v.addText });
  section.replaceChildren(
    el('div', { className: 'view-header' },
      el('div', {}, el('h2', { text: v.title }), el('p', { className: 'subtitle', text: v.subtitle })),
      addButton),
    el('div', { className: 'table-container' },
      el('div', { className: 'table-controls' },
        el('div', { className: 'search-box' }, icon('search', { className: 'search-icon' }), search),
        el('div', { className: 'filter-box' }, icon('funnel', { className: 'filter-icon' }), v.chip)),
      el('div', { className: 'table-wrapper' },
        el('table', { id: v.tableId },
          el('thead', {}, el('tr', {}, v.columns.map((c, i) =>
            el('th', { text: c, style: i === v.columns.length - 1 ? { textAlign: 'right' } : {} })))),
          tbody))),
    el('div', { id: v.pagerId }));
  return { tbody, search, addButton };
}

function emptyRow(tbody, span, text) {
  tbody.replaceChildren(el('tr', {}, el('td', { colSpan: span, className: 'empty-row', text })));
}

// The kebab button and its dropdown; items: [label, danger, action].
function actionsCell(prefix, id, items) {
  const menu = el('div', { className: 'actions-dropdown hidden', id: `${prefix}${id}` },
    items.map(([label, danger, action]) => el('button', {
      type: 'button', className: danger ? 'dropdown-action-item danger' : 'dropdown-action-item', text: label,
      onclick: () => {
        menu.classList.add('hidden');
        action();
      },
    })));
  const button = el('button', {
    type: 'button', className: 'kebab-btn', dataset: { id }, attrs: { 'aria-label': 'Actions' },
    onclick: (event) => openActionMenu(event, button, menu),
  }, icon('kebab'));
  return el('td', { style: { textAlign: 'right' } }, button, menu);
}

const orNa = (value) => (value === null || value === undefined || value === '' ? 'N/A' : String(value));
const nullWhenEmpty = (value) => (value === '' ? null : value);

async function loadOwners(state, offset = 0) {
  if (offset === 0) state.ownersPager.reset();
  const load = ++state.ownersLoad;
  const search = state.owners.search.value === '' ? undefined : state.owners.search.value;
  // The rows first; the count (the long answer of every owner, only for
  // the paginator) is asked once they are painted, so reading it does not
  // hold the rows back.
  try {
    const page = await apiService.getOwners(state.ownersPager.pageSize, offset, search);
    if (load !== state.ownersLoad) return;
    drawOwners(state, asList(page));
    await afterPaint();
    if (load !== state.ownersLoad) return;
    const all = await apiService.getOwners(COUNT_LIMIT, 0, search);
    if (load !== state.ownersLoad) return;
    state.ownersPager.setTotal(asList(all).length);
  } catch {
    // the table keeps what it showed
  }
}

async function loadPets(state, offset = 0) {
  if (offset === 0) state.petsPager.reset();
  const load = ++state.petsLoad;
  const search = state.pets.search.value === '' ? undefined : state.pets.search.value;
  // As the owners: the rows and their owners' names first, the count once
  // they are painted.
  try {
    const page = await apiService.getAllPets(state.petsPager.pageSize, offset, search);
    const owners = await ownersNamedBy(page);
    if (load !== state.petsLoad) return;
    state.petOwners = owners;
    drawPets(state, asList(page));
    await afterPaint();
    if (load !== state.petsLoad) return;
    const all = await apiService.getAllPets(COUNT_LIMIT, 0, search);
    if (load !== state.petsLoad) return;
    state.petsPager.setTotal(asList(all).length);
  } catch {
    // the table keeps what it showed
  }
}

function drawOwners(state, rows) {
  const { tbody } = state.owners;
  if (rows.length === 0) return emptyRow(tbody, 5, 'No owners found.');
  tbody.replaceChildren(...rows.map((owner) => {
    const items = [['Edit Details', false, () => editOwner(state, owner)]];
    if (state.isAdmin) items.push(['Delete Owner', true, () => deleteOwner(state, owner)]);
    return el('tr', {},
      el('td', {}, el('strong', { text: orEmpty(owner.name) })),
      el('td', { text: orNa(owner.phone) }),
      el('td', { className: 'mono-cell', text: orEmpty(owner.id) }),
      el('td', { text: new Date(Number(owner.created_at) * 1000).toLocaleDateString() }),
      actionsCell('owner-drop-', owner.id, items));
  }));
  return undefined;
}

function drawPets(state, rows) {
  const { tbody } = state.pets;
  if (rows.length === 0) return emptyRow(tbody, 7, 'No patients found.');
  const ownerById = new Map(state.petOwners.map((o) => [o.id, o]));
  tbody.replaceChildren(...rows.map((pet) => {
    const owner = ownerById.get(pet.owner_id);
    const items = [
      ['Edit Details', false, () => editPet(state, pet)],
      ['Medical Records', false, () => openRecords(pet)],
    ];
    if (state.isAdmin) items.push(['Delete Patient', true, () => deletePet(state, pet)]);
    const species = pet.breed ? `${orEmpty(pet.species)} (${pet.breed})` : orEmpty(pet.species);
    return el('tr', {},
      el('td', {}, el('strong', { text: orEmpty(pet.name) })),
      el('td', {}, el('span', { className: 'status-pill completed', text: 'Active' })),
      el('td', { className: 'mono-cell', text: orEmpty(pet.id) }),
      el('td', { text: species, style: { whiteSpace: 'nowrap' } }),
      el('td', { text: owner ? orEmpty(owner.name) : 'Unknown' }),
      el('td', { text: owner ? orNa(owner.phone) : 'N/A' }),
      actionsCell('pet-drop-', pet.id, items));
  }));
  return undefined;
}

// Opens a form in the modal; `save` runs with the submit button disabled.
function openForm(state, title, fields, saveId, saveText, save) {
  const form = el('form', { noValidate: true }, formTitle(title), ...fields, formActions(saveId, saveText));
  state.openFormModal(form);
  const submit = document.getElementById(saveId);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    whileDisabled(submit, save);
  });
  const first = form.querySelector('input, select');
  if (first) first.focus();
}

const text = (id, extra = {}) => el('input', { type: 'text', id, ...extra });
const pair = (...groups) => el('div', { className: 'form-row' }, ...groups);

function addOwner(state) {
  const name = text('modal-owner-name', { required: true });
  const phone = el('input', { type: 'tel', id: 'modal-owner-phone' });
  openForm(state, 'Add New Owner', [field('Full Name', name), field('Phone Number', phone)], 'modal-owner-save', 'Save Owner',
    async () => {
      if (!name.value) return showInfo('Name is required');
      try {
        await apiService.createOwner(name.value, nullWhenEmpty(phone.value), state.token);
      } catch (err) {
        return showError(`Error creating owner: ${errorText(err)}`);
      }
      state.closeFormModal();
      return loadOwners(state, 0);
    });
}

function editOwner(state, owner) {
  const name = text('modal-edit-owner-name', { required: true, value: orEmpty(owner.name) });
  const phone = el('input', { type: 'tel', id: 'modal-edit-owner-phone', value: orEmpty(owner.phone) });
  openForm(state, 'Edit Owner Details', [field('Full Name', name), field('Phone Number', phone)], 'modal-edit-owner-save',
    'Save Changes', async () => {
      const newName = name.value.trim();
      const newPhone = phone.value.trim();
      if (!newName) return showInfo('Name is required');
      try {
        await apiService.updateOwner(owner.id, newName, nullWhenEmpty(newPhone), state.token);
      } catch (err) {
        return showError(`Error updating owner: ${errorText(err)}`);
      }
      state.closeFormModal();
      return loadOwners(state, 0);
    });
}

function addPet(state) {
  // Owners asked of the back end as the form opens and as the filter is
  // typed in, each with the phone that tells two of one name apart.
  const picked = ownerPicker('modal-pet-owner', '-- Select Owner --', { className: 'select-input' });
  const name = text('modal-pet-name', { required: true });
  const species = text('modal-pet-species', { required: true });
  const breed = text('modal-pet-breed');
  openForm(state, 'Add New Patient (Pet)', [
    pickerField('Owner', picked), field('Pet Name', name),
    pair(field('Species', species), field('Breed', breed)),
  ], 'modal-pet-save', 'Save Patient', async () => {
    const ownerId = await picked.settled();
    if (!ownerId || !name.value || !species.value) return showInfo('Owner, Name, and Species are required');
    try {
      await apiService.createPet(ownerId, name.value, species.value, nullWhenEmpty(breed.value), state.token);
    } catch (err) {
      return showError(`Error creating pet: ${errorText(err)}`);
    }
    state.closeFormModal();
    return loadPets(state, 0);
  });
}

function editPet(state, pet) {
  const name = text('modal-edit-pet-name', { required: true, value: orEmpty(pet.name) });
  const species = text('modal-edit-pet-species', { required: true, value: orEmpty(pet.species) });
  const breed = text('modal-edit-pet-breed', { value: orEmpty(pet.breed) });
  openForm(state, 'Edit Patient Details', [
    field('Pet Name', name), pair(field('Species', species), field('Breed', breed)),
  ], 'modal-edit-pet-save', 'Save Changes', async () => {
    const newName = name.value.trim();
    const newSpecies = species.value.trim();
    const newBreed = breed.value.trim();
    if (!newName || !newSpecies) return showInfo('Name and Species are required');
    try {
      await apiService.updatePet(pet.id, newName, newSpecies, nullWhenEmpty(newBreed), state.token);
    } catch (err) {
      return showError(`Error updating pet: ${errorText(err)}`);
    }
    state.closeFormModal();
    return loadPets(state, 0);
  });
}

function deleteOwner(state, owner) {
  confirmAction('Delete Owner & Purge Records',
    `Are you sure you want to delete owner "${orEmpty(owner.name)}"? This will cascadingly delete ALL associated ` +
    'pets, appointments, invoices, prescriptions, queue items, and medical records for GDPR compliance.',
    async () => {
      await apiService.deleteOwner(owner.id, state.token);
      await loadOwners(state, 0);
      await loadPets(state, 0);
    });
}

function deletePet(state, pet) {
  confirmAction('Delete Pet & Purge Records',
    `Are you sure you want to delete patient "${orEmpty(pet.name)}"? This will cascadingly delete ALL associated ` +
    'appointments, medical records, and prescriptions for GDPR compliance.',
    async () => {
      await apiService.deletePet(pet.id, state.token);
      await loadPets(state, 0);
    });
}

// The records view, shown for this pet once it has come up.
function openRecords(pet) {
  navigateTo('records-view');
  setTimeout(() => filterMedicalRecordsByPet(pet.id), RECORDS_JUMP_DELAY_MS);
}

export default function createPatientsView(user, openFormModal, closeFormModal) {
  const state = {
    isAdmin: user.role === 'admin',
    token: user.session_token,
    openFormModal,
    closeFormModal,
    owners: drawShell(document.getElementById('owners-view'), {
      title: 'Owners Directory', subtitle: "Manage your clinic's client contact records.",
      addId: 'add-owner-btn', addText: '+ Add Owner', searchId: 'search-owners', placeholder: 'Search owners...',
      tableId: 'owners-table', pagerId: 'owners-pagination', chip: 'Filter List',
      columns: ['Owner', 'Phone', 'ID', 'Joined', 'Actions'],
    }),
    pets: drawShell(document.getElementById('pets-view'), {
      title: 'Patient Directory', subtitle: "Manage your clinic's patient records and queue status.",
      addId: 'add-pet-btn', addText: '+ Add Pet', searchId: 'search-pets', placeholder: 'Search patients or owners...',
      tableId: 'pets-table', pagerId: 'pets-pagination', chip: 'All Species',
      columns: ['Patient', 'Status', 'ID', 'Species', 'Owner', 'Phone', 'Actions'],
    }),
    petOwners: [], // the owners of the patients shown: name them
    // Only the newest load of a table may draw: answers to earlier keystrokes
    // can arrive after later ones.
    ownersLoad: 0,
    petsLoad: 0,
    ownersPager: null,
    petsPager: null,
  };
  state.ownersPager = createPaginator({ containerId: 'owners-pagination', onPageChange: (page, offset) => loadOwners(state, offset) });
  state.petsPager = createPaginator({ containerId: 'pets-pagination', onPageChange: (page, offset) => loadPets(state, offset) });

  state.owners.addButton.addEventListener('click', () => addOwner(state));
  state.pets.addButton.addEventListener('click', () => addPet(state));
  state.owners.search.addEventListener('input', () => loadOwners(state, 0));
  state.pets.search.addEventListener('input', () => loadPets(state, 0));

  loadOwners(state, 0);
  loadPets(state, 0);

  return {
    loadOwners: (offset) => loadOwners(state, offset || 0),
    loadPets: (offset) => loadPets(state, offset || 0),
  };
}
