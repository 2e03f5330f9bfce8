// Owners and patients views against the real back-end: forms, paging with
// the pickers still offering everyone, search, role rules, deletion and the
// jump into a pet's medical records.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  adminToken, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova,
} from './helpers.mjs';

const MARKUP = '<b>Bold</b> & "Co" \'x\'';
const OWNER_COUNT = 23;

let app;
let browser;
let token;
let lastOwner; // lies beyond the owners table's first page

const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  for (let i = 1; i <= OWNER_COUNT; i++) {
    await call('create_owner', {
      name: `Owner ${String(i).padStart(2, '0')}`, phone: i % 2 ? `555-01${i}` : null, createdAt: 1767225600 + i, 
    });
  }
  const owners = await call('get_owners', {});
  lastOwner = owners[owners.length - 1];
  await call('create_pet', { ownerId: lastOwner.id, name: 'Late Pet', species: 'Cat', breed: null });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function adminPage() {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'boss' });
  return page;
}

async function show(page, target) {
  await page.click(`.nav-link[data-target="${target}"]`);
}

const rowTexts = (page, table, column) =>
  page.$$eval(`#${table} tbody tr`, (rows, c) => rows.map((r) => r.cells[c]?.textContent ?? ''), column);

// The page count may follow the rows by a moment: it comes from a longer answer.
async function pagerShows(page, container, text) {
  await page.locator(`#${container} .pagination-info`, { hasText: text }).waitFor();
}

async function openRowMenu(page, table, rowText) {
  const row = page.locator(`#${table} tbody tr`, { hasText: rowText }).first();
  await row.locator('.kebab-btn').click();
  return row.locator('.actions-dropdown');
}

test('owners page past 20 rows while the patients table and picker still know every owner', async () => {
  const page = await adminPage();
  await show(page, 'owners-view');
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 20);
  await pagerShows(page, 'owners-pagination', 'Page 1 of 2');
  await page.click('#owners-pagination-next');
  await page.waitForFunction((n) => document.querySelectorAll('#owners-table tbody tr').length === n, OWNER_COUNT - 20);
  await pagerShows(page, 'owners-pagination', 'Page 2 of 2');
  const phones = await rowTexts(page, 'owners-table', 1);
  assert.ok(phones.includes('N/A'), 'an owner without a phone shows N/A');

  // Away and back: page 1 again.
  await show(page, 'queue-view');
  await show(page, 'owners-view');
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 20);
  await pagerShows(page, 'owners-pagination', 'Page 1 of 2');

  await show(page, 'pets-view');
  const row = page.locator('#pets-table tbody tr', { hasText: 'Late Pet' });
  await row.waitFor();
  assert.deepEqual(await row.locator('td').allTextContents().then((c) => c.slice(1, 6)),
    ['Active', (await call('get_pets', { search: 'Late Pet' }))[0].id, 'Cat', lastOwner.name, lastOwner.phone ?? 'N/A']);

  // The owner picker, read as the form opens, names each owner's phone.
  await page.click('#add-pet-btn');
  await page.locator('#modal-pet-owner:enabled').waitFor();
  const options = await page.$$eval('#modal-pet-owner option', (o) => o.map((x) => x.textContent));
  assert.equal(options.length, OWNER_COUNT + 1);
  assert.equal(options[0], '-- Select Owner --');
  assert.ok(options.includes(lastOwner.phone ? `${lastOwner.name} — ${lastOwner.phone}` : lastOwner.name));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('search reloads at every keystroke from page 1 and clearing it shows everyone', async () => {
  const page = await adminPage();
  await show(page, 'owners-view');
  await page.click('#owners-pagination-next');
  await page.waitForFunction(() => document.querySelector('#owners-pagination .pagination-info')?.textContent === 'Page 2 of 2');
  await page.type('#search-owners', 'Owner 1');
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 10);
  await pagerShows(page, 'owners-pagination', 'Page 1 of 1');
  await page.fill('#search-owners', 'nobody-has-this');
  await page.locator('#owners-table td', { hasText: 'No owners found.' }).waitFor();
  await page.fill('#search-owners', '');
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 20);

  await show(page, 'pets-view');
  await page.fill('#search-pets', lastOwner.name);
  await page.waitForFunction(() => document.querySelectorAll('#pets-table tbody tr').length === 1);
  await page.fill('#search-pets', 'zzz');
  await page.locator('#pets-table td', { hasText: 'No patients found.' }).waitFor();
  await page.context().close();
});

