// What the clinic's forms take: every patient picker asks the back end as
// the form opens and as the user types, and names each pet's breed and
// owner with the owner's phone, each owner's phone; dates a calendar cannot
// show and prices with a comma are refused on the page.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  adminToken, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova, STATE_TIMEOUT_MS,
} from './helpers.mjs';

let app;
let browser;
let token;

const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  const ann = await call('create_owner', { name: 'Ann Lee', phone: null, createdAt: 1767225600 });
  await call('create_pet', { ownerId: ann, name: 'Max', species: 'Dog', breed: null });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// The patient forms: the view, the button that opens the form, its picker.
const FORMS = [
  ['queue-view', '#queue-inline-checkin', '#modal-queue-pet'],
  ['appointments-view', '#book-appt-btn', '#modal-appt-pet'],
  ['billing-view', '#btn-create-invoice', '#modal-invoice-pet'],
  ['prescriptions-view', '#btn-create-prescription', '#modal-rx-pet'],
  ['records-view', '#add-record-btn', '#modal-record-pet'],
];

async function openForm(page, view, button, picker) {
  await page.evaluate((id) => window.navigateTo(id), view);
  await page.click(button);
  await page.locator(`${picker}:enabled`).waitFor();
}

const labels = (page, select) => page.$$eval(`${select} option`, (os) => os.map((o) => o.textContent));

// Counts the page's calls of the given commands from now on.
function countCalls(page, commands) {
  const counter = { n: 0 };
  page.on('request', (r) => {
    if (commands.some((c) => r.url().endsWith(`/ipc/${c}`))) counter.n += 1;
  });
  return counter;
}

// Waits until the select's entries read `expected` (the picker asks the
// back end on each keystroke), then checks them.
async function shows(page, select, expected) {
  await page.waitForFunction(([sel, want]) => JSON.stringify([...document.querySelector(sel).options]
    .map((o) => o.textContent)) === want, [select, JSON.stringify(expected)], { timeout: STATE_TIMEOUT_MS }).catch(() => {});
  assert.deepEqual(await labels(page, select), expected);
}

const status = (page, picker) => page.textContent(`${picker}-status`);

// The filter's hint, drawn in the field's font, and the room the field has
// for it; the whole hint is its tooltip.
const hint = (page, picker) => page.$eval(`${picker}-filter`, (input) => {
  const style = getComputedStyle(input);
  const context = document.createElement('canvas').getContext('2d');
  context.font = style.font;
  const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return { text: input.placeholder, width: context.measureText(input.placeholder).width, room, title: input.title };
});

async function hintFits(page, picker, words) {
  const { text, width, room, title } = await hint(page, picker);
  assert.ok(width <= room, `"${text}" takes ${width.toFixed(0)} px of ${room} px`);
  for (const word of words) assert.ok(title.includes(word), `${picker}: ${title}`);
}

