// The user guide panel: its tabs, its fixed texts, the tab it remembers and
// the two ways it closes.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, appShown, ipc, launchBrowser, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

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

// Resolves once every animation running in `selector` has finished, so
// geometry is read where it ends, however loaded the machine.
const settled = (page, selector) => page.$eval(selector,
  (node) => Promise.all(node.getAnimations({ subtree: true }).map((a) => a.finished)).then(() => undefined));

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
  await settled(page, '#user-guide-modal-overlay'); // the fade and the slide-up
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
    ['UP NEXT', 'UP NEXT — Pets checked in and waiting to be seen.'],
    ['IN PROGRESS', 'IN PROGRESS — The patient the vet is seeing now.'],
    ['Mark as Completed', 'Mark as Completed — The visit is over; the pet leaves the queue.'],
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
  await appShown(page);
  await page.click('#btn-help');
  assert.deepEqual((await shownTab(page)).active, ['queue']);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the guide names the controls as the page labels them; all seven tabs are in reach at 1280 and 800 px', async () => {
  const token = await adminToken(app);
  const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });
  const owner = await call('create_owner', { name: 'Guide Owner', phone: null, createdAt: 1767225600 });
  const pet = await call('create_pet', { ownerId: owner, name: 'Guide Pet', species: 'Cat', breed: null });
  const seeing = await call('create_queue_item', { petId: pet, notes: null, joinedAt: 1767225600 });
  await call('update_queue_item_status', { id: seeing, status: 'in_progress' });
  await call('create_queue_item', { petId: pet, notes: null, joinedAt: 1767225601 });
  await call('create_invoice', { petId: pet, items: [['Exam', 40]] });
  await call('create_inventory_item', { name: 'Gauze', itemType: 'supply', stock: 5, unit: 'packs' });
  await call('create_prescription', { petId: pet, recordId: null, medicationName: 'Amox', dosage: '5mg',
    frequency: 'daily', duration: '7', instructions: null, inventoryItemId: null, quantity: null });
  await call('create_medical_record', { petId: pet, notes: 'Checked', dateAdded: 1767225600, administeredItems: [] });

  for (const width of [1280, 800]) {
    const page = await openPage(browser, app, { width, height: 800 });
    await signInAsNewUser(page, app, 'admin', { prefix: `guide${width}` });
    // What the page itself labels, view by view (every view is built at
    // sign-in), and in the new-record form and a record's details.
    const labels = new Set();
    const collect = async () => {
      for (const text of await page.$$eval('button, h3, span, a, label', (nodes) =>
        nodes.filter((n) => !n.closest('#user-guide-modal-overlay')).map((n) => n.textContent.trim()))) labels.add(text);
    };
    await collect();
    await page.evaluate(() => window.navigateTo('records-view'));
    await page.click('#add-record-btn');
    await collect();
    await page.click('#form-container .btn-cancel');
    await page.click('#records-table .btn-open-record-menu');
    await page.click('#records-table .btn-view-record');
    await page.locator('#form-container', { hasText: 'Medical Record Details' }).waitFor();
    await collect();
    await page.click('#form-container .btn-cancel');
    await page.click('#btn-help');
    await settled(page, '#user-guide-modal-overlay');
    const tabs = page.locator('#guide-tabs-container .guide-tab-btn');
    assert.equal(await tabs.count(), 7);
    for (let i = 0; i < 7; i++) {
      const box = await tabs.nth(i).boundingBox();
      const panel = await page.locator('.guide-panel').boundingBox();
      assert.ok(box.x >= panel.x && box.x + box.width <= panel.x + panel.width, `tab ${i} outside the panel at ${width}`);
      await tabs.nth(i).click();
      // Every control the guide names in bold (those that start like one) is one the page has.
      const named = await page.$$eval('#guide-body-container strong', (nodes) => nodes.map((n) => n.textContent));
      for (const name of named.filter((n) => /^(\+ |[A-Z][a-z]+ (as )?[A-Z]|See$|Remove$|Low$|UP |IN )/.test(n))) {
        assert.ok(labels.has(name), `the guide names "${name}", which the page does not show`);
      }
    }
    const text = await page.textContent('#guide-body-container');
    assert.doesNotMatch(text, /Add to Queue|Mark as Paid|Add Patient/);
    await page.context().close();
  }
});

test('the hub panel draws its emphasis bold, never the asterisks', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'admin', { prefix: 'guidehub' });
  await page.click('.nav-link[data-target="settings-view"]');
  const note = page.locator('#panel-hub .network-note').first();
  assert.equal(await note.locator('strong').textContent(), 'central server');
  assert.doesNotMatch(await note.textContent(), /\*/);
  assert.equal(await page.locator('#panel-spoke .network-note strong', { hasText: 'client' }).count(), 1);
  await page.context().close();
});
