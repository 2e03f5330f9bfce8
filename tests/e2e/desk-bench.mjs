// Measures the front-desk views with a big clinic in headless Chromium against
// the headless shell: 100,000 owners, 150,000 pets, 2,000 appointments in the
// current month; then every form's patient or owner picker, from the click
// that opens the form to a picker offering its entries and taking keys, each
// key typed into its filter to the narrowed list, and the page's longest
// main-thread task meanwhile (Long Tasks), at 150,000 and at 3,000 pets;
// and the same words typed at a person's pace without waiting for answers,
// from the last key to the list for the whole text, with the searches sent. A
// measurement, not a test: run it by hand,
//   KESTROVA_BIN=... [KESTROVA_BEFORE_BIN=...] node desk-bench.mjs [rounds]
// With KESTROVA_BEFORE_BIN the pickers are measured on both programs (each
// with the page it embeds), round by round in alternating order.
// The rows are written straight into the stopped back-end's SQLite file with
// the sqlite3 shell, which takes seconds where commands would take minutes.

import { cpSync, readFileSync, rmSync } from 'node:fs';
import { COUNT_FETCHES, idle, seededHome, summary, timeRedraw } from './bench-helpers.mjs';
import { ADMIN_PASSWORD, BIN, adminToken, launchBrowser, signInAsNewUser, startKestrova } from './helpers.mjs';

const rounds = Number(process.argv[2] || 10);
const OWNERS = 100000;
const PETS = 150000;
const APPOINTMENTS = 2000;

function seedSql(owners = OWNERS, pets = PETS, appointments = APPOINTMENTS) {
  const now = new Date();
  const monthStart = Math.floor(new Date(now.getFullYear(), now.getMonth(), 1, 8).getTime() / 1000);
  return `
    PRAGMA journal_mode=WAL;
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${owners})
      INSERT INTO owners (id, name, phone, created_at)
      SELECT printf('KD-O%07d', i), printf('Owner %06d', i), printf('555-%07d', i), 1700000000 + i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${pets})
      INSERT INTO pets (id, owner_id, name, species, breed)
      SELECT printf('KD-P%07d', i), printf('KD-O%07d', 1 + (i - 1) % ${owners}), printf('Pet %06d', i),
             CASE i % 3 WHEN 0 THEN 'Dog' WHEN 1 THEN 'Cat' ELSE 'Rabbit' END, NULL FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${appointments})
      INSERT INTO appointments (id, pet_id, title, start_time, end_time, notes)
      SELECT printf('KD-A%07d', i), printf('KD-P%07d', i), printf('Visit %d', i),
             ${monthStart} + ((i - 1) % 28) * 86400 + ((i - 1) % 10) * 1800,
             ${monthStart} + ((i - 1) % 28) * 86400 + ((i - 1) % 10) * 1800 + 1800, NULL FROM n;
    COMMIT;`;
}

const { root, seedMs } = await seededHome(seedSql());
console.log(`seeded ${OWNERS} owners, ${PETS} pets, ${APPOINTMENTS} appointments in ${seedMs} ms`);
console.log(`load before: ${loadavg()}`);

const app = await startKestrova({ root });
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(COUNT_FETCHES);
  const page = await context.newPage();
  await page.goto(app.pageUrl);
  await signInAsNewUser(page, app, 'admin', { prefix: 'bench' });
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

} finally {
  await browser.close();
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}

// Every form with a picker: [name, view, the button that opens it, the
// select, what is typed into its filter key by key]. Some type what many
// entries match; "max 0199" and a phone's digits match next to nothing, so
// every key of them reads the whole table.
const FORMS = [
  ['Check-In', 'queue-view', '#queue-inline-checkin', '#modal-queue-pet', 'pet 0123'],
  ['Book', 'appointments-view', '#book-appt-btn', '#modal-appt-pet', 'pet 0123'],
  ['Invoice', 'billing-view', '#btn-create-invoice', '#modal-invoice-pet', '5550000199'],
  ['Prescription', 'prescriptions-view', '#btn-create-prescription', '#modal-rx-pet', 'max 0199'],
  ['Record', 'records-view', '#add-record-btn', '#modal-record-pet', 'max 0199'],
  ['Add Pet (owners)', 'pets-view', '#add-pet-btn', '#modal-pet-owner', 'owner 0123'],
];

