// Measures the front-desk views with a big clinic in headless Chromium against
// the headless shell: 100,000 owners, 150,000 pets, 2,000 appointments in the
// current month. A measurement, not a test: run it by hand,
//   KESTROVA_BIN=... node desk-bench.mjs [rounds]
// The rows are written straight into the stopped back-end's SQLite file with
// the sqlite3 shell, which takes seconds where commands would take minutes.

import { rmSync } from 'node:fs';
import { COUNT_FETCHES, idle, seededHome, summary, timeRedraw } from './bench-helpers.mjs';
import { launchBrowser, signIn, startKestrova, ADMIN_PASSWORD } from './helpers.mjs';

const rounds = Number(process.argv[2] || 10);
const OWNERS = 100000;
const PETS = 150000;
const APPOINTMENTS = 2000;

function seedSql() {
  const now = new Date();
  const monthStart = Math.floor(new Date(now.getFullYear(), now.getMonth(), 1, 8).getTime() / 1000);
  return `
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
}

const { root, seedMs } = await seededHome(seedSql());
console.log(`seeded ${OWNERS} owners, ${PETS} pets, ${APPOINTMENTS} appointments in ${seedMs} ms`);

const app = await startKestrova({ root });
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
