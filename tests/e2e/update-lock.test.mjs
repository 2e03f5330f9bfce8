// The update lock on a spoke whose hub starts reporting a newer version: the
// real back-end's hub monitor sends the event, the page locks itself, and the
// hub's installer download is refused by a hub that holds none. A hub of an
// older version is only reported.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  adminToken, appShown, createUser, fillSignIn, ipc, launchBrowser, openPage, startKestrova, STATE_TIMEOUT_MS,
} from './helpers.mjs';

const STAND_IN = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'spoke', 'stand_in_hub.py');
const TOKEN = 'KR-E2E0-0002';
const STAFF = 'lockstaff';
const STAFF_PASSWORD = 'Changed1pass';

let dir;
let hub;
let hubPort;
let app;
let browser;

function setHub(control) {
  const file = path.join(dir, 'control.json');
  writeFileSync(`${file}.tmp`, JSON.stringify(control));
  renameSync(`${file}.tmp`, file);
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'kestrova-lock-'));
  setHub({});
  hub = spawn('python3', [STAND_IN, '--token', TOKEN, '--control', path.join(dir, 'control.json')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  hubPort = await new Promise((resolve, reject) => {
    let out = '';
    hub.stdout.setEncoding('utf8');
    hub.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    hub.on('exit', (code) => reject(new Error(`stand-in hub exited (${code})`)));
  });

  app = await startKestrova({ env: { KESTROVA_HUB_MONITOR_MS: '200' } });
  // A staff account that has passed its first sign-in, made while standalone;
  // then the installation becomes the hub's spoke.
  const admin = await adminToken(app);
  await createUser(app, admin, STAFF, 'staff', 'Temp1pass');
  const first = await ipc(app, 'login_user', { username: STAFF, password: 'Temp1pass', sessionToken: '' });
  await ipc(app, 'change_password', { sessionToken: first.session_token, oldPassword: 'Temp1pass', newPassword: STAFF_PASSWORD });
  const make = spawnSync('python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("UPDATE network_config SET mode='spoke', hub_ip='127.0.0.1', hub_port=?, auth_token=? WHERE id=1",
          (int(sys.argv[2]), sys.argv[3]))
c.commit()
`, path.join(app.dataDir, 'kestrova.db'), String(hubPort), TOKEN], { encoding: 'utf8' });
  assert.equal(make.status, 0, make.stderr);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  hub?.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the hub runs an older release: the spoke says so instead of locking, and installs nothing of it', async () => {
  const page = await openPage(browser, app);
  await fillSignIn(page, STAFF, STAFF_PASSWORD);
  await appShown(page);

  setHub({ version: '0.0.9' });
  await page.locator('.toast-msg', { hasText: 'The hub runs an older release, 0.0.9; update the hub.' })
    .waitFor({ timeout: STATE_TIMEOUT_MS });
  assert.equal(await page.locator('#update-lock-overlay').isVisible(), false);
  await assert.rejects(ipc(app, 'download_and_install_update', { platform: 'windows' }),
    { message: 'The hub runs an older release, 0.0.9; update the hub.' });

  setHub({});
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the hub moves to another version: the spoke locks itself and the download reports the hub\'s refusal', async () => {
  const page = await openPage(browser, app);
  await fillSignIn(page, STAFF, STAFF_PASSWORD);
  await appShown(page);
  const lock = page.locator('#update-lock-overlay');
  assert.equal(await lock.isVisible(), false);

  setHub({ version: '0.1.1' });
  await lock.waitFor({ state: 'visible', timeout: STATE_TIMEOUT_MS });
  assert.equal(await page.textContent('#update-hub-version'), '0.1.1');
  // Every pass repeats the event; the text follows the hub.
  setHub({ version: '0.2.0' });
  await page.waitForFunction(() => document.getElementById('update-hub-version').textContent === '0.2.0', null,
    { timeout: STATE_TIMEOUT_MS });

  await page.click('#update-download-btn');
  await page.waitForFunction(() => document.getElementById('update-download-btn').textContent === 'Retry Update →',
    null, { timeout: STATE_TIMEOUT_MS });
  assert.equal(await page.textContent('#update-status-text'), 'Failed to download update: Update file not found on Hub');
  assert.equal(await page.isEnabled('#update-download-btn'), true);
  assert.equal(await lock.isVisible(), true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