// In the page: opens the form, waits for its picker to offer entries and
// take keys, types `typed` key by key (each key waits for the list it
// draws), and answers { filled, usable, keys, longest }: the milliseconds
// from the click to a usable picker in the document ({ filled }) and to the
// first frame painted with it ({ usable }), each key's to its narrowed
// list in the document ({ list }) and to the next frame painted after it
// ({ frame }: the form's blurred backdrop is drawn again for it, which
// without a GPU is most of it), and the longest main-thread task from the
// click to the last key's frame (0: none over the browser's 50 ms).
async function timePicker(page, [, view, button, select, typed]) {
  await page.click(`.nav-link[data-target="${view}"]`);
  await idle(page);
  const result = await page.evaluate(async ({ button: opener, select: id, typed: text }) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    observer.observe({ type: 'longtask' });
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    document.querySelector(opener).click();
    const parts = () => [document.querySelector(id), document.querySelector(`${id}-filter`)];
    const usable = () => {
      const [s, f] = parts();
      return s && f && !s.disabled && !f.disabled && s.options.length > 1;
    };
    while (!usable()) await new Promise((resolve) => setTimeout(resolve, 2));
    const filled = performance.now() - start;
    await frame();
    const ready = performance.now() - start;
    const [s, f] = parts();
    const keys = [];
    for (let i = 1; i <= text.length; i += 1) {
      const drawn = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no redraw after "${text.slice(0, i)}"`)), 30000);
        const m = new MutationObserver(() => { m.disconnect(); clearTimeout(timer); resolve(); });
        m.observe(s, { childList: true });
      });
      const t0 = performance.now();
      f.value = text.slice(0, i);
      f.dispatchEvent(new Event('input', { bubbles: true }));
      await drawn;
      const list = performance.now() - t0;
      await frame();
      keys.push({ list, frame: performance.now() - t0 });
    }
    for (const e of observer.takeRecords()) tasks.push(e.duration);
    observer.disconnect();
    return { filled, usable: ready, keys, longest: Math.max(0, ...tasks) };
  }, { button, select, typed });
  await page.click('#form-container .btn-cancel');
  return result;
}

// The pace of typing the filter as a person does, in milliseconds between
// keys: brisk and unhurried.
const PACES = [100, 250];

// In the page: opens the form, waits for its picker, types `typed` into its
// filter a key every `pace` ms without waiting for answers, and answers
// { last, asked }: the milliseconds from the last key to the list drawn for
// the whole text (no answer to older words is drawn after the last key, on
// either program), and the searches the page sent while typing and until
// then. Tells what a busy desk is asked for words already typed past.
async function timeTyping(page, [, view, button, select, typed], pace) {
  await page.click(`.nav-link[data-target="${view}"]`);
  await idle(page);
  const result = await page.evaluate(async ({ button: opener, select: id, typed: text, pace: gap }) => {
    document.querySelector(opener).click();
    const parts = () => [document.querySelector(id), document.querySelector(`${id}-filter`)];
    const usable = () => {
      const [s, f] = parts();
      return s && f && !s.disabled && !f.disabled && s.options.length > 1;
    };
    while (!usable()) await new Promise((resolve) => setTimeout(resolve, 2));
    const [s, f] = parts();
    let asked = 0;
    const pageFetch = window.fetch;
    window.fetch = (url, ...rest) => {
      if (/\/ipc\/find_(pets|owners)$/.test(String(url))) asked += 1;
      return pageFetch(url, ...rest);
    };
    try {
      for (let i = 1; i < text.length; i += 1) {
        f.value = text.slice(0, i);
        f.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((resolve) => setTimeout(resolve, gap));
      }
      const drawn = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no list for "${text}"`)), 60000);
        const m = new MutationObserver(() => { m.disconnect(); clearTimeout(timer); resolve(performance.now()); });
        m.observe(s, { childList: true });
      });
      const t0 = performance.now();
      f.value = text;
      f.dispatchEvent(new Event('input', { bubbles: true }));
      const last = (await drawn) - t0;
      return { last, asked };
    } finally {
      window.fetch = pageFetch;
    }
  }, { button, select, typed, pace });
  await page.click('#form-container .btn-cancel');
  await idle(page); // what the page still asks is not charged to the next form
  return result;
}