test('new owner and patient through the forms, markup shown as text everywhere', async () => {
  const page = await adminPage();
  await show(page, 'owners-view');
  await page.click('#add-owner-btn');
  assert.equal(await page.textContent('#form-container h2'), 'Add New Owner');

  // The form's own check, then the client's check of a name of blanks.
  assert.equal(await newToast(page, 'Name is required', () => page.click('#modal-owner-save')), 'info');
  await page.fill('#modal-owner-name', '   ');
  await newToast(page, 'Error creating owner: Error: Owner name is required', () => page.click('#modal-owner-save'));
  assert.equal(await page.isVisible('#modal-owner-name'), true, 'a refused save keeps the form open');

  await page.fill('#modal-owner-name', MARKUP);
  await page.fill('#modal-owner-phone', '555-9999');
  await page.click('#modal-owner-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  await page.fill('#search-owners', 'Bold');
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 1);
  assert.equal(await page.textContent('#owners-table tbody tr td strong'), MARKUP);
  assert.equal(await page.locator('#owners-table tbody b').count(), 0);

  // The edit form is filled with the literal text.
  const menu = await openRowMenu(page, 'owners-table', 'Bold');
  await menu.locator('text=Edit Details').click();
  assert.equal(await page.inputValue('#modal-edit-owner-name'), MARKUP);
  assert.equal(await page.inputValue('#modal-edit-owner-phone'), '555-9999');
  await page.fill('#modal-edit-owner-phone', '  ');
  await page.click('#modal-edit-owner-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  await page.locator('#owners-table tbody tr td', { hasText: 'N/A' }).first().waitFor();

  await show(page, 'pets-view');
  await page.click('#add-pet-btn');
  await newToast(page, 'Owner, Name, and Species are required', () => page.click('#modal-pet-save'));
  await page.selectOption('#modal-pet-owner', { label: MARKUP });
  await page.fill('#modal-pet-name', MARKUP);
  await page.fill('#modal-pet-species', 'Dog');
  await page.fill('#modal-pet-breed', 'Beagle');
  await page.click('#modal-pet-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  await page.fill('#search-pets', 'Beagle');
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#pets-table tbody tr');
    return rows.length === 1 && rows[0].textContent.includes('Beagle');
  });
  const cells = await page.locator('#pets-table tbody tr').first().locator('td').allTextContents();
  assert.equal(cells[0], MARKUP);
  assert.equal(cells[3], 'Dog (Beagle)');
  assert.equal(cells[4], MARKUP);
  assert.equal(cells[5], 'N/A');

  const petMenu = await openRowMenu(page, 'pets-table', 'Beagle');
  await petMenu.locator('text=Edit Details').click();
  assert.equal(await page.inputValue('#modal-edit-pet-name'), MARKUP);
  await page.fill('#modal-edit-pet-species', ' ');
  await newToast(page, 'Name and Species are required', () => page.click('#modal-edit-pet-save'));
  await page.fill('#modal-edit-pet-species', ' Cat ');
  await page.fill('#modal-edit-pet-breed', '');
  await page.click('#modal-edit-pet-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  const pets = await call('get_pets', { search: 'Bold' });
  assert.deepEqual([pets[0].species, pets[0].breed], ['Cat', null]);

  // The deletion dialog names the owner literally; nothing is sent before Confirm.
  await show(page, 'owners-view');
  await page.fill('#search-owners', 'Bold');
  const ownerMenu = await openRowMenu(page, 'owners-table', 'Bold');
  await ownerMenu.locator('text=Delete Owner').click();
  assert.equal(await page.textContent('.confirm-dialog h3'), 'Delete Owner & Purge Records');
  assert.match(await page.textContent('.confirm-dialog p'), /^Are you sure you want to delete owner "<b>Bold<\/b> & "Co" 'x'"\? This will/);
  await page.click('.btn-cancel-confirm');
  assert.equal((await call('get_owners', { search: 'Bold' })).length, 1);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('deleting an owner removes its pets from the patients table at once', async () => {
  const owner = await call('create_owner', { name: 'Gone Owner', phone: null, createdAt: 1767225600 });
  await call('create_pet', { ownerId: owner, name: 'Gone Pet', species: 'Dog', breed: null });
  const page = await adminPage();
  await show(page, 'pets-view');
  await page.fill('#search-pets', 'Gone');
  await page.locator('#pets-table tbody tr', { hasText: 'Gone Pet' }).waitFor();
  await show(page, 'owners-view');
  await page.fill('#search-owners', 'Gone');
  const menu = await openRowMenu(page, 'owners-table', 'Gone Owner');
  await menu.locator('text=Delete Owner').click();
  await page.click('.btn-do-confirm');
  await page.locator('#owners-table td', { hasText: 'No owners found.' }).waitFor();
  await page.locator('#pets-table td', { hasText: 'No patients found.' }).waitFor({ state: 'attached' });
  assert.deepEqual(await call('get_pets', { search: 'Gone Pet' }), []);
  await page.context().close();
});

const roleCases = [
  // [role, add buttons shown, delete entries shown]
  ['vet', false, false],
  ['staff', true, false],
];

for (const [role, addShown, deleteShown] of roleCases) {
  test(`${role}: add buttons ${addShown ? 'shown' : 'hidden'}, no delete entries, editing allowed`, async () => {
    const page = await openPage(browser, app);
    await signInAsNewUser(page, app, role, { prefix: `pets${role}` });
    await show(page, 'owners-view');
    await page.locator('#owners-table .kebab-btn').first().waitFor();
    assert.equal(await page.isVisible('#add-owner-btn'), addShown);
    const menu = await openRowMenu(page, 'owners-table', 'Owner 01');
    assert.deepEqual(await menu.locator('.dropdown-action-item').allTextContents(),
      deleteShown ? ['Edit Details', 'Delete Owner'] : ['Edit Details']);
    await menu.locator('text=Edit Details').click();
    await page.fill('#modal-edit-owner-name', `Owner 01 ${role}`);
    await page.click('#modal-edit-owner-save');
    await page.locator('#owners-table strong', { hasText: `Owner 01 ${role}` }).waitFor();
    await call('update_owner', { id: (await call('get_owners', { search: `Owner 01 ${role}` }))[0].id,
      name: 'Owner 01', phone: '555-011' });

    await show(page, 'pets-view');
    assert.equal(await page.isVisible('#add-pet-btn'), addShown);
    const petMenu = await openRowMenu(page, 'pets-table', 'Late Pet');
    assert.deepEqual(await petMenu.locator('.dropdown-action-item').allTextContents(), ['Edit Details', 'Medical Records']);
    await page.context().close();
  });
}

test('an admin sees the delete entries; "Medical Records" opens the records view for that pet', async () => {
  const page = await adminPage();
  await show(page, 'pets-view');
  const menu = await openRowMenu(page, 'pets-table', 'Late Pet');
  assert.deepEqual(await menu.locator('.dropdown-action-item').allTextContents(),
    ['Edit Details', 'Medical Records', 'Delete Patient']);
  assert.deepEqual(await menu.locator('.danger').allTextContents(), ['Delete Patient']);
  await menu.locator('text=Medical Records').click();
  assert.equal(await page.getAttribute('.view-section.active', 'id'), 'records-view');
  await page.locator('#records-filter-banner', { hasText: 'Showing records for:' }).waitFor();
  assert.equal(await page.textContent('#records-filter-banner strong'), 'Late Pet');
  await page.context().close();
});
