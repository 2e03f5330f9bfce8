// Resuming a stored login, the expired-session sign-out and the sign-out dialog.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appShown, launchBrowser, openPage, signInAsNewUser, signInShown, startKestrova,
} from './helpers.mjs';

let app;
let browser;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const storedLogin = (page) => page.evaluate(() => localStorage.getItem('logged_user'));

test('a stored login is resumed after a reload without the sign-in overlay', async () => {
  const page = await openPage(browser, app);
  const { username } = await signInAsNewUser(page, app, 'staff');
  const before = await storedLogin(page);
  await page.reload();
  await appShown(page);
  assert.equal(await page.isVisible('#login-overlay'), false);
  assert.equal(await page.textContent('#profile-display-name'), username);
  assert.equal(await page.getAttribute('.nav-link.active', 'data-target'), 'queue-view');
  assert.equal(await storedLogin(page), before);
  await page.context().close();
});

test('a stored login that still needs the change resumes into the forced change', async () => {
  const page = await openPage(browser, app);
  await page.evaluate(() => localStorage.setItem('logged_user', JSON.stringify({
    id: 'U-1', username: 'someone', role: 'staff', session_token: 'stale', must_change_password: true,
  })));
  await page.reload();
  await page.locator('#must-change-pw-overlay').waitFor();
  assert.equal(await page.isVisible('#app'), false);
  assert.equal(await page.isVisible('#login-overlay'), false);
  await page.context().close();
});

test('an unreadable stored login is dropped without a message', async () => {
  const page = await openPage(browser, app);
  await page.evaluate(() => localStorage.setItem('logged_user', '{not json'));
  await page.reload();
  await page.locator('#login-overlay').waitFor();
  assert.equal(await page.textContent('#login-error'), '');
  assert.equal(await storedLogin(page), null);
  await page.context().close();
});

test('a command answered "Invalid or expired session" signs the user out', async () => {
  const page = await openPage(browser, app);
  await page.evaluate(() => localStorage.setItem('logged_user', JSON.stringify({
    id: 'U-1', username: 'ghost', role: 'admin', session_token: 'no-such-session', must_change_password: false,
  })));
  await page.reload();
  // The page's first command meets the unknown session, drops the stored
  // login and reloads.
  await signInShown(page);
  assert.equal(await page.isVisible('#app'), false);
  assert.equal(await storedLogin(page), null);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('signing out asks first; Cancel keeps the session, Confirm ends it', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'vet');
  const token = JSON.parse(await storedLogin(page)).session_token;

  await page.click('#profile-btn');
  await page.click('#logout-btn');
  const dialog = page.locator('.modal-overlay:has(.btn-do-confirm)');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h3').textContent(), 'Log Out');
  assert.equal(await dialog.locator('p').textContent(), 'Are you sure you want to log out of Kestrova?');
  await dialog.locator('.btn-cancel-confirm').click();
  assert.equal(await dialog.count(), 0);
  assert.notEqual(await storedLogin(page), null);

  await page.click('#profile-btn');
  await page.click('#logout-btn');
  const reloaded = page.waitForEvent('load');
  await page.locator('.btn-do-confirm').click();
  await reloaded;
  await signInShown(page);
  assert.equal(await storedLogin(page), null);
  assert.equal(await page.isVisible('#app'), false);

  // The back-end session is gone too.
  const response = await fetch(`${app.baseUrl}/ipc/admin_get_users`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.key}` },
    body: JSON.stringify({ sessionToken: token }),
  });
  assert.deepEqual(await response.json(), { error: 'Invalid or expired session' });
  await page.context().close();
});
