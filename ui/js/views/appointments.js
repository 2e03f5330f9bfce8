// Appointment calendar (appointments-view): month grid, week and day time
// grids, the details dialog and the booking form. Everything is drawn in the
// page's local time zone; an appointment belongs to the local day it starts on.
// Double bookings stay visible: overlapping cards stand side by side, and a
// month cell too full to show its day ends with "+N more", which opens it.

import { apiService, errorText, petsNamedBy } from '../api.js';
import { asList, el, field, formTitle, orEmpty } from '../dom.js';
import { DATE_MAX, DATE_MIN, DATE_RANGE_TEXT, NOT_WHOLE, dateInRange, whileDisabled, wholeNumber } from '../forms.js';
import { icon } from '../icons.js';
import { confirmAction } from '../modal.js';
import { patientPicker, pickerField } from '../picker.js';
import { showError, showInfo } from '../toast.js';

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const SHORT_WEEKDAYS = WEEKDAYS.map((d) => d.slice(0, 3));

// Time grid geometry: one pixel per minute.
const HOUR_PX = 60;
const MIN_CARD_PX = 30;
const SNAP_MINUTES = 15;
// A month cell shows this many lines at most; a busier day shows one line
// fewer of pills and a "+N more" line that opens the day.
const MONTH_LINES = 4;

const two = (n) => String(n).padStart(2, '0');

export function dateKey(d) {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// A date key read as a local date (new Date('YYYY-MM-DD') would be UTC midnight).
function fromKey(key) {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y, m - 1, d);
}

const daysInMonth = (year, month) => new Date(year, month + 1, 0).getDate();

function shortTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// Same day of the month in the month `step` away, or that month's last day.
export function stepMonth(ref, step) {
  const year = ref.getFullYear();
  const month = ref.getMonth() + step;
  const day = Math.min(ref.getDate(), daysInMonth(year, month));
  return new Date(year, month, day, ref.getHours(), ref.getMinutes(), ref.getSeconds());
}

function stepDays(ref, days) {
  const d = new Date(ref);
  d.setDate(d.getDate() + days);
  return d;
}

const weekStart = (ref) => new Date(ref.getFullYear(), ref.getMonth(), ref.getDate() - ref.getDay());

// The month grid's dates: the previous month's tail, the month, then the
// next month's head up to 35 cells, or 42 when 35 cannot hold the first two.
export function monthCells(ref) {
  const year = ref.getFullYear();
  const month = ref.getMonth();
  const lead = new Date(year, month, 1).getDay();
  const count = lead + daysInMonth(year, month) > 35 ? 42 : 35;
  const cells = [];
  for (let i = 0; i < count; i++) cells.push(new Date(year, month, 1 - lead + i));
  return cells;
}

export function rangeLabel(mode, ref) {
  if (mode === 'day') return `${MONTHS[ref.getMonth()]} ${ref.getDate()}, ${ref.getFullYear()}`;
  if (mode === 'week') {
    const s = weekStart(ref);
    const e = stepDays(s, 6);
    if (s.getFullYear() !== e.getFullYear()) {
      return `${MONTHS[s.getMonth()]} ${s.getFullYear()} - ${MONTHS[e.getMonth()]} ${e.getFullYear()}`;
    }
    if (s.getMonth() !== e.getMonth()) return `${MONTHS[s.getMonth()]} - ${MONTHS[e.getMonth()]} ${ref.getFullYear()}`;
  }
  return `${MONTHS[ref.getMonth()]} ${ref.getFullYear()}`;
}

// The time under the pointer, y px below a column's top, snapped down to the quarter hour.
export function timeAt(y) {
  const hour = Math.min(23, Math.floor(y / HOUR_PX));
  const minute = SNAP_MINUTES * Math.floor((y % HOUR_PX) / SNAP_MINUTES);
  return `${two(hour)}:${two(minute)}`;
}

// Side-by-side places for one day's cards, given each card's [top, bottom)
// in px (in answer order). Cards that overlap, directly or through others,
// form a group that shares the column's width; each card takes the first
// lane whose last card ends at or above its top. Answers { lane, lanes }
// per card, in the same order.
export function sideBySide(boxes) {
  const order = boxes.map((_, i) => i).sort((a, b) => boxes[a][0] - boxes[b][0] || a - b);
  const places = boxes.map(() => ({ lane: 0, lanes: 1 }));
  let group = [];
  let laneEnds = [];
  let groupEnd = -Infinity;
  const close = () => {
    for (const i of group) places[i].lanes = laneEnds.length;
    group = [];
    laneEnds = [];
  };
  for (const i of order) {
    const [top, bottom] = boxes[i];
    if (top >= groupEnd) close();
    let lane = laneEnds.findIndex((end) => end <= top);
    if (lane < 0) lane = laneEnds.push(bottom) - 1;
    else laneEnds[lane] = bottom;
    places[i].lane = lane;
    group.push(i);
    groupEnd = group.length === 1 ? bottom : Math.max(groupEnd, bottom);
  }
  close();
  return places;
}

