// Measures the front-desk views with a big clinic in headless Chromium against
// the headless shell: 100,000 owners, 150,000 pets, 2,000 appointments in the
// current month. A measurement, not a test: run it by hand,
//   KESTROVA_BIN=... node desk-bench.mjs [rounds]
// The rows are written straight into the stopped back-end's SQLite file with
// the sqlite3 shell, which takes seconds where commands would take minutes.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { adminToken, launchBrowser, signIn, startKestrova, ADMIN_PASSWORD } from './helpers.mjs';

const rounds = Number(process.argv[2] || 10);
const OWNERS = 100000;
const PETS = 150000;
const APPOINTMENTS = 2000;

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
  const now = new Date();
  const monthStart = Math.floor(new Date(now.getFullYear(), now.getMonth(), 1, 8).getTime() / 1000);
  const sql = `
    PRAGMA journal_mode=WAL;
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${OWNERS})
      INSERT INTO owners (id, name, phone, created_at)
      SELECT printf('KD-O%07d', i), printf('Owner %06d', i), printf('555-%07d', i), 1700000000 + i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${PETS})
      INSERT INTO pets (id, owner_id, name, species, breed)
      SELECT printf('KD-P%07d', i), printf('KD-O%07d', 1 + (i - 1) % ${OWNERS}), printf('Pet %06d', i),
             CASE i % 3 WHEN 0 THEN 'Dog' WHEN 1 THEN 'Cat' ELSE 'Rabbit' END, NULL FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${APPOINTMENTS})
      INSERT INTO appointments (id, pet_id, title, start_time, end_time, notes)
      SELECT printf('KD-A%07d', i), printf('KD-P%07d', i), printf('Visit %d', i),
             ${monthStart} + ((i - 1) % 28) * 86400 + ((i - 1) % 10) * 1800,
             ${monthStart} + ((i - 1) % 28) * 86400 + ((i - 1) % 10) * 1800 + 1800, NULL FROM n;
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
await adminToken(app); // the schema and the first account exist now
await app.stop();
const db = findDatabase(path.join(root, 'data'));
if (!db) throw new Error('no database file found in the data folder');
const seedStart = Date.now();
seed(db);
console.log(`seeded ${OWNERS} owners, ${PETS} pets, ${APPOINTMENTS} appointments in ${Date.now() - seedStart} ms`);

app = await startKestrova({ root });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(COUNT_FETCHES);
  const page = await context.newPage();
  await page.goto(app.pageUrl);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await page.waitForFunction(() => document.querySelectorAll('#owners-table tbody tr').length === 20, null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelectorAll('#pets-table tbody tr').length === 20, null, { timeout: 60000 });

  const sidebar = [];
  for (let i = 0; i < rounds; i++) {
    await page.click('.nav-link[data-target="settings-view"]');
    await idle(page);
    sidebar.push(await timeRedraw(page, '#owners-table tbody',
      "document.querySelector('.nav-link[data-target=\"owners-view\"]').click()"));
  }
  summary('sidebar click to owners list shown', sidebar);

  const keystroke = [];
  for (let i = 0; i < rounds; i++) {
    await page.fill('#search-owners', `Owner 0${i % 9 + 1}`);
    await idle(page);
    keystroke.push(await timeRedraw(page, '#owners-table tbody', `
      const box = document.getElementById('search-owners');
      box.value += '${(i * 7) % 10}';
      box.dispatchEvent(new Event('input', { bubbles: true }));`));
  }
  summary('keystroke in owner search to filtered list', keystroke);

  await page.click('.nav-link[data-target="appointments-view"]');
  // A crowded day shows a few pills and "+N more": count both.
  await page.waitForFunction((n) => {
    let shown = document.querySelectorAll('.calendar-event-pill').length;
    for (const more of document.querySelectorAll('.month-more')) shown += parseInt(more.textContent.slice(1), 10);
    return shown === n;
  }, APPOINTMENTS, { timeout: 60000 });
  const monthDraw = [];
  for (let i = 0; i < rounds; i++) {
    await page.click('.calendar-view-tab[data-view="week"]');
    await idle(page);
    monthDraw.push(await timeRedraw(page, '#month-days-grid',
      "document.querySelector('.calendar-view-tab[data-view=\"month\"]').click()"));
  }
  summary(`calendar month with ${APPOINTMENTS} appointments drawn`, monthDraw);
  summary('  of which the drawing script', monthDraw, 'script');

  const monthLoad = [];
  for (let i = 0; i < Math.min(rounds, 5); i++) {
    await page.click('.nav-link[data-target="settings-view"]');
    await idle(page);
    monthLoad.push(await timeRedraw(page, '#month-days-grid',
      "document.querySelector('.nav-link[data-target=\"appointments-view\"]').click()"));
  }
  summary('sidebar click to calendar month loaded and drawn', monthLoad);

  // The check-in form reads every patient and owner as it opens; timed
  // from the click to the picker offering them, painted.
  await page.click('.nav-link[data-target="queue-view"]');
  const checkIn = [];
  const filtered = [];
  for (let i = 0; i < Math.min(rounds, 5); i++) {
    await idle(page);
    checkIn.push(await page.evaluate(async () => {
      const start = performance.now();
      document.getElementById('queue-inline-checkin').click();
      const ready = () => {
        const s = document.getElementById('modal-queue-pet');
        return s && !s.disabled && s.options.length > 1;
      };
      while (!ready()) await new Promise((resolve) => requestAnimationFrame(resolve));
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return { total: performance.now() - start };
    }));
    const filter = await page.$('#modal-queue-pet-filter');
    if (filter) {
      filtered.push(await page.evaluate((n) => {
        const box = document.getElementById('modal-queue-pet-filter');
        const start = performance.now();
        box.value = `Pet 0${n}`;
        box.dispatchEvent(new Event('input', { bubbles: true }));
        return new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve({ total: performance.now() - start }), 0)));
      }, 1000 + i));
    }
    await page.click('#form-container .btn-cancel');
  }
  summary(`check-in form opened to its picker of ${PETS} patients shown`, checkIn);
  if (filtered.length > 0) summary('a filter keystroke in that picker to the narrowed list', filtered);
} finally {
  await browser.close();
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}
