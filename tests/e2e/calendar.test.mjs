// The appointment calendar against the real back-end, in a fixed time zone
// with the browser's clock set: month grid, labels and navigation across
// month and year ends, time grid geometry and snapping, booking, reschedule
// and cancel.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, ipc, launchBrowser, newToast, signInAsNewUser, startKestrova } from './helpers.mjs';

const ZONE = 'America/New_York'; // UTC-4 in June
const NOW = new Date('2026-06-13T10:00:00-04:00'); // a Saturday
const MARKUP = '<b>Late</b> & "x"';
const at = (iso) => Math.floor(new Date(iso).getTime() / 1000);

let app;
let browser;
let token;
let bella;
const ids = {};

const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });

async function book(key, title, startIso, minutes, notes = null) {
  const startTime = at(startIso);
  ids[key] = await call('create_appointment', { petId: bella, title, startTime, endTime: startTime + minutes * 60, notes });
}

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  const owner = await call('create_owner', { name: 'Cal Owner', phone: null, createdAt: 1767225600 });
  bella = await call('create_pet', { ownerId: owner, name: 'Bella', species: 'Dog', breed: null });
  await book('short', 'Short', '2026-06-13T09:00:00-04:00', 10);
  await book('long', 'Long', '2026-06-13T10:00:00-04:00', 90, 'bring x-rays');
  await book('over', 'Over', '2026-06-13T10:00:00-04:00', 30);
  await book('late', MARKUP, '2026-06-13T14:45:00-04:00', 45);
  // A busy Tuesday, booked out of time order: three overlap at 09:00-09:45.
  for (const [key, hhmm, minutes] of [['b14', '14:00', 30], ['b09a', '09:00', 30], ['b08', '08:00', 30],
    ['b09b', '09:00', 30], ['b12', '12:00', 60], ['b0915', '09:15', 30], ['b11', '11:00', 30], ['b16', '16:00', 30]]) {
    await book(key, `Busy ${hhmm} ${key}`, `2026-06-16T${hhmm}:00-04:00`, minutes);
  }
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function openCalendar() {
  const context = await browser.newContext({ timezoneId: ZONE, locale: 'en-US', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  await page.clock.install({ time: NOW });
  await page.goto(app.pageUrl);
  await signInAsNewUser(page, app, 'staff', { prefix: 'cal' });
  await page.click('.nav-link[data-target="appointments-view"]');
  await page.locator('.calendar-event-pill').first().waitFor();
  return page;
}

const label = (page) => page.textContent('#calendar-date-range');
const cellCount = (page) => page.locator('#month-days-grid .month-day-cell').count();

async function today(page, iso) {
  await page.clock.setSystemTime(new Date(iso));
  await page.click('#calendar-btn-today');
}

test('month grid: current month, today marked, 35 or 42 cells, pills with literal text', async () => {
  const page = await openCalendar();
  assert.equal(await label(page), 'June 2026');
  assert.equal(await page.getAttribute('.calendar-view-tab.active', 'data-view'), 'month');
  assert.equal(await page.getAttribute('.month-day-cell.today', 'data-date'), '2026-06-13');
  assert.equal(await cellCount(page), 35);
  const first = await page.$$eval('#month-days-grid .month-day-cell', (cells) =>
    cells.slice(0, 2).map((c) => [c.dataset.date, c.classList.contains('other-month')]));
  assert.deepEqual(first, [['2026-05-31', true], ['2026-06-01', false]]);

  const pills = page.locator('.month-day-cell[data-date="2026-06-13"] .calendar-event-pill');
  assert.deepEqual(await pills.allTextContents(), ['Short', 'Long', 'Over', MARKUP]);
  assert.equal(await pills.nth(3).getAttribute('title'), `${MARKUP} - Patient: Bella`);
  assert.equal(await page.locator('#month-days-grid b').count(), 0);

  const months = [
    // [label after "previous", cells]: May 2026 starts on a Friday and has 31 days.
    ['May 2026', 42], ['April 2026', 35], ['March 2026', 35], ['February 2026', 35],
  ];
  for (const [name, cells] of months) {
    await page.click('#calendar-btn-prev');
    assert.equal(await label(page), name);
    assert.equal(await cellCount(page), cells);
  }
  assert.equal(await page.getAttribute('#month-days-grid .month-day-cell', 'data-date'), '2026-02-01');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('navigation across month and year ends in every mode', async () => {
  const page = await openCalendar();
  const steps = [
    // [today, mode, button, expected label]
    ['2026-01-31T12:00:00-05:00', 'month', '#calendar-btn-next', 'February 2026'],
    ['2026-03-31T12:00:00-04:00', 'month', '#calendar-btn-prev', 'February 2026'],
    ['2026-12-15T12:00:00-05:00', 'month', '#calendar-btn-next', 'January 2027'],
    ['2026-01-10T12:00:00-05:00', 'month', '#calendar-btn-prev', 'December 2025'],
    ['2026-12-24T12:00:00-05:00', 'week', '#calendar-btn-next', 'December 2026 - January 2027'],
    ['2026-05-24T12:00:00-04:00', 'week', '#calendar-btn-next', 'May - June 2026'],
    ['2026-06-13T12:00:00-04:00', 'week', null, 'June 2026'],
    ['2026-12-31T12:00:00-05:00', 'day', '#calendar-btn-next', 'January 1, 2027'],
    ['2026-03-01T12:00:00-05:00', 'day', '#calendar-btn-prev', 'February 28, 2026'],
  ];
  for (const [iso, mode, button, expected] of steps) {
    await page.click(`.calendar-view-tab[data-view="${mode}"]`);
    await today(page, iso);
    if (button) await page.click(button);
    assert.equal(await label(page), expected, `${mode} from ${iso}`);
  }
  // From January 31, one month forward then back lands on January 28 (February's last day kept).
  await page.click('.calendar-view-tab[data-view="day"]');
  await today(page, '2026-01-31T12:00:00-05:00');
  await page.click('.calendar-view-tab[data-view="month"]');
  await page.click('#calendar-btn-next');
  await page.click('#calendar-btn-prev');
  await page.click('.calendar-view-tab[data-view="day"]');
  assert.equal(await label(page), 'January 28, 2026');
  await page.context().close();
});

test('time grids: card tops and heights, overlaps side by side, snapped clicks, week header to day', async () => {
  const page = await openCalendar();
  await page.click('.calendar-view-tab[data-view="week"]');
  const headers = await page.$$eval('#week-header-row .day-hdr', (h) => h.map((x) => `${x.dataset.date} ${x.textContent}`));
  assert.deepEqual(headers, ['2026-06-07 Sun7', '2026-06-08 Mon8', '2026-06-09 Tue9', '2026-06-10 Wed10',
    '2026-06-11 Thu11', '2026-06-12 Fri12', '2026-06-13 Sat13']);
  assert.equal(await page.getAttribute('.day-hdr.today', 'data-date'), '2026-06-13');
  const weekCards = page.locator('.day-column-panel[data-date="2026-06-13"] .calendar-event-card');
  assert.equal(await weekCards.count(), 4);
  assert.equal(await weekCards.first().textContent(), 'Short09:00 AM - 09:10 AMPatient: Bella');

  await page.click('.day-hdr[data-date="2026-06-10"]');
  assert.equal(await page.getAttribute('.calendar-view-tab.active', 'data-view'), 'day');
  assert.equal(await page.textContent('.day-hdr-single'), 'Wednesday, 10');
  assert.equal(await label(page), 'June 10, 2026');
  await page.click('#calendar-btn-next');
  await page.click('#calendar-btn-next');
  await page.click('#calendar-btn-next');
  assert.equal(await page.textContent('.day-hdr-single.today'), 'Saturday, 13');

  const geometry = await page.$$eval('#day-single-column .calendar-event-card', (cards) =>
    cards.map((c) => [c.textContent.split(/\d/)[0], c.offsetTop, c.offsetHeight]));
  assert.deepEqual(geometry, [['Short', 540, 30], ['Long', 600, 90], ['Over', 600, 30], [MARKUP, 885, 45]]);
  const longCard = page.locator('#day-single-column .calendar-event-card', { hasText: 'Long' });
  assert.match(await longCard.textContent(), /Patient: Bella \(Dog\)bring x-rays$/);

  // Two cards at one hour stand side by side: each is hit at its own centre.
  const hits = await page.evaluate(() => {
    const column = document.getElementById('day-single-column');
    return [...column.querySelectorAll('.calendar-event-card')].map((card) => {
      card.scrollIntoView({ block: 'center' });
      const box = card.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + 10)?.closest('.calendar-event-card');
      return hit === card;
    });
  });
  assert.deepEqual(hits, [true, true, true, true]);

  const snaps = [[100, '01:30'], [14, '00:00'], [1439, '23:45'], [929, '15:15']];
  for (const [y, time] of snaps) {
    await page.evaluate((top) => {
      document.querySelector('#calendar-day-view .time-grid-scroll').scrollTop = top;
    }, Math.max(0, y - 300));
    await page.click('#day-single-column', { position: { x: 5, y } });
    assert.equal(await page.textContent('#form-container h2'), 'Book Appointment');
    assert.deepEqual([await page.inputValue('#modal-appt-date'), await page.inputValue('#modal-appt-time')],
      ['2026-06-13', time], `click at ${y} px`);
    await page.click('#form-container .btn-cancel');
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('book from the floating button, reschedule and cancel from the details', async () => {
  const page = await openCalendar();
  await page.click('#book-appt-btn');
  assert.deepEqual(
    await Promise.all(['#modal-appt-pet', '#modal-appt-title', '#modal-appt-date', '#modal-appt-time', '#modal-appt-duration']
      .map((id) => page.inputValue(id))),
    ['', '', '2026-06-13', '', '30']);
  await newToast(page, 'Please fill out all required fields.', () => page.click('#modal-appt-save'));
  await page.selectOption('#modal-appt-pet', bella);
  await page.fill('#modal-appt-title', '  Vaccination  ');
  await page.fill('#modal-appt-date', '2026-06-20');
  await page.fill('#modal-appt-time', '08:15');
  // A decimal comma is refused, never read as 45 minutes.
  await page.fill('#modal-appt-duration', '4,5');
  await page.click('#modal-appt-save');
  await page.locator('.toast-msg', { hasText: 'Please enter a whole number.' }).waitFor();
  await page.fill('#modal-appt-duration', '45');
  await page.click('#modal-appt-save');
  await page.locator('.month-day-cell[data-date="2026-06-20"] .calendar-event-pill', { hasText: 'Vaccination' }).waitFor();
  const booked = (await call('get_appointments', {})).find((a) => a.title === 'Vaccination');
  assert.deepEqual([booked.start_time, booked.end_time - booked.start_time, booked.notes],
    [at('2026-06-20T08:15:00-04:00'), 45 * 60, null]);

  // Details of the 10-minute appointment, then reschedule: its duration offers 15.
  await page.click('.calendar-view-tab[data-view="day"]');
  await page.click('#day-single-column .calendar-event-card >> text=Short');
  assert.equal(await page.textContent('#form-container h2'), 'Appointment Details');
  assert.deepEqual(await page.locator('#form-container .detail-line').allTextContents(),
    ['Title: Short', 'Patient: Bella (Dog)', 'Date: 6/13/2026', 'Time: 09:00 AM']);
  await page.click('text=Edit / Reschedule');
  assert.equal(await page.textContent('#form-container h2'), 'Reschedule Appointment');
  assert.equal(await page.textContent('#modal-appt-save'), 'Save Changes');
  await page.locator('#modal-appt-pet:enabled').waitFor(); // the patients read as the form opened
  assert.deepEqual([await page.inputValue('#modal-appt-pet'), await page.inputValue('#modal-appt-time'),
    await page.inputValue('#modal-appt-duration')], [bella, '09:00', '15']);
  await page.fill('#modal-appt-time', '11:15');
  await page.click('#modal-appt-save');
  await page.waitForFunction((id) => document.querySelector(`#day-single-column [data-id="${id}"]`)?.offsetTop === 675, ids.short);
  const moved = (await call('get_appointments', {})).find((a) => a.id === ids.short);
  assert.deepEqual([moved.start_time, moved.end_time - moved.start_time], [at('2026-06-13T11:15:00-04:00'), 15 * 60]);

  // Cancel: the dialog names the appointment literally; Confirm removes it.
  await page.click(`#day-single-column [data-id="${ids.late}"]`);
  await page.click('text=Cancel Appointment');
  assert.equal(await page.textContent('.confirm-dialog p'),
    `Are you sure you want to cancel the appointment "${MARKUP}" for Bella?`);
  await page.click('.btn-do-confirm');
  await page.locator(`#day-single-column [data-id="${ids.late}"]`).waitFor({ state: 'detached' });
  assert.equal(await page.isVisible('#form-container h2'), false);
  assert.equal((await call('get_appointments', {})).some((a) => a.id === ids.late), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Every card of the busy day is clickable where it is drawn and none covers
// another; the click opens that appointment.
async function eachCardOpens(page, column) {
  const cards = page.locator(`${column} .calendar-event-card`);
  assert.equal(await cards.count(), 8);
  const boxes = await cards.evaluateAll((nodes) => nodes.map((n) => {
    const b = n.getBoundingClientRect();
    return [b.left, b.top, b.right, b.bottom];
  }));
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      const apart = a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1];
      assert.ok(apart, `cards ${i} and ${j} overlap: ${a} / ${b}`);
    }
  }
  for (let i = 0; i < 8; i++) {
    const card = cards.nth(i);
    const title = (await card.locator('.event-card-title').textContent());
    await card.click(); // waits until the card itself receives the click
    assert.equal(await page.textContent('#form-container .detail-line'), `Title: ${title}`);
    await page.click('#form-container .btn-cancel');
  }
}

test('double bookings: side by side and clickable in Day and Week; Month in time order with "+N more"', async () => {
  const page = await openCalendar();
  const views = [
    // [how to get there, column of the busy day]
    [['.calendar-view-tab[data-view="week"]', '#calendar-btn-next'], '.day-column-panel[data-date="2026-06-16"]'],
    [['.day-hdr[data-date="2026-06-16"]'], '#day-single-column'],
  ];
  for (const [clicks, column] of views) {
    for (const selector of clicks) await page.click(selector);
    await eachCardOpens(page, column);
  }

  await page.click('.calendar-view-tab[data-view="month"]');
  const cell = page.locator('.month-day-cell[data-date="2026-06-16"]');
  assert.deepEqual(await cell.locator('.calendar-event-pill').allTextContents(),
    ['Busy 08:00 b08', 'Busy 09:00 b09a', 'Busy 09:00 b09b']);
  assert.equal(await cell.locator('.month-more').textContent(), '+5 more');
  const list = await cell.locator('.month-day-events').evaluate((n) => [n.scrollHeight, n.clientHeight]);
  assert.ok(list[0] <= list[1], `the day's list is clipped: ${list}`);
  await cell.locator('.month-more').click();
  assert.equal(await page.getAttribute('.calendar-view-tab.active', 'data-view'), 'day');
  assert.equal(await label(page), 'June 16, 2026');
  assert.equal(await page.locator('#day-single-column .calendar-event-card').count(), 8);
  assert.equal(await page.isVisible('#form-container h2'), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the calendar is drawn without every patient; the booking form asks for them as it opens', async () => {
  const context = await browser.newContext({ timezoneId: ZONE, locale: 'en-US', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.clock.install({ time: NOW });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  // The whole list, and the picker's own search.
  await page.route((url) => /\/ipc\/(get_pets|find_pets)$/.test(url.pathname), async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(app.pageUrl);
  await signInAsNewUser(page, app, 'staff', { prefix: 'calfirst' });
  await page.click('.nav-link[data-target="appointments-view"]');
  // Drawn with every patient's list still unanswered, names included.
  const pill = page.locator('.month-day-cell[data-date="2026-06-13"] .calendar-event-pill', { hasText: /^Long$/ });
  await pill.waitFor();
  assert.equal(await pill.getAttribute('title'), 'Long - Patient: Bella');

  // The picker waits for the form's own read, then offers the patient with its owner.
  await page.click('#book-appt-btn');
  assert.equal(await page.locator('#modal-appt-pet').isDisabled(), true);
  release();
  await page.locator('#modal-appt-pet:enabled').waitFor();
  assert.equal(await page.locator('#modal-appt-pet option', { hasText: 'Bella (Dog) — Cal Owner' }).count(), 1);
  await context.close();
});
