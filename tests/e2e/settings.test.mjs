// The settings view against the real back-end: cards per role, the network
// card's panels, token, device refresh, save and test, installer upload,
// export and import through the scripted dialogs, the own password and the
// administrator's user accounts.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  adminToken, createUser, ipc, isDisplayed, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova,
  STATE_TIMEOUT_MS,
} from './helpers.mjs';
import { newNetworkToken, randomTokenChars } from '../../ui/js/token.js';

const MARKUP = '<b>x</b>"\'<img src=x onerror="window.hacked=1">';
const TOKEN_SHAPE = /^KR-[A-Z0-9]{4}-[A-Z0-9]{4}$/;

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

async function dialogAnswers(answers) {
  const r = await fetch(`${app.baseUrl}/shell/dialogs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.key}` },
    body: JSON.stringify({ answers }),
  });
  assert.equal(r.status, 200);
}

const CLOCK_START = Date.UTC(2026, 0, 1);

// Every load of the view sets the token field from the stored network
// configuration, for every role (empty for all but an administrator), and
// selects its panel: a field still reading this has not had its answer, which
// would move the panels under a test that went on.
const NOT_APPLIED = 'not applied yet';

// Marks the token field as soon as the view draws it at sign-in, before
// its first load can answer.
const markTokenFieldWhenDrawn = (page) => page.evaluate((mark) => new MutationObserver((records, observer) => {
  const field = document.getElementById('hub-auth-token');
  if (field) {
    field.value = mark;
    observer.disconnect();
  }
}).observe(document.body, { childList: true, subtree: true }), NOT_APPLIED);

const configApplied = (page) => page.waitForFunction(
  (mark) => document.getElementById('hub-auth-token').value !== mark, NOT_APPLIED, { timeout: STATE_TIMEOUT_MS });

// Shows the settings view and waits for that visit's reload: the stored
// configuration applied and, for an administrator, the user list drawn
// again (the visit empties it at once).
async function visitSettings(page, role) {
  await page.evaluate((mark) => { document.getElementById('hub-auth-token').value = mark; }, NOT_APPLIED);
  await page.click('.nav-link[data-target="settings-view"]');
  await configApplied(page);
  if (role === 'admin') await page.locator('#settings-users-table tbody tr').first().waitFor();
}

// A new user of `role` on the settings view, its cards built and loaded.
async function settingsAs(role, options = {}) {
  const page = await openPage(browser, app);
  await markTokenFieldWhenDrawn(page);
  const who = await signInAsNewUser(page, app, role, { prefix: `set${role}` });
  await configApplied(page); // the load made at sign-in
  // A stopped clock: the polling counts below move only when the test says.
  if (options.clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 60000);
  }
  await visitSettings(page, role);
  return { page, who };
}

// One signed-in page per role, shared by the tests that change nothing of
// their user; each call visits the settings view anew and waits for its
// reload (which also empties the password fields).
const shared = {};
async function settingsPage(role) {
  if (!shared[role]) {
    shared[role] = await settingsAs(role);
    return shared[role];
  }
  const { page } = shared[role];
  await page.click('.nav-link[data-target="queue-view"]');
  await visitSettings(page, role);
  return shared[role];
}

// Counts the page's calls of one command from now on.
function countCalls(page, command) {
  const counter = { n: 0 };
  page.on('request', (request) => {
    if (request.url().endsWith(`/ipc/${command}`)) counter.n += 1;
  });
  return counter;
}

const storedConfig = async () => ipc(app, 'get_network_config', { sessionToken: await adminToken(app) });

