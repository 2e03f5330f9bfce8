// The patient and owner pickers of the forms. A clinic has many a "Max
// (Dog)", so a pet's entry also names its owner, and an owner's its phone.
// A picker is a native select (its value, keyboard and list as ever) under
// a filter field that narrows the list as the user types. Forms read the
// lists when they open, so a patient created a minute ago is offered.

import { apiService, errorText } from './api.js';
import { el } from './dom.js';
import { showError } from './toast.js';

const asList = (value) => (Array.isArray(value) ? value : []);
const orEmpty = (value) => (value === null || value === undefined ? '' : String(value));

// "Max (Dog) — Ana Cruz"; "Unknown" for an owner not in the list.
export function petLabel(pet, ownerById) {
  const owner = ownerById.get(pet.owner_id);
  return `${orEmpty(pet.name)} (${orEmpty(pet.species)}) — ${owner ? orEmpty(owner.name) : 'Unknown'}`;
}

// "Ana Cruz — 0917", or the name alone without a phone.
export function ownerLabel(owner) {
  const phone = orEmpty(owner.phone).trim();
  return phone === '' ? orEmpty(owner.name) : `${orEmpty(owner.name)} — ${phone}`;
}

// Every patient and every owner, read now: { pets, owners }.
export async function readPatients() {
  const [pets, owners] = await Promise.all([apiService.getAllPets(), apiService.getOwners()]);
  return { pets: asList(pets), owners: asList(owners) };
}

// The pet entries [id, label] of a { pets, owners } read.
export function petEntries({ pets, owners }) {
  const ownerById = new Map(owners.map((o) => [o.id, o]));
  return pets.map((p) => [String(p.id), petLabel(p, ownerById)]);
}

export function ownerEntries(owners) {
  return owners.map((o) => [String(o.id), ownerLabel(o)]);
}

// Does the label hold every word of the filter, in any case?
function matches(label, words) {
  const text = label.toLowerCase();
  return words.every((w) => text.includes(w));
}

// A picker with the select's `id` (the filter is `<id>-filter`), its
// empty first entry `placeholder`, and `filterText` as the filter's hint.
// It stays disabled until `fill` hands it its entries ([value, label]) and
// the value to choose, if any. The chosen entry stays in the list whatever
// the filter, so narrowing never changes what was picked.
export function picker({ id, placeholder, filterText, className = 'form-input' }) {
  const select = el('select', { id, className, required: true, disabled: true },
    el('option', { value: '', text: placeholder }));
  const filter = el('input', {
    type: 'search', id: `${id}-filter`, className: 'form-input picker-filter', placeholder: filterText,
    autocomplete: 'off', attrs: { 'aria-label': filterText, 'aria-controls': id },
  });
  const first = select.firstChild;
  let options = []; // one option per entry, made once per fill

  function narrow(chosen = select.value) {
    const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
    const shown = document.createDocumentFragment();
    shown.append(first);
    for (const option of options) {
      if (option.value === chosen || matches(option.text, words)) shown.append(option);
    }
    select.replaceChildren(shown);
    select.value = chosen;
    if (select.selectedIndex < 0) select.selectedIndex = 0; // a chosen id the list no longer has
  }

  filter.addEventListener('input', () => narrow());
  // Enter picks the one entry left, and never sends the form half-chosen.
  filter.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (select.options.length === 2) select.value = select.options[1].value;
  });

  return {
    node: el('div', { className: 'picker' }, filter, select),
    select,
    fill(entries, chosen = '') {
      options = entries.map(([value, label]) => new Option(label, value));
      narrow(chosen);
      select.disabled = false;
    },
  };
}

// The form group of a picker: its label names the select.
export function pickerField(label, p) {
  return el('div', { className: 'form-group' }, el('label', { htmlFor: p.select.id, text: label }), p.node);
}

// A patient picker that reads every patient and owner now and fills itself,
// choosing `chosen`. `onRead` gets the read, for a view that names rows
// from it. A failed read says so; the picker then stays disabled.
export function patientPicker(id, placeholder, { chosen = '', className, onRead } = {}) {
  const p = picker({ id, placeholder, filterText: 'Type to filter patients by name, species or owner...', className });
  readPatients().then((read) => {
    if (onRead) onRead(read);
    p.fill(petEntries(read), chosen);
  }, (err) => showError(`Could not load the patients: ${errorText(err)}`));
  return p;
}

// An owner picker that reads every owner now and fills itself.
export function ownerPicker(id, placeholder, { className, onRead } = {}) {
  const p = picker({ id, placeholder, filterText: 'Type to filter owners by name or phone...', className });
  apiService.getOwners().then((owners) => {
    const list = asList(owners);
    if (onRead) onRead(list);
    p.fill(ownerEntries(list));
  }, (err) => showError(`Could not load the owners: ${errorText(err)}`));
  return p;
}
