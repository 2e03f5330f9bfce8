// Toasts, the confirmation dialog, the form modal, row menus and the busy
// overlay, on the page as served by the shell.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startKestrova } from './helpers.mjs';

const MARKUP = '<b>x</b>"\'<img src=x>';

let app;
let browser;
let page;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  page = await openPage(browser, app);
  await page.locator('#login-overlay').waitFor();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test('window.alert shows a toast typed by its key words, markup as text', async () => {
  const cases = [
    ['Failed to save: record saved twice', 'toast-error'],
    ['Owner created', 'toast-success'],
    ['Warning: low stock', 'toast-warning'],
    ['Please add at least one item.', 'toast-info'],
    [MARKUP, 'toast-info'],
  ];
  for (const [message, type] of cases) {
    const before = await page.locator('#toast-container .toast').count();
    const returned = await page.evaluate((m) => window.alert(m), message);
    assert.equal(returned, undefined);
    const toast = page.locator('#toast-container .toast').nth(before);
    assert.equal(await toast.getAttribute('class'), `toast ${type}`, message);
    assert.equal(await toast.locator('.toast-msg').textContent(), message);
  }
  assert.equal(await page.locator('#toast-container b, #toast-container img').count(), 0);
});

test('a toast closed by hand is gone and its timer finds nothing', async () => {
  const classes = await page.evaluate(() => {
    const toast = window.showToast('closing soon', 'success', 500);
    toast.querySelector('.toast-close').click();
    return toast.className;
  });
  assert.equal(classes, 'toast toast-success toast-hide');
  const toast = page.locator('.toast', { hasText: 'closing soon' });
  await toast.waitFor({ state: 'detached' });
  // A timer set now for as long runs after the toast's own 500 ms one, whatever the load.
  await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 500); }));
  assert.deepEqual(page.problems, []);
});

test('the confirmation dialog shows text literally and closes after a failing action', async () => {
  await page.evaluate(async (m) => {
    const { confirmAction } = await import('/js/modal.js');
    confirmAction(m, m, async () => { throw new Error('Failed to delete owner: busy'); });
  }, MARKUP);
  const dialog = page.locator('.modal-overlay:has(.btn-do-confirm)');
  assert.equal(await dialog.locator('h3').textContent(), MARKUP);
  assert.equal(await dialog.locator('p').textContent(), MARKUP);
  assert.equal(await dialog.locator('b, img').count(), 0);
  await page.mouse.click(5, 5);
  assert.equal(await dialog.count(), 1, 'a click on the backdrop does not close it');
  await dialog.locator('.btn-do-confirm').click();
  await dialog.waitFor({ state: 'detached' });
  const toast = page.locator('.toast', { hasText: 'Failed to delete owner: busy' });
  assert.equal(await toast.getAttribute('class'), 'toast toast-error');
});

test('Confirm runs the action once and shows Processing... meanwhile', async () => {
  await page.evaluate(async () => {
    const { confirmAction } = await import('/js/modal.js');
    window.__runs = 0;
    confirmAction('Delete', 'Sure?', () => new Promise((resolve) => {
      window.__runs += 1;
      window.__finish = resolve;
    }));
  });
  const confirm = page.locator('.btn-do-confirm');
  await confirm.click();
  assert.equal(await confirm.textContent(), 'Processing...');
  assert.equal(await confirm.isDisabled(), true);
  await confirm.click({ force: true });
  await page.evaluate(() => window.__finish());
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.__runs), 1);
});

test('the form modal opens, widens when dynamic, and closes from its buttons', async () => {
  await page.evaluate(async () => {
    const { createFormModal } = await import('/js/modal.js');
    window.__modal = createFormModal();
    window.__modal.openFormModal('<h2>Add Owner</h2><form><button type="button" class="btn btn-cancel">Cancel</button></form>');
  });
  const overlay = page.locator('#form-modal-overlay');
  assert.equal(await overlay.isVisible(), true);
  assert.equal(await page.textContent('#form-container h2'), 'Add Owner');
  await page.click('#form-container .btn-cancel');
  assert.equal(await overlay.isVisible(), false);
  assert.equal(await page.locator('#form-container > *').count(), 0);

  await page.evaluate(() => window.__modal.openFormModal('<h2>Invoice</h2>', { isDynamic: true }));
  assert.equal(await page.$eval('#form-container', (el) => el.style.maxWidth), '850px');
  await page.click('#form-container .modal-close-btn');
  assert.equal(await overlay.isVisible(), false);
  await page.evaluate(() => window.__modal.openFormModal('<h2>Small</h2>'));
  assert.equal(await page.$eval('#form-container', (el) => el.style.maxWidth), '');
  await page.evaluate(() => window.__modal.closeFormModal());
});

