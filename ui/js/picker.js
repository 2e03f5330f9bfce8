// The patient and owner pickers of the forms. A clinic has many a "Max
// (Dog)", so a pet's entry also names its owner, and an owner's its phone.
// A picker is a native select (its value, keyboard and list as ever) under
// a filter field that narrows the list as the user types. Forms read the
// lists when they open, so a patient created a minute ago is offered.

import { apiService, errorText } from './api.js';
import { asList, el, orEmpty } from './dom.js';
import { showError } from './toast.js';

// Every patient and every owner, read now: { pets, owners }.
async function readPatients() {
  const [pets, owners] = await Promise.all([apiService.getAllPets(), apiService.getOwners()]);
  return { pets: asList(pets), owners: asList(owners) };
}

// The pets' entries: ids and labels, "Max (Dog) — Ana Cruz" ("Unknown" for
// an owner not in the list).
function petEntries({ pets, owners }) {
  const ownerNames = new Map(owners.map((o) => [o.id, orEmpty(o.name)]));
  return {
    values: pets.map((p) => orEmpty(p.id)),
    labels: pets.map((p) => `${orEmpty(p.name)} (${orEmpty(p.species)}) — ${ownerNames.get(p.owner_id) ?? 'Unknown'}`),
  };
}

// The owners' entries: "Ana Cruz — 0917", or the name alone without a phone.
function ownerEntries(owners) {
  return {
    values: owners.map((o) => orEmpty(o.id)),
    labels: owners.map((o) => {
      const phone = orEmpty(o.phone).trim();
      return phone === '' ? orEmpty(o.name) : `${orEmpty(o.name)} — ${phone}`;
    }),
  };
}

// A select with more entries than this is slow to draw and no help to
// scroll (a large clinic has 150,000 patients): it shows this many of the
// matches, and a last line says how many more the filter would reach.
export const SHOWN_AT_MOST = 1000;

// A picker with the select's `id` (the filter is `<id>-filter`), its
// empty first entry `placeholder`, and `filterText` as the filter's hint.
// It stays disabled until `fill` hands it its entries ({ values, labels },
// one of each per entry) and the value to choose, if any. The chosen entry
// stays in the list whatever the filter, so narrowing never changes what
// was picked.
export function picker({ id, placeholder, filterText, className = 'form-input' }) {
  const select = el('select', { id, className, required: true, disabled: true },
    el('option', { value: '', text: placeholder }));
  const filter = el('input', {
    type: 'search', id: `${id}-filter`, className: 'form-input picker-filter', placeholder: filterText,
    autocomplete: 'off', attrs: { 'aria-label': filterText, 'aria-controls': id },
  });
  const first = select.firstChild;
  let values = [];
  let labels = [];
  let lowered = []; // the labels in lower case, for the filter
  let matched = 0; // entries the filter matches
  let lastMatch = ''; // the value of the last of them

  // Options are made for the entries shown only: whole lists stay cheap.
  function narrow(chosen = select.value) {
    const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
    const shown = [first];
    matched = 0;
    for (let i = 0; i < values.length; i += 1) {
      const match = words.every((w) => lowered[i].includes(w));
      if (match) {
        matched += 1;
        lastMatch = values[i];
      }
      if (values[i] === chosen || (match && matched <= SHOWN_AT_MOST)) shown.push(new Option(labels[i], values[i]));
    }
    if (matched > SHOWN_AT_MOST) {
      const more = (matched - SHOWN_AT_MOST).toLocaleString();
      shown.push(el('option', { value: '', disabled: true, text: `… ${more} more: type above to narrow the list` }));
    }
    select.replaceChildren(...shown);
    select.value = chosen;
    if (select.selectedIndex < 0) select.selectedIndex = 0; // a chosen id the list no longer has
  }

  filter.addEventListener('input', () => narrow());
  // Enter picks the one entry left, and never sends the form half-chosen.
  filter.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (matched === 1) select.value = lastMatch;
  });

  return {
    node: el('div', { className: 'picker' }, filter, select),
    select,
    fill(entries, chosen = '') {
      ({ values, labels } = entries);
      lowered = labels.map((label) => label.toLowerCase());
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
export function ownerPicker(id, placeholder, { className } = {}) {
  const p = picker({ id, placeholder, filterText: 'Type to filter owners by name or phone...', className });
  apiService.getOwners().then((owners) => p.fill(ownerEntries(asList(owners))),
    (err) => showError(`Could not load the owners: ${errorText(err)}`));
  return p;
}