test('the token maker draws A-Z and 0-9 evenly: bytes from 252 up are thrown away', () => {
  const cases = [
    // [bytes handed out in turn, characters expected]
    [[0, 25, 26, 35], 'AZ09'],
    [[36, 71, 216, 251], 'A9A9'],
    [[252, 253, 254, 255, 1, 2, 3, 4], 'BCDE'],
  ];
  for (const [bytes, want] of cases) {
    let next = 0;
    const fill = (array) => {
      for (let i = 0; i < array.length; i += 1) array[i] = next < bytes.length ? bytes[next++] : 255;
      return array;
    };
    // A source that runs dry answers 255, which is refused, so the count
    // given must come from the listed bytes alone.
    assert.equal(randomTokenChars(want.length, fill), want, String(bytes));
  }
  for (let i = 0; i < 50; i += 1) assert.match(newNetworkToken(), TOKEN_SHAPE);
});

test('cards per role: every user sees network, security and updates; only administrators the database, accounts and cloud', async () => {
  const cases = [
    // [role, accounts card, cloud card, token shown]
    ['admin', true, true, true],
    ['vet', false, false, false],
    ['staff', false, false, false],
  ];
  const token = (await storedConfig()).auth_token;
  assert.match(token, /^KR-/);
  for (const [role, accounts, cloud, tokenShown] of cases) {
    const { page } = await settingsPage(role);
    assert.equal(await page.textContent('#settings-view .view-header h2'), 'Application Settings');
    assert.equal(await page.textContent('#settings-view .view-header p'),
      'Configure clinic settings and multi-staff network synchronization.');
    for (const id of ['settings-card-network', 'settings-card-security']) {
      assert.equal(await isDisplayed(page, `#${id}`), true, `${role} ${id}`);
    }
    // Export and import are the administrator's: nobody else is offered them.
    assert.equal(await isDisplayed(page, '#settings-card-database'), role === 'admin', role);
    assert.equal(await page.isVisible('#btn-import-db'), role === 'admin', role);
    assert.equal(await page.isVisible('#btn-export-db'), role === 'admin', role);
    assert.equal(await page.textContent('#settings-card-database .card-desc'),
      "Manually back up or restore the clinic's database file to secure your records or move them to a new PC if this one fails.");
    assert.equal(await page.locator('#settings-card-user-mgmt').count(), accounts ? 1 : 0, role);
    assert.equal(await isDisplayed(page, '#settings-card-cloud'), cloud, role);
    // Every role has the updates card, the view's last.
    assert.equal(await page.$eval('#settings-view', (v) => v.lastElementChild.id), 'settings-card-updates');
    assert.equal(await isDisplayed(page, '#settings-card-updates'), true, role);
    assert.equal(await page.inputValue('#hub-auth-token'), tokenShown ? token : '', role);
    // The grid holds the first four in order; the cloud card comes after it.
    const order = await page.$$eval('#settings-content-grid > .settings-card', (cards) => cards.map((c) => c.id));
    assert.deepEqual(order, ['settings-card-network', 'settings-card-database', 'settings-card-security',
      ...(accounts ? ['settings-card-user-mgmt'] : [])]);
    assert.deepEqual(page.problems, []);
  }
});

