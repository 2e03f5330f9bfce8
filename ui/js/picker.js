// The patient and owner pickers of the forms. A clinic has many a "Max
// (Dog)" and more than one Maria Lopez, so a pet's entry also names its
// breed and its owner with the owner's phone, and an owner's entry the
// phone. A picker is a native select (its value, keyboard and list as ever)
// under a filter field. The entries come from the back end a page at a
// time, the matches of what is typed, on each opening and keystroke: a
// large clinic's whole lists would freeze the page for seconds, and a
// patient created a minute ago (here or pulled from the hub) is offered.

import { apiService, errorText } from './api.js';
import { asList, el, orEmpty } from './dom.js';
import { showError } from './toast.js';

// The most entries a picker shows: more are no help to scroll (a large
// clinic has 150,000 patients); a last line says the filter reaches more.
export const SHOWN_AT_MOST = 100;

const MORE_TEXT = '… more: type above to narrow the list';

// A pet's entry: "Max (Dog, Boxer) — Maria Lopez, 555-0199"; the breed and
// the phone only when known, "Unknown" for an owner the desk does not have.
export function petLabel(entry) {
  const breed = orEmpty(entry.breed).trim();
  const kind = breed === '' ? orEmpty(entry.species) : `${orEmpty(entry.species)}, ${breed}`;
  let owner = 'Unknown';
  if (typeof entry.owner_name === 'string') {
    const phone = orEmpty(entry.owner_phone).trim();
    owner = phone === '' ? entry.owner_name : `${entry.owner_name}, ${phone}`;
  }
  return `${orEmpty(entry.name)} (${kind}) — ${owner}`;
}

// An owner's entry: "Ana Cruz — 0917", or the name alone without a phone.
export function ownerLabel(owner) {
  const phone = orEmpty(owner.phone).trim();
  return phone === '' ? orEmpty(owner.name) : `${orEmpty(owner.name)} — ${phone}`;
}

// What the status line under a picker says of `n` matches (`more`: the
// page is full) of a typed filter, and of the entry Enter or an arrow chose.
function matchesText(noun, n, more) {
  if (more) return `Over ${SHOWN_AT_MOST} ${noun}s match: Enter chooses the first, or type more.`;
  if (n === 0) return `No ${noun} matches.`;
  if (n === 1) return `1 ${noun} matches: Enter chooses it.`;
  return `${n} ${noun}s match: Enter chooses the first, ↓ and ↑ the others.`;
}
function chosenText(label, index, n, more) {
  if (n === 1) return `Chosen: ${label}`;
  return `Chosen ${index + 1} of ${more ? `over ${SHOWN_AT_MOST}` : n} matches: ${label}`;
}

