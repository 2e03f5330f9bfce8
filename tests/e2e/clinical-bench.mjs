// Measures the billing view and the audit log download in headless Chromium
// against the headless shell: 200,000 invoices (over 1,000 pets) and 12,000
// audit rows. A measurement, not a test: run it by hand,
//   KESTROVA_BIN=... node clinical-bench.mjs [rounds]
// The rows are written straight into the stopped back-end's SQLite file with
// the sqlite3 shell.

import { rmSync } from 'node:fs';
import { COUNT_FETCHES, idle, seededHome, summary, timeRedraw } from './bench-helpers.mjs';
import { launchBrowser, signIn, startKestrova, ADMIN_PASSWORD } from './helpers.mjs';

const rounds = Number(process.argv[2] || 10);
const OWNERS = 500;
const PETS = 1000;
const INVOICES = 200000;
const AUDIT_ROWS = 12000;

function seedSql() {
  return `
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
}

const { root, seedMs } = await seededHome(seedSql());
console.log(`seeded ${INVOICES} invoices and ${AUDIT_ROWS} audit rows in ${seedMs} ms`);

const app = await startKestrova({ root });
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