test('panels follow the toggle; the Hub panel fetches the address and polls devices every 5 s while shown', async () => {
  const { page } = await settingsAs('admin', { clock: true });
  const devices = countCalls(page, 'get_connected_devices');
  const active = () => page.$$eval('.mode-toggle-btn.active, .network-panel.active', (els) => els.map((e) => e.dataset.mode || e.id));
  assert.deepEqual(await active(), ['standalone', 'panel-standalone']);
  // Every answer redraws the device list: the test counts the redraws the
  // page has made, and waits for them, rather than for time to pass.
  await page.evaluate(() => {
    window.deviceDraws = 0;
    new MutationObserver((records) => { window.deviceDraws += records.length; })
      .observe(document.getElementById('hub-connected-devices-list'), { childList: true });
  });
  // Once the list shows `n` answers, the page has asked exactly `n` times:
  // a poll that should not have run would show in the count of requests.
  const polled = async (n) => {
    await page.waitForFunction((want) => window.deviceDraws >= want, n);
    assert.equal(devices.n, n);
    assert.equal(await page.evaluate(() => window.deviceDraws), n);
  };

  await page.click('.mode-toggle-btn[data-mode="hub"]');
  assert.deepEqual(await active(), ['hub', 'panel-hub']);
  await page.waitForFunction(() => !['Loading...', 'Detecting...'].includes(document.getElementById('hub-local-ip').value));
  assert.match(await page.inputValue('#hub-local-ip'), /^(\d+\.){3}\d+$|^Could not detect IP$/);
  await polled(1);
  assert.equal(await page.textContent('#hub-connected-devices-count'), '0 Active');
  assert.equal(await page.textContent('#hub-connected-devices-list'), 'No devices connected.');
  await page.clock.runFor(5000);
  await page.clock.runFor(5000);
  await polled(3);

  // Another panel stops the refresh; back on Hub it asks at once on each
  // click and polls again, once.
  await page.click('.mode-toggle-btn[data-mode="spoke"]');
  assert.deepEqual(await active(), ['spoke', 'panel-spoke']);
  await page.clock.runFor(15000);
  await page.click('.mode-toggle-btn[data-mode="hub"]');
  await page.click('.mode-toggle-btn[data-mode="hub"]');
  await polled(5);
  await page.clock.runFor(5000);
  await polled(6);

  // Leaving the view stops it too; coming back to the Hub panel asks once.
  await page.click('.nav-link[data-target="queue-view"]');
  await page.clock.runFor(15000);
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#panel-standalone.active').waitFor();
  await page.click('.mode-toggle-btn[data-mode="hub"]');
  await polled(7);
  // Selecting a panel stored nothing.
  assert.equal((await storedConfig()).mode, 'standalone');
  await page.context().close();
});

