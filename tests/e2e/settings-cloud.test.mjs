// The cloud backup card against the real back-end and a stand-in cloud
// service on loopback (the service is outside this machine in use): clinic
// name, the recovery key behind the password, a backup now and its failure
// rewrites, a restore with its refusals and rewrites.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  adminToken, appShown, ipc, isDisplayed, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova, startStandInCloud,
} from './helpers.mjs';

const SECRET = 'e2e-cloud-secret';
const UNREACHABLE = 'Cloud backup service is currently unreachable. Please check your internet connection and try again later.';

let home;
let app;
let cloud;
let cloudPort;
let browser;
let page;
let password;
let username;

async function faults(value) {
  const r = await fetch(`http://127.0.0.1:${cloudPort}/control`, { method: 'POST', body: JSON.stringify(value) });
  assert.ok(r.ok);
}

// `act` shows a toast of `kind` ('info', 'error') with `text`: the card's
// own checks are information, what the back end refuses an error.
async function toastShown(text, kind, act) {
  assert.equal(await newToast(page, text, act), kind, text);
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), 'kestrova-e2e-cloud-'));
  for (const dir of ['data', 'tmp', 'config', 'cloud']) mkdirSync(path.join(home, dir));
  cloud = await startStandInCloud(path.join(home, 'cloud'), SECRET);
  cloudPort = cloud.port;
  app = await startKestrova({
    root: home,
    env: {
      PORTAL_URL: `http://127.0.0.1:${cloudPort}`,
      BACKUP_API_SECRET: SECRET,
      SECRET_BACKEND: 'file',
      SECRET_FILE_TEST_PATH: path.join(home, 'keyring'),
      SECRET_FILE_TEST_PASSWORD: 'e2e keyring',
    },
  });
  browser = await launchBrowser();
  page = await openPage(browser, app);
  ({ username, password } = await signInAsNewUser(page, app, 'admin', { prefix: 'cloudadmin' }));
  await page.click('.nav-link[data-target="settings-view"]');
  await page.locator('#cloud-backup-message', { hasText: 'No backups have been run yet.' }).waitFor();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  cloud?.child.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

test('a fresh clinic: no name, no backup; an empty name is refused before any call', async () => {
  assert.equal(await isDisplayed(page, '#settings-card-cloud'), true);
  // A configured service and a key in the keyring: the card's own promises.
  assert.match(await page.textContent('#settings-card-cloud .card-desc'), /backed up to the cloud every 6 hours/);
  assert.equal(await page.locator('#settings-card-cloud', { hasText: 'This was automatically generated for you.' }).count(), 1);
  assert.equal(await page.isEnabled('#btn-run-manual-backup'), true);
  assert.equal(await page.isEnabled('#btn-restore-cloud-backup'), true);
  assert.equal(await page.isEnabled('#btn-reveal-recovery-key'), true);
  assert.equal(await isDisplayed(page, '#settings-card-cloud .key-warning'), true);
  assert.equal(await page.inputValue('#cloud-clinic-name'), '');
  assert.equal(await page.getAttribute('#cloud-backup-message', 'class'), 'save-settings-message');
  await page.fill('#cloud-clinic-name', '   ');
  await toastShown('Clinic Name cannot be empty.', 'info', () => page.click('#btn-save-clinic-name'));
  await toastShown('Please enter a Clinic Name before running a cloud backup.', 'info', () => page.click('#btn-run-manual-backup'));
  assert.equal(await page.textContent('#cloud-backup-message'), 'No backups have been run yet.');
});

test('Save stores the trimmed name; a backup stores the shown name first and then reports the new time', async () => {
  const token = await adminToken(app);
  await page.fill('#cloud-clinic-name', '  North Branch  ');
  await page.click('#btn-save-clinic-name');
  await page.locator('#btn-save-clinic-name', { hasText: 'Saved!' }).waitFor();
  assert.equal((await ipc(app, 'get_cloud_settings', { sessionToken: token })).clinic_name, 'North Branch');
  await page.locator('#btn-save-clinic-name', { hasText: 'Save' }).waitFor();

  await page.fill('#cloud-clinic-name', 'South Branch');
  await page.click('#btn-run-manual-backup');
  const status = page.locator('#cloud-backup-message');
  await status.locator('text=/^Last automatic backup: /').waitFor();
  assert.equal(await status.getAttribute('class'), 'save-settings-message success');
  assert.equal(await page.textContent('#btn-run-manual-backup'), 'Force Cloud Sync Now');
  assert.equal(await page.isEnabled('#btn-run-manual-backup'), true);
  const stored = await ipc(app, 'get_cloud_settings', { sessionToken: token });
  assert.equal(stored.clinic_name, 'South Branch');
  assert.ok(stored.last_backup_at > 0);
});