test('every form offers a pet created after sign-in; two Maxes of two Maria Lopezes differ, and the phone filters', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'forms' });
  // Every view has loaded at sign-in; the two Maria Lopezes and their Maxes come after.
  const first = await call('create_owner', { name: 'Maria Lopez', phone: '555-0142', createdAt: 1767225600 });
  await call('create_pet', { ownerId: first, name: 'Max', species: 'Dog', breed: 'Labrador' });
  const second = await call('create_owner', { name: 'Maria Lopez', phone: '(555) 0199', createdAt: 1767225600 });
  const boxer = await call('create_pet', { ownerId: second, name: 'Max', species: 'Dog', breed: 'Boxer' });
  const ANN = 'Max (Dog) — Ann Lee';
  const LAB = 'Max (Dog, Labrador) — Maria Lopez, 555-0142';
  const BOXER = 'Max (Dog, Boxer) — Maria Lopez, (555) 0199';

  for (const [view, button, picker] of FORMS) {
    await openForm(page, view, button, picker);
    assert.deepEqual((await labels(page, picker)).filter((l) => l.startsWith('Max (')), [ANN, LAB, BOXER], view);
    await hintFits(page, picker, ['name', 'species', 'breed', 'owner', 'phone']);
    await page.click('#form-container .btn-cancel');
  }

  const [view, button, picker] = FORMS[0];
  const filter = `${picker}-filter`;
  await openForm(page, view, button, picker);
  // Every word shown filters: the breed, the phone as written, its digits
  // alone or dialled with a country code.
  for (const typed of ['max 0199', 'BOXER', 'lopez 5550199', '+1 555 0199']) {
    await page.fill(filter, typed);
    await shows(page, picker, ['-- Choose Patient --', BOXER]);
  }
  // A filter without a word (only a mark) offers nothing for Enter to take.
  await page.fill(filter, '%');
  await shows(page, picker, ['-- Choose Patient --']);
  assert.equal(await status(page, picker), 'No patient matches.');
  // Enter with two matches chooses the first and says so; the arrows move on.
  await page.fill(filter, 'max  lopez');
  await shows(page, picker, ['-- Choose Patient --', LAB, BOXER]);
  assert.equal(await status(page, picker), '2 patients match: Enter chooses the first, ↓ and ↑ the others.');
  await page.press(filter, 'Enter');
  assert.equal(await status(page, picker), `Chosen 1 of 2 matches: ${LAB}`);
  await page.press(filter, 'ArrowDown');
  assert.equal(await page.inputValue(picker), boxer);
  assert.equal(await status(page, picker), `Chosen 2 of 2 matches: ${BOXER}`);
  // Enter keeps a choice that is a match, and never sends the form.
  await page.press(filter, 'Enter');
  assert.equal(await page.inputValue(picker), boxer);
  assert.equal(await page.isVisible('#form-container'), true, 'Enter does not send the form');
  // Narrowing elsewhere keeps what was picked.
  await page.fill(filter, 'Ann');
  await shows(page, picker, ['-- Choose Patient --', ANN, BOXER]);
  assert.equal(await page.inputValue(picker), boxer);
  await page.fill(filter, 'max 0142 boxer');
  await shows(page, picker, ['-- Choose Patient --', BOXER]);
  assert.equal(await status(page, picker), `No patient matches. Save will ask to choose again: the filter does not show ${BOXER}`);
  await page.click('#form-container .btn-cancel');

  // Two owners of one name: the phone tells them apart, and filters.
  await page.evaluate(() => window.navigateTo('pets-view'));
  await page.click('#add-pet-btn');
  await page.locator('#modal-pet-owner:enabled').waitFor();
  await hintFits(page, '#modal-pet-owner', ['name', 'phone']);
  const owners = (await labels(page, '#modal-pet-owner')).filter((l) => l.startsWith('Maria Lopez') || l.startsWith('Ann'));
  assert.deepEqual(owners, ['Ann Lee', 'Maria Lopez — 555-0142', 'Maria Lopez — (555) 0199']);
  await page.fill('#modal-pet-owner-filter', 'maria 5550199');
  await shows(page, '#modal-pet-owner', ['-- Select Owner --', 'Maria Lopez — (555) 0199']);
  await page.press('#modal-pet-owner-filter', 'Enter');
  assert.equal(await page.inputValue('#modal-pet-owner'), second);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a date outside 1900-2100 and a price with a comma are refused on the page', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'formnum' });
  const pet = (await call('get_pets', {}))[0].id;
  const writes = countCalls(page, ['create_appointment', 'create_medical_record', 'create_invoice']);
  const DATES = 'Please enter a date between the years 1900 and 2100.';

  const dated = [
    // [form, other fields filled, date field, save button]
    [FORMS[1], [['#modal-appt-title', 'Checkup'], ['#modal-appt-time', '09:30']], '#modal-appt-date', '#modal-appt-save'],
    [FORMS[4], [['#modal-record-notes', 'Seen']], '#modal-record-date', '#modal-record-save'],
  ];
  for (const [form, fields, dateField, save] of dated) {
    await openForm(page, ...form);
    await page.selectOption(form[2], pet);
    for (const [field, value] of fields) await page.fill(field, value);
    for (const date of ['20260-05-01', '1899-12-31']) {
      await page.fill(dateField, date);
      await newToast(page, DATES, () => page.click(save));
    }
    await page.click('#form-container .btn-cancel');
  }

  // "4,99" is not read as 499; "4.99" is 4.99.
  await openForm(page, ...FORMS[2]);
  await page.selectOption('#modal-invoice-pet', pet);
  await page.fill('.item-desc', 'Deworming tablet');
  await page.fill('.item-amount', '4,99');
  await newToast(page, 'Please write amounts with a decimal point and no commas, as 4.99.', () => page.click('#modal-invoice-save'));
  assert.equal(writes.n, 0);
  await page.fill('.item-amount', '4.99');
  await page.click('#modal-invoice-save');
  await page.locator('#invoices-table tbody tr', { hasText: '₱4.99' }).waitFor();
  assert.deepEqual((await call('get_invoices', {})).map((i) => i.total_amount), [4.99]);
  assert.equal(writes.n, 1);
  await page.context().close();
});
