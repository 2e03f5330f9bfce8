// Today's queue against the real back-end: check-in, See, Mark as Completed,
// Remove (refused for a vet), counters, the 30 s refresh, text as text.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { adminToken, ipc, launchBrowser, newToast, openPage, signInAsNewUser, startKestrova } from './helpers.mjs';

const MARKUP = '<img src=x onerror="window.hacked=1">Rex';
const NOTES = '<script>window.hacked=2</script>';

let app;
let browser;
let token;
let rex;
let tom;

const call = (name, args) => ipc(app, name, { sessionToken: token, ...args });

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  const owner = await call('create_owner', { name: 'Queue Owner', phone: null, createdAt: 1767225600 });
  rex = await call('create_pet', { ownerId: owner, name: MARKUP, species: 'Dog', breed: null });
  tom = await call('create_pet', { ownerId: owner, name: 'Tom', species: 'Cat', breed: null });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const counters = (page) => page.$$eval(['#queue-stat-waiting', '#queue-stat-seeing', '#queue-stat-inqueue'].join(','),
  (els) => els.map((e) => Number(e.textContent)));

async function waitCounters(page, expected) {
  await page.waitForFunction((want) => ['#queue-stat-waiting', '#queue-stat-seeing', '#queue-stat-inqueue']
    .map((id) => document.querySelector(id)?.textContent).join() === want.join(), expected);
}

async function clearQueue() {
  for (const item of await call('get_queue_items', {})) await call('delete_queue_item', { id: item.id });
}

test('check-in, See and Mark as Completed move a patient through the queue', async () => {
  await clearQueue();
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff', { prefix: 'desk' });
  await page.locator('#up-next-list-content', { hasText: 'Queue is empty.' }).waitFor();
  assert.equal(await page.textContent('#currently-seeing-card-content'), 'No patient currently being seen.');
  assert.deepEqual(await counters(page), [0, 0, 0]);

  await page.click('#queue-inline-checkin');
  assert.equal(await page.textContent('#form-container h2'), 'Check-In Patient');
  await page.locator('#modal-queue-pet:enabled').waitFor(); // the patients read as the form opened
  const options = await page.$$eval('#modal-queue-pet option', (o) => o.map((x) => x.textContent));
  assert.deepEqual(options, ['-- Choose Patient --', `${MARKUP} (Dog) — Queue Owner`, 'Tom (Cat) — Queue Owner']);
  assert.equal(await newToast(page, 'Please select a patient.', () => page.click('#modal-queue-save')), 'info');

  await page.selectOption('#modal-queue-pet', rex);
  await page.fill('#modal-queue-notes', NOTES);
  // A double click sends one check-in: the button is disabled while the call runs.
  await page.dblclick('#modal-queue-save');
  await waitCounters(page, ['1', '0', '1']);
  assert.equal((await call('get_queue_items', {})).length, 1);
  const entry = page.locator('.queue-entry').first();
  assert.equal(await entry.locator('strong').textContent(), MARKUP);
  assert.match(await entry.locator('.queue-entry-meta').textContent(), /^KD-\S+ • Checked in: \d\d:\d\d/);

  await entry.locator('text=See').click();
  await waitCounters(page, ['0', '1', '1']);
  const card = page.locator('#currently-seeing-card-content');
  assert.equal(await card.locator('.status-pill').textContent(), 'IN PROGRESS');
  assert.equal(await card.locator('.seeing-name').textContent(), `${MARKUP} (Dog)`);
  assert.equal(await card.locator('.seeing-meta').textContent(), `Pet ID: ${rex} • Notes: ${NOTES}`);
  assert.equal(await page.locator('#up-next-list-content').textContent(), 'Queue is empty.');

  await card.locator('text=Mark as Completed').click();
  await waitCounters(page, ['0', '0', '0']);
  assert.equal(await card.textContent(), 'No patient currently being seen.');
  assert.equal((await call('get_queue_items', {}))[0].status, 'completed');
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('two patients being seen: both counted, the first in the card, the second next', async () => {
  await clearQueue();
  for (const petId of [tom, rex]) {
    const id = await call('create_queue_item', { petId, notes: '', joinedAt: 1767225600 });
    await call('update_queue_item_status', { id, status: 'in_progress' });
  }
  const cancelled = await call('create_queue_item', { petId: tom, notes: null, joinedAt: 1767225600 });
  await call('update_queue_item_status', { id: cancelled, status: 'cancelled' });
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'vet', { prefix: 'seeing' });
  await waitCounters(page, ['0', '2', '2']);
  const card = page.locator('#currently-seeing-card-content');
  assert.equal(await card.locator('.seeing-name').textContent(), 'Tom (Cat)');
  assert.match(await card.locator('.seeing-meta').textContent(), /Notes: N\/A$/);
  await card.locator('text=Mark as Completed').click();
  await waitCounters(page, ['0', '1', '1']);
  assert.equal(await card.locator('.seeing-name').textContent(), `${MARKUP} (Dog)`);
  await page.context().close();
});

test('Remove: a vet is refused and the item stays; staff removes it after Confirm', async () => {
  await clearQueue();
  await call('create_queue_item', { petId: tom, notes: 'limp', joinedAt: 1767225600 });

  const vet = await openPage(browser, app);
  await signInAsNewUser(vet, app, 'vet', { prefix: 'remover' });
  await waitCounters(vet, ['1', '0', '1']);
  await vet.locator('.queue-entry >> text=Remove').click();
  assert.equal(await vet.textContent('.confirm-dialog h3'), 'Remove from Queue');
  assert.equal(await vet.textContent('.confirm-dialog p'), 'Are you sure you want to remove this patient from the queue?');
  await vet.click('.btn-do-confirm');
  const toast = vet.locator('.toast-error .toast-msg');
  await toast.waitFor();
  assert.equal(await toast.textContent(), "Permission denied: User role 'vet' is not authorized for this action");
  assert.equal((await call('get_queue_items', {})).length, 1);
  assert.equal(await vet.locator('.queue-entry').count(), 1);
  await vet.context().close();

  const staff = await openPage(browser, app);
  await signInAsNewUser(staff, app, 'staff', { prefix: 'remover' });
  await waitCounters(staff, ['1', '0', '1']);
  await staff.locator('.queue-entry >> text=Remove').click();
  await staff.click('.btn-do-confirm');
  await waitCounters(staff, ['0', '0', '0']);
  assert.deepEqual(await call('get_queue_items', {}), []);
  await staff.context().close();
});

const CLOCK_START = Date.UTC(2026, 0, 1);

test('the queue reloads every 30 s whichever view is showing', async () => {
  await clearQueue();
  const context = await browser.newContext();
  const page = await context.newPage();
  // The page's clock stands still from before sign-in, so the refresh timer
  // starts at a known instant however slowly the machine signs in.
  await page.clock.install({ time: CLOCK_START });
  await page.goto(app.pageUrl);
  await page.clock.pauseAt(CLOCK_START + 60000);
  await signInAsNewUser(page, app, 'staff', { prefix: 'timer' });
  await waitCounters(page, ['0', '0', '0']);
  await page.click('.nav-link[data-target="owners-view"]');
  await call('create_queue_item', { petId: tom, notes: null, joinedAt: 1767225600 });
  await page.clock.runFor(29000);
  assert.deepEqual(await counters(page), [0, 0, 0]);
  await page.clock.runFor(1000);
  await waitCounters(page, ['1', '0', '1']);
  await context.close();
});