function hourLabel(h) {
  const twelve = h % 12 === 0 ? 12 : h % 12;
  return `${twelve} ${h < 12 ? 'AM' : 'PM'}`;
}

function hourAxis() {
  const axis = el('div', { className: 'hour-axis' });
  for (let h = 0; h < 24; h++) axis.appendChild(el('div', { className: 'hour-label', text: hourLabel(h) }));
  return axis;
}

// The section's fixed parts: the controls, the three calendars (filled by
// draw) and the booking button. Keeps the nodes draw fills in the state.
function drawSection(state, section) {
  state.rangeEl = el('h3', { id: 'calendar-date-range', className: 'calendar-range' });
  state.tabs = ['month', 'week', 'day'].map((view) => el('button', {
    type: 'button', className: 'calendar-view-tab', dataset: { view },
    text: view[0].toUpperCase() + view.slice(1),
    onclick: () => {
      state.mode = view;
      draw(state);
    },
  }));
  state.monthGrid = el('div', { id: 'month-days-grid' });
  state.monthView = el('div', { id: 'calendar-month-view', className: 'calendar-month' },
    el('div', { className: 'month-weekdays' }, SHORT_WEEKDAYS.map((name) => el('div', { className: 'month-weekday' },
      el('span', { className: 'weekday-long', text: name }),
      el('span', { className: 'weekday-short', text: name[0] })))),
    state.monthGrid);
  state.weekHeader = el('div', { id: 'week-header-row', className: 'time-grid-header' });
  state.weekColumns = el('div', { id: 'week-days-columns', className: 'time-grid-columns' });
  state.weekScroll = el('div', { className: 'time-grid-scroll' }, el('div', { className: 'time-grid-body' }, hourAxis(), state.weekColumns));
  state.weekView = el('div', { id: 'calendar-week-view', className: 'calendar-time-view' }, state.weekHeader, state.weekScroll);
  state.dayHeader = el('div', { id: 'day-header-row', className: 'time-grid-header' });
  state.dayColumn = el('div', { id: 'day-single-column', className: 'time-grid-column' });
  state.dayScroll = el('div', { className: 'time-grid-scroll' }, el('div', { className: 'time-grid-body' }, hourAxis(), state.dayColumn));
  state.dayView = el('div', { id: 'calendar-day-view', className: 'calendar-time-view' }, state.dayHeader, state.dayScroll);

  section.replaceChildren(
    el('div', { className: 'calendar-controls' },
      el('div', { className: 'calendar-nav' },
        el('button', { type: 'button', id: 'calendar-btn-today', className: 'btn btn-secondary btn-sm', text: 'Today',
          onclick: () => { state.ref = new Date(); draw(state); } }),
        el('button', { type: 'button', id: 'calendar-btn-prev', className: 'calendar-arrow', attrs: { 'aria-label': 'Previous' },
          onclick: () => { step(state, -1); } }, icon('chevronLeft')),
        el('button', { type: 'button', id: 'calendar-btn-next', className: 'calendar-arrow', attrs: { 'aria-label': 'Next' },
          onclick: () => { step(state, 1); } }, icon('chevronRight')),
        state.rangeEl),
      el('div', { className: 'calendar-tabs' }, state.tabs)),
    el('div', { className: 'calendar-area' }, state.monthView, state.weekView, state.dayView),
    el('button', { type: 'button', id: 'book-appt-btn', className: 'book-appt-btn', title: 'Book Appointment', text: '+',
      onclick: () => openBooking(state, { date: dateKey(new Date()) }) }));
}

function step(state, direction) {
  if (state.mode === 'month') state.ref = stepMonth(state.ref, direction);
  else state.ref = stepDays(state.ref, state.mode === 'week' ? 7 * direction : direction);
  draw(state);
}

// Shows the one day of that date key in the day grid.
function openDay(state, key) {
  state.ref = fromKey(key);
  state.mode = 'day';
  draw(state);
}

