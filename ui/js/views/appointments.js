// Appointment calendar (appointments-view): month grid, week and day time
// grids, the details dialog and the booking form. Everything is drawn in the
// page's local time zone; an appointment belongs to the local day it starts on.
// Double bookings stay visible: overlapping cards stand side by side, and a
// month cell too full to show its day ends with "+N more", which opens it.

import { apiService, errorText } from '../api.js';
import { afterPaint, el, field, choice, formTitle } from '../dom.js';
import { NOT_WHOLE, whileDisabled, wholeNumber } from '../forms.js';
import { icon } from '../icons.js';
import { showError } from '../toast.js';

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

const asList = (value) => (Array.isArray(value) ? value : []);
const orEmpty = (value) => (value === null || value === undefined ? '' : String(value));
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

export default function createAppointmentsView(user, openFormModal, closeFormModal) {
  const token = user.session_token;
  const section = document.getElementById('appointments-view');

  let appointments = [];
  let pets = [];
  let petById = new Map(); // built once per load: a draw must not walk every patient
  let ref = new Date();
  let mode = 'month';

  const rangeEl = el('h3', { id: 'calendar-date-range', className: 'calendar-range' });
  const tabs = ['month', 'week', 'day'].map((view) => el('button', {
    type: 'button', className: 'calendar-view-tab', dataset: { view },
    text: view[0].toUpperCase() + view.slice(1),
    onclick: () => {
      mode = view;
      draw();
    },
  }));
  const monthGrid = el('div', { id: 'month-days-grid' });
  const monthView = el('div', { id: 'calendar-month-view', className: 'calendar-month' },
    el('div', { className: 'month-weekdays' }, SHORT_WEEKDAYS.map((name) => el('div', { className: 'month-weekday' },
      el('span', { className: 'weekday-long', text: name }),
      el('span', { className: 'weekday-short', text: name[0] })))),
    monthGrid);
  const weekHeader = el('div', { id: 'week-header-row', className: 'time-grid-header' });
  const weekColumns = el('div', { id: 'week-days-columns', className: 'time-grid-columns' });
  const weekScroll = el('div', { className: 'time-grid-scroll' }, el('div', { className: 'time-grid-body' }, hourAxis(), weekColumns));
  const weekView = el('div', { id: 'calendar-week-view', className: 'calendar-time-view' }, weekHeader, weekScroll);
  const dayHeader = el('div', { id: 'day-header-row', className: 'time-grid-header' });
  const dayColumn = el('div', { id: 'day-single-column', className: 'time-grid-column' });
  const dayScroll = el('div', { className: 'time-grid-scroll' }, el('div', { className: 'time-grid-body' }, hourAxis(), dayColumn));
  const dayView = el('div', { id: 'calendar-day-view', className: 'calendar-time-view' }, dayHeader, dayScroll);

  section.replaceChildren(
    el('div', { className: 'calendar-controls' },
      el('div', { className: 'calendar-nav' },
        el('button', { type: 'button', id: 'calendar-btn-today', className: 'btn btn-secondary btn-sm', text: 'Today',
          onclick: () => { ref = new Date(); draw(); } }),
        el('button', { type: 'button', id: 'calendar-btn-prev', className: 'calendar-arrow', attrs: { 'aria-label': 'Previous' },
          onclick: () => { step(-1); } }, icon('chevronLeft')),
        el('button', { type: 'button', id: 'calendar-btn-next', className: 'calendar-arrow', attrs: { 'aria-label': 'Next' },
          onclick: () => { step(1); } }, icon('chevronRight')),
        rangeEl),
      el('div', { className: 'calendar-tabs' }, tabs)),
    el('div', { className: 'calendar-area' }, monthView, weekView, dayView),
    el('button', { type: 'button', id: 'book-appt-btn', className: 'book-appt-btn', title: 'Book Appointment', text: '+',
      onclick: () => openBooking({ date: dateKey(new Date()) }) }));

  function hourAxis() {
    const axis = el('div', { className: 'hour-axis' });
    for (let h = 0; h < 24; h++) axis.appendChild(el('div', { className: 'hour-label', text: hourLabel(h) }));
    return axis;
  }

  function step(direction) {
    if (mode === 'month') ref = stepMonth(ref, direction);
    else ref = stepDays(ref, mode === 'week' ? 7 * direction : direction);
    draw();
  }

  // The calendar is drawn first, with only the patients its appointments
  // name; every patient (the booking form's picker) is asked after that
  // paint: a large clinic's full list would otherwise hold the grid back.
  let loads = 0;
  let everyPet = Promise.resolve();

  async function load() {
    const mine = ++loads;
    let named = [];
    try {
      const loadedAppointments = asList(await apiService.getAppointments());
      const ids = [...new Set(loadedAppointments.map((a) => a.pet_id).filter((id) => typeof id === 'string'))];
      named = ids.length === 0 ? [] : asList(await apiService.getPetsByIds(ids));
      appointments = loadedAppointments;
    } catch {
      appointments = [];
      named = [];
    }
    if (mine !== loads) return;
    petById = new Map(named.map((p) => [p.id, p]));
    draw();
    everyPet = afterPaint().then(() => apiService.getAllPets()).then((list) => {
      if (mine === loads) pets = asList(list);
    }, () => {
      if (mine === loads) pets = [];
    });
    await everyPet;
  }


  // Appointments by the local date key of their start, in answer order.
  function byDay() {
    const days = new Map();
    for (const appt of appointments) {
      if (typeof appt.start_time !== 'number') continue;
      const key = dateKey(new Date(appt.start_time * 1000));
      if (!days.has(key)) days.set(key, []);
      days.get(key).push(appt);
    }
    return days;
  }

  function draw() {
    rangeEl.textContent = rangeLabel(mode, ref);
    for (const tab of tabs) tab.classList.toggle('active', tab.dataset.view === mode);
    monthView.classList.toggle('hidden', mode !== 'month');
    weekView.classList.toggle('hidden', mode !== 'week');
    dayView.classList.toggle('hidden', mode !== 'day');
    const days = byDay();
    if (mode === 'month') drawMonth(days);
    else if (mode === 'week') drawWeek(days);
    else drawDay(days);
  }

  function drawMonth(days) {
    const todayKey = dateKey(new Date());
    const month = ref.getMonth();
    const fragment = document.createDocumentFragment();
    for (const date of monthCells(ref)) {
      const key = dateKey(date);
      let className = 'month-day-cell';
      if (date.getMonth() !== month) className += ' other-month';
      if (key === todayKey) className += ' today';
      const list = el('div', { className: 'month-day-events' });
      // In time order here (the grid shows few lines; the earliest come first).
      const dayAppointments = (days.get(key) || []).slice().sort((a, b) => a.start_time - b.start_time);
      const shown = dayAppointments.length > MONTH_LINES ? MONTH_LINES - 1 : dayAppointments.length;
      for (const appt of dayAppointments.slice(0, shown)) {
        const pet = petById.get(appt.pet_id);
        const title = orEmpty(appt.title) || 'Untitled';
        list.appendChild(el('div', {
          className: 'calendar-event-pill', text: title, title: `${title} - Patient: ${pet ? orEmpty(pet.name) : 'Unknown'}`,
          dataset: { id: orEmpty(appt.id) },
          onclick: (event) => {
            event.stopPropagation();
            openDetails(appt.id);
          },
        }));
      }
      if (shown < dayAppointments.length) {
        list.appendChild(el('button', {
          type: 'button', className: 'month-more', text: `+${dayAppointments.length - shown} more`,
          onclick: (event) => {
            event.stopPropagation();
            ref = fromKey(key);
            mode = 'day';
            draw();
          },
        }));
      }
      fragment.appendChild(el('div', {
        className, dataset: { date: key }, onclick: () => openBooking({ date: key }),
      }, el('span', { className: 'month-day-number', text: String(date.getDate()) }), list));
    }
    monthGrid.replaceChildren(fragment);
  }

  // One column of a time grid: lines, cards, and the click that books at the pointer's time.
  function fillColumn(column, key, dayAppointments, card) {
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
        openDetails(appt.id);
      });
      parts.push(node);
    });
    column.replaceChildren(...parts);
    column.dataset.date = key;
    column.onclick = (event) => {
      const y = event.clientY - column.getBoundingClientRect().top;
      openBooking({ date: column.dataset.date, time: timeAt(Math.max(0, y)) });
    };
  }

  function timeRange(appt) {
    return `${shortTime(appt.start_time)} - ${shortTime(Number(appt.end_time))}`;
  }

  function drawWeek(days) {
    const todayKey = dateKey(new Date());
    const start = weekStart(ref);
    const headers = [el('div', { className: 'time-grid-corner' })];
    const columns = [];
    for (let i = 0; i < 7; i++) {
      const date = stepDays(start, i);
      const key = dateKey(date);
      headers.push(el('div', {
        className: key === todayKey ? 'day-hdr today' : 'day-hdr', dataset: { date: key },
        onclick: () => {
          ref = fromKey(key);
          mode = 'day';
          draw();
        },
      }, el('span', { className: 'day-hdr-name', text: SHORT_WEEKDAYS[date.getDay()] }),
      el('span', { className: 'day-hdr-number', text: String(date.getDate()) })));
      const column = el('div', { className: 'day-column-panel time-grid-column' });
      fillColumn(column, key, days.get(key) || [], (appt) => {
        const pet = petById.get(appt.pet_id);
        return el('div', {},
          el('div', { className: 'event-card-title', text: orEmpty(appt.title) || 'Untitled' }),
          el('div', { className: 'event-card-time', text: timeRange(appt) }),
          pet ? el('div', { className: 'event-card-line', text: `Patient: ${orEmpty(pet.name)}` }) : null);
      });
      columns.push(column);
    }
    weekHeader.replaceChildren(...headers);
    weekColumns.replaceChildren(...columns);
    weekScroll.scrollTop = 0;
  }

  function drawDay(days) {
    const key = dateKey(ref);
    const today = key === dateKey(new Date());
    dayHeader.replaceChildren(el('div', { className: 'time-grid-corner' }),
      el('div', { className: today ? 'day-hdr-single today' : 'day-hdr-single',
        text: `${WEEKDAYS[ref.getDay()]}, ${ref.getDate()}` }));
    fillColumn(dayColumn, key, days.get(key) || [], (appt) => {
      const pet = petById.get(appt.pet_id);
      return el('div', {},
        el('div', { className: 'event-card-title', text: orEmpty(appt.title) || 'Untitled' }),
        el('div', { className: 'event-card-time', text: timeRange(appt) }),
        pet ? el('div', { className: 'event-card-line' }, 'Patient: ', el('strong', { text: orEmpty(pet.name) }),
          ` (${orEmpty(pet.species)})`) : null,
        appt.notes ? el('div', { className: 'event-card-line event-card-notes', text: String(appt.notes) }) : null);
    });
    dayScroll.scrollTop = 0;
  }

  function openDetails(id) {
    const appt = appointments.find((a) => a.id === id);
    if (!appt) return;
    const pet = petById.get(appt.pet_id);
    const petName = pet ? orEmpty(pet.name) : 'Unknown';
    const start = new Date(appt.start_time * 1000);
    const line = (label, value) => el('p', { className: 'detail-line' }, el('strong', { text: label }), ' ', value);
    const cancel = el('button', { type: 'button', className: 'btn btn-danger', text: 'Cancel Appointment' });
    const edit = el('button', { type: 'button', className: 'btn btn-primary', text: 'Edit / Reschedule' });
    openFormModal(el('div', { className: 'appointment-details' },
      formTitle('Appointment Details'),
      line('Title:', orEmpty(appt.title)),
      line('Patient:', `${petName} (${pet ? orEmpty(pet.species) : 'N/A'})`),
      line('Date:', start.toLocaleDateString()),
      line('Time:', shortTime(appt.start_time)),
      appt.notes ? line('Notes:', String(appt.notes)) : null,
      el('div', { className: 'form-actions' },
        el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Close' }), edit, cancel)));
    edit.addEventListener('click', () => openBooking({ appt }));
    cancel.addEventListener('click', () => {
      window.confirmAction('Cancel Appointment',
        `Are you sure you want to cancel the appointment "${orEmpty(appt.title)}" for ${petName}?`,
        async () => {
          await apiService.deleteAppointment(appt.id, token);
          closeFormModal();
          await load();
        });
    });
  }

  // New booking ({ date, time }) or reschedule ({ appt }); the picker
  // waits for the patients asked after the calendar's paint.
  async function openBooking({ date, time, appt }) {
    await everyPet;
    const start = appt ? new Date(appt.start_time * 1000) : null;
    const pick = choice('modal-appt-pet', '-- Choose Patient --', pets,
      (p) => `${orEmpty(p.name)} (${orEmpty(p.species)})`, (p) => p.id);
    if (appt) pick.value = orEmpty(appt.pet_id);
    const title = el('input', { type: 'text', id: 'modal-appt-title', required: true, value: appt ? orEmpty(appt.title) : '' });
    const dateInput = el('input', { type: 'date', id: 'modal-appt-date', required: true,
      value: start ? dateKey(start) : date || dateKey(new Date()) });
    const timeInput = el('input', { type: 'time', id: 'modal-appt-time', required: true,
      value: start ? `${two(start.getHours())}:${two(start.getMinutes())}` : time || '' });
    const length = appt ? Math.max(15, Math.floor((Number(appt.end_time) - appt.start_time) / 60) || 0) : 30;
    const duration = el('input', { type: 'number', id: 'modal-appt-duration', min: '15', required: true, value: String(length) });
    const notes = el('textarea', { id: 'modal-appt-notes', rows: 2, value: appt ? orEmpty(appt.notes) : '' });
    const save = el('button', { type: 'submit', id: 'modal-appt-save', className: 'btn btn-primary', text: appt ? 'Save Changes' : 'Book' });
    const form = el('form', { noValidate: true },
      formTitle(appt ? 'Reschedule Appointment' : 'Book Appointment'),
      field('Select Patient', pick), field('Title / Reason', title),
      el('div', { className: 'form-row' }, field('Date', dateInput), field('Time', timeInput)),
      field('Duration (minutes)', duration), field('Notes', notes),
      el('div', { className: 'form-actions' },
        el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Cancel' }), save));
    openFormModal(form);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      whileDisabled(save, async () => {
        const petId = pick.value;
        const titleText = title.value.trim();
        const notesText = notes.value.trim();
        if (!petId || !titleText || !dateInput.value || !timeInput.value) {
          showError('Please fill out all required fields.');
          return;
        }
        const minutes = wholeNumber(duration.value, 30);
        if (Number.isNaN(minutes)) {
          showError(NOT_WHOLE);
          return;
        }
        const [y, mo, d] = dateInput.value.split('-').map(Number);
        const [hh, mm] = timeInput.value.split(':').map(Number);
        const startTime = Math.floor(new Date(y, mo - 1, d, hh, mm).getTime() / 1000);
        const endTime = startTime + 60 * minutes;
        const notesValue = notesText === '' ? null : notesText;
        try {
          if (appt) await apiService.updateAppointment(appt.id, petId, titleText, startTime, endTime, notesValue, token);
          else await apiService.createAppointment(petId, titleText, startTime, endTime, notesValue, token);
        } catch (err) {
          showError(`Error saving appointment: ${errorText(err)}`);
          return;
        }
        closeFormModal();
        await load();
      });
    });
  }

  draw();
  load();

  return { reload: load };
}
