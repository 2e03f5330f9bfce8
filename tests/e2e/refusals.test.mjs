// What the page refuses and how it says so: a fraction where the back end
// takes a whole number is refused, never cut; staff meet no control their
// role cannot use, on any road to it; a form's own check is an information
// toast, and what the back end refuses an error toast, in plain words.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, createUser, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

let app;
let browser;
let token;
let item;
let owner;
let pet;
let record;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });
  item = await call('create_inventory_item', { name: 'Amoxicillin', itemType: 'medication', stock: 86, unit: 'tablets' });
  owner = await call('create_owner', { name: 'Rita Owner', phone: null, createdAt: 1767225600 });
  pet = await call('create_pet', { ownerId: owner, name: 'Rex', species: 'Dog', breed: null });
  record = await call('create_medical_record', { petId: pet, notes: 'Seen', dateAdded: 1767225600, administeredItems: [] });
  const now = Math.floor(Date.now() / 1000); // in the month the calendar opens on
  await call('create_appointment', { petId: pet, title: 'Checkup', startTime: now, endTime: now + 1800, notes: null });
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

test('a fractional stock change or one with a comma is refused with a message; nothing is cut', async () => {
  const page = await pageAs('vet');
  await page.click('.nav-link[data-target="inventory-view"]');
  await page.click(`.btn-update-stock[data-id="${item}"]`);
  // Neither cut to 2 nor read as 499 (as the browser's number field would).
  for (const typed of ['2.5', '4,99']) {
    await page.fill('#modal-stock-change', typed);
    assert.equal(await newToast(page, 'Please enter a whole number.', () => page.click('#modal-stock-save')), 'info');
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

test('every form\'s own check is an information toast; what the back end refuses is an error toast, in plain words', async () => {
  await createUser(app, token, 'taken_name', 'staff');
  const page = await pageAs('admin');
  const stock = `.btn-update-stock[data-id="${item}"]`;
  const kinds = [
    // [form, view, clicks that open it, fields filled, save button, toast text, kind]
    ['new owner', 'owners-view', ['#add-owner-btn'], {}, '#modal-owner-save', 'Name is required', 'info'],
    ['new owner, a name of blanks', 'owners-view', ['#add-owner-btn'], { '#modal-owner-name': '   ' }, '#modal-owner-save',
      'Error creating owner: Error: Owner name is required', 'error'],
    ['edit owner', 'owners-view', [`#owners-view .kebab-btn[data-id="${owner}"]`, `#owner-drop-${owner} >> text=Edit Details`],
      { '#modal-edit-owner-name': ' ' }, '#modal-edit-owner-save', 'Name is required', 'info'],
    ['new patient', 'pets-view', ['#add-pet-btn'], {}, '#modal-pet-save', 'Owner, Name, and Species are required', 'info'],
    ['edit patient', 'pets-view', [`#pets-view .kebab-btn[data-id="${pet}"]`, `#pet-drop-${pet} >> text=Edit Details`],
      { '#modal-edit-pet-species': ' ' }, '#modal-edit-pet-save', 'Name and Species are required', 'info'],
    ['booking', 'appointments-view', ['#book-appt-btn'], {}, '#modal-appt-save', 'Please fill out all required fields.', 'info'],
    ['rescheduling', 'appointments-view', ['.calendar-event-pill', 'button:text-is("Edit / Reschedule")'], { '#modal-appt-title': ' ' },
      '#modal-appt-save', 'Please fill out all required fields.', 'info'],
    ['check-in', 'queue-view', ['#queue-inline-checkin'], {}, '#modal-queue-save', 'Please select a patient.', 'info'],
    ['record notes', 'records-view', [`.btn-open-record-menu[data-id="${record}"]`, `#record-drop-${record} .btn-edit-record`],
      { '#modal-edit-record-notes': '  ' }, '#btn-save-edit-record', 'Notes cannot be empty.', 'info'],
    ['new item', 'inventory-view', ['#btn-add-inventory-item'], {}, '#modal-inv-save', 'Name and unit are required.', 'info'],
    ['stock, no change', 'inventory-view', [stock], { '#modal-stock-change': '0' }, '#modal-stock-save',
      'Please enter a valid non-zero adjustment.', 'info'],
    ['stock, below zero', 'inventory-view', [stock], { '#modal-stock-change': '-1000000' }, '#modal-stock-save',
      'Stock cannot be reduced below zero.', 'info'],
    ['prescription', 'prescriptions-view', ['#btn-create-prescription'], {}, '#modal-rx-save', 'Please fill out all required fields.', 'info'],
    ['new account', 'settings-view', ['#btn-admin-create-user'], {}, '#modal-user-save', 'All fields are required.', 'info'],
    ['new account, a taken name', 'settings-view', ['#btn-admin-create-user'],
      { '#modal-user-username': 'taken_name', '#modal-user-password': 'Temp1pass' }, '#modal-user-save',
      'Could not create account: That user name is already taken.', 'error'],
    ['new account, a weak password', 'settings-view', ['#btn-admin-create-user'],
      { '#modal-user-username': 'fresh_name', '#modal-user-password': 'short' }, '#modal-user-save', 'Could not create account: ', 'error'],
    ['password reset', 'settings-view', ['#settings-users-table tr:has-text("taken_name") .btn-reset-pw'], {}, '#modal-reset-save',
      'Password is required.', 'info'],
  ];
  for (const [form, view, clicks, fill, save, text, kind] of kinds) {
    await page.click(`.nav-link[data-target="${view}"]`);
    for (const selector of clicks) await page.click(selector);
    for (const [selector, value] of Object.entries(fill)) await page.fill(selector, value);
    assert.equal(await newToast(page, text, () => page.click(save)), kind, `${form}: ${text}`);
    assert.equal(await page.isVisible(save), true, `${form}: the form stays open`);
    await page.click('#form-container .btn-cancel');
  }
  const shown = await page.$$eval('.toast-msg', (nodes) => nodes.map((n) => n.textContent).join('\n'));
  assert.doesNotMatch(shown, /UNIQUE|constraint|SQLite|sqlite/);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