// The calendar names only the patients its appointments name: a large
// clinic's full list would hold the grid back. The booking form's picker
// asks the back end for its patients as it opens and as its filter is
// typed in.
async function load(state) {
  const mine = ++state.loads;
  let named = [];
  try {
    const loadedAppointments = asList(await apiService.getAppointments());
    named = await petsNamedBy(loadedAppointments);
    state.appointments = loadedAppointments;
  } catch {
    state.appointments = [];
    named = [];
  }
  if (mine !== state.loads) return;
  state.petById = new Map(named.map((p) => [p.id, p]));
  draw(state);
}

// Appointments by the local date key of their start, in answer order.
function byDay(appointments) {
  const days = new Map();
  for (const appt of appointments) {
    if (typeof appt.start_time !== 'number') continue;
    const key = dateKey(new Date(appt.start_time * 1000));
    if (!days.has(key)) days.set(key, []);
    days.get(key).push(appt);
  }
  return days;
}

function draw(state) {
  const { mode } = state;
  state.rangeEl.textContent = rangeLabel(mode, state.ref);
  for (const tab of state.tabs) tab.classList.toggle('active', tab.dataset.view === mode);
  state.monthView.classList.toggle('hidden', mode !== 'month');
  state.weekView.classList.toggle('hidden', mode !== 'week');
  state.dayView.classList.toggle('hidden', mode !== 'day');
  const days = byDay(state.appointments);
  if (mode === 'month') drawMonth(state, days);
  else if (mode === 'week') drawWeek(state, days);
  else drawDay(state, days);
}

function drawMonth(state, days) {
  const todayKey = dateKey(new Date());
  const month = state.ref.getMonth();
  const fragment = document.createDocumentFragment();
  for (const date of monthCells(state.ref)) {
    const key = dateKey(date);
    let className = 'month-day-cell';
    if (date.getMonth() !== month) className += ' other-month';
    if (key === todayKey) className += ' today';
    fragment.appendChild(el('div', {
      className, dataset: { date: key }, onclick: () => openBooking(state, { date: key }),
    }, el('span', { className: 'month-day-number', text: String(date.getDate()) }), monthDayList(state, key, days.get(key) || [])));
  }
  state.monthGrid.replaceChildren(fragment);
}

// A month cell's pills, in time order (the grid shows few lines; the
// earliest come first), and "+N more" when they do not all fit.
function monthDayList(state, key, appointments) {
  const list = el('div', { className: 'month-day-events' });
  const dayAppointments = appointments.slice().sort((a, b) => a.start_time - b.start_time);
  const shown = dayAppointments.length > MONTH_LINES ? MONTH_LINES - 1 : dayAppointments.length;
  for (const appt of dayAppointments.slice(0, shown)) {
    const pet = state.petById.get(appt.pet_id);
    const title = orEmpty(appt.title) || 'Untitled';
    list.appendChild(el('div', {
      className: 'calendar-event-pill', text: title, title: `${title} - Patient: ${pet ? orEmpty(pet.name) : 'Unknown'}`,
      dataset: { id: orEmpty(appt.id) },
      onclick: (event) => {
        event.stopPropagation();
        openDetails(state, appt.id);
      },
    }));
  }
  if (shown < dayAppointments.length) {
    list.appendChild(el('button', {
      type: 'button', className: 'month-more', text: `+${dayAppointments.length - shown} more`,
      onclick: (event) => {
        event.stopPropagation();
        openDay(state, key);
      },
    }));
  }
  return list;
}

// One column of a time grid: lines, cards, and the click that books at the pointer's time.
function fillColumn(state, column, key, dayAppointments, card) {
  const parts = [];
  for (let h = 0; h < 24; h++) parts.push(el('div', { className: 'hour-line', style: { top: `${h * HOUR_PX}px` } }));
  const boxes = dayAppointments.map((appt) => {
    const start = new Date(appt.start_time * 1000);
    const minutes = Math.floor((Number(appt.end_time) - appt.start_time) / 60);
    const top = start.getHours() * HOUR_PX + start.getMinutes();
    return [top, top + Math.max(MIN_CARD_PX, Number.isFinite(minutes) ? minutes : 0)];
  });
  const places = sideBySide(boxes);
  dayAppointments.forEach((appt, i) => {
    const [top, bottom] = boxes[i];
    const { lane, lanes } = places[i];
    const node = card(appt);
    node.classList.add('calendar-event-card');
    node.dataset.id = orEmpty(appt.id);
    Object.assign(node.style, { top: `${top}px`, height: `${bottom - top}px` });
    if (lanes > 1) {
      // Overlapping cards share the width between the 4 px margins, 2 px apart.
      Object.assign(node.style, {
        left: `calc(4px + (100% - 8px) * ${lane} / ${lanes})`,
        width: `calc((100% - 8px) / ${lanes} - 2px)`,
        right: 'auto',
      });
    }
    node.addEventListener('click', (event) => {
      event.stopPropagation();
      openDetails(state, appt.id);
    });
    parts.push(node);
  });
  column.replaceChildren(...parts);
  column.dataset.date = key;
  column.onclick = (event) => {
    const y = event.clientY - column.getBoundingClientRect().top;
    openBooking(state, { date: column.dataset.date, time: timeAt(Math.max(0, y)) });
  };
}

