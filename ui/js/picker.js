// The patient and owner pickers of the forms. A clinic has many a "Max
// (Dog)" and more than one Maria Lopez, so a pet's entry also names its
// breed and its owner with the owner's phone, and an owner's entry the
// phone. A picker is a native select (its value, keyboard and list as ever)
// under a filter field. The entries come from the back end a page at a
// time, the matches of what is typed, as the form opens and when the keys
// stop: a large clinic's whole lists would freeze the page for seconds, and
// a patient created a minute ago (here or pulled from the hub) is offered.
// A form saves what was chosen from the answer to the words its filter
// shows, never a choice made from an older answer.

import { apiService, errorText } from './api.js';
import { asList, el, orEmpty } from './dom.js';
import { showError } from './toast.js';

// The most entries a picker shows: more are no help to scroll (a large
// clinic has 150,000 patients); a last line says the filter reaches more.
export const SHOWN_AT_MOST = 100;

const MORE_TEXT = '… more: type above to narrow the list';

// How long the keys must stop before the picker asks the back end, at
// most: keys typed closer together send one request, for the words of the
// last one. The pause is as long as the last answer took, up to this: a
// desk that answers in a few milliseconds answers a key before the next
// one comes, and shows each at once. Enter, an arrow or a save asks at once.
const PAUSE_MS = 150;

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

// A choice the filter does not show: before a save, what the save will do
// with it; at the save, that it was dropped and why: the filter left it
// out, or the matches of the filter could not be loaded to confirm it.
function leftOutText(label) {
  return `Save will ask to choose again: the filter does not show ${label}`;
}
function droppedText(label) {
  return `Choose again: the filter does not show ${label}`;
}
function notLoadedText(noun, label) {
  return `Choose again: the ${noun}s could not be loaded to confirm ${label}`;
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
// picked; the status line says when the filter no longer shows it, and
// that a save will then ask to choose again.
// Answers { node, select, ready, settled }: `ready` settles once the picker
// first offers its entries (or fails to); a form saves `await settled()`,
// never the select's value (see `settled` below).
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
  let shown = null; // the filter's text whose answer is shown; null before the first
  let asking = null; // the text of the request in flight; null when none is
  let pause = null; // the timer that asks once the keys stop
  let took = PAUSE_MS; // how long the last answer took, in ms
  let keys = []; // Enter and arrows pressed before the answer to the filter's text
  let waiting = []; // what waits for that answer: settled(), ready

  const current = () => shown === filter.value;

  function draw() {
    const entries = [blank];
    let keep = chosen !== null;
    for (const entry of matches) {
      entries.push(new Option(entry.label, entry.value));
      if (keep && entry.value === chosen.value) keep = false;
    }
    if (keep) entries.push(new Option(chosen.label, chosen.value));
    if (more) entries.push(el('option', { value: '', disabled: true, text: MORE_TEXT }));
    select.replaceChildren(...entries);
    select.value = chosen === null ? '' : chosen.value;
  }

  function say(text) {
    status.textContent = text;
  }

  const chosenAt = () => (chosen === null ? -1 : matches.findIndex((m) => m.value === chosen.value));

  // The status line of an answer: its matches, and a choice it leaves out,
  // which a save will not take (see settled).
  function describe() {
    if (filter.value.trim() === '') return say('');
    let line = matchesText(noun, matches.length, more);
    if (chosen !== null && chosenAt() < 0) line += ` ${leftOutText(chosen.label)}`;
    return say(line);
  }

  // Lets what waited for the answer to the filter's text go on: the keys
  // pressed meanwhile act on it, in order, then settled() and ready.
  function release() {
    const pressed = keys;
    keys = [];
    if (current()) pressed.forEach(act);
    const waiters = waiting;
    waiting = [];
    waiters.forEach((resolve) => resolve());
  }

  // Asks for the matches of the filter as it reads now. One request at a
  // time: keys typed while it runs are asked for when it returns, and an
  // answer to words no longer in the filter is never drawn, so a busy desk
  // reads its table once per pause in the typing, not once per key.
  function sync() {
    clearTimeout(pause);
    pause = null;
    if (asking !== null) return;
    if (current()) {
      release();
      return;
    }
    const text = filter.value;
    const sent = performance.now();
    asking = text;
    Promise.all([find(text, SHOWN_AT_MOST + 1), known]).then(([found]) => {
      took = performance.now() - sent;
      answered(text, found);
    }, (err) => failed(text, err));
  }

  function answered(text, found) {
    asking = null;
    if (text !== filter.value) {
      if (pause === null) sync();
      return;
    }
    shown = text;
    more = found.length > SHOWN_AT_MOST;
    matches = found.slice(0, SHOWN_AT_MOST);
    draw();
    select.disabled = false;
    describe();
    release();
  }

  function failed(text, err) {
    asking = null;
    if (text !== filter.value) {
      if (pause === null) sync();
      return;
    }
    keys = []; // a key cannot act on an answer that never came
    showError(`Could not load the ${noun}s: ${errorText(err)}`);
    release(); // a save then finds no answer to check its choice against (settled asks again)
  }

  // Chooses the match at `index` and says so.
  function choose(index) {
    chosen = matches[index];
    select.value = chosen.value;
    say(chosenText(chosen.label, index, matches.length, more));
  }

  // Enter: the first match, unless the choice is a match itself (one the
  // arrows moved to). ↓ and ↑: the next or the previous match.
  function act(key) {
    if (key === 'Enter') {
      if (matches.length === 0) say(matchesText(noun, 0, false));
      else choose(Math.max(0, chosenAt()));
    } else if (matches.length > 0) {
      const at = chosenAt();
      const step = key === 'ArrowDown' ? 1 : -1;
      choose(at < 0 ? 0 : (at + step + matches.length) % matches.length);
    }
  }

  // The value a form saves, once the answer to what the filter reads is
  // drawn and the keys pressed before it have acted on it: the chosen entry
  // while that answer shows it (any choice while the filter is empty); ''
  // when none is chosen. A choice the filter has left behind, or one that
  // no answer could confirm, is dropped, and the status line says which:
  // it is never saved unseen.
  async function settled() {
    if (!current()) await new Promise((resolve) => { waiting.push(resolve); sync(); });
    if (chosen === null) return '';
    if (filter.value.trim() === '' || (current() && chosenAt() >= 0)) return chosen.value;
    const left = chosen;
    chosen = null;
    draw();
    // Still not current: the answer to the filter's words failed (failed()).
    say(current() ? droppedText(left.label) : notLoadedText(noun, left.label));
    return '';
  }

  filter.addEventListener('input', () => {
    keys = []; // keys pressed before these were for other words
    clearTimeout(pause);
    pause = setTimeout(() => { if (filter.isConnected) sync(); }, Math.min(took, PAUSE_MS));
  });
  filter.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault(); // Enter never sends the form half-chosen
    if (current() && keys.length === 0) {
      act(event.key);
      return;
    }
    // Pressed before the answer to the last key: acts on that answer, asked now.
    keys.push(event.key);
    sync();
  });
  select.addEventListener('change', () => {
    const option = select.selectedOptions[0];
    chosen = select.value === '' || !option ? null : { value: select.value, label: option.textContent };
    say('');
  });

  draw();
  const ready = new Promise((resolve) => { waiting.push(resolve); });
  sync();
  return {
    node: el('div', { className: 'picker' }, filter, select, status),
    select,
    ready,
    settled,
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
