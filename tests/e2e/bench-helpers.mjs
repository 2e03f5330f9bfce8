// What the page benches (desk-bench.mjs, clinical-bench.mjs) share: a data
// folder seeded with the sqlite3 shell while the program is stopped, a
// count of the page's commands in flight, a timed redraw and the summary
// line of a measurement.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { adminToken, startKestrova } from './helpers.mjs';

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

// A fresh home for startKestrova({ root }) whose database the sqlite3 shell
// has filled with `sql`: the program runs once first, so the schema and the
// first account exist. Resolves with { root, seedMs }, the seeding's time.
export async function seededHome(sql) {
  const root = mkdtempSync(path.join(tmpdir(), 'kestrova-bench-'));
  execFileSync('mkdir', ['-p', path.join(root, 'data'), path.join(root, 'tmp'), path.join(root, 'config')]);
  const app = await startKestrova({ root });
  await adminToken(app); // the schema and the first account exist now
  await app.stop();
  const db = findDatabase(path.join(root, 'data'));
  if (!db) throw new Error('no database file found in the data folder');
  const seedStart = Date.now();
  execFileSync('sqlite3', [db], { input: sql });
  return { root, seedMs: Date.now() - seedStart };
}

// Counts the page's commands in flight, so a round starts only when the
// back-end is idle (the views' other loads would otherwise queue in front).
export const COUNT_FETCHES = `
  window.inFlight = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, ...rest) => {
    if (!String(url).startsWith('/ipc/')) return realFetch(url, ...rest); // not the event stream
    window.inFlight += 1;
    try { return await realFetch(url, ...rest); } finally { window.inFlight -= 1; }
  };`;

export async function idle(page) {
  await page.waitForFunction(() => window.inFlight === 0, null, { timeout: 60000, polling: 50 });
  await page.waitForTimeout(200);
  await page.waitForFunction(() => window.inFlight === 0, null, { timeout: 60000, polling: 50 });
}

// In the page: run `act`, then resolve with the milliseconds until `selector`
// has changed (the redraw after the load) and the next frame is painted.
export async function timeRedraw(page, selector, act) {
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

export const summary = (name, rounds, part = 'total') => {
  const times = rounds.map((r) => r[part]);
  const sorted = [...times].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${name} over ${times.length} rounds: median ${pick(0.5).toFixed(0)} ms, p90 ${pick(0.9).toFixed(0)} ms, ` +
    `min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`);
};