test('a row menu opens downwards, or upwards only when there is room above', async () => {
  await page.setViewportSize({ width: 1000, height: 600 });
  const place = (top) => page.evaluate(async (buttonTop) => {
    const { openActionMenu, installActionMenuCloser } = await import('/js/menus.js');
    installActionMenuCloser();
    document.getElementById('menu-test')?.remove();
    const host = document.createElement('div');
    host.id = 'menu-test';
    host.innerHTML = '<button class="kebab-btn" style="position:fixed;left:500px">.</button>' +
      '<div class="actions-dropdown hidden" style="height:120px"><button class="dropdown-action-item">Edit</button></div>' +
      '<div class="actions-dropdown"></div>';
    document.body.appendChild(host);
    const button = host.querySelector('.kebab-btn');
    button.style.top = `${buttonTop}px`;
    const menu = host.querySelector('.actions-dropdown');
    button.addEventListener('click', (event) => openActionMenu(event, button, menu));
    button.click();
    const box = button.getBoundingClientRect();
    return {
      top: parseFloat(menu.style.top), left: parseFloat(menu.style.left), bottom: box.bottom, buttonTop: box.top,
      right: box.right, others: host.querySelectorAll('.actions-dropdown:not(.hidden)').length,
    };
  }, top);

  const low = await place(540);
  assert.equal(low.top, low.buttonTop - 120 - 4, 'opens upwards near the bottom');
  assert.equal(low.left, low.right - 175);
  assert.equal(low.others, 1, 'only one menu open');

  const high = await place(100);
  assert.equal(high.top, high.bottom + 4, 'opens downwards with room below');

  await page.setViewportSize({ width: 1000, height: 200 });
  const cramped = await place(60);
  assert.equal(cramped.top, cramped.bottom + 4, 'no room above either: downwards');

  await page.click('body', { position: { x: 5, y: 5 } });
  assert.equal(await page.locator('#menu-test .actions-dropdown:not(.hidden)').count(), 0);
  await page.evaluate(() => document.getElementById('menu-test').remove());
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a row menu open while its list redraws stays open on the row drawn in its place, and closes with its row', async () => {
  const seen = await page.evaluate(async () => {
    const { openActionMenu, installActionMenuCloser } = await import('/js/menus.js');
    installActionMenuCloser();
    const list = document.createElement('div');
    list.id = 'menu-redraw';
    document.body.appendChild(list);
    const draw = (ids) => list.replaceChildren(...ids.map((id) => {
      const cell = document.createElement('div');
      cell.innerHTML = '<button class="kebab-btn">.</button>'
        + `<div class="actions-dropdown hidden" id="drop-${id}"><button class="dropdown-action-item">Edit</button></div>`;
      const [button, menu] = cell.children;
      button.addEventListener('click', (event) => openActionMenu(event, button, menu));
      return cell;
    }));
    // The observer answers after the change, as the page's own redraws see it.
    const settled = () => new Promise((resolve) => { setTimeout(resolve, 0); });
    const open = () => [...list.querySelectorAll('.actions-dropdown:not(.hidden)')].map((m) => m.id);
    draw(['a', 'b']);
    list.querySelector('#drop-b').previousElementSibling.click();
    const before = open();
    draw(['b', 'a']);
    await settled();
    const redrawn = open();
    draw(['a']);
    await settled();
    const rowGone = open();
    draw(['a', 'b']);
    await settled();
    const rowBack = open();
    list.remove();
    return { before, redrawn, rowGone, rowBack };
  });
  assert.deepEqual(seen, { before: ['drop-b'], redrawn: ['drop-b'], rowGone: [], rowBack: [] });
});

test('the busy overlay shows its text and hides', async () => {
  await page.evaluate(() => window.showLoadingOverlay());
  assert.equal(await page.textContent('#global-loading-text'), 'Processing...');
  assert.equal(await page.isVisible('#global-loading-overlay'), true);
  await page.evaluate(() => window.showLoadingOverlay('Restoring backup...'));
  assert.equal(await page.textContent('#global-loading-text'), 'Restoring backup...');
  await page.evaluate(() => window.hideLoadingOverlay());
  assert.equal(await page.isVisible('#global-loading-overlay'), false);
});

