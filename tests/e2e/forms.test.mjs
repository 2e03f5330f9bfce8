// What the clinic's forms take: every patient picker reads its list as the
// form opens and names each pet's owner, each owner's phone, and narrows as
// the user types; dates a calendar cannot show and prices with a comma are
// refused on the page.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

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

test('every form offers a pet created after sign-in, each Max with its owner, and the picker narrows', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'forms' });
  // Every view has loaded at sign-in; the second Max comes after.
  const bo = await call('create_owner', { name: 'Bo Chan', phone: '0917 555 0101', createdAt: 1767225600 });
  const max = await call('create_pet', { ownerId: bo, name: 'Max', species: 'Dog', breed: null });
  await call('create_owner', { name: 'Bo Chan', phone: null, createdAt: 1767225600 });

  for (const [view, button, picker] of FORMS) {
    await openForm(page, view, button, picker);
    const maxes = (await labels(page, picker)).filter((l) => l.startsWith('Max (Dog)')).sort();
    assert.deepEqual(maxes, ['Max (Dog) — Ann Lee', 'Max (Dog) — Bo Chan'], view);
    await page.click('#form-container .btn-cancel');
  }

  // Typing narrows the list; Enter takes the one entry left.
  const [view, button, picker] = FORMS[0];
  await openForm(page, view, button, picker);
  await page.fill(`${picker}-filter`, 'max  CHAN');
  assert.deepEqual(await labels(page, picker), ['-- Choose Patient --', 'Max (Dog) — Bo Chan']);
  await page.press(`${picker}-filter`, 'Enter');
  assert.equal(await page.inputValue(picker), max);
  assert.equal(await page.isVisible('#form-container'), true, 'Enter does not send the form');
  // Narrowing elsewhere keeps what was picked.
  await page.fill(`${picker}-filter`, 'Ann');
  assert.deepEqual(await labels(page, picker), ['-- Choose Patient --', 'Max (Dog) — Ann Lee', 'Max (Dog) — Bo Chan']);
  assert.equal(await page.inputValue(picker), max);
  await page.click('#form-container .btn-cancel');

  // Two owners of one name: the phone tells them apart.
  await page.evaluate(() => window.navigateTo('pets-view'));
  await page.click('#add-pet-btn');
  await page.locator('#modal-pet-owner:enabled').waitFor();
  const owners = (await labels(page, '#modal-pet-owner')).filter((l) => l.startsWith('Bo Chan')).sort();
  assert.deepEqual(owners, ['Bo Chan', 'Bo Chan — 0917 555 0101']);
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
