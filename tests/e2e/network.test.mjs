// The network badge and the offline lock on a spoke whose hub (a stand-in on
// loopback) comes and goes, driven by the real back-end's hub monitor.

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

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STAND_IN = path.join(HERE, '..', 'spoke', 'stand_in_hub.py');
const TOKEN = 'KR-E2E0-0001';
const VET = 'netvet';
const VET_PASSWORD = 'Changed1pass';

// The stand-in hub, answering as its control file says.
async function startStandInHub() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kestrova-hub-'));
  const control = path.join(dir, 'control.json');
  const setControl = (value) => {
    writeFileSync(control + '.tmp', JSON.stringify(value));
    renameSync(control + '.tmp', control);
  };
  setControl({});
  const child = spawn('python3', [STAND_IN, '--token', TOKEN, '--control', control], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`stand-in hub exited (${code})`)));
  });
  return {
    port,
    setControl,
    stop() {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs Python against the spoke's live database file.
function python(script, ...args) {
  const r = spawnSync('python3', ['-c', script, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return r.stdout;
}

const MAKE_SPOKE = `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute("UPDATE network_config SET mode='spoke', hub_ip='127.0.0.1', hub_port=?, auth_token=? WHERE id=1",
          (int(sys.argv[2]), sys.argv[3]))
c.commit()
`;

// The spoke's own eleven tables as the hub's snapshot, so that pulls keep
// its accounts and the page can go on working.
const MIRROR_SNAPSHOT = `
import json, sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
tables = ["users", "owners", "inventory", "pets", "clinic_queue", "appointments", "medical_records",
          "invoices", "invoice_items", "prescriptions", "audit_logs"]
snap = {}
for t in tables:
    cur = c.execute("SELECT * FROM " + t)
    names = [d[0] for d in cur.description]
    rows = []
    for row in cur:
        r = dict(zip(names, row))
        if t == "users": r["password_changed"] = bool(r["password_changed"])
        if t == "audit_logs": r["id"] = str(r["id"])
        rows.append(r)
    snap[t] = rows
print(json.dumps(snap))
`;

let app;
let hub;
let browser;
let dbPath;
let snapshot;

before(async () => {
  hub = await startStandInHub();
  app = await startKestrova({ env: { KESTROVA_HUB_MONITOR_MS: '200' } });
  dbPath = path.join(app.dataDir, 'kestrova.db');
  // A vet account ready to sign in, made while the installation is standalone.
  const admin = await adminToken(app);
  await createUser(app, admin, VET, 'vet', 'Temp1pass');
  const first = await ipc(app, 'login_user', { username: VET, password: 'Temp1pass', sessionToken: '' });
  await ipc(app, 'change_password', { sessionToken: first.session_token, oldPassword: 'Temp1pass', newPassword: VET_PASSWORD });
  snapshot = python(MIRROR_SNAPSHOT, dbPath).trim();
  hub.setControl({ pull_plain: snapshot });
  python(MAKE_SPOKE, dbPath, String(hub.port), TOKEN);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  hub?.stop();
});

const badgeText = (page) => page.$eval('#network-status-badge .badge-text', (el) => el.textContent);
const locked = (page) => page.$eval('#offline-lock-overlay', (el) => !el.classList.contains('hidden'));

async function waitForBadge(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector('#network-status-badge .badge-text').textContent === t, text, { timeout: STATE_TIMEOUT_MS });
}

test('badge texts, classes and the lock for each mode', async () => {
  const page = await openPage(browser, app);
  const states = await page.evaluate(async () => {
    const { updateNetworkStatus } = await import('/js/network.js');
    const read = () => {
      const badge = document.getElementById('network-status-badge');
      return [badge.className, badge.querySelector('.badge-text').textContent,
        !document.getElementById('offline-lock-overlay').classList.contains('hidden')];
    };
    const out = [];
    for (const [mode, online] of [['standalone', true], ['hub', true], ['spoke', true], ['spoke', false],
      ['other', true], ['hub', false], ['standalone', false]]) {
      updateNetworkStatus(mode, online);
      out.push(read());
    }
    return out;
  });
  assert.deepEqual(states, [
    ['network-badge standalone', 'Standalone', false],
    ['network-badge hub', 'Hub Server', false],
    ['network-badge spoke-online', 'Hub Online', false],
    ['network-badge spoke-offline', 'Hub Offline', true],
    ['network-badge', 'Hub Offline', true], // an unknown mode changes neither text nor lock
    ['network-badge hub', 'Hub Server', false],
    ['network-badge standalone', 'Standalone', false],
  ]);
  await page.context().close();
});

test('the lock covers an open form while the hub is away, and lifts when it is back', async () => {
  const page = await openPage(browser, app);
  await fillSignIn(page, VET, VET_PASSWORD);
  await appShown(page);
  // The monitor found the hub before this page listened: the shell hands
  // the page that last link event.
  await waitForBadge(page, 'Hub Online');
  assert.equal(await locked(page), false);

  // A form in the form modal, half filled.
  await page.evaluate(() => {
    const container = document.getElementById('form-container');
    const input = document.createElement('input');
    input.id = 'half-filled';
    container.replaceChildren(input);
    document.getElementById('form-modal-overlay').classList.remove('hidden');
  });
  await page.fill('#half-filled', 'Rex the dog');

  hub.setControl({ ping_status: 503 });
  await waitForBadge(page, 'Hub Offline');
  assert.equal(await locked(page), true);
  const covered = await page.evaluate(() => {
    const lock = document.getElementById('offline-lock-overlay');
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    };
    return [at(document.getElementById('half-filled')), at(document.getElementById('profile-btn'))]
      .map((el) => lock.contains(el));
  });
  assert.deepEqual(covered, [true, true], 'the form and the header are under the lock');

  // Retry while the hub is still away: the label comes back, the lock stays.
  // The button's states are recorded as they change, however fast.
  await page.evaluate(() => {
    const b = document.getElementById('offline-retry-btn');
    window.retryStates = [];
    new MutationObserver(() => window.retryStates.push([b.textContent.trim(), b.disabled].join('|')))
      .observe(b, { childList: true, subtree: true, characterData: true, attributes: true });
  });
  await page.click('#offline-retry-btn');
  await page.waitForFunction(() => {
    const b = document.getElementById('offline-retry-btn');
    return !b.disabled && b.textContent.trim() === 'Retry Connection' && b.querySelector('svg');
  }, null, { timeout: STATE_TIMEOUT_MS });
  assert.equal(await page.evaluate(() => window.retryStates[0]), 'Retrying...|true');
  assert.equal(await locked(page), true);

  hub.setControl({ pull_plain: snapshot });
  await waitForBadge(page, 'Hub Online');
  assert.equal(await locked(page), false);
  assert.equal(await page.inputValue('#half-filled'), 'Rex the dog');
  assert.equal(await page.isVisible('#form-modal-overlay'), true);

  // Each pull's sync-complete redraws the active view (its sidebar entry
  // is marked again).
  await page.evaluate(() => document.querySelector('.nav-link[data-target="queue-view"]').classList.remove('active'));
  await page.waitForFunction(
    () => document.querySelector('.nav-link[data-target="queue-view"]').classList.contains('active'), null,
    { timeout: STATE_TIMEOUT_MS });

  // A fresh load (as after signing out and in) shows the link as it is.
  await page.reload();
  await appShown(page);
  await waitForBadge(page, 'Hub Online');
  assert.equal(await locked(page), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a change the hub keeps failing shows beside the badge until it goes through; a refusal names the change', async () => {
  const page = await openPage(browser, app);
  await fillSignIn(page, VET, VET_PASSWORD);
  await appShown(page);
  await waitForBadge(page, 'Hub Online');
  assert.equal(await page.isVisible('#stuck-change'), false);
  const { session_token: token } = await ipc(app, 'login_user', { username: VET, password: VET_PASSWORD, sessionToken: '' });

  // The hub answers 500 to every change from now on.
  hub.setControl({ pull_plain: snapshot, write_statuses: new Array(100000).fill(500) });
  await ipc(app, 'create_owner', { sessionToken: token, name: 'Stuck owner', phone: null, createdAt: 1 });
  const stuck = page.locator('#stuck-change');
  await stuck.waitFor({ state: 'visible', timeout: STATE_TIMEOUT_MS });
  const text = await stuck.textContent();
  assert.match(text, /^Waiting for the hub since .+: new owner "Stuck owner" \(Server returned temporary error: 500 Internal Server Error\)$/);
  // The desk keeps pulling, and its own change stays in its lists meanwhile.
  const owners = await ipc(app, 'get_owners', { sessionToken: token });
  assert.ok(owners.some((o) => o.name === 'Stuck owner'), JSON.stringify(owners));

  hub.setControl({ pull_plain: snapshot });
  await stuck.waitFor({ state: 'hidden', timeout: STATE_TIMEOUT_MS });

  // A permanent refusal reaches the page, naming what was refused.
  hub.setControl({ pull_plain: snapshot, write_statuses: [409] });
  await ipc(app, 'create_owner', { sessionToken: token, name: 'Refused owner', phone: null, createdAt: 1 });
  await page.locator('.toast-error', { hasText: `A change by ${VET} was refused by the hub (409 Conflict): new owner "Refused owner"` })
    .waitFor({ timeout: STATE_TIMEOUT_MS });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('a failing pull, and a peer that cannot prove it holds the token, are named beside the badge, never as offline', async () => {
  const page = await openPage(browser, app);
  await fillSignIn(page, VET, VET_PASSWORD);
  await appShown(page);
  await waitForBadge(page, 'Hub Online');
  const line = page.locator('#stuck-change');
  const lockText = () => page.$eval('#offline-lock-overlay p', (el) => el.textContent);
  const offlineText = await lockText();

  hub.setControl({ pull_status: 500 });
  await line.waitFor({ state: 'visible', timeout: STATE_TIMEOUT_MS });
  assert.match(await line.textContent(),
    /^The hub's data cannot be pulled: Hub returned error: 500 Internal Server Error \(since .+\)$/);
  assert.equal(await badgeText(page), 'Hub Online');

  hub.setControl({ pull_plain: snapshot, unbound: true });
  await waitForBadge(page, 'Hub Not Verified');
  const cause = `The hub at 127.0.0.1:${hub.port} answers but cannot prove it holds this clinic's token: ` +
    'is it the clinic\'s hub, of this release?';
  const shown = await line.textContent();
  assert.ok(shown.startsWith(`${cause} (since `) && shown.endsWith(')'), shown);
  assert.equal(await locked(page), true);
  assert.equal(await lockText(), cause);

  hub.setControl({ pull_plain: snapshot });
  await waitForBadge(page, 'Hub Online');
  await line.waitFor({ state: 'hidden', timeout: STATE_TIMEOUT_MS });
  assert.equal(await locked(page), false);
  assert.equal(await lockText(), offlineText);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
