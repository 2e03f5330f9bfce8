// What the page refuses and how it says so: a fraction where the back end
// takes a whole number is refused, never cut; staff meet no control their
// role cannot use, on any road to it; a taken user name and the forms' own
// checks show as error toasts, in plain words.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, createUser, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

let app;
let browser;
let token;
let item;
let pet;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });
  item = await call('create_inventory_item', { name: 'Amoxicillin', itemType: 'medication', stock: 86, unit: 'tablets' });
  const owner = await call('create_owner', { name: 'Rita Owner', phone: null, createdAt: 1767225600 });
  pet = await call('create_pet', { ownerId: owner, name: 'Rex', species: 'Dog', breed: null });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function pageAs(role) {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, role, { prefix: `ref${role}` });
  return page;
}

const stockNow = async () => (await ipc(app, 'get_inventory', { sessionToken: token })).find((i) => i.id === item).stock;

// The newest toast: its text and whether it is drawn as an error.
async function lastToast(page, text) {
  const toast = page.locator('.toast', { hasText: text }).last();
  await toast.waitFor();
  return (await toast.getAttribute('class')).split(' ').includes('toast-error');
}

test('a fractional stock change or one with a comma is refused with a message; nothing is cut', async () => {
  const page = await pageAs('vet');
  await page.click('.nav-link[data-target="inventory-view"]');
  await page.click(`.btn-update-stock[data-id="${item}"]`);
  // Neither cut to 2 nor read as 499 (as the browser's number field would).
  for (const typed of ['2.5', '4,99']) {
    await page.fill('#modal-stock-change', typed);
    await newToast(page, 'Please enter a whole number.', () => page.click('#modal-stock-save'));
    assert.equal(await lastToast(page, 'Please enter a whole number.'), true);
    assert.equal(await page.isVisible('#modal-stock-change'), true, 'the form stays open');
    assert.equal(await stockNow(), 86);
  }
  await page.fill('#modal-stock-change', '2');
  await page.click('#modal-stock-save');
  await page.locator('#modal-stock-change').waitFor({ state: 'detached' });
  assert.equal(await stockNow(), 88);

  // The back end refuses one too, whatever sends it; the page words it plainly.
  await assert.rejects(ipc(app, 'update_inventory_stock', { id: item, change: 2.5, sessionToken: token }),
    /floating point `2.5`, expected i64/);
  assert.equal(await stockNow(), 88);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('staff: no add-record control on the road through a patient, no import or export control', async () => {
  const page = await pageAs('staff');
  await page.click('.nav-link[data-target="pets-view"]');
  await page.click(`#pets-view .kebab-btn[data-id="${pet}"]`);
  await page.click('#pets-view .dropdown-action-item:text-is("Medical Records")');
  await page.locator('#records-view.active #records-filter-banner strong', { hasText: 'Rex' }).waitFor();
  assert.equal(await page.isVisible('#add-record-btn'), false);
  assert.equal(await page.locator('#records-view button:visible', { hasText: 'Add Record' }).count(), 0);

  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#settings-card-security').waitFor();
  for (const button of ['#btn-import-db', '#btn-export-db']) assert.equal(await page.isVisible(button), false, button);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a taken user name and the forms\' own checks are error toasts in plain words', async () => {
  await createUser(app, token, 'taken_name', 'staff');
  const page = await pageAs('admin');

  const checks = [
    // [view, opener, fill before saving, save button, toast text]
    ['owners-view', '#add-owner-btn', {}, '#modal-owner-save', 'Name is required'],
    ['appointments-view', '#book-appt-btn', {}, '#modal-appt-save', 'Please fill out all required fields.'],
    ['settings-view', '#btn-admin-create-user', { '#modal-user-username': 'taken_name', '#modal-user-password': 'Temp1pass' },
      '#modal-user-save', 'Could not create account: That user name is already taken.'],
    ['settings-view', '#btn-admin-create-user', { '#modal-user-username': 'fresh_name', '#modal-user-password': 'short' },
      '#modal-user-save', 'Could not create account: '],
  ];
  for (const [view, opener, fill, save, text] of checks) {
    await page.click(`.nav-link[data-target="${view}"]`);
    await page.click(opener);
    for (const [selector, value] of Object.entries(fill)) await page.fill(selector, value);
    await page.click(save);
    assert.equal(await lastToast(page, text), true, text);
    await page.click('#form-container .btn-cancel');
  }
  const shown = await page.$$eval('.toast-msg', (nodes) => nodes.map((n) => n.textContent).join('\n'));
  assert.doesNotMatch(shown, /UNIQUE|constraint|SQLite|sqlite/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
