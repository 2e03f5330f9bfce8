// The frame's own controls: theme, sidebar collapse, profile menu.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appShown, isDisplayed, launchBrowser, openPage, signInAsNewUser, startKestrova,
} from './helpers.mjs';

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

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

test('the stored theme is applied before sign-in; other values mean light', async () => {
  const page = await openPage(browser, app);
  for (const [value, dark] of [[null, false], ['light', false], ['dark', true], ['Dark', false]]) {
    await page.evaluate((v) => (v === null ? localStorage.removeItem('theme') : localStorage.setItem('theme', v)), value);
    await page.reload();
    await page.locator('#login-overlay').waitFor();
    assert.equal(await isDark(page), dark, `theme ${value}`);
    assert.equal(await page.isChecked('#dark-mode-switch'), dark, `switch for ${value}`);
  }
  await page.context().close();
});

test('the theme switch applies at once, leaves the menu open and persists', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff');
  await page.click('#profile-btn');
  assert.equal(await page.isVisible('#profile-dropdown'), true);
  await page.click('#theme-toggle-container .switch');
  assert.equal(await isDark(page), true);
  assert.equal(await stored(page, 'theme'), 'dark');
  assert.equal(await page.isVisible('#profile-dropdown'), true);

  await page.click('.logo-text');
  assert.equal(await page.isVisible('#profile-dropdown'), false);
  assert.equal(await page.getAttribute('#profile-btn', 'class'), 'profile-btn');

  await page.reload();
  await appShown(page);
  assert.equal(await isDark(page), true);
  assert.equal(await page.isChecked('#dark-mode-switch'), true);

  await page.click('#profile-btn');
  await page.click('#theme-toggle-container .switch');
  assert.equal(await isDark(page), false);
  assert.equal(await stored(page, 'theme'), 'light');
  await page.context().close();
});

test('the sidebar state persists; only "true" starts it collapsed', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff');
  const collapsed = () => page.evaluate(() => document.getElementById('app-sidebar').classList.contains('collapsed'));
  assert.equal(await collapsed(), false);
  await page.click('#sidebar-toggle-btn');
  assert.equal(await collapsed(), true);
  assert.equal(await stored(page, 'sidebar_collapsed'), 'true');
  await page.reload();
  await appShown(page);
  assert.equal(await collapsed(), true);

  await page.evaluate(() => localStorage.setItem('sidebar_collapsed', 'yes'));
  await page.reload();
  await appShown(page);
  assert.equal(await collapsed(), false);
  await page.context().close();
});

for (const [width, closes] of [[768, true], [769, false]]) {
  test(`on a ${width} px window a click in the content ${closes ? 'closes' : 'keeps'} the sidebar`, async () => {
    const page = await openPage(browser, app, { width, height: 700 });
    await page.evaluate(() => localStorage.setItem('sidebar_collapsed', 'false'));
    await signInAsNewUser(page, app, 'staff');
    await page.mouse.click(width - 40, 300);
    const collapsed = await page.evaluate(() => document.getElementById('app-sidebar').classList.contains('collapsed'));
    assert.equal(collapsed, closes);
    await page.context().close();
  });
}

test('on a narrow window choosing a sidebar item switches the view and closes the drawer', async () => {
  const page = await openPage(browser, app, { width: 600, height: 800 });
  await page.evaluate(() => localStorage.setItem('sidebar_collapsed', 'false'));
  await signInAsNewUser(page, app, 'staff');
  await page.click('.nav-link[data-target="billing-view"]');
  assert.equal(await page.getAttribute('.nav-link.active', 'data-target'), 'billing-view');
  assert.equal(await isDisplayed(page, '#billing-view'), true);
  assert.equal(await stored(page, 'sidebar_collapsed'), 'true');
  await page.context().close();
});

test('the header holds the network badge and the lines beside it, whole, at 900 to 1280 px', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff', { prefix: 'header' });
  const lines = ['stuck-change', 'another-cause'];
  await page.evaluate(async () => {
    const { showStuckChange, updateNetworkStatus } = await import('/js/network.js');
    updateNetworkStatus('spoke', false);
    document.getElementById('offline-lock-overlay').classList.add('hidden'); // the lock would cover the header
    document.getElementById('btn-update-ready').classList.remove('hidden'); // the most the header holds
    showStuckChange({ since: 1767225600, what: 'new owner', answer: 'Server returned temporary error: 500 Internal Server Error' });
    // Any other line of a sentence's length that the container gains.
    const other = document.getElementById('stuck-change').cloneNode(true);
    other.id = 'another-cause';
    other.querySelector('.badge-text').textContent = 'The hub has not sent this desk its data for 12 minutes: the answer was cut off (timed out).';
    document.getElementById('network-status-container').appendChild(other);
  });
  for (const width of [900, 1024, 1280]) {
    await page.setViewportSize({ width, height: 800 });
    const boxes = await page.evaluate((ids) => {
      const header = document.querySelector('.header').getBoundingClientRect();
      const outside = [];
      for (const id of ['network-status-badge', 'btn-update-ready', 'btn-help', 'profile-btn', ...ids]) {
        const el = document.getElementById(id);
        const r = el.getBoundingClientRect();
        if (r.top < header.top || r.bottom > header.bottom || r.left < 0 || r.right > window.innerWidth) outside.push(`${id} ${JSON.stringify(r)}`);
        if (el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight) outside.push(`${id} cut off`);
      }
      return { outside, header: header.height, scrolled: document.documentElement.scrollWidth - window.innerWidth };
    }, lines);
    assert.deepEqual(boxes.outside, [], `${width} px`);
    assert.ok(boxes.scrolled <= 0, `${width} px: the page is ${boxes.scrolled} px wider than the window`);
  }
  // Without them the header is its one row of 64 px again.
  await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).classList.add('hidden')), lines);
  assert.equal(await page.$eval('.header', (h) => h.getBoundingClientRect().height), 64);
  await page.context().close();
});
