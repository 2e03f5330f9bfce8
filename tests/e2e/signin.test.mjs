// Sign-in form and the forced password change, against the real back-end.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ADMIN_PASSWORD, adminToken, appShown, createUser, fillSignIn, launchBrowser, openPage, startKestrova,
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

// Count the commands the page sends, by name.
function countCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/ipc/')) calls.push(decodeURIComponent(url.pathname.slice(5)));
  });
  return calls;
}

describe('sign-in form', () => {
  test('blank fields are refused on the page without a sign-in call', async () => {
    const page = await openPage(browser, app);
    const calls = countCalls(page);
    await page.locator('#login-overlay').waitFor();

    // Empty fields: the browser's own check keeps the form from submitting.
    await fillSignIn(page, '', '');
    assert.equal(await page.locator('#login-form:invalid').count(), 1);
    assert.equal(await page.textContent('#login-error'), '');

    const cases = [
      // [user name, password, message shown]
      ['   ', 'Whatever1', 'Please enter both username and password'],
      ['admin', '   ', 'Username and password are required'],
    ];
    for (const [username, password, message] of cases) {
      await page.locator('#login-error').evaluate((el) => { el.textContent = ''; });
      await fillSignIn(page, username, password);
      await page.waitForFunction((m) => document.getElementById('login-error').textContent === m, message);
    }
    assert.deepEqual(calls.filter((name) => name === 'login_user'), []);
    await page.context().close();
  });

  test('a wrong password shows the back-end text as it is and keeps the inputs', async () => {
    const page = await openPage(browser, app);
    await fillSignIn(page, '  admin  ', 'Wrong1password');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await page.textContent('#login-error'), 'Invalid username or password');
    assert.equal(await page.inputValue('#login-username'), '  admin  ');
    assert.equal(await page.inputValue('#login-password'), 'Wrong1password');
    assert.equal(await page.isVisible('#app'), false);
    await page.context().close();
  });

  test('the fifth wrong password locks the account', async () => {
    const token = await adminToken(app);
    const password = await createUser(app, token, 'lockme', 'staff');
    const page = await openPage(browser, app);
    const error = page.locator('#login-error');
    for (let i = 0; i < 5; i++) {
      await error.evaluate((el) => { el.textContent = ''; });
      await fillSignIn(page, 'lockme', 'Wrong1password');
      await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    }
    await error.evaluate((el) => { el.textContent = ''; });
    await fillSignIn(page, 'lockme', password);
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.match(await error.textContent(),
      /^Account locked due to too many failed attempts\. Try again in 1[45] minute\(s\)\.$/);
    await page.context().close();
  });

  test('a double click on Sign In sends one call', async () => {
    // A real account, so the back-end takes a password check's time to answer.
    await createUser(app, await adminToken(app), 'doubleclick', 'staff');
    const page = await openPage(browser, app);
    const calls = countCalls(page);
    await page.fill('#login-username', 'doubleclick');
    await page.fill('#login-password', 'Wrong1password');
    await page.dblclick('#login-submit-btn');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(calls.filter((name) => name === 'login_user').length, 1);
    await page.context().close();
  });

  test('the password toggle reveals and hides the password', async () => {
    const page = await openPage(browser, app);
    const input = page.locator('#login-password');
    assert.equal(await input.getAttribute('type'), 'password');
    await page.click('#password-toggle-btn');
    assert.equal(await input.getAttribute('type'), 'text');
    await page.click('#password-toggle-btn');
    assert.equal(await input.getAttribute('type'), 'password');
    await page.context().close();
  });
});

describe('first administrator sign-in', () => {
  test('forces a password change before the application, then opens the queue', async () => {
    const page = await openPage(browser, app);
    await fillSignIn(page, 'admin', ADMIN_PASSWORD);
    await page.locator('#must-change-pw-overlay').waitFor();
    assert.equal(await page.isVisible('#app'), false);
    assert.equal(await page.isVisible('#login-overlay'), false);

    await page.fill('#mcp-old', ADMIN_PASSWORD);
    await page.fill('#mcp-new', 'Brandnew1pass');
    await page.fill('#mcp-confirm', 'Brandnew2pass');
    await page.click('#must-change-pw-form button[type="submit"]');
    assert.equal(await page.textContent('#mcp-error'), 'New passwords do not match.');

    await page.fill('#mcp-old', 'Notcurrent1');
    await page.fill('#mcp-confirm', 'Brandnew1pass');
    await page.click('#must-change-pw-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('mcp-error').textContent !== '');
    assert.equal(await page.textContent('#mcp-error'), 'Current password is incorrect.');

    await page.fill('#mcp-old', ADMIN_PASSWORD);
    await page.click('#must-change-pw-form button[type="submit"]');
    await appShown(page);
    assert.equal(await page.locator('#must-change-pw-overlay').count(), 0);
    assert.equal(await page.getAttribute('#queue-view', 'class'), 'view-section active');
    assert.equal(await page.textContent('.nav-link.active .nav-text'), "Today's Queue");
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('logged_user')));
    assert.deepEqual(Object.keys(stored), ['id', 'username', 'role', 'session_token', 'must_change_password']);
    assert.equal(stored.must_change_password, false);
    assert.equal(stored.role, 'admin');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