test('backup failures: an unreachable service reads as such, other texts as the back-end gives them', async () => {
  const cases = [
    // [fault of the service, status expected]
    [{ drop: true }, `Backup failed: ${UNREACHABLE}`],
    [{ presign_status: 500, presign_body: '{"error":"quota"}' }, /^Backup failed: (?!Cloud backup service)/],
  ];
  for (const [fault, want] of cases) {
    await faults({ reset: true });
    await faults(fault);
    await page.click('#btn-run-manual-backup');
    const status = page.locator('#cloud-backup-message.error');
    await status.waitFor();
    const text = await status.textContent();
    if (typeof want === 'string') assert.equal(text, want);
    else assert.match(text, want);
    await page.evaluate(() => { document.getElementById('cloud-backup-message').className = 'save-settings-message'; });
  }
  await faults({ reset: true });
});

test('the recovery key: empty does nothing, a wrong password is refused, the right one shows it until Hide', async () => {
  await page.click('#btn-reveal-recovery-key');
  assert.equal(await page.textContent('#form-container h2'), 'Verify Identity');
  await page.click('#btn-confirm-reveal');
  // A call would have disabled the button at the click.
  assert.equal(await page.isEnabled('#btn-confirm-reveal'), true);
  assert.equal(await isDisplayed(page, '#form-modal-overlay'), true);

  await page.fill('#reveal-key-password', 'Wrong1pass');
  assert.equal(await page.getAttribute('#reveal-key-password', 'type'), 'password');
  await page.click('#btn-toggle-reveal-pw');
  assert.equal(await page.getAttribute('#reveal-key-password', 'type'), 'text');
  await toastShown('Failed to reveal key: Incorrect password.', 'error', () => page.click('#btn-confirm-reveal'));
  assert.equal(await isDisplayed(page, '#form-modal-overlay'), true);

  await page.fill('#reveal-key-password', password);
  await page.click('#btn-confirm-reveal');
  await page.locator('#r2-recovery-key:visible').waitFor();
  assert.match(await page.inputValue('#r2-recovery-key'), /^[0-9a-f]{64}$/);
  assert.equal(await isDisplayed(page, '#form-modal-overlay'), false);
  assert.equal(await isDisplayed(page, '#btn-reveal-recovery-key'), false);
  await page.click('#btn-hide-recovery-key');
  assert.equal(await page.inputValue('#r2-recovery-key'), '');
  assert.equal(await isDisplayed(page, '#r2-recovery-key'), false);
  assert.equal(await isDisplayed(page, '#btn-reveal-recovery-key'), true);
});

test('restore: page refusals, then the rewrites of unknown clinic and wrong key; the right key reloads the page', async () => {
  const session = await page.evaluate(() => JSON.parse(localStorage.getItem('logged_user')).session_token);
  const key = await ipc(app, 'export_recovery_key', { sessionToken: session, password });
  await page.click('#btn-restore-cloud-backup');
  assert.equal(await page.textContent('#form-container h2'), 'Restore from Cloud Backup');
  assert.equal(await page.inputValue('#restore-clinic-name'), '');
  const attempts = [
    // [clinic, key, toast, kind]
    ['  ', key, 'Clinic Name is required.', 'info'],
    ['South Branch', '  ', 'Master Recovery Key is required.', 'info'],
    ['Nowhere Clinic', key, 'Restore failed: No backup found for this clinic. Please check the clinic name.', 'error'],
    ['South Branch', 'f'.repeat(64), 'Restore failed: Invalid Master Recovery Key. Please ensure you entered it exactly as provided.', 'error'],
  ];
  for (const [clinic, typed, toast, kind] of attempts) {
    await page.fill('#restore-clinic-name', clinic);
    await page.fill('#restore-recovery-key', typed);
    await toastShown(toast, kind, () => page.click('#btn-confirm-restore'));
    await page.locator('#btn-confirm-restore:enabled', { hasText: 'Restore Database' }).waitFor();
  }
  await page.fill('#restore-clinic-name', 'South Branch');
  await page.fill('#restore-recovery-key', key);
  // The backup was made after this administrator's account: the session
  // goes on, and the reloaded page starts again from the stored login.
  const reloaded = page.waitForEvent('load');
  await page.click('#btn-confirm-restore');
  await reloaded;
  await appShown(page);
  assert.equal(await page.textContent('#profile-display-name'), username);
  assert.deepEqual(page.problems, []);
});