test('a paginator draws its controls', async () => {
  const state = await page.evaluate(async () => {
    const { createPaginator } = await import('/js/paginator.js');
    const host = document.createElement('div');
    host.id = 'pager-test';
    document.body.appendChild(host);
    const pages = [];
    const p = createPaginator({ containerId: 'pager-test', onPageChange: (n, offset) => pages.push([n, offset]) });
    p.setTotal(0);
    const first = {
      info: host.querySelector('.pagination-info').textContent,
      prev: host.querySelector('#pager-test-prev').disabled,
      next: host.querySelector('#pager-test-next').disabled,
      sizes: [...host.querySelectorAll('#pager-test-size option')].map((o) => o.textContent),
      chosen: host.querySelector('#pager-test-size').value,
    };
    p.setTotal(45);
    host.querySelector('#pager-test-next').click();
    const second = host.querySelector('.pagination-info').textContent;
    const size = host.querySelector('#pager-test-size');
    size.value = '50';
    size.dispatchEvent(new Event('change'));
    host.remove();
    return { first, second, pages };
  });
  assert.deepEqual(state.first, {
    info: 'Page 1 of 1', prev: true, next: true, sizes: ['10 / page', '20 / page', '50 / page', '100 / page'], chosen: '20',
  });
  assert.equal(state.second, 'Page 2 of 3');
  assert.deepEqual(state.pages, [[2, 20], [1, 0]]);
});

test('events pushed by the window shell reach their listeners until unlistened', async () => {
  const seen = await page.evaluate(async () => {
    const { listen } = await import('/js/bridge.js');
    const got = [];
    const stop = listen('version-mismatch', (event) => got.push(event));
    listen('hub-connected', (event) => got.push(event));
    window.__kestrovaDispatchEvent('version-mismatch', '0.2.0');
    window.__kestrovaDispatchEvent('hub-connected', undefined);
    stop();
    window.__kestrovaDispatchEvent('version-mismatch', '0.3.0');
    return got;
  });
  assert.deepEqual(seen, [{ event: 'version-mismatch', payload: '0.2.0' }, { event: 'hub-connected', payload: undefined }]);
});

test('a picker of a large clinic shows a page of matches and more, narrows, keeps what was picked, asks once the keys stop with one request at a time, and saves only a choice its filter shows', async () => {
  const seen = await page.evaluate(async () => {
    const { picker } = await import('/js/picker.js');
    // The back end's part, here in the page: every word found, at most `limit`.
    const ids = Array.from({ length: 2500 }, (_, i) => i);
    const all = ids.map((i) => ({ value: `P${i}`, label: `Pet ${String(i).padStart(4, '0')} (Dog) — Owner ${i % 7}` }));
    const held = new Map(); // text -> release, for the answers a test holds back
    const asked = []; // the texts asked, in order
    const answered = new Set(); // the texts whose answers have left the back end
    const find = async (text, limit) => {
      asked.push(text);
      if (held.has(text)) await new Promise((resolve) => { held.get(text).push(resolve); });
      answered.add(text);
      const words = text.toLowerCase().split(/\s+/).filter(Boolean);
      return all.filter((e) => words.every((w) => e.label.toLowerCase().includes(w))).slice(0, limit);
    };
    const release = (text) => held.get(text).forEach((go) => go());
    const p = picker({ id: 'picker-test', placeholder: '-- Choose --', filterText: 'Type to filter', noun: 'patient', find,
      chosen: Promise.resolve(all[2400]) });
    document.body.appendChild(p.node);
    const filter = document.getElementById('picker-test-filter');
    const texts = () => [...p.select.options].map((o) => o.textContent);
    const status = () => document.getElementById('picker-test-status').textContent;
    const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
    const until = async (done) => {
      while (!done()) await new Promise((resolve) => setTimeout(resolve, 5));
      await tick(); // the answer drawn
    };
    const input = (text) => {
      filter.value = text;
      filter.dispatchEvent(new Event('input'));
    };
    // Types `text` and waits for its answer to be drawn (asked once the keys stop).
    const type = async (text) => {
      answered.delete(text);
      input(text);
      await until(() => answered.has(text));
    };
    const key = (name) => filter.dispatchEvent(new KeyboardEvent('keydown', { key: name }));

    const before = p.select.disabled;
    await p.ready;
    const first = texts();
    await type('PET 1234');
    const narrowed = texts();

    // Enter typed before the answer to the last key waits for it; so does a save.
    held.set('pet 0123 owner 4', []);
    input('pet 0123 owner 4');
    key('Enter');
    const early = p.select.value;
    const saving = p.settled();
    release('pet 0123 owner 4');
    const picked = [early, await saving, p.select.value, status()];

    // The filter leaves the choice behind: the line says so, a save drops it.
    await type('nothing like it');
    const none = [texts(), status()];
    const refused = [await p.settled(), p.select.value, texts(), status()];

    // Keys typed together send one request, for the last words.
    let mark = asked.length;
    input('pet 1');
    input('pet 12');
    await type('pet 123');
    const together = asked.slice(mark);

    // One request at a time: keys typed while it runs are asked for when it
    // returns, and its answer, to words no longer typed, is never drawn.
    held.set('pet 2', []);
    input('pet 2');
    const waited = p.settled(); // asks at once
    mark = asked.length;
    input('pet 24');
    input('pet 2413');
    await new Promise((resolve) => setTimeout(resolve, 400)); // past the pause: nothing more is sent meanwhile
    const whileRunning = asked.slice(mark);
    release('pet 2');
    await waited;
    const latest = [texts(), asked.slice(mark)];

    // Arrows pressed before the answer to the last key act on that answer.
    held.set('pet 241', []);
    input('pet 241');
    key('ArrowDown');
    key('ArrowDown');
    const beforeArrows = p.select.value;
    const afterArrows = p.settled();
    release('pet 241');
    const arrowed = [beforeArrows, await afterArrows, status()];
    p.node.remove();
    return { before, count: first.length, head: first.slice(0, 2), tail: first.slice(-2), narrowed, picked, none, refused,
      together, whileRunning, latest, arrowed, after: p.select.disabled };
  });
  assert.equal(seen.before, true, 'disabled until the first answer');
  assert.equal(seen.after, false);
  // The placeholder, the first 100, the chosen one beyond them, and a line for the rest.
  assert.equal(seen.count, 103);
  assert.deepEqual(seen.head, ['-- Choose --', 'Pet 0000 (Dog) — Owner 0']);
  assert.deepEqual(seen.tail, ['Pet 2400 (Dog) — Owner 6', '… more: type above to narrow the list']);
  assert.deepEqual(seen.narrowed, ['-- Choose --', 'Pet 1234 (Dog) — Owner 2', 'Pet 2400 (Dog) — Owner 6']);
  assert.deepEqual(seen.picked, ['P2400', 'P123', 'P123', 'Chosen: Pet 0123 (Dog) — Owner 4'],
    'Enter takes the one match once it is known, and the save waits for it');
  assert.deepEqual(seen.none, [['-- Choose --', 'Pet 0123 (Dog) — Owner 4'],
    'No patient matches. Save will ask to choose again: the filter does not show Pet 0123 (Dog) — Owner 4']);
  assert.deepEqual(seen.refused, ['', '', ['-- Choose --'], 'Choose again: the filter does not show Pet 0123 (Dog) — Owner 4']);
  assert.deepEqual(seen.together, ['pet 123']);
  assert.deepEqual(seen.whileRunning, []);
  assert.deepEqual(seen.latest, [['-- Choose --', 'Pet 2413 (Dog) — Owner 5'], ['pet 2413']], 'the answer to "pet 2" is not drawn');
  assert.deepEqual(seen.arrowed, ['', 'P1241', 'Chosen 2 of 13 matches: Pet 1241 (Dog) — Owner 2']);
});

