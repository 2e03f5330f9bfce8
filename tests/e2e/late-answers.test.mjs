// What a form saves when its picker's answer comes late (a busy desk, a
// large clinic): the entry chosen from the answer to what the filter shows.
// Two Maria Lopezes each have a Max; the receptionist chooses one, types the
// other's phone and saves at once, while the back end's answer is held back.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova, until } from './helpers.mjs';

let app;
let browser;
let token;
let page;
const ids = {};

const call = (name, args = {}) => ipc(app, name, { sessionToken: token, ...args });

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  ids.first = await call('create_owner', { name: 'Maria Lopez', phone: '555-0142', createdAt: 1767225600 });
  ids.lab = await call('create_pet', { ownerId: ids.first, name: 'Max', species: 'Dog', breed: 'Labrador' });
  ids.second = await call('create_owner', { name: 'Maria Lopez', phone: '555-0199', createdAt: 1767225600 });
  ids.boxer = await call('create_pet', { ownerId: ids.second, name: 'Max', species: 'Dog', breed: 'Boxer' });
  page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'late' });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const LAB = 'Max (Dog, Labrador) — Maria Lopez, 555-0142';
const pairs = (list, key) => list.map((row) => [row.id, row[key]]);

// Every form with a picker: [form, view, opener, picker, the search it asks,
// the words that choose the first entry, the refined words, the entry they
// name, the fields it needs beside, its save button, what it has written as
// [id, patient or owner]].
const FORMS = [
  ['check-in', 'queue-view', '#queue-inline-checkin', '#modal-queue-pet', 'find_pets', 'max lopez', 'max lopez 0199', 'boxer',
    {}, '#modal-queue-save', async () => pairs(await call('get_queue_items'), 'pet_id')],
  ['booking', 'appointments-view', '#book-appt-btn', '#modal-appt-pet', 'find_pets', 'max lopez', 'max lopez 0199', 'boxer',
    { '#modal-appt-title': 'Checkup', '#modal-appt-time': '09:30' }, '#modal-appt-save',
    async () => pairs(await call('get_appointments'), 'pet_id')],
  ['invoice', 'billing-view', '#btn-create-invoice', '#modal-invoice-pet', 'find_pets', 'max lopez', 'max lopez 0199', 'boxer',
    { '.item-desc': 'Consult', '.item-amount': '10' }, '#modal-invoice-save',
    async () => pairs(await call('get_invoices'), 'pet_id')],
  ['prescription', 'prescriptions-view', '#btn-create-prescription', '#modal-rx-pet', 'find_pets', 'max lopez', 'max lopez 0199',
    'boxer', { '#modal-rx-medication': 'Amoxicillin', '#modal-rx-dosage': '1 tablet', '#modal-rx-frequency': 'Twice a day' },
    '#modal-rx-save', async () => pairs(await call('get_prescriptions', { petId: null }), 'pet_id')],
  ['record', 'records-view', '#add-record-btn', '#modal-record-pet', 'find_pets', 'max lopez', 'max lopez 0199', 'boxer',
    { '#modal-record-notes': 'Seen' }, '#modal-record-save', async () => pairs(await call('get_medical_records'), 'pet_id')],
  ['new pet', 'pets-view', '#add-pet-btn', '#modal-pet-owner', 'find_owners', 'maria lopez', 'maria lopez 0199', 'second',
    { '#modal-pet-name': 'Rex', '#modal-pet-species': 'Dog' }, '#modal-pet-save', async () => pairs(await call('get_pets'), 'owner_id')],
];

// Holds back the page's next requests of `command` until released.
async function hold(command) {
  const held = [];
  let holding = true;
  const pattern = `**/ipc/${command}`;
  const handler = (route) => (holding ? held.push(route) : route.continue());
  await page.route(pattern, handler);
  return {
    async sent() {
      await until(() => held.length > 0, `the page's ${command}`);
    },
    async release() {
      holding = false;
      for (const route of held) await route.continue();
      await page.unroute(pattern, handler);
    },
  };
}

// Opens the form, fills what it needs beside the picker, and chooses the
// first entry of `words` with Enter.
async function openAndChoose([, view, opener, picker, , words], fields) {
  await page.evaluate((id) => window.navigateTo(id), view);
  await page.click(opener);
  await page.locator(`${picker}:enabled`).waitFor();
  for (const [field, value] of Object.entries(fields)) await page.fill(field, value);
  await page.fill(`${picker}-filter`, words);
  await page.press(`${picker}-filter`, 'Enter');
  await page.waitForFunction((id) => document.querySelector(id).value !== '', picker);
}

const newRows = (now, before) => now.filter(([id]) => !before.some(([old]) => old === id));

// The keys each form is tried with: both on the first, then by turns (one
// picker serves them all).
const KEYS = [['Enter', 'ArrowDown'], ['ArrowDown'], ['Enter'], ['ArrowDown'], ['Enter'], ['ArrowDown']];

test('a save right after Enter or ↓ writes the entry the refined filter shows, in every form', async () => {
  for (const [f, form] of FORMS.entries()) {
    const [name, , , picker, command, , refined, meant, fields, save, written] = form;
    for (const key of KEYS[f]) {
      const before = await written();
      await openAndChoose(form, fields);
      const gate = await hold(command);
      await page.fill(`${picker}-filter`, refined);
      await page.press(`${picker}-filter`, key);
      await page.click(save);
      await gate.sent();
      assert.deepEqual(await written(), before, `${name}, ${key}: nothing is written before the answer`);
      await gate.release();
      await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
      assert.deepEqual(newRows(await written(), before).map(([, id]) => id), [ids[meant]], `${name}, ${key}`);
    }
  }
  assert.deepEqual(page.problems, []);
});

test('a save whose filter no longer shows the choice is refused, and the line under the picker says why', async () => {
  const form = FORMS[0];
  const [, , , picker, command, , refined, , fields, save, written] = form;
  const before = await written();
  await openAndChoose(form, fields);
  assert.equal(await page.inputValue(picker), ids.lab);
  const gate = await hold(command);
  await page.fill(`${picker}-filter`, refined);
  await newToast(page, 'Please select a patient.', async () => {
    await page.click(save);
    await gate.sent();
    await gate.release();
  });
  const toast = page.locator('.toast:not([data-seen])', { hasText: 'Please select a patient.' }).first();
  assert.equal(await toast.getAttribute('class'), 'toast toast-info');
  assert.equal(await page.textContent(`${picker}-status`), `Choose again: the filter does not show ${LAB}`);
  assert.equal(await page.inputValue(picker), '');
  assert.deepEqual(await written(), before);
  // Chosen again from what the filter shows, it saves.
  await page.press(`${picker}-filter`, 'Enter');
  await page.click(save);
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  assert.deepEqual(newRows(await written(), before).map(([, id]) => id), [ids.boxer]);
  assert.deepEqual(page.problems, []);
});