function timeRange(appt) {
  return `${shortTime(appt.start_time)} - ${shortTime(Number(appt.end_time))}`;
}

function drawWeek(state, days) {
  const todayKey = dateKey(new Date());
  const start = weekStart(state.ref);
  const headers = [el('div', { className: 'time-grid-corner' })];
  const columns = [];
  for (let i = 0; i < 7; i++) {
    const date = stepDays(start, i);
    const key = dateKey(date);
    headers.push(el('div', {
      className: key === todayKey ? 'day-hdr today' : 'day-hdr', dataset: { date: key },
      onclick: () => openDay(state, key),
    }, el('span', { className: 'day-hdr-name', text: SHORT_WEEKDAYS[date.getDay()] }),
    el('span', { className: 'day-hdr-number', text: String(date.getDate()) })));
    const column = el('div', { className: 'day-column-panel time-grid-column' });
    fillColumn(state, column, key, days.get(key) || [], (appt) => {
      const pet = state.petById.get(appt.pet_id);
      return el('div', {},
        el('div', { className: 'event-card-title', text: orEmpty(appt.title) || 'Untitled' }),
        el('div', { className: 'event-card-time', text: timeRange(appt) }),
        pet ? el('div', { className: 'event-card-line', text: `Patient: ${orEmpty(pet.name)}` }) : null);
    });
    columns.push(column);
  }
  state.weekHeader.replaceChildren(...headers);
  state.weekColumns.replaceChildren(...columns);
  state.weekScroll.scrollTop = 0;
}

function drawDay(state, days) {
  const { ref } = state;
  const key = dateKey(ref);
  const today = key === dateKey(new Date());
  state.dayHeader.replaceChildren(el('div', { className: 'time-grid-corner' }),
    el('div', { className: today ? 'day-hdr-single today' : 'day-hdr-single',
      text: `${WEEKDAYS[ref.getDay()]}, ${ref.getDate()}` }));
  fillColumn(state, state.dayColumn, key, days.get(key) || [], (appt) => {
    const pet = state.petById.get(appt.pet_id);
    return el('div', {},
      el('div', { className: 'event-card-title', text: orEmpty(appt.title) || 'Untitled' }),
      el('div', { className: 'event-card-time', text: timeRange(appt) }),
      pet ? el('div', { className: 'event-card-line' }, 'Patient: ', el('strong', { text: orEmpty(pet.name) }),
        ` (${orEmpty(pet.species)})`) : null,
      appt.notes ? el('div', { className: 'event-card-line event-card-notes', text: String(appt.notes) }) : null);
  });
  state.dayScroll.scrollTop = 0;
}

