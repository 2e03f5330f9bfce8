// Shared fixture of the browser tests: one headless Kestrova with a fresh data
// folder, one Chromium, and small helpers to sign in and call commands.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ADMIN_PASSWORD = 'Initial1pass';
// The program of this checkout's build unless KESTROVA_BIN names another.
export const BIN = process.env.KESTROVA_BIN
  || fileURLToPath(new URL('../../build/kestrova', import.meta.url));
const READY_LINE = /Headless shell listening on (http:\/\/127\.0\.0\.1:(\d+))/;
const START_TIMEOUT_MS = 30000;
// How long a test waits for a state before it fails: room for a loaded
// two-core machine. A state that comes at all comes well within it.
export const STATE_TIMEOUT_MS = 60000;

// Waits until `check` holds and resolves with what it returned. `check` runs
// here, so it may read the page, the back end or a file; one that throws (a
// page between two documents) has not held yet. A failure names `what` (a
// text, or a function read at that moment) and the last answer seen.
export async function until(check, what = 'the state', timeout = STATE_TIMEOUT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      const named = typeof what === 'function' ? await what() : what;
      throw new Error(`${named} did not come within ${timeout} ms; last seen: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    }
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

// The page has settled on its sign-in form: no stored login, the form shown
// and the application not mounted.
export function signInShown(page) {
  return until(() => page.evaluate(() => localStorage.getItem('logged_user') === null
    && getComputedStyle(document.getElementById('login-overlay')).display !== 'none'
    && getComputedStyle(document.getElementById('app')).display === 'none'),
  () => `the sign-in form (the page logged ${JSON.stringify(page.problems)})`);
}

// The page has settled in the application: mounted, and the first view has
// drawn its list from the back end's answer.
export function appShown(page) {
  return until(() => page.evaluate(() => getComputedStyle(document.getElementById('app')).display !== 'none'
    && getComputedStyle(document.getElementById('login-overlay')).display === 'none'
    && document.querySelector('#up-next-list-content > *') !== null),
  () => `the application with its queue drawn (the page logged ${JSON.stringify(page.problems)})`);
}

// Start `kestrova --headless --port 0` in a fresh temp home and wait for its
// ready line. Resolves with { baseUrl, pageUrl, key, root, dataDir, stop() }.
// With `root`, it starts in that home (e.g. one whose database was seeded
// while it was stopped) and leaves it in place on stop. `env` adds settings
// to the process's environment; `bin` runs another copy of the program.
export async function startKestrova({ root: given, env = {}, bin = BIN } = {}) {
  if (!existsSync(bin)) throw new Error(`Kestrova binary not found at ${bin} (set KESTROVA_BIN)`);
  const root = given || mkdtempSync(path.join(tmpdir(), 'kestrova-e2e-'));
  if (!given) for (const dir of ['data', 'tmp', 'config']) mkdirSync(path.join(root, dir));
  const key = randomBytes(24).toString('hex');
  const child = spawn(bin, ['--headless', '--port', '0'], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(root, 'config'),
      TMPDIR: path.join(root, 'tmp'),
      KESTROVA_ADMIN_PASSWORD: ADMIN_PASSWORD,
      KESTROVA_HEADLESS_KEY: key,
      // The page checks for updates after every sign-in: tests never reach
      // the real release feed (a closed port on loopback answers at once).
      KESTROVA_UPDATE_FEED: 'http://127.0.0.1:1/api/updates/latest',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });

  let output = '';
  const baseUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error('no ready line within the start time-out')), START_TIMEOUT_MS);
    function fail(err) {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(new Error(`${err.message}\n--- kestrova output ---\n${output}`));
    }
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = READY_LINE.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.stderr.on('data', (chunk) => {
      output += chunk;
    });
    child.on('exit', (code, signal) => fail(new Error(`kestrova exited early (code ${code}, signal ${signal})`)));
    child.on('error', fail);
  });

  return {
    baseUrl,
    key,
    root,
    pageUrl: `${baseUrl}/#key=${key}`,
    dataDir: path.join(root, 'data', 'org.kestrova.app'),
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!given) rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A fresh browser context (own local storage) with the page opened.
export async function openPage(browser, app, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(msg.text());
  });
  page.problems = problems;
  await page.goto(app.pageUrl);
  return page;
}

// One command over the headless shell's HTTP road, as the page makes it.
export async function ipc(app, name, args = {}) {
  const response = await fetch(`${app.baseUrl}/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.key}` },
    body: JSON.stringify(args),
  });
  if (response.status !== 200) throw new Error(`${name}: HTTP ${response.status}`);
  const body = await response.json();
  if ('error' in body) throw new Error(body.error);
  return body.ok;
}

