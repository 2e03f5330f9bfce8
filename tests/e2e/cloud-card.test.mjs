// The cloud backup card promises only what this computer can do: without a
// configured service it says so and offers neither a backup nor a restore; a
// keyring that cannot be reached is named as such, in the key line and in a
// backup's failure, and no key is to be stored safely.
// (The card with a configured service and a working keyring: settings-cloud.)

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  adminToken, ipc, isDisplayed, launchBrowser, openPage, signInAsNewUser, startKestrova, startStandInCloud, until,
} from './helpers.mjs';

const KEYRING = /^The system keyring could not be reached: \S/;
// A session bus that is not there: the keyring is out of reach at once.
const NO_KEYRING = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kestrova-bus', DISPLAY: '', SECRET_BACKEND: '' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const cases = [
  // [name, settings, description, backup enabled]
  ['no service configured', { PORTAL_URL: '', BACKUP_API_SECRET: '' },
    'Cloud backup is not set up on this computer.', false],
  // The closed port is never reached: the key comes first and fails.
  ['a configured service', { PORTAL_URL: 'http://127.0.0.1:1', BACKUP_API_SECRET: 'secret' },
    /^Your database is automatically locked/, true],
];

for (const [name, settings, description, backupEnabled] of cases) {
  test(`cloud card with ${name} and no keyring`, async () => {
    const app = await startKestrova({ env: { ...NO_KEYRING, ...settings } });
    try {
      const page = await openPage(browser, app);
      await signInAsNewUser(page, app, 'admin', { prefix: 'cardadmin' });
      await page.click('.nav-link[data-target="settings-view"]');
      await page.locator('#cloud-backup-message', { hasText: 'No backups have been run yet.' }).waitFor();

      const card = page.locator('#settings-card-cloud');
      const shown = await card.locator('.card-desc').textContent();
      if (typeof description === 'string') assert.equal(shown, description);
      else assert.match(shown, description);
      assert.doesNotMatch(await card.textContent(), /automatically generated/);
      assert.match(await card.locator('.field-help.error-text').textContent(), KEYRING);
      assert.equal(await page.isEnabled('#btn-reveal-recovery-key'), false);
      assert.equal(await page.isEnabled('#btn-run-manual-backup'), backupEnabled);
      assert.equal(await page.isEnabled('#btn-restore-cloud-backup'), backupEnabled);
      assert.equal(await isDisplayed(page, '#settings-card-cloud .key-warning'), false);

      if (backupEnabled) {
        await page.fill('#cloud-clinic-name', 'North Branch');
        await page.click('#btn-run-manual-backup');
        const status = page.locator('#cloud-backup-message.error');
        await status.waitFor();
        assert.match(await status.textContent(), /^Backup failed: The system keyring could not be reached: \S/);
        assert.equal(await page.isEnabled('#btn-run-manual-backup'), true);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      await app.stop();
    }
  });
}

// An administrator on the settings view of a Kestrova whose service is set
// up (by default one never reached, and no keyring), its card loaded; `act`
// then runs on the page, which must have logged no problem.
async function onCloudCard(prefix, act, env = { ...NO_KEYRING, PORTAL_URL: 'http://127.0.0.1:1', BACKUP_API_SECRET: 'secret' }) {
  const app = await startKestrova({ env });
  try {
    const page = await openPage(browser, app);
    await signInAsNewUser(page, app, 'admin', { prefix });
    await page.click('.nav-link[data-target="settings-view"]');
    await page.locator('#cloud-backup-message', { hasText: 'No backups have been run yet.' }).waitFor();
    await act(page, app);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await app.stop();
  }
}

// Lets the held settings answers go (`release` each) and waits until the
// card has drawn them: every answer redraws the card's description, marked
// here first.
async function drawHeld(page, held, release) {
  await page.$eval('#settings-card-cloud .card-desc', (desc) => { desc.textContent = 'before the held answer'; });
  for (const h of held) await release(h);
  await page.unroute('**/ipc/get_cloud_settings');
  await page.locator('#settings-card-cloud .card-desc', { hasText: /^Your database is automatically locked/ }).waitFor();
}

test('a settings answer that comes after the name is typed and a backup has failed writes over neither', async () => {
  await onCloudCard('lateadmin', async (page) => {
    // The view shown again asks for the card's settings; that answer is held.
    const held = [];
    await page.route('**/ipc/get_cloud_settings', (route) => { held.push(route); });
    await page.evaluate(() => window.navigateTo('settings-view'));
    await until(() => held.length > 0, 'the settings asked again');
    await page.fill('#cloud-clinic-name', 'North Branch');
    await page.click('#btn-run-manual-backup');
    await page.locator('#cloud-backup-message.error').waitFor();
    await drawHeld(page, held, (route) => route.continue());

    assert.match(await page.textContent('#cloud-backup-message'), /^Backup failed: The system keyring could not be reached: \S/);
    assert.equal(await page.inputValue('#cloud-clinic-name'), 'North Branch');
  });
});

test('a clinic name saved while the card loads stays, on the card and in the settings', async () => {
  await onCloudCard('saveadmin', async (page, app) => {
    await page.fill('#cloud-clinic-name', 'Old Branch');
    await page.click('#btn-save-clinic-name');
    await page.locator('#btn-save-clinic-name', { hasText: /^Save$/ }).waitFor();

    // The name typed, then the view shown again: its settings answer is
    // made now, with the old name, and held back until after the save.
    await page.fill('#cloud-clinic-name', 'North Branch');
    const held = [];
    await page.route('**/ipc/get_cloud_settings', async (route) => {
      held.push({ route, response: await route.fetch() });
    });
    await page.evaluate(() => window.navigateTo('settings-view'));
    await until(() => held.length > 0, 'the settings answered with the old name');
    await page.click('#btn-save-clinic-name');
    await page.locator('#btn-save-clinic-name', { hasText: 'Saved!' }).waitFor();
    await drawHeld(page, held, ({ route, response }) => route.fulfill({ response }));

    assert.equal(await page.inputValue('#cloud-clinic-name'), 'North Branch');
    const settings = await ipc(app, 'get_cloud_settings', { sessionToken: await adminToken(app) });
    assert.equal(settings.clinic_name, 'North Branch');
  });
});

test('an older load of the card that lands after a newer one writes over neither the name nor the last backup', async () => {
  // A stand-in cloud service and a keyring in a file: another administrator
  // can run a real backup.
  const home = mkdtempSync(path.join(tmpdir(), 'kestrova-e2e-twoloads-'));
  const cloud = await startStandInCloud(home, 'e2e-cloud-secret');
  try {
    await onCloudCard('twoloadsadmin', async (page, app) => {
      // The view shown again: its settings answer is made now, before the
      // other administrator's work, and held back; later loads go through.
      const held = [];
      await page.route('**/ipc/get_cloud_settings', async (route) => {
        if (held.length > 0) return route.continue();
        held.push({ route, response: await route.fetch() });
      });
      await page.evaluate(() => window.navigateTo('settings-view'));
      await until(() => held.length > 0, 'the settings answered before the other administrator');

      const other = await adminToken(app);
      await ipc(app, 'update_clinic_name', { sessionToken: other, clinicName: 'Branch North' });
      await ipc(app, 'trigger_manual_backup', { sessionToken: other });
      await page.evaluate(() => window.navigateTo('settings-view'));
      const status = page.locator('#cloud-backup-message.success', { hasText: /^Last automatic backup: / });
      await status.waitFor();
      assert.equal(await page.inputValue('#cloud-clinic-name'), 'Branch North');
      const line = await status.textContent();

      // The older answer also found the keyring out of reach, which the
      // newer one did not: the card keeps the newer word on that too.
      await drawHeld(page, held, async ({ route, response }) => {
        const body = await response.json();
        body.ok.recovery_key_ready = false;
        body.ok.keyring_error = 'The system keyring could not be reached: gone for a moment';
        await route.fulfill({ response, json: body });
      });
      assert.equal(await page.inputValue('#cloud-clinic-name'), 'Branch North');
      assert.equal(await page.textContent('#cloud-backup-message'), line);
      assert.equal(await page.getAttribute('#cloud-backup-message', 'class'), 'save-settings-message success');
      assert.equal(await page.isEnabled('#btn-reveal-recovery-key'), true);
    }, {
      PORTAL_URL: `http://127.0.0.1:${cloud.port}`,
      BACKUP_API_SECRET: 'e2e-cloud-secret',
      SECRET_BACKEND: 'file',
      SECRET_FILE_TEST_PATH: path.join(home, 'keyring'),
      SECRET_FILE_TEST_PASSWORD: 'e2e keyring',
    });
  } finally {
    cloud.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});

test('a failed restore names a missing backup only for a download answered 404, and shows other texts with their figures', async () => {
  await onCloudCard('restorefailadmin', async (page) => {
    const NO_BACKUP = 'No backup found for this clinic. Please check the clinic name.';
    const cases = [
      // [the back end's failure text, what follows "Restore failed: "]
      ['The downloaded backup cannot be restored: the disk has no room for it (404 MiB free, 604 MiB needed).',
        'The downloaded backup cannot be restored: the disk has no room for it (404 MiB free, 604 MiB needed).'],
      ['The downloaded backup cannot be imported: the disk has no room for it (171 MiB free, 404 MiB needed).',
        'The downloaded backup cannot be imported: the disk has no room for it (171 MiB free, 404 MiB needed).'],
      ['Download failed with status: 404 Not Found', NO_BACKUP],
      ['Error: Download failed with status: 404 Not Found', NO_BACKUP],
      ['Cloud restore stopped. Download failed with status: 404 Not Found (backups/Branch_404_)', NO_BACKUP],
      ['Download failed with status: 403 Forbidden', 'Download failed with status: 403 Forbidden'],
      ['Download failed. Please check your internet connection. (Details: error sending request for url (http://127.0.0.1:404/))',
        'Cloud backup service is currently unreachable. Please check your internet connection and try again later.'],
      ['Decryption failed. Invalid Master Recovery Key?',
        'Invalid Master Recovery Key. Please ensure you entered it exactly as provided.'],
    ];
    let answer;
    await page.route('**/ipc/restore_from_cloud', (route) => route.fulfill({ json: { error: answer } }));
    await page.click('#btn-restore-cloud-backup');
    await page.fill('#restore-clinic-name', 'Branch 404');
    await page.fill('#restore-recovery-key', 'a'.repeat(64));
    for (const [failure, shown] of cases) {
      answer = failure;
      await page.$$eval('.toast', (toasts) => toasts.forEach((t) => { t.dataset.seen = 'yes'; }));
      await page.click('#btn-confirm-restore');
      const toast = page.locator('.toast:not([data-seen]) .toast-msg');
      await toast.waitFor();
      assert.equal(await toast.textContent(), `Restore failed: ${shown}`, failure);
      await page.locator('#btn-confirm-restore:enabled', { hasText: 'Restore Database' }).waitFor();
    }
  });
});
