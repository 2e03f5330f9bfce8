// Measures the billing view and the audit log download in headless Chromium
// against the headless shell: 200,000 invoices (over 1,000 pets) and 12,000
// audit rows. A measurement, not a test: run it by hand,
//   KESTROVA_BIN=... node clinical-bench.mjs [rounds]
// The rows are written straight into the stopped back-end's SQLite file with
// the sqlite3 shell.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { adminToken, launchBrowser, signIn, startKestrova, ADMIN_PASSWORD } from './helpers.mjs';

const rounds = Number(process.argv[2] || 10);
const OWNERS = 500;
const PETS = 1000;
const INVOICES = 200000;
const AUDIT_ROWS = 12000;

function findDatabase(dir) {
  for (const name of readdirSync(dir)) {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) {
      const found = findDatabase(file);
      if (found) return found;
    } else if (!/-(wal|shm|journal)$/.test(name)) {
      try {
        const tables = execFileSync('sqlite3', [file, "SELECT count(*) FROM sqlite_master WHERE name='owners'"]).toString();
        if (tables.trim() === '1') return file;
      } catch {
        // not a database
      }
    }
  }
  return null;
}

function seed(db) {
  const sql = `
    PRAGMA journal_mode=WAL;
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${OWNERS})
      INSERT INTO owners (id, name, phone, created_at)
      SELECT printf('KB-O%07d', i), printf('Owner %06d', i), NULL, 1700000000 + i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PETS})
      INSERT INTO pets (id, owner_id, name, species, breed)
      SELECT printf('KB-P%07d', i), printf('KB-O%07d', 1 + (i - 1) % ${OWNERS}), printf('Pet %06d', i), 'Dog', NULL FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${INVOICES})
      INSERT INTO invoices (id, pet_id, total_amount, status, created_at)
      SELECT printf('INV-%08d', i), printf('KB-P%07d', 1 + (i - 1) % ${PETS}), (i % 5000) / 4.0,
             CASE i % 2 WHEN 0 THEN 'paid' ELSE 'unpaid' END, 1700000000 + i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${AUDIT_ROWS})
      INSERT INTO audit_logs (user_id, action, target_id, details, timestamp)
      SELECT 'U-000001', 'create_owner', printf('KB-O%07d', i), printf('Created owner: "Owner %d", with a comma', i),
             strftime('%s', 'now') - ${AUDIT_ROWS} + i FROM n;
    COMMIT;`;
  execFileSync('sqlite3', [db], { input: sql });
}

// Counts the page's commands in flight, so a round starts only when the
// back-end is idle (the views' other loads would otherwise queue in front).
const COUNT_FETCHES = `
  window.inFlight = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, ...rest) => {
    if (!String(url).startsWith('/ipc/')) return realFetch(url, ...rest); // not the event stream
    window.inFlight += 1;
    try { return await realFetch(url, ...rest); } finally { window.inFlight -= 1; }
  };`;

async function idle(page) {
  await page.waitForFunction(() => window.inFlight === 0, null, { timeout: 60000, polling: 50 });
  await page.waitForTimeout(200);
  await page.waitForFunction(() => window.inFlight === 0, null, { timeout: 60000, polling: 50 });
}

// In the page: run `act`, then resolve with the milliseconds until `selector`
// has changed (the redraw after the load) and the next frame is painted.
async function timeRedraw(page, selector, act) {
  return page.evaluate(async ({ selector: sel, act: code }) => {
    const target = document.querySelector(sel);
    const drawn = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
      });
      observer.observe(target, { childList: true });
    });
    const start = performance.now();
    new Function(code)();
    const script = performance.now() - start;
    return { script, total: (await drawn) - start };
  }, { selector, act });
}

const summary = (name, rounds, part = 'total') => {
  const times = rounds.map((r) => r[part]);
  const sorted = [...times].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${name} over ${times.length} rounds: median ${pick(0.5).toFixed(0)} ms, p90 ${pick(0.9).toFixed(0)} ms, ` +
    `min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`);
};

const root = mkdtempSync(path.join(tmpdir(), 'kestrova-bench-'));
execFileSync('mkdir', ['-p', path.join(root, 'data'), path.join(root, 'tmp'), path.join(root, 'config')]);
let app = await startKestrova({ root });
await adminToken(app);
await app.stop();
const db = findDatabase(path.join(root, 'data'));
if (!db) throw new Error('no database file found in the data folder');
const seedStart = Date.now();
seed(db);
console.log(`seeded ${INVOICES} invoices and ${AUDIT_ROWS} audit rows in ${Date.now() - seedStart} ms`);

app = await startKestrova({ root });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  await context.addInitScript(COUNT_FETCHES);
  const page = await context.newPage();
  await page.goto(app.pageUrl);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await page.waitForFunction(() => document.querySelectorAll('#invoices-table tbody tr').length === 20, null, { timeout: 60000 });

  const billing = [];
  for (let i = 0; i < rounds; i++) {
    await page.click('.nav-link[data-target="settings-view"]');
    await idle(page);
    billing.push(await timeRedraw(page, '#invoices-table tbody',
      "document.querySelector('.nav-link[data-target=\"billing-view\"]').click()"));
  }
  summary('sidebar click to the billing view\'s first page shown', billing);

  await page.click('.nav-link[data-target="audit-view"]');
  await idle(page);
  const csv = [];
  for (let i = 0; i < Math.min(rounds, 5); i++) {
    const start = Date.now();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download-audit')]);
    // The dialog's own 400 ms pause before the hand-over is part of the figure.
    csv.push({ total: Date.now() - start });
    await download.delete();
    await idle(page);
  }
  summary('audit CSV of the newest 10,000 rows built and handed to the download', csv);
} finally {
  await browser.close();
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
