// Role rules of the frame, the profile, and text from users shown as text.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  adminToken, createUser, launchBrowser, openPage, signIn, signInAsNewUser, startKestrova, visibleNavTargets, isDisplayed, ADMIN_PASSWORD,
} from './helpers.mjs';

const ALL = [
  'owners-view', 'pets-view', 'queue-view', 'appointments-view', 'records-view',
  'billing-view', 'inventory-view', 'prescriptions-view', 'audit-view', 'settings-view',
];
const without = (...hidden) => ALL.filter((target) => !hidden.includes(target));

const MARKUP_NAME = '<b>x</b>"\'';

let app;
let browser;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  const token = await adminToken(app);
  await createUser(app, token, 'dr.lee', 'vet');
  await createUser(app, token, 'frontdesk', 'staff');
  await createUser(app, token, MARKUP_NAME, 'staff');
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const cases = [
  // [user name, password, sidebar items shown, role label, avatar]
  ['admin', ADMIN_PASSWORD, ALL, 'Administrator (Owner)', 'AD'],
  ['dr.lee', 'Temp1pass', without('audit-view'), 'Veterinarian (Doctor)', 'DR'],
  ['frontdesk', 'Temp1pass', without('records-view', 'audit-view', 'prescriptions-view'), 'Receptionist (Staff)', 'FR'],
];

for (const [username, password, items, label, avatar] of cases) {
  test(`${username} sees ${items.length} sidebar items and starts in the queue`, async () => {
    const page = await openPage(browser, app);
    await signIn(page, username, password);
    assert.deepEqual(await visibleNavTargets(page), items);
    assert.equal(await page.textContent('#profile-display-role'), label);
    assert.equal(await page.textContent('#profile-display-name'), username);
    assert.equal(await page.textContent('#profile-btn .username'), username);
    assert.equal(await page.textContent('#profile-btn .avatar'), avatar);
    assert.equal(await page.getAttribute('.nav-link.active', 'data-target'), 'queue-view');
    assert.equal(await isDisplayed(page, '#queue-view'), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test('a user name with markup characters is shown literally', async () => {
  const page = await openPage(browser, app);
  await signIn(page, MARKUP_NAME, 'Temp1pass');
  assert.equal(await page.textContent('#profile-display-name'), MARKUP_NAME);
  assert.equal(await page.textContent('#profile-btn .username'), MARKUP_NAME);
  assert.equal(await page.locator('#profile-container b').count(), 0);
  assert.equal(await page.textContent('#profile-btn .avatar'), '<B');
  await page.context().close();
});

test('a view whose sidebar item is hidden still opens when led into', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff');
  await page.evaluate(() => window.navigateTo('records-view'));
  assert.equal(await isDisplayed(page, '#records-view'), true);
  assert.equal(await isDisplayed(page, '#queue-view'), false);
  await page.context().close();
});