// A picker with the select's `id` (the filter is `<id>-filter`, the status
// line `<id>-status`), its empty first entry `placeholder`, `filterText` as
// the filter's hint and `filterTitle` as its longer tooltip, `noun` for its
// status line. `find(text, limit)` answers the entries matching the filter's
// text, at most `limit` of them, as [{ value, label }], in the back end's
// order; `chosen` is the entry picked at first ({ value, label }, or a
// promise of one), if any.
// The select stays disabled until the first answer. The chosen entry stays
// in the list whatever the filter, so narrowing never changes what was
// picked. Answers { node, select, ready }: `ready` settles once the
// picker first offers its entries.
export function picker({ id, placeholder, filterText, filterTitle, noun, find, chosen: first = null, className = 'form-input' }) {
  const select = el('select', { id, className, required: true, disabled: true },
    el('option', { value: '', text: placeholder }));
  const filter = el('input', {
    type: 'search', id: `${id}-filter`, className: 'form-input picker-filter', placeholder: filterText,
    title: filterTitle, autocomplete: 'off', attrs: { 'aria-label': filterTitle || filterText, 'aria-controls': id },
  });
  const status = el('div', { id: `${id}-status`, className: 'picker-status', attrs: { 'aria-live': 'polite' } });
  const blank = select.firstChild;
  let chosen = null; // { value, label }, or null
  const known = Promise.resolve(first).then((entry) => { chosen = entry ?? null; });
  let matches = []; // the entries of the answer shown
  let more = false; // the answer filled its page
  let asked = 0; // requests made
  let drawn = 0; // the request whose answer is shown
  let enterWaits = false; // Enter came before the answer to the last key

  function draw() {
    const shown = [blank];
    let keep = chosen !== null;
    for (const entry of matches) {
      shown.push(new Option(entry.label, entry.value));
      if (keep && entry.value === chosen.value) keep = false;
    }
    if (keep) shown.push(new Option(chosen.label, chosen.value));
    if (more) shown.push(el('option', { value: '', disabled: true, text: MORE_TEXT }));
    select.replaceChildren(...shown);
    select.value = chosen === null ? '' : chosen.value;
  }

  function say(text) {
    status.textContent = text;
  }

  // Asks for the matches of the filter as it reads now; only the answer to
  // the latest request is drawn, whatever order the answers come in.
  async function ask() {
    const mine = ++asked;
    const text = filter.value;
    let found;
    try {
      [found] = await Promise.all([find(text, SHOWN_AT_MOST + 1), known]);
    } catch (err) {
      if (mine !== asked) return;
      enterWaits = false;
      showError(`Could not load the ${noun}s: ${errorText(err)}`);
      return;
    }
    if (mine !== asked) return;
    drawn = mine;
    more = found.length > SHOWN_AT_MOST;
    matches = found.slice(0, SHOWN_AT_MOST);
    draw();
    select.disabled = false;
    say(text.trim() === '' ? '' : matchesText(noun, matches.length, more));
    if (enterWaits) enter();
  }

  // Chooses the match at `index` and says so.
  function choose(index) {
    chosen = matches[index];
    select.value = chosen.value;
    say(chosenText(chosen.label, index, matches.length, more));
  }

  const chosenAt = () => (chosen === null ? -1 : matches.findIndex((m) => m.value === chosen.value));

  // Enter: the first match, unless the choice is a match itself (one the
  // arrows moved to). Typed ahead of the answer to the last key, it waits
  // for that answer, so it acts on what was typed.
  function enter() {
    enterWaits = drawn !== asked;
    if (enterWaits || select.disabled) return;
    if (matches.length === 0) say(matchesText(noun, 0, false));
    else choose(Math.max(0, chosenAt()));
  }

  filter.addEventListener('input', () => {
    enterWaits = false; // an Enter typed before these keys was for other words
    ask();
  });
  filter.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault(); // never sends the form half-chosen
      enter();
    } else if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && matches.length > 0 && !select.disabled) {
      event.preventDefault();
      const at = chosenAt();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      choose(at < 0 ? 0 : (at + step + matches.length) % matches.length);
    }
  });
  select.addEventListener('change', () => {
    const option = select.selectedOptions[0];
    chosen = select.value === '' || !option ? null : { value: select.value, label: option.textContent };
    say('');
  });

  draw();
  return {
    node: el('div', { className: 'picker' }, filter, select, status),
    select,
    ready: ask(),
  };
}

// The form group of a picker: its label names the select.
export function pickerField(label, p) {
  return el('div', { className: 'form-group' }, el('label', { htmlFor: p.select.id, text: label }), p.node);
}

const petEntries = (list) => asList(list).map((p) => ({ value: orEmpty(p.id), label: petLabel(p) }));

// The entry of the pet `id` for a form that opens with it chosen; null for
// none, or one the desk no longer has (the form then opens with none).
async function petEntry(id) {
  if (!id) return null;
  try {
    return petEntries(await apiService.findPets('', 1, id))[0] ?? null;
  } catch {
    return null; // the picker's own read says what failed
  }
}

// A patient picker for a form, choosing the pet `chosen` (an id) if given.
export function patientPicker(id, placeholder, { chosen = '', className } = {}) {
  return picker({
    id, placeholder, className, noun: 'patient',
    filterText: 'Name, breed, owner or phone…',
    filterTitle: 'Type to filter patients by name, species, breed, owner or phone. Enter chooses the first match; ↓ and ↑ the others.',
    find: async (text, limit) => petEntries(await apiService.findPets(text, limit)),
    chosen: petEntry(chosen),
  });
}

// An owner picker for a form.
export function ownerPicker(id, placeholder, { className } = {}) {
  return picker({
    id, placeholder, className, noun: 'owner',
    filterText: 'Name or phone…',
    filterTitle: 'Type to filter owners by name or phone. Enter chooses the first match; ↓ and ↑ the others.',
    find: async (text, limit) => asList(await apiService.findOwners(text, limit))
      .map((o) => ({ value: orEmpty(o.id), label: ownerLabel(o) })),
  });
}
