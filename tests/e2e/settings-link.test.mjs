// The network card with a real hub and a real spoke on loopback: the hub's
// connected-devices list (device codes as text), a spoke's Test Connection
// through the stored token, and the spoke's locked card.
//
// The hub starts from a copy of the spoke's database, so both know the same
// accounts and a pull from the hub leaves the spoke's session valid.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createCipheriv, createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  adminToken, createUser, ipc, isDisplayed, launchBrowser, openPage, signIn, signInAsNewUser, startKestrova, until,
} from './helpers.mjs';

const TOKEN = 'KR-LINK-0001';
const DESK = 'linkdesk';
const DESK_PASSWORD = 'Desk1pass';
const MARKUP_DEVICE = '<b>AB12</b>-"x"';

let spoke;
let hub;
let hubRoot;
let hubPort;
let browser;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One request to the hub as a spoke makes it: the body sealed with the
// network token (AES-256-GCM under its SHA-256), the device in X-Machine-ID.
function sealedRequest(port, route, machineId) {
  const key = createHash('sha256').update(TOKEN).digest();
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const sealed = Buffer.concat([cipher.update('{}'), cipher.final(), cipher.getAuthTag()]);
  const body = JSON.stringify({ nonce: nonce.toString('hex'), ciphertext: sealed.toString('hex') });
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1', port, path: route, method: 'GET',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), 'X-Machine-ID': machineId },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A fetch that fails (not listening yet) has not answered.
const hubAnswers = (port) => until(async () => (await fetch(`http://127.0.0.1:${port}/update/info`)).ok,
  `the hub on port ${port}`);

before(async () => {
  spoke = await startKestrova({ env: { KESTROVA_HUB_MONITOR_MS: '300' } });
  const spokeAdmin = await adminToken(spoke);
  await createUser(spoke, spokeAdmin, DESK, 'staff', 'Temp1pass');
  const first = await ipc(spoke, 'login_user', { username: DESK, password: 'Temp1pass', sessionToken: '' });
  await ipc(spoke, 'change_password', { oldPassword: 'Temp1pass', newPassword: DESK_PASSWORD, sessionToken: first.session_token });

  // The hub's home gets the spoke's database as its own.
  hubRoot = mkdtempSync(path.join(tmpdir(), 'kestrova-e2e-hub-'));
  for (const dir of ['data/org.kestrova.app', 'tmp', 'config']) mkdirSync(path.join(hubRoot, dir), { recursive: true });
  await fetch(`${spoke.baseUrl}/shell/dialogs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${spoke.key}` },
    body: JSON.stringify({ answers: [path.join(hubRoot, 'data', 'org.kestrova.app', 'kestrova.db')] }),
  });
  await ipc(spoke, 'export_database', { sessionToken: spokeAdmin });

  hubPort = await freePort();
  hub = await startKestrova({ root: hubRoot });
  await ipc(hub, 'set_network_config', {
    mode: 'hub', hubIp: null, hubPort, authToken: TOKEN, sessionToken: await adminToken(hub),
  });
  await hub.stop();
  hub = await startKestrova({ root: hubRoot });
  await hubAnswers(hubPort);

  await ipc(spoke, 'set_network_config', {
    mode: 'spoke', hubIp: '127.0.0.1', hubPort, authToken: TOKEN, sessionToken: spokeAdmin,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await spoke?.stop();
  await hub?.stop();
  if (hubRoot) rmSync(hubRoot, { recursive: true, force: true });
});

test('a spoke: the card is locked, Test Connection works with the stored token, database and cloud cards hidden', async () => {
  const page = await openPage(browser, spoke);
  await signIn(page, DESK, DESK_PASSWORD);
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#btn-save-network-settings', { hasText: 'Network Managed centrally' }).waitFor();

  assert.equal(await isDisplayed(page, '#network-mode-toggle-group'), false);
  assert.equal(await page.isDisabled('#btn-save-network-settings'), true);
  assert.equal(await page.getAttribute('#panel-spoke', 'class'), 'network-panel active');
  const fields = [['#spoke-hub-ip', '127.0.0.1'], ['#spoke-hub-port', String(hubPort)], ['#spoke-auth-token', '']];
  for (const [selector, value] of fields) {
    assert.equal(await page.inputValue(selector), value, selector);
    assert.equal(await page.$eval(selector, (input) => input.readOnly), true, selector);
  }
  for (const card of ['#settings-card-database', '#settings-card-cloud']) {
    assert.equal(await isDisplayed(page, card), false, card);
  }
  assert.equal(await isDisplayed(page, '#settings-card-security'), true);

  await page.click('#btn-test-connection');
  const result = page.locator('#connection-test-result.success');
  await result.waitFor();
  assert.equal(await result.textContent(), '✓ Connection successful!');

  // A later visit keeps the lock.
  await page.click('.nav-link[data-target="queue-view"]');
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#settings-card-security').waitFor();
  assert.equal(await page.textContent('#btn-save-network-settings'), 'Network Managed centrally');
  assert.equal(await isDisplayed(page, '#network-mode-toggle-group'), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a hub lists the spokes that called it, one a line, codes as text, refreshed every 5 s', async () => {
  const page = await openPage(browser, hub);
  await signInAsNewUser(page, hub, 'admin', { prefix: 'hubadmin' });
  await page.clock.install();
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#panel-hub.active').waitFor();
  assert.equal(await page.inputValue('#hub-auth-token'), TOKEN);
  assert.equal(await page.inputValue('#hub-server-port'), String(hubPort));

  assert.equal(await sealedRequest(hubPort, '/queue', 'CAFE-0001'), 200);
  assert.equal(await sealedRequest(hubPort, '/queue', MARKUP_DEVICE), 200);
  await page.clock.runFor(5000);
  const list = page.locator('#hub-connected-devices-list .device-code');
  await page.waitForFunction(() => document.querySelectorAll('#hub-connected-devices-list .device-code').length >= 2);
  const codes = await list.allTextContents();
  assert.ok(codes.includes('CAFE-0001'), codes.join());
  assert.ok(codes.includes(MARKUP_DEVICE), codes.join());
  assert.equal(await page.textContent('#hub-connected-devices-count'), `${codes.length} Active`);
  assert.equal(await page.locator('#hub-connected-devices-list b').count(), 0);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
