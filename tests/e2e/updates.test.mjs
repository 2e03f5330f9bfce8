// Application updates from the page: the manual check of the settings card and
// the quiet check after sign-in, against a stand-in release feed on loopback
// with a release key of the test's own; and the update lock of a spoke whose
// hub runs another version.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  adminToken, appShown, BIN, ipc, launchBrowser, openPage, signInAsNewUser, startKestrova, STATE_TIMEOUT_MS, until,
} from './helpers.mjs';

const GREEN = 'rgb(16, 185, 129)';
const DESTRUCTIVE = 'rgb(212, 24, 61)';

let work;
let feed;
let app;
let browser;
let installed;
let original;
let release;

// The release feed: answers what `feed.answer` says, counts its checks and
// serves the packages of `feed.files`.
async function startFeed() {
  const state = { answer: { status: 204 }, files: {}, checks: 0 };
  const server = createServer((req, res) => {
    if (req.url === '/api/updates/latest') {
      state.checks += 1;
      const { status, body, drop } = state.answer;
      if (drop) {
        req.socket.destroy();
        return;
      }
      res.writeHead(status, body ? { 'Content-Type': 'application/json' } : {});
      res.end(body ? JSON.stringify(body) : undefined);
      return;
    }
    const file = state.files[req.url];
    res.writeHead(file ? 200 : 404);
    res.end(file);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.close = () => server.close();
  return state;
}

function minisign(...args) {
  execFileSync('minisign', args, { stdio: 'ignore' });
}

// A release package as cpack lays it out (the program at the top), signed
// with the test's key; answers the package bytes and the Base64 signature.
function makeRelease(programText) {
  const stage = mkdtempSync(path.join(work, 'stage-'));
  writeFileSync(path.join(stage, 'kestrova'), programText, { mode: 0o755 });
  writeFileSync(path.join(stage, 'kestrova_window.so'), 'window module');
  // Named and signed as the release steps do: minisign's own trusted
  // comment names the file, which carries the version.
  const pkg = path.join(stage, 'kestrova-0.2.0-linux-x86_64.tar.gz');
  execFileSync('tar', ['-czf', pkg, '-C', stage, 'kestrova', 'kestrova_window.so']);
  minisign('-S', '-s', path.join(work, 'test.key'), '-m', pkg);
  return {
    bytes: readFileSync(pkg),
    signature: readFileSync(`${pkg}.minisig`).toString('base64'),
  };
}

function offer(entries) {
  feed.answer = {
    status: 200,
    body: { version: '0.2.0', notes: 'Fixes', pub_date: '2026-12-01T00:00:00Z', platforms: entries },
  };
}

function offerPackage(bytes, signature) {
  feed.files['/kestrova-0.2.0-linux-x86_64.tar.gz'] = bytes;
  offer({ 'linux-x86_64': { url: `${feed.base}/kestrova-0.2.0-linux-x86_64.tar.gz`, signature } });
}

const programNow = () => readFileSync(path.join(installed, 'kestrova'));

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), 'kestrova-updates-'));
  minisign('-G', '-W', '-f', '-p', path.join(work, 'test.pub'), '-s', path.join(work, 'test.key'));
  const pubkey = readFileSync(path.join(work, 'test.pub'), 'utf8').split('\n')[1];
  release = makeRelease('#!/bin/sh\necho kestrova 0.2.0\n');
  feed = await startFeed();
  // An installed program outside the build folder, which is never updated in place.
  installed = path.join(work, 'opt', 'kestrova');
  mkdirSync(installed, { recursive: true });
  copyFileSync(BIN, path.join(installed, 'kestrova'));
  original = programNow();
  app = await startKestrova({
    bin: path.join(installed, 'kestrova'),
    env: { KESTROVA_UPDATE_FEED: `${feed.base}/api/updates/latest`, KESTROVA_UPDATE_PUBKEY: pubkey },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  feed?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The settings view shows the card as its last one.
async function showUpdateCard(page) {
  await page.evaluate(() => window.navigateTo('settings-view'));
  await page.locator('#settings-card-updates').waitFor();
}

// The colour of the card's message once it reads `expected`; a failure
// says what it read instead.
async function finalMessage(page, expected) {
  try {
    await page.waitForFunction((text) => document.getElementById('check-updates-message').textContent === text,
      expected, { timeout: STATE_TIMEOUT_MS });
  } catch (err) {
    const shown = await page.$eval('#check-updates-message', (m) => m.textContent);
    throw new Error(`the message reads ${JSON.stringify(shown)}, not ${JSON.stringify(expected)}: ${err.message}`);
  }
  return page.$eval('#check-updates-message', (m) => getComputedStyle(m).color);
}

test('the quiet check finds nothing, and the manual check reports each outcome of the feed', async () => {
  const page = await openPage(browser, app);
  const checksBefore = feed.checks;
  const quietCheck = page.waitForResponse((r) => r.url().endsWith('/ipc/plugin%3Aupdater%7Ccheck'), { timeout: STATE_TIMEOUT_MS });
  await signInAsNewUser(page, app, 'staff');
  await showUpdateCard(page);
  const card = await page.$eval('#settings-card-updates', (c) => [
    c.querySelector('h3').textContent, c.querySelector('.card-desc').textContent,
    c.querySelector('#btn-check-updates').textContent, c.querySelector('svg') !== null]);
  assert.deepEqual(card, ['Application Updates', 'Check for the latest updates and enhancements for Kestrova.',
    'Check for Updates', true]);

  // The check after sign-in asked the feed (204) and, once answered, shows
  // nothing (the button would need a download after it).
  await quietCheck;
  assert.ok(feed.checks > checksBefore);
  assert.equal(await page.isVisible('#btn-update-ready'), false);

  const tampered = Buffer.concat([release.bytes, Buffer.from('x')]);
  const cases = [
    ['no release (204)', () => { feed.answer = { status: 204 }; },
      'You are on the latest version.', GREEN],
    ['a release without a package for this platform', () => offer({ 'windows-x86_64': { url: 'x', signature: 'y' } }),
      'You are already on the newest version!', GREEN],
    ['a feed that drops the connection', () => { feed.answer = { drop: true }; },
      'Oops! We could not reach the update server. Please check your internet and try again.', DESTRUCTIVE],
    ['a package whose signature does not match', () => offerPackage(tampered, release.signature),
      'Oops! We could not reach the update server. Please check your internet and try again.', DESTRUCTIVE],
    ['a package signed by another key', () => offerPackage(release.bytes, otherKeySignature()),
      'Oops! We could not reach the update server. Please check your internet and try again.', DESTRUCTIVE],
  ];
  for (const [name, arrange, text, colour] of cases) {
    arrange();
    await page.click('#btn-check-updates');
    assert.equal(await finalMessage(page, text), colour, name);
    assert.deepEqual(programNow(), original, `${name}: the installed program is unchanged`);
  }
  assert.equal(await page.isEnabled('#btn-check-updates'), true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a signed release is installed by the manual check, then by the quiet check after the reload', async () => {
  feed.answer = { status: 204 };
  const page = await openPage(browser, app);
  const checksAtStart = feed.checks;
  await signInAsNewUser(page, app, 'vet');
  await showUpdateCard(page);
  // The quiet check has had its turn before the release appears.
  await until(() => feed.checks > checksAtStart, 'the quiet check at the feed');

  // The messages in the order shown; the page reloads after the last one.
  const seen = [];
  await page.exposeFunction('recordUpdateMessage', (text) => seen.push(text));
  await page.evaluate(() => {
    const line = document.getElementById('check-updates-message');
    new MutationObserver(() => window.recordUpdateMessage(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });
  });
  offerPackage(release.bytes, release.signature);
  const checksBefore = feed.checks;
  const reloaded = page.waitForEvent('load');
  await page.click('#btn-check-updates');
  // This shell has no restart, so the page reloads instead.
  await reloaded;
  assert.deepEqual(seen, ['Checking for updates...', 'Update 0.2.0 available! Downloading...',
    'Update downloaded! Restarting...']);
  assert.equal(programNow().toString(), '#!/bin/sh\necho kestrova 0.2.0\n');
  assert.equal(readFileSync(path.join(installed, 'kestrova_window.so'), 'utf8'), 'window module');

  // The reloaded page signs in from its stored login and checks again on its
  // own; the release is installed again without a word, then the header
  // offers the restart.
  await appShown(page);
  const ready = page.locator('#btn-update-ready');
  await ready.waitFor({ state: 'visible', timeout: STATE_TIMEOUT_MS });
  assert.ok(feed.checks >= checksBefore + 2);
  assert.equal(await ready.evaluate((b) => getComputedStyle(b).display), 'flex');
  assert.equal((await ready.textContent()).trim(), 'Restart to Update');
  const again = page.waitForEvent('load');
  await ready.click();
  await again;
  await page.context().close();
});

test('the update lock: shown by the event, never dismissed; without a hub address the download fails and offers a retry', async () => {
  feed.answer = { status: 204 };
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff');
  const lock = page.locator('#update-lock-overlay');
  assert.equal(await lock.isVisible(), false);

  // The hub monitor's event, as the shell hands it to the page.
  const mismatch = (version) => page.evaluate((v) => window.__kestrovaDispatchEvent('version-mismatch', v), version);
  await mismatch('0.1.1');
  await lock.waitFor({ state: 'visible' });
  const shown = await lock.evaluate((l) => [l.querySelector('h2').textContent,
    document.getElementById('update-hub-version').textContent,
    document.getElementById('update-download-btn').textContent,
    document.getElementById('update-status-text').classList.contains('hidden')]);
  assert.deepEqual(shown, ['System Update Available', '0.1.1', 'Restart to Update →', true]);
  // A later event only follows the hub's version.
  await mismatch('<b>0.1.2</b>');
  assert.equal(await page.textContent('#update-hub-version'), '<b>0.1.2</b>');

  // Nothing under the lock can be reached, and nothing dismisses it.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  const covered = await page.evaluate(() => {
    const l = document.getElementById('update-lock-overlay');
    const r = document.getElementById('profile-btn').getBoundingClientRect();
    return l.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  assert.equal(covered, true);
  assert.equal(await lock.isVisible(), true);

  // This installation has no hub address: the download fails, and the
  // button offers a retry, which fails the same way.
  await ipc(app, 'set_network_config', {
    mode: 'standalone', hubIp: null, hubPort: 7890, authToken: '', sessionToken: await adminToken(app),
  });
  for (let attempt = 0; attempt < 2; attempt += 1) {
    await page.click('#update-download-btn');
    await page.waitForFunction(() => document.getElementById('update-download-btn').textContent === 'Retry Update →');
    const after = await page.evaluate(() => [document.getElementById('update-status-text').textContent,
      document.getElementById('update-status-text').classList.contains('hidden'),
      document.getElementById('update-download-btn').disabled]);
    assert.deepEqual(after, ['Failed to download update: Hub IP not configured', false, false]);
  }
  assert.equal(await lock.isVisible(), true);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

function otherKeySignature() {
  const dir = mkdtempSync(path.join(work, 'other-'));
  minisign('-G', '-W', '-f', '-p', path.join(dir, 'o.pub'), '-s', path.join(dir, 'o.key'));
  const pkg = path.join(dir, 'release.tar.gz');
  writeFileSync(pkg, release.bytes);
  minisign('-S', '-s', path.join(dir, 'o.key'), '-m', pkg);
  return readFileSync(`${pkg}.minisig`).toString('base64');
}
