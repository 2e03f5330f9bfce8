// A cloud restore on a machine whose keyring cannot be reached: the data is
// restored, the page shows why the key was not kept, and reloads once the
// administrator has read it; the restored clinic lacks that administrator,
// so the page signs out. The backup is made by a first installation with
// a working keyring; the stand-in cloud service serves it to the second.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  adminToken, ipc, launchBrowser, openPage, signInAsNewUser, signInShown, startKestrova, startStandInCloud,
} from './helpers.mjs';

const SECRET = 'e2e-cloud-secret';

let home;
let cloud;
let browser;
const apps = [];

function installation(name, keyring) {
  const root = path.join(home, name);
  for (const dir of ['data', 'tmp', 'config']) mkdirSync(path.join(root, dir), { recursive: true });
  return startKestrova({
    root,
    env: {
      PORTAL_URL: `http://127.0.0.1:${cloud.port}`,
      BACKUP_API_SECRET: SECRET,
      SECRET_BACKEND: 'file',
      SECRET_FILE_TEST_PATH: keyring,
      SECRET_FILE_TEST_PASSWORD: 'e2e keyring',
    },
  });
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'kestrova-e2e-keyring-'));
  cloud = await startStandInCloud(home, SECRET);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const app of apps) await app.stop();
  cloud?.child.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a restore whose key the keyring refuses shows the warning, then reloads', async () => {
  const first = await installation('first', path.join(home, 'keyring'));
  apps.push(first);
  const token = await adminToken(first);
  await ipc(first, 'update_clinic_name', { sessionToken: token, clinicName: 'Keyring Clinic' });
  await ipc(first, 'trigger_manual_backup', { sessionToken: token });
  const key = await ipc(first, 'export_recovery_key', { sessionToken: token, password: 'Initial1pass' });

  // The second one's keyring "file" is a folder: every read and write fails.
  const broken = path.join(home, 'keyring-folder');
  mkdirSync(broken);
  const second = await installation('second', broken);
  apps.push(second);
  const page = await openPage(browser, second);
  await signInAsNewUser(page, second, 'admin', { prefix: 'keyadmin' });
  await page.click('.nav-link[data-target="settings-view"]');
  await page.click('#btn-restore-cloud-backup');
  await page.fill('#restore-clinic-name', 'Keyring Clinic');
  await page.fill('#restore-recovery-key', key);
  await page.click('#btn-confirm-restore');
  const warning = page.locator('#restore-warning');
  await warning.waitFor();
  const text = await warning.textContent();
  assert.match(text, /^Restored\. The recovery key could not be saved to the keyring: .+; keep it safe yourself\.$/);

  // The restored clinic has no account of this administrator: the reloaded
  // page's session has ended, and it settles on the sign-in form.
  const reloaded = page.waitForEvent('load');
  await page.click('#btn-restore-reload');
  await reloaded;
  await signInShown(page);
  assert.deepEqual(page.problems, []);
});