const adminTokens = new Map();
// The administrator's password now: a sign-in through the form with the
// forced change sets a new one.
let adminPassword = ADMIN_PASSWORD;

// A session of the initial administrator, kept per Kestrova process while it
// works (a password change elsewhere ends it; then a new one is made).
export async function adminToken(app, password = adminPassword) {
  const kept = adminTokens.get(app);
  if (kept) {
    try {
      await ipc(app, 'admin_get_users', { sessionToken: kept });
      return kept;
    } catch {
      adminTokens.delete(app);
    }
  }
  const user = await ipc(app, 'login_user', { username: 'admin', password, sessionToken: '' });
  const token = user.session_token;
  if (user.must_change_password) {
    // A session on a temporary password may only change it. Change it, then
    // set the same temporary password back from this (now free) session, so
    // the page's own first sign-in still meets the forced change.
    await ipc(app, 'change_password', { oldPassword: password, newPassword: `${password}x`, sessionToken: token });
    await ipc(app, 'admin_reset_user_password', { targetUserId: user.id, temporaryPassword: password, sessionToken: token });
  }
  adminTokens.set(app, token);
  return token;
}

// Create an account through the admin command; it must change its password
// at its first sign-in.
export async function createUser(app, token, username, role, password = 'Temp1pass') {
  await ipc(app, 'admin_create_user', { username, passwordClear: password, role, sessionToken: token });
  return password;
}

let userCount = 0;

// A new account of the given role, signed in through the page (forced change
// included); resolves with its name and the password it now has.
export async function signInAsNewUser(page, app, role, { prefix = role, newPassword = 'Changed1pass' } = {}) {
  userCount += 1;
  const username = `${prefix}${userCount}`;
  const token = await adminToken(app);
  const temporary = await createUser(app, token, username, role);
  await signIn(page, username, temporary, newPassword);
  return { username, password: newPassword };
}

export async function fillSignIn(page, username, password) {
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit-btn');
}

// Sign in through the form, pass the forced change when asked, and wait for
// the application with its first view drawn.
export async function signIn(page, username, password, newPassword = 'Changed1pass') {
  await fillSignIn(page, username, password);
  const forced = page.locator('#must-change-pw-overlay');
  await page.locator('#must-change-pw-overlay:visible, #app:visible').first().waitFor();
  if (await forced.isVisible()) {
    await page.fill('#mcp-old', password);
    await page.fill('#mcp-new', newPassword);
    await page.fill('#mcp-confirm', newPassword);
    await page.click('#must-change-pw-form button[type="submit"]');
    await appShown(page);
    if (username === 'admin') adminPassword = newPassword;
    return;
  }
  await appShown(page);
}

// Names of the sidebar items a user can see, in document order.
export async function visibleNavTargets(page) {
  return page.$$eval('.nav-link', (links) =>
    links.filter((link) => getComputedStyle(link).display !== 'none').map((link) => link.dataset.target));
}

// Whether an element is laid out (an empty view section has no size, so
// Playwright's visibility does not tell).
export async function isDisplayed(page, selector) {
  return page.$eval(selector, (el) => el.isConnected && getComputedStyle(el).display !== 'none');
}

// Runs `act` and waits for a toast reading `text` that was not on screen
// before: the same message shown earlier does not count. Resolves with the
// toast's kind ('info', 'error', ...).
export async function newToast(page, text, act) {
  await page.$$eval('.toast', (toasts) => toasts.forEach((t) => { t.dataset.seen = 'yes'; }));
  await act();
  const toast = page.locator('.toast:not([data-seen])', { has: page.locator('.toast-msg', { hasText: text }) }).first();
  await toast.waitFor({ state: 'attached' });
  return (await toast.getAttribute('class')).split(' ').find((c) => c.startsWith('toast-')).slice('toast-'.length);
}

// The stand-in cloud backup service (tests/backup/stand_in_cloud.py) on a
// free port, keeping its store and request log in `dir`.
export async function startStandInCloud(dir, secret) {
  mkdirSync(path.join(dir, 'store'), { recursive: true });
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'backup', 'stand_in_cloud.py');
  const child = spawn('python3', [script, '--secret', secret, '--store', path.join(dir, 'store'),
    '--log', path.join(dir, 'requests.jsonl')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`stand-in cloud exited (${code})`)));
  });
  return { child, port };
}