function openDetails(state, id) {
  const appt = state.appointments.find((a) => a.id === id);
  if (!appt) return;
  const pet = state.petById.get(appt.pet_id);
  const petName = pet ? orEmpty(pet.name) : 'Unknown';
  const start = new Date(appt.start_time * 1000);
  const line = (label, value) => el('p', { className: 'detail-line' }, el('strong', { text: label }), ' ', value);
  const cancel = el('button', { type: 'button', className: 'btn btn-danger', text: 'Cancel Appointment' });
  const edit = el('button', { type: 'button', className: 'btn btn-primary', text: 'Edit / Reschedule' });
  state.openFormModal(el('div', { className: 'appointment-details' },
    formTitle('Appointment Details'),
    line('Title:', orEmpty(appt.title)),
    line('Patient:', `${petName} (${pet ? orEmpty(pet.species) : 'N/A'})`),
    line('Date:', start.toLocaleDateString()),
    line('Time:', shortTime(appt.start_time)),
    appt.notes ? line('Notes:', String(appt.notes)) : null,
    el('div', { className: 'form-actions' },
      el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Close' }), edit, cancel)));
  edit.addEventListener('click', () => openBooking(state, { appt }));
  cancel.addEventListener('click', () => {
    confirmAction('Cancel Appointment',
      `Are you sure you want to cancel the appointment "${orEmpty(appt.title)}" for ${petName}?`,
      async () => {
        await apiService.deleteAppointment(appt.id, state.token);
        state.closeFormModal();
        await load(state);
      });
  });
}

// New booking ({ date, time }) or reschedule ({ appt }); the picker asks the
// back end as the form opens and as its filter is typed in.
function openBooking(state, { date, time, appt }) {
  const start = appt ? new Date(appt.start_time * 1000) : null;
  const picked = patientPicker('modal-appt-pet', '-- Choose Patient --',
    { className: 'select-input', chosen: appt ? orEmpty(appt.pet_id) : '' });
  const title = el('input', { type: 'text', id: 'modal-appt-title', required: true, value: appt ? orEmpty(appt.title) : '' });
  const dateInput = el('input', { type: 'date', id: 'modal-appt-date', required: true, min: DATE_MIN, max: DATE_MAX,
    value: start ? dateKey(start) : date || dateKey(new Date()) });
  const timeInput = el('input', { type: 'time', id: 'modal-appt-time', required: true,
    value: start ? `${two(start.getHours())}:${two(start.getMinutes())}` : time || '' });
  const length = appt ? Math.max(15, Math.floor((Number(appt.end_time) - appt.start_time) / 60) || 0) : 30;
  // Read by the page, not the browser's number field, which takes "4,5" as 45.
  const duration = el('input', { type: 'text', inputMode: 'numeric', id: 'modal-appt-duration', required: true, value: String(length) });
  const notes = el('textarea', { id: 'modal-appt-notes', rows: 2, value: appt ? orEmpty(appt.notes) : '' });
  const save = el('button', { type: 'submit', id: 'modal-appt-save', className: 'btn btn-primary', text: appt ? 'Save Changes' : 'Book' });
  const form = el('form', { noValidate: true },
    formTitle(appt ? 'Reschedule Appointment' : 'Book Appointment'),
    pickerField('Select Patient', picked), field('Title / Reason', title),
    el('div', { className: 'form-row' }, field('Date', dateInput), field('Time', timeInput)),
    field('Duration (minutes)', duration), field('Notes', notes),
    el('div', { className: 'form-actions' },
      el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Cancel' }), save));
  state.openFormModal(form);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    whileDisabled(save, async () => saveBooking(state, appt, {
      petId: await picked.settled(), title: title.value.trim(), date: dateInput.value, time: timeInput.value,
      duration: duration.value, notes: notes.value.trim(),
    }));
  });
}

// The booking form's submit: checks, then books or reschedules, closes the
// form and loads the calendar again.
async function saveBooking(state, appt, form) {
  if (!form.petId || !form.title || !form.date || !form.time) {
    showInfo('Please fill out all required fields.');
    return;
  }
  // A year no calendar view shows (20260) would book what no one can find.
  if (!dateInRange(form.date)) {
    showInfo(DATE_RANGE_TEXT);
    return;
  }
  const minutes = wholeNumber(form.duration, 30);
  if (Number.isNaN(minutes)) {
    showInfo(NOT_WHOLE);
    return;
  }
  const [y, mo, d] = form.date.split('-').map(Number);
  const [hh, mm] = form.time.split(':').map(Number);
  const startTime = Math.floor(new Date(y, mo - 1, d, hh, mm).getTime() / 1000);
  const endTime = startTime + 60 * minutes;
  const notesValue = form.notes === '' ? null : form.notes;
  try {
    if (appt) await apiService.updateAppointment(appt.id, form.petId, form.title, startTime, endTime, notesValue, state.token);
    else await apiService.createAppointment(form.petId, form.title, startTime, endTime, notesValue, state.token);
  } catch (err) {
    showError(`Error saving appointment: ${errorText(err)}`);
    return;
  }
  state.closeFormModal();
  await load(state);
}

export default function createAppointmentsView(user, openFormModal, closeFormModal) {
  const state = {
    token: user.session_token,
    openFormModal,
    closeFormModal,
    appointments: [], // as last loaded
    petById: new Map(), // the patients the appointments name, built once per load: a draw must not walk every patient
    ref: new Date(), // the date the calendar shows
    mode: 'month', // 'month', 'week' or 'day'
    loads: 0, // numbers the loads: only the newest may draw
  };
  drawSection(state, document.getElementById('appointments-view'));
  draw(state);
  load(state);
  return { reload: () => load(state) };
}
