// The user guide panel: its tabs, its fixed texts, the tab it remembers and
// the two ways it closes.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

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

const overlayOpen = (page) => page.$eval('#user-guide-modal-overlay', (o) => !o.classList.contains('hidden'));

function shownTab(page) {
  return page.evaluate(() => ({
    active: [...document.querySelectorAll('#guide-tabs-container .guide-tab-btn.active')].map((b) => b.dataset.tab),
    headings: [...document.querySelectorAll('#guide-body-container h3')].map((h) => h.textContent),
  }));
}

test('the guide opens on Queue, draws each tab, remembers the last one and closes only on X or the backdrop', async () => {
  const page = await openPage(browser, app);
  // Before sign-in the help button opens nothing.
  assert.equal(await page.evaluate(() => typeof window.openUserGuide), 'undefined');
  await signInAsNewUser(page, app, 'staff');
  assert.equal(await overlayOpen(page), false);
  assert.deepEqual(await page.$eval('#btn-help', (b) => [b.getAttribute('aria-label'), b.title]),
    ['User Guide', 'Open User Guide']);

  await page.click('#btn-help');
  assert.equal(await overlayOpen(page), true);
  const tabs = await page.$$eval('#guide-tabs-container .guide-tab-btn', (bs) => bs.map((b) => [b.dataset.tab, b.textContent]));
  assert.deepEqual(tabs, [['queue', 'Queue'], ['patients', 'Patients'], ['records', 'Medical Records'],
    ['billing', 'Billing & Rx'], ['inventory', 'Inventory'], ['settings', 'Settings'], ['audit', 'Audit Logs']]);
  assert.deepEqual(await shownTab(page), { active: ['queue'], headings: ['Managing the Clinic Queue', 'Queue Statuses'] });
  assert.equal(await page.textContent('.guide-panel-header h2'), 'User Guide');
  // 420 px wide in the lower right corner, 1rem from the edges, the window's height less 80 px.
  await page.waitForTimeout(400); // the slide-up
  const box = await page.$eval('.guide-panel', (p) => {
    const r = p.getBoundingClientRect();
    return [r.width, innerWidth - r.right, innerHeight - r.bottom, innerHeight - r.height];
  });
  assert.deepEqual(box.map(Math.round), [420, 16, 16, 80]);

  const headings = {
    patients: ['Owners & Patients', 'Navigating to Medical Records', 'GDPR Deletion'],
    records: ['Creating a Medical Record', 'SOAP Format', 'Attachments'],
    billing: ['Creating an Invoice', 'Writing Prescriptions'],
    inventory: ['Inventory Management', 'Adding New Items (Admin)', 'Updating Stock'],
    settings: ['Network Modes', 'Changing Your Password', 'Cloud Backups'],
    audit: ['System Audit Logs (Admin Only)', 'Download Logs', 'Retention Policy'],
  };
  for (const [tab, expected] of Object.entries(headings)) {
    await page.click(`.guide-tab-btn[data-tab="${tab}"]`);
    assert.deepEqual(await shownTab(page), { active: [tab], headings: expected }, tab);
  }
  // Status and button names stand out in bold.
  await page.click('.guide-tab-btn[data-tab="queue"]');
  assert.deepEqual(await page.$$eval('#guide-body-container ul li', (lis) => lis.map((li) => [
    li.querySelector('strong').textContent, li.textContent])), [
    ['Waiting', 'Waiting — Pet is checked in and waiting to be seen.'],
    ['Seeing', 'Seeing — Vet is currently consulting this patient.'],
    ['Done', 'Done — Visit completed.'],
  ]);

  // Clicks inside the panel keep it open; X closes it; it opens again on the
  // tab last shown.
  await page.click('.guide-tab-btn[data-tab="audit"]');
  await page.click('#guide-body-container h3');
  await page.click('.guide-panel-header h2');
  await page.keyboard.press('Escape');
  assert.equal(await overlayOpen(page), true);
  await page.click('#btn-close-user-guide');
  assert.equal(await overlayOpen(page), false);
  await page.click('#btn-help');
  assert.deepEqual((await shownTab(page)).active, ['audit']);

  // The dimmed area beside the panel closes it; openUserGuide opens it from
  // anywhere in the page.
  await page.mouse.click(10, 10);
  assert.equal(await overlayOpen(page), false);
  await page.evaluate(() => window.openUserGuide());
  assert.deepEqual((await shownTab(page)).active, ['audit']);

  // A reload starts on Queue again.
  await page.reload();
  await page.locator('#app').waitFor();
  await page.click('#btn-help');
  assert.deepEqual((await shownTab(page)).active, ['queue']);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
