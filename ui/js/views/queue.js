// Today's queue (queue-view): the patient being seen, the waiting list and
// check-in. Reloads every 30 s whichever view is showing, so the front desk
// sees check-ins made elsewhere.

import { apiService, errorText, petsNamedBy } from '../api.js';
import { asList, el, field, formTitle, formActions, orEmpty } from '../dom.js';
import { whileDisabled } from '../forms.js';
import { confirmAction } from '../modal.js';
import { patientPicker, pickerField } from '../picker.js';
import { showError, showInfo } from '../toast.js';

export const QUEUE_REFRESH_MS = 30000;

function timeOfDay(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function stat(caption, id, highlighted) {
  return el('div', { className: highlighted ? 'queue-stat highlighted' : 'queue-stat' },
    el('span', { className: 'queue-stat-caption', text: caption }),
    el('span', { className: 'queue-stat-value', id, text: '0' }));
}

// The section's fixed parts; answers the nodes the view fills in.
function drawSection(section) {
  const dateLine = el('p', { id: 'queue-current-date', className: 'subtitle' });
  const seeingCard = el('div', { id: 'currently-seeing-card-content' });
  const upNext = el('div', { id: 'up-next-list-content' });
  const checkIn = el('button', { type: 'button', id: 'queue-inline-checkin', className: 'btn btn-primary btn-sm', text: '+ Check In' });

  section.replaceChildren(
    el('div', { className: 'view-header queue-header' },
      el('div', {}, el('h2', { text: "Today's Queue" }), dateLine),
      el('div', { className: 'queue-stats' },
        stat('WAITING', 'queue-stat-waiting'), el('div', { className: 'queue-stat-divider' }),
        stat('SEEING', 'queue-stat-seeing', true), el('div', { className: 'queue-stat-divider' }),
        stat('IN QUEUE', 'queue-stat-inqueue'))),
    el('div', { className: 'queue-columns' },
      el('div', { className: 'queue-column' },
        el('h3', { className: 'queue-column-title' }, el('span', { className: 'pulse-dot' }), 'CURRENTLY SEEING'),
        seeingCard),
      el('div', { className: 'queue-column' },
        el('h3', { className: 'queue-column-title' }, el('span', { text: 'UP NEXT' }), checkIn),
        upNext)));
  return { dateLine, seeingCard, upNext, checkIn };
}

async function load(state) {
  state.dateLine.textContent = new Date().toLocaleDateString([], {
    weekday: 'long', year: 'numeric', month: 'long', day: 'numeric',
  });
  // The queued patients only: a large clinic's whole list, read on every
  // refresh, would freeze the page (and an open check-in form).
  try {
    const loadedItems = asList(await apiService.getQueueItems());
    state.pets = await petsNamedBy(loadedItems.filter((i) => i.status === 'waiting' || i.status === 'in_progress'));
    state.items = loadedItems;
  } catch {
    return; // the view keeps what it showed
  }
  draw(state);
}

function draw(state) {
  const petById = new Map(state.pets.map((p) => [p.id, p]));
  const waiting = state.items.filter((i) => i.status === 'waiting');
  const seeing = state.items.filter((i) => i.status === 'in_progress');
  document.getElementById('queue-stat-waiting').textContent = String(waiting.length);
  document.getElementById('queue-stat-seeing').textContent = String(seeing.length);
  document.getElementById('queue-stat-inqueue').textContent = String(waiting.length + seeing.length);

  if (seeing.length === 0) {
    state.seeingCard.replaceChildren(el('p', { className: 'queue-empty', text: 'No patient currently being seen.' }));
  } else {
    state.seeingCard.replaceChildren(seeingCard(state, seeing[0], petById.get(seeing[0].pet_id)));
  }

  if (waiting.length === 0) {
    state.upNext.replaceChildren(el('p', { className: 'queue-empty', text: 'Queue is empty.' }));
  } else {
    state.upNext.replaceChildren(...waiting.map((item, index) => waitingEntry(state, item, index, petById.get(item.pet_id))));
  }
}

function seeingCard(state, item, pet) {
  const notes = item.notes === null || item.notes === undefined || item.notes === '' ? 'N/A' : String(item.notes);
  return el('div', { className: 'seeing-card' },
    el('div', { className: 'seeing-card-top' },
      el('span', { className: 'status-pill in_progress', text: 'IN PROGRESS' }),
      el('span', { className: 'mono', text: orEmpty(item.id) })),
    el('div', { className: 'seeing-name' },
      pet ? orEmpty(pet.name) : 'Unknown',
      el('span', { className: 'seeing-species', text: ` (${pet ? orEmpty(pet.species) : 'Unknown'})` })),
    el('p', { className: 'seeing-meta', text: `Pet ID: ${pet ? orEmpty(pet.id) : '—'} • Notes: ${notes}` }),
    el('button', {
      type: 'button', className: 'btn btn-primary', text: 'Mark as Completed',
      onclick: (event) => setStatus(state, event.currentTarget, item, 'completed'),
    }));
}

function waitingEntry(state, item, index, pet) {
  return el('div', { className: 'queue-entry', dataset: { id: orEmpty(item.id) } },
    el('span', { className: 'queue-position', text: String(index + 1) }),
    el('div', { className: 'queue-entry-body' },
      el('div', { className: 'queue-entry-name' },
        el('strong', { text: pet ? orEmpty(pet.name) : 'Unknown' }),
        el('span', { className: 'queue-entry-species', text: ` (${pet ? orEmpty(pet.species) : '—'})` })),
      el('div', { className: 'queue-entry-meta mono', text: `${orEmpty(item.id)} • Checked in: ${timeOfDay(item.joined_at)}` })),
    el('div', { className: 'queue-entry-actions' },
      el('button', {
        type: 'button', className: 'btn btn-secondary btn-sm queue-see', text: 'See',
        onclick: (event) => setStatus(state, event.currentTarget, item, 'in_progress'),
      }),
      el('button', {
        type: 'button', className: 'btn btn-sm btn-danger-outline queue-remove', text: 'Remove',
        onclick: () => remove(state, item),
      })));
}

function setStatus(state, button, item, status) {
  return whileDisabled(button, async () => {
    try {
      await apiService.updateQueueItemStatus(item.id, status, state.token);
    } catch (err) {
      showError(`Error updating status: ${errorText(err)}`);
      return;
    }
    await load(state);
  });
}

function remove(state, item) {
  confirmAction('Remove from Queue', 'Are you sure you want to remove this patient from the queue?', async () => {
    await apiService.deleteQueueItem(item.id, state.token);
    await load(state);
  });
}

function openCheckIn(state) {
  // Asks the back end as the form opens and as the filter is typed in: a
  // patient created a minute ago is there.
  const picked = patientPicker('modal-queue-pet', '-- Choose Patient --', { className: 'select-input' });
  const notes = el('textarea', { id: 'modal-queue-notes', rows: 3 });
  const form = el('form', { noValidate: true },
    formTitle('Check-In Patient'), pickerField('Select Patient', picked), field('Reason / Notes', notes),
    formActions('modal-queue-save', 'Check In'));
  state.openFormModal(form);
  const submit = document.getElementById('modal-queue-save');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    whileDisabled(submit, async () => {
      const petId = await picked.settled();
      if (!petId) {
        showInfo('Please select a patient.');
        return;
      }
      try {
        await apiService.createQueueItem(petId, notes.value, state.token);
      } catch (err) {
        showError(`Error adding to queue: ${errorText(err)}`);
        return;
      }
      state.closeFormModal();
      await load(state);
    });
  });
}

export default function createQueueView(user, openFormModal, closeFormModal) {
  const state = {
    token: user.session_token,
    openFormModal,
    closeFormModal,
    pets: [], // the queued patients: name the entries
    items: [], // the queue as last loaded
    ...drawSection(document.getElementById('queue-view')),
  };
  state.checkIn.addEventListener('click', () => openCheckIn(state));
  load(state);
  setInterval(() => load(state), QUEUE_REFRESH_MS);
  return { reload: () => load(state) };
}