test('a picker whose matches could not be loaded says so at the save, and keeps a choice that the save\'s own ask confirms', async () => {
  const seen = await page.evaluate(async () => {
    const { picker } = await import('/js/picker.js');
    const all = [{ value: 'P1', label: 'Max (Dog) — Ana Cruz' }, { value: 'P2', label: 'Mia (Cat) — Ana Cruz' }];
    let down = false; // while down, every request of the back end fails
    const find = async (text) => {
      if (down) throw new Error('The desk is not answering');
      const words = text.toLowerCase().split(/\s+/).filter(Boolean);
      return all.filter((e) => words.every((w) => e.label.toLowerCase().includes(w)));
    };
    const p = picker({ id: 'picker-down', placeholder: '-- Choose --', filterText: 'Type to filter', noun: 'patient', find });
    document.body.appendChild(p.node);
    const filter = document.getElementById('picker-down-filter');
    const status = () => document.getElementById('picker-down-status').textContent;
    const failures = () => [...document.querySelectorAll('.toast-error .toast-msg')]
      .filter((n) => n.textContent.startsWith('Could not load the patients: ')).length;
    const input = (text) => {
      filter.value = text;
      filter.dispatchEvent(new Event('input'));
    };
    // Chooses Max: Enter acts on the answer to "max", which the save waits for.
    const chooseMax = () => {
      input('max');
      filter.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      return p.settled();
    };
    await p.ready;

    // The save asks again and fails again: the choice is dropped, and the line says why.
    const first = await chooseMax();
    down = true;
    input('max ana');
    const lost = [first, await p.settled(), p.select.value, status(), failures()];

    // The answer failed as it was typed, but the save's own ask confirms the choice.
    const again = await chooseMax();
    const before = failures();
    input('max cruz');
    while (failures() === before) await new Promise((resolve) => setTimeout(resolve, 5));
    down = false;
    const mended = [again, await p.settled(), status()];
    p.node.remove();
    return { lost, mended };
  });
  assert.deepEqual(seen.lost, ['P1', '', '', 'Choose again: the patients could not be loaded to confirm Max (Dog) — Ana Cruz', 1]);
  assert.deepEqual(seen.mended, ['P1', 'P1', '1 patient matches: Enter chooses it.']);
});