test('Regenerate asks first, makes a token of the start-up shape, and Save stores it', async () => {
  const { page } = await settingsPage('admin');
  const before = await page.inputValue('#hub-auth-token');
  await page.click('.mode-toggle-btn[data-mode="hub"]');

  await page.click('#btn-regenerate-hub-token');
  assert.equal(await page.textContent('.confirm-dialog h3'), 'Regenerate Access Token');
  assert.equal(await page.textContent('.confirm-dialog p'),
    'This will generate a new Network Access Token. Spoke devices will need this new token to connect. Existing spokes will lose connection until updated. Proceed?');
  await page.click('.btn-cancel-confirm');
  assert.equal(await page.inputValue('#hub-auth-token'), before);

  await page.click('#btn-regenerate-hub-token');
  await page.click('.btn-do-confirm');
  await page.locator('#hub-token-status:visible').waitFor();
  const fresh = await page.inputValue('#hub-auth-token');
  assert.match(fresh, TOKEN_SHAPE);
  assert.notEqual(fresh, before);
  assert.equal(await page.textContent('#hub-token-status'),
    'New token generated. Click "Save Network Configuration" to apply changes.');
  assert.equal((await storedConfig()).auth_token, before);

  await page.fill('#hub-server-port', '');
  await page.click('#btn-save-network-settings');
  await page.locator('#save-settings-message', { hasText: '✓ Network configuration saved. Restart the app for changes to take effect.' }).waitFor();
  assert.equal(await page.textContent('#btn-save-network-settings'), 'Save Network Configuration');
  assert.equal(await page.isEnabled('#btn-save-network-settings'), true);
  const stored = await storedConfig();
  assert.deepEqual([stored.mode, stored.hub_ip, stored.hub_port, stored.auth_token], ['hub', null, 7890, fresh]);

  // Copy Token shows its line; the next reload shows the stored hub panel.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('#btn-copy-hub-token');
  await page.locator('#hub-token-status', { hasText: '✓ Token copied to clipboard!' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fresh);
  await settingsPage('admin');
  assert.deepEqual(await page.$$eval('.network-panel.active', (panels) => panels.map((p) => p.id)), ['panel-hub']);

  // Standalone clears the stored address and token.
  await page.click('.mode-toggle-btn[data-mode="standalone"]');
  await page.click('#btn-save-network-settings');
  await page.locator('#save-settings-message', { hasText: '✓' }).waitFor();
  const cleared = await storedConfig();
  assert.deepEqual([cleared.mode, cleared.hub_ip, cleared.hub_port, cleared.auth_token], ['standalone', null, 7890, '']);
});

const PORT_TEXT = 'Port must be a whole number from 1 to 65535.';
const ADDRESS_TEXT = 'Hub IP address must be an IPv4 address, such as 192.168.1.100.';

test('Save refusals: a missing or bad address and a bad port on the page, a non-administrator from the back-end', async () => {
  const admin = await settingsPage('admin');
  const saves = countCalls(admin.page, 'set_network_config');
  const refusals = [
    // [panel, address, port, message]
    ['spoke', '   ', '7890', 'Hub IP address is required for Spoke mode.'],
    ['spoke', 'not an ip !!', '7890', ADDRESS_TEXT],
    ['spoke', 'clinic-hub.local', '7890', ADDRESS_TEXT],
    ['spoke', '192.168.1.256', '7890', ADDRESS_TEXT],
    ['spoke', '192.168.01.1', '7890', ADDRESS_TEXT],
    ['spoke', '192.168.1.100', '0', PORT_TEXT],
    ['hub', null, '99999', PORT_TEXT],
    ['hub', null, '-1', PORT_TEXT],
    ['hub', null, '80.5', PORT_TEXT],
  ];
  for (const [panel, address, port, text] of refusals) {
    await admin.page.click(`.mode-toggle-btn[data-mode="${panel}"]`);
    if (address !== null) await admin.page.fill('#spoke-hub-ip', address);
    await admin.page.fill(panel === 'hub' ? '#hub-server-port' : '#spoke-hub-port', port);
    await admin.page.click('#btn-save-network-settings');
    assert.equal(await admin.page.textContent('#save-settings-message'), text, `${address} ${port}`);
  }
  assert.equal(saves.n, 0);

  const message = async (page) => {
    await page.locator('#save-settings-message', { hasText: 'Failed to save: ' }).waitFor();
    return page.textContent('#save-settings-message');
  };

  const vet = await settingsPage('vet');
  await vet.page.click('#btn-save-network-settings');
  assert.equal(await message(vet.page),
    "Failed to save: Permission denied: User role 'vet' is not authorized for this action");
  // Copy Token with the empty field a vet sees does nothing.
  await vet.page.click('.mode-toggle-btn[data-mode="hub"]');
  await vet.page.click('#btn-copy-hub-token');
  assert.equal(await isDisplayed(vet.page, '#hub-token-status'), false);
});

test('Test Connection: a bad address or port is refused before any connection, nothing listening fails on the back end', async () => {
  const { page } = await settingsPage('staff');
  const tests = countCalls(page, 'test_connection');
  await page.click('.mode-toggle-btn[data-mode="spoke"]');
  const cases = [
    // [address, port, result, calls so far]
    ['', '7890', `✗ ${ADDRESS_TEXT}`, 0],
    ['not an ip !!', '7890', `✗ ${ADDRESS_TEXT}`, 0],
    ['127.0.0.1', '65536', `✗ ${PORT_TEXT}`, 0],
    ['127.0.0.1', '1', /^✗ Error: Connection test failed: /, 1],
  ];
  for (const [address, port, want, calls] of cases) {
    await page.fill('#spoke-hub-ip', address);
    await page.fill('#spoke-hub-port', port);
    await page.click('#btn-test-connection');
    const result = page.locator('#connection-test-result.error');
    await result.waitFor();
    if (typeof want === 'string') assert.equal(await result.textContent(), want, address);
    else assert.match(await result.textContent(), want, address);
    assert.equal(await result.getAttribute('class'), 'connection-test-result error');
    assert.equal(tests.n, calls, address);
    await page.evaluate(() => { document.getElementById('connection-test-result').className = ''; });
  }
});

test('installer upload: cancelled does nothing, unsigned is refused, signed is kept for the spokes', async () => {
  const { page } = await settingsPage('admin');
  await page.click('.mode-toggle-btn[data-mode="hub"]');
  const status = page.locator('#upload-update-status');
  await dialogAnswers([null]);
  await page.click('#btn-upload-windows-update');
  await page.locator('#btn-upload-windows-update:enabled').waitFor(); // the dialog has answered
  assert.equal(await isDisplayed(page, '#upload-update-status'), false);

  const file = path.join(app.root, 'tmp', 'setup.exe');
  writeFileSync(file, 'installer');
  await dialogAnswers([file]);
  await page.click('#btn-upload-windows-update');
  await status.locator('text=/^Upload failed: /').waitFor();
  assert.match(await status.textContent(), /^Upload failed: Failed to copy update file: the signature .* is missing$/);

  writeFileSync(`${file}.minisig`, 'signature');
  await dialogAnswers([file]);
  await page.click('#btn-upload-windows-update');
  await status.locator('text=Upload complete! Spokes can now download this update.').waitFor();
  assert.equal(existsSync(path.join(app.dataDir, 'updates', 'kestrova-setup.exe')), true);
});

test('export and import through the native dialogs; a vet is offered neither', async () => {
  const { page } = await settingsPage('admin');
  const status = page.locator('#backup-status-message');
  const file = path.join(app.root, 'tmp', 'copy.db');

  await dialogAnswers([null]);
  await page.click('#btn-export-db');
  await status.locator('text=Export failed: Export cancelled by user.').waitFor();

  await dialogAnswers([file]);
  await page.click('#btn-export-db');
  await status.locator(`text=✓ Database exported successfully to "${file}"`).waitFor();
  assert.equal(existsSync(file), true);

  await page.click('#btn-import-db');
  assert.equal(await page.textContent('.confirm-dialog h3'), 'Import Database');
  assert.equal(await page.textContent('.confirm-dialog p'),
    'This will REPLACE all current data with the selected backup file. This cannot be undone. Are you sure?');
  await dialogAnswers([file]);
  await page.click('.btn-do-confirm');
  await status.locator('text=✓ Database imported successfully.').waitFor();
  // The page goes on with the imported clinic: nothing asks for a restart.
  assert.equal(await status.textContent(), '✓ Database imported successfully.');
  assert.equal(await page.locator('.confirm-dialog').count(), 0);
  // The copy has this administrator: the session goes on.
  await settingsPage('admin');
  assert.deepEqual(page.problems, []);

  const vet = await settingsPage('vet');
  for (const button of ['#btn-export-db', '#btn-import-db']) assert.equal(await vet.page.isVisible(button), false);
});

test('own password: mismatch sends nothing, the back-end refusals show in the line, success empties the form', async () => {
  const { page, who } = await settingsAs('staff');
  // A password typed while the view's configuration loads on a visit stays
  // typed.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/ipc/get_network_config', async (route) => { await held; await route.continue(); });
  await page.click('.nav-link[data-target="queue-view"]');
  await page.evaluate((mark) => { document.getElementById('hub-auth-token').value = mark; }, NOT_APPLIED);
  await page.click('.nav-link[data-target="settings-view"]');
  await page.fill('#change-pw-current', 'typed while loading');
  release();
  await configApplied(page);
  assert.equal(await page.inputValue('#change-pw-current'), 'typed while loading');
  await page.unroute('**/ipc/get_network_config');

  const calls = countCalls(page, 'change_password');
  const line = page.locator('#change-pw-message');
  const change = async (current, fresh, confirm) => {
    await page.fill('#change-pw-current', current);
    await page.fill('#change-pw-new', fresh);
    await page.fill('#change-pw-confirm', confirm);
    await page.click('#settings-change-password-form button[type="submit"]');
  };
  await change(who.password, 'Another1pass', 'Another2pass');
  assert.equal(await line.textContent(), 'New passwords do not match.');
  assert.equal(calls.n, 0);

  const refusals = [
    [who.password.toLowerCase(), 'Another1pass', 'Current password is incorrect.'],
    [who.password, 'short1A', 'New password must be at least 8 characters long.'],
  ];
  for (const [current, fresh, text] of refusals) {
    await change(current, fresh, fresh);
    await page.locator('#change-pw-message', { hasText: text }).waitFor();
  }
  await change(who.password, 'Another1pass', 'Another1pass');
  await page.locator('#change-pw-message', { hasText: 'Password updated successfully.' }).waitFor();
  assert.deepEqual(await page.$$eval('#settings-change-password-form input', (els) => els.map((e) => e.value)), ['', '', '']);
  // Still signed in: the next visit reloads with the same session.
  await page.click('.nav-link[data-target="queue-view"]');
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#settings-card-security').waitFor();
  assert.equal(await isDisplayed(page, '#app'), true);
  assert.equal(await isDisplayed(page, '#login-overlay'), false);
  await page.context().close();
});

test('user accounts: own row, create with refusals, role change, reset and delete, names as text', async () => {
  const token = await adminToken(app);
  await createUser(app, token, MARKUP, 'staff');
  const { page, who } = await settingsPage('admin');
  const rowOf = (name) => page.locator('#settings-users-table tbody tr', { has: page.locator('strong', { hasText: name }) });

  const own = rowOf(who.username);
  assert.equal(await own.locator('.status-pill').first().textContent(), 'You');
  assert.equal(await own.locator('td').nth(1).textContent(), 'admin');
  assert.equal(await own.locator('.role-select').count(), 0);
  assert.equal(await own.locator('.btn-delete-user').count(), 0);
  assert.equal(await own.locator('.btn-reset-pw').count(), 1);
  assert.equal(await own.locator('td').nth(2).textContent(), 'Set');

  const other = rowOf(MARKUP);
  assert.equal(await other.locator('strong').textContent(), MARKUP);
  assert.equal(await other.locator('.role-select').inputValue(), 'staff');
  assert.equal(await other.locator('td').nth(2).textContent(), 'Requires Reset');

  // Create User: page checks, then the back-end's rules.
  const attempts = [
    // [name, password, toast]
    ['', 'Temp1pass', 'All fields are required.'],
    ['newbie', '', 'All fields are required.'],
    ['newbie', '        ', 'Username, password, and role are required'],
    ['newbie', 'weakpass1', 'Could not create account: Password must contain at least one uppercase letter.'],
    [MARKUP, 'Temp1pass', 'Could not create account: '],
  ];
  await page.click('#btn-admin-create-user');
  assert.equal(await page.textContent('#form-container h2'), 'Create New User Account');
  assert.deepEqual(await page.$$eval('#modal-user-role option', (o) => o.map((x) => [x.value, x.textContent])),
    [['staff', 'Staff (Receptionist)'], ['vet', 'Vet (Doctor)'], ['admin', 'Admin (Full access)']]);
  assert.equal(await page.inputValue('#modal-user-role'), 'staff');
  for (const [name, password, toast] of attempts) {
    await page.fill('#modal-user-username', name);
    await page.fill('#modal-user-password', password);
    await newToast(page, toast, () => page.click('#modal-user-save'));
    assert.equal(await isDisplayed(page, '#form-modal-overlay'), true, toast);
  }
  await page.fill('#modal-user-username', '  newbie  ');
  await page.fill('#modal-user-password', 'Temp1pass');
  await page.selectOption('#modal-user-role', 'vet');
  await page.click('#modal-user-save');
  await rowOf('newbie').waitFor();
  assert.equal(await isDisplayed(page, '#form-modal-overlay'), false);
  assert.equal(await rowOf('newbie').locator('.role-select').inputValue(), 'vet');

  // Role change is stored and the list reloaded.
  await page.$$eval('#settings-users-table tbody tr', (rows) => rows.forEach((r) => { r.dataset.seen = 'yes'; }));
  await rowOf('newbie').locator('.role-select').selectOption('staff');
  await page.locator('#settings-users-table tbody tr:not([data-seen])').first().waitFor();
  const roleOf = async (name) => (await ipc(app, 'admin_get_users', { sessionToken: await adminToken(app) }))
    .find((u) => u.username === name)?.role;
  assert.equal(await roleOf('newbie'), 'staff');

  // Reset Password: the title names the account as typed.
  await other.locator('.btn-reset-pw').click();
  assert.equal(await page.textContent('#form-container h2'), `Reset Password for "${MARKUP}"`);
  await newToast(page, 'Password is required.', () => page.click('#modal-reset-save'));
  await page.fill('#modal-reset-password', 'weak');
  await newToast(page, 'Error resetting password: Password must be at least 8 characters long.', () => page.click('#modal-reset-save'));
  await page.fill('#modal-reset-password', 'Fresh1pass');
  await page.click('#modal-reset-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });

  // Delete asks with the name as typed, then the row is gone.
  await other.locator('.btn-delete-user').click();
  assert.equal(await page.textContent('.confirm-dialog p'),
    `Are you sure you want to delete the user "${MARKUP}"? This action cannot be undone.`);
  await page.click('.btn-do-confirm');
  await rowOf(MARKUP).waitFor({ state: 'detached' });
  assert.equal(await roleOf(MARKUP), undefined);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.locator('#settings-users-table img, #settings-users-table b').count(), 0);
  assert.deepEqual(page.problems, []);
});

test('a refused role change shows the back-end text and leaves the chosen role on the selector', async () => {
  const token = await adminToken(app);
  await createUser(app, token, 'ghost', 'staff');
  const { page } = await settingsPage('admin');
  const row = page.locator('#settings-users-table tbody tr', { has: page.locator('strong', { hasText: 'ghost' }) });
  const id = await row.locator('.role-select').getAttribute('data-id');
  await ipc(app, 'admin_delete_user', { targetUserId: id, sessionToken: token });
  await newToast(page, 'User not found.', () => row.locator('.role-select').selectOption('vet'));
  assert.equal(await row.locator('.role-select').inputValue(), 'vet');
});

test('a reset password reads "Requires Reset" until its owner changes it', async () => {
  const token = await adminToken(app);
  await createUser(app, token, 'resetme', 'vet', 'First1pass');
  const id = (await ipc(app, 'admin_get_users', { sessionToken: token })).find((u) => u.username === 'resetme').id;
  const ownChange = async (from, to) => {
    const login = await ipc(app, 'login_user', { username: 'resetme', password: from, sessionToken: '' });
    await ipc(app, 'change_password', { oldPassword: from, newPassword: to, sessionToken: login.session_token });
  };
  const status = async () => {
    const { page } = await settingsPage('admin');
    return page.locator('#settings-users-table tbody tr', { hasText: 'resetme' }).locator('td').nth(2).textContent();
  };
  const steps = [
    // [what happens before the visit, status shown]
    [async () => ownChange('First1pass', 'Second1pass'), 'Set'],
    [async () => ipc(app, 'admin_reset_user_password', { targetUserId: id, temporaryPassword: 'Again1pass', sessionToken: token }), 'Requires Reset'],
    [async () => ownChange('Again1pass', 'Settled1pass'), 'Set'],
  ];
  for (const [step, shown] of steps) {
    await step();
    assert.equal(await status(), shown);
  }
});