function loadavg() {
  try {
    return readFileSync('/proc/loadavg', 'utf8').trim();
  } catch {
    return 'unknown';
  }
}

// The pickers of every form on each program, at `pets` pets: a fresh page
// signed in per round and program, the programs taking turns first.
async function pickers(pets, builds, pickerRounds) {
  const owners = Math.round(pets * 2 / 3);
  const seeded = await seededHome(seedSql(owners, pets, Math.min(APPOINTMENTS, pets)));
  console.log(`\n${pets} pets, ${owners} owners: seeded in ${seeded.seedMs} ms; load ${loadavg()}`);
  const running = [];
  try {
    for (const [name, bin] of builds) {
      const home = `${seeded.root}-${name}`;
      cpSync(seeded.root, home, { recursive: true });
      const app = await startKestrova({ root: home, bin });
      await adminToken(app, ADMIN_PASSWORD);
      running.push({ name, home, app, times: FORMS.map(() => []), paced: PACES.map(() => FORMS.map(() => [])) });
    }
    const chrome = await launchBrowser();
    try {
      for (let round = 0; round < pickerRounds; round += 1) {
        const order = round % 2 === 0 ? running : [...running].reverse();
        for (const build of order) {
          const context = await chrome.newContext({ viewport: { width: 1280, height: 800 } });
          await context.addInitScript(COUNT_FETCHES);
          const page = await context.newPage();
          await page.goto(build.app.pageUrl);
          await signInAsNewUser(page, build.app, 'admin', { prefix: `bench${round}` });
          await idle(page);
          for (let f = 0; f < FORMS.length; f += 1) build.times[f].push(await timePicker(page, FORMS[f]));
          for (const [p, pace] of PACES.entries()) {
            for (let f = 0; f < FORMS.length; f += 1) build.paced[p][f].push(await timeTyping(page, FORMS[f], pace));
          }
          await context.close();
        }
      }
    } finally {
      await chrome.close();
    }
    console.log(`load after: ${loadavg()}`);
    FORMS.forEach(([form], f) => {
      for (const build of running) {
        const t = build.times[f];
        const label = `[${pets} pets, ${build.name}] ${form}`;
        summary(`${label}: click to usable picker in the document`, t.map((r) => ({ total: r.filled })));
        summary(`${label}: click to usable picker painted`, t.map((r) => ({ total: r.usable })));
        const keys = t.flatMap((r) => r.keys);
        summary(`${label}: a key to the narrowed list`, keys, 'list');
        summary(`${label}: a key to the next frame`, keys, 'frame');
        summary(`${label}: longest main-thread task`, t.map((r) => ({ total: r.longest })));
        for (const [p, pace] of PACES.entries()) {
          const typed = build.paced[p][f];
          summary(`${label}: typed a key every ${pace} ms, last key to its list`, typed, 'last');
          const sent = typed.map((r) => r.asked).sort((a, b) => a - b);
          console.log(`${label}: typed a key every ${pace} ms, searches sent for its ${FORMS[f][4].length} keys over ` +
            `${sent.length} rounds: median ${sent[Math.floor(sent.length / 2)]}, min ${sent[0]}, max ${sent[sent.length - 1]}`);
        }
      }
    });
  } finally {
    for (const build of running) {
      await build.app.stop();
      rmSync(build.home, { recursive: true, force: true });
    }
    rmSync(seeded.root, { recursive: true, force: true });
  }
}

const builds = process.env.KESTROVA_BEFORE_BIN
  ? [['before', process.env.KESTROVA_BEFORE_BIN], ['after', BIN]] : [['this build', BIN]];
const pickerRounds = Math.min(rounds, 5);
await pickers(PETS, builds, pickerRounds);
await pickers(3000, builds, pickerRounds);
