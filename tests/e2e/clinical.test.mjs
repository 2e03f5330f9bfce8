// The vet's and the cashier's views against the real back-end: medical
// records, billing, inventory, prescriptions with the slip, the audit log.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  ADMIN_PASSWORD, adminToken, ipc, launchBrowser, newToast, openPage, signIn, signInAsNewUser, startKestrova, until,
} from './helpers.mjs';
import { TEMPLATES } from '../../ui/js/views/record_templates.js';

const ADMIN_NEW = 'Clinic2pass';
const MARKUP = '<img src=x onerror="window.__xss=1">"\'&';

let app;
let browser;
let token;
let owner;
let rex;
let tom;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  token = await adminToken(app);
  // Past the forced change once, so every test signs in straight away.
  await ipc(app, 'change_password', { oldPassword: ADMIN_PASSWORD, newPassword: ADMIN_NEW, sessionToken: token });
  owner = await ipc(app, 'create_owner', { name: 'Ana Cruz', phone: '0917', createdAt: 1700000000, sessionToken: token });
  rex = await ipc(app, 'create_pet', { ownerId: owner, name: 'Rex', species: 'Dog', breed: 'Beagle', sessionToken: token });
  tom = await ipc(app, 'create_pet', { ownerId: owner, name: MARKUP, species: 'Cat', breed: null, sessionToken: token });
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

async function asAdmin(options) {
  const page = await openPage(browser, app, options);
  await signIn(page, 'admin', ADMIN_NEW);
  return page;
}

async function open(page, viewId) {
  await page.evaluate((id) => window.navigateTo(id), viewId);
}

// Waits for a toast showing `text` (a string or a pattern); earlier toasts
// may still be on screen, so the newest one is not enough.
async function toastShown(page, text) {
  await page.locator('.toast .toast-msg', { hasText: text }).first().waitFor();
}

// A form's note of what it still needs: an information toast.
async function noteShown(page, text) {
  await page.locator('.toast-info .toast-msg', { hasText: text }).first().waitFor();
}

async function dialogAnswers(answers) {
  const r = await fetch(`${app.baseUrl}/shell/dialogs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.key}` },
    body: JSON.stringify({ answers }),
  });
  assert.equal(r.status, 200);
}

test('records: templates, character count, previews, attachments, filter', async () => {
  const notes80 = 'a'.repeat(80);
  await ipc(app, 'create_medical_record', { petId: rex, notes: notes80, dateAdded: 1700000000, administeredItems: [], sessionToken: token });
  await ipc(app, 'create_medical_record', { petId: tom, notes: `${'b'.repeat(81)}`, dateAdded: 1700000100, administeredItems: [], sessionToken: token });
  const page = await asAdmin();
  await open(page, 'records-view');
  await page.locator('#records-table tbody tr').nth(1).waitFor();
  const previews = await page.$$eval('#records-table .notes-preview', (els) => els.map((e) => e.textContent));
  assert.ok(previews.includes(notes80));
  assert.ok(previews.includes(`${'b'.repeat(80)}…`));
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.ok((await page.textContent('#records-table')).includes(MARKUP));

  // Templates replace the notes; the count follows.
  await page.click('#add-record-btn');
  await page.fill('#modal-record-notes', 'x');
  assert.equal(await page.textContent('#modal-record-charcount'), '1 char');
  for (const t of TEMPLATES) {
    await page.click(`.template-btn[data-template="${t.key}"]`);
    assert.equal(await page.inputValue('#modal-record-notes'), t.text);
    assert.equal(await page.getAttribute(`.template-btn[data-template="${t.key}"]`, 'class'), 'btn btn-secondary template-btn active');
  }
  assert.equal(await page.textContent('#modal-record-charcount'), `${Array.from(TEMPLATES[3].text).length.toLocaleString('en-US')} chars`);
  await page.click('#modal-record-save');
  await noteShown(page, 'Please select a patient.');
  await page.selectOption('#modal-record-pet', rex);
  await page.fill('#modal-record-notes', '   ');
  await page.click('#modal-record-save');
  await noteShown(page, 'Clinical notes are required.');
  await page.fill('#modal-record-notes', 'Fresh visit');
  await page.click('#modal-record-save');
  await page.locator('#form-modal-overlay.hidden').waitFor({ state: 'attached' });
  await page.locator('#records-table .notes-preview', { hasText: 'Fresh visit' }).waitFor();

  // Attach through the scripted file dialog, then a cancelled dialog.
  const dir = mkdtempSync(path.join(tmpdir(), 'kestrova-att-'));
  const file = path.join(dir, 'xray.txt');
  writeFileSync(file, 'image');
  const row = page.locator('#records-table tbody tr', { hasText: 'Fresh visit' });
  await row.locator('.btn-open-record-menu').click();
  await row.locator('.btn-view-record').click();
  await page.locator('#modal-record-attachments-container', { hasText: 'No attached files.' }).waitFor();
  await dialogAnswers([file, null]);
  await page.click('#btn-attach-file');
  await page.locator('.attachment-name', { hasText: 'xray.txt' }).waitFor();
  await page.click('#btn-attach-file');
  await toastShown(page, 'Failed to attach file: No file selected');
  assert.equal(await page.locator('.attachment-name').count(), 1);
  await page.click('#form-container .btn-cancel');

  // One patient's records, then all again.
  await page.evaluate(async (id) => (await import('/js/views/records.js')).filterMedicalRecordsByPet(id), tom);
  await page.locator('#records-filter-banner', { hasText: 'Showing records for:' }).waitFor();
  assert.equal(await page.textContent('#records-filter-banner strong'), MARKUP);
  assert.equal(await page.locator('#records-table tbody tr').count(), 1);
  await page.click('#btn-clear-pet-filter');
  await page.locator('#records-table tbody tr').nth(2).waitFor();
  assert.equal(await page.textContent('#records-filter-banner'), '');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('records: staff see only View Details', async () => {
  const page = await openPage(browser, app);
  await signInAsNewUser(page, app, 'staff');
  await open(page, 'records-view');
  const first = page.locator('#records-table tbody tr').first();
  await first.locator('.btn-open-record-menu').waitFor();
  assert.deepEqual(await first.locator('.action-item').allTextContents(), ['View Details']);
  await page.context().close();
});

test('billing: validation, amounts, status pills, settling and a vet refused', async () => {
  const page = await asAdmin();
  await open(page, 'billing-view');
  await page.click('#btn-create-invoice');
  await page.click('#modal-invoice-save');
  await noteShown(page, 'Please select a patient.');
  await page.selectOption('#modal-invoice-pet', rex);
  await page.fill('.item-desc', 'Consult');
  await page.click('#modal-invoice-save');
  await noteShown(page, 'Please fill out all item descriptions and non-negative prices.');
  await page.click('.btn-remove-row');
  await page.click('#modal-invoice-save');
  await noteShown(page, 'Please add at least one item.');
  await page.click('#btn-add-item-row');
  await page.fill('.item-desc', 'Consult');
  await page.fill('.item-amount', '1234.5');
  await page.click('#modal-invoice-save');
  const row = page.locator('#invoices-table tbody tr', { hasText: 'Rex' });
  await row.waitFor();
  assert.equal(await row.locator('td').nth(2).textContent(), '₱1234.50');
  assert.equal(await row.locator('.status-pill').getAttribute('class'), 'status-pill cancelled');
  await row.locator('.btn-pay').click();
  await row.locator('.status-pill.completed').waitFor();
  assert.equal(await row.locator('td').nth(5).textContent(), 'Settled');
  await page.context().close();

  await ipc(app, 'create_invoice', { petId: rex, items: [['Shots', 0]], sessionToken: token });
  const vetPage = await openPage(browser, app);
  await signInAsNewUser(vetPage, app, 'vet');
  await open(vetPage, 'billing-view');
  const unpaid = vetPage.locator('#invoices-table tbody tr', { hasText: '₱0.00' });
  await unpaid.locator('.btn-pay').click();
  await toastShown(vetPage, /^Error paying invoice: Permission denied/);
  assert.equal(await unpaid.locator('.status-pill').getAttribute('class'), 'status-pill cancelled');
  await vetPage.context().close();
});

test('inventory: 10 is low and 11 is not; no adjustment below zero', async () => {
  await ipc(app, 'create_inventory_item', { name: 'Ten pack', itemType: 'supply', stock: 10, unit: 'packs', sessionToken: token });
  await ipc(app, 'create_inventory_item', { name: 'Eleven pack', itemType: 'vaccine', stock: 11, unit: 'vials', sessionToken: token });
  const page = await asAdmin();
  await open(page, 'inventory-view');
  const ten = page.locator('#inventory-table tbody tr', { hasText: 'Ten pack' });
  const eleven = page.locator('#inventory-table tbody tr', { hasText: 'Eleven pack' });
  await ten.waitFor();
  assert.equal(await ten.locator('td').nth(3).textContent(), '10 Low');
  assert.equal(await eleven.locator('td').nth(3).textContent(), '11');
  await page.fill('#search-inventory', 'VACC');
  await page.locator('#inventory-table tbody tr', { hasText: 'Ten pack' }).waitFor({ state: 'detached' });
  await page.fill('#search-inventory', '');
  await ten.locator('.btn-update-stock').click();
  await page.fill('#modal-stock-change', '-11');
  await page.click('#modal-stock-save');
  await toastShown(page, 'Stock cannot be reduced below zero.');
  await page.fill('#modal-stock-change', '0');
  await page.click('#modal-stock-save');
  await toastShown(page, 'Please enter a valid non-zero adjustment.');
  await page.fill('#modal-stock-change', '-10');
  await page.click('#modal-stock-save');
  await page.locator('#inventory-table tbody tr', { hasText: 'Ten pack' }).locator('td', { hasText: '0 Low' }).waitFor();
  await page.context().close();
});

test('prescriptions: linked stock, insufficient stock, the slip, narrow windows', async () => {
  await ipc(app, 'create_inventory_item', { name: 'Amoxicillin 500mg', itemType: 'medication', stock: 10, unit: 'tablets', sessionToken: token });
  const page = await asAdmin();
  await open(page, 'prescriptions-view');
  // The form offers the inventory the view has loaded with its list.
  await page.locator('#prescriptions-table tbody tr').first().waitFor();
  await page.click('#btn-create-prescription');
  const item = await page.$eval('#modal-rx-inv', (s) => [...s.options].find((o) => o.text.startsWith('Amoxicillin')).value);
  await page.selectOption('#modal-rx-inv', item);
  assert.equal(await page.inputValue('#modal-rx-medication'), 'Amoxicillin 500mg');
  await page.selectOption('#modal-rx-pet', rex);
  await page.fill('#modal-rx-dosage', '1 tablet');
  await page.fill('#modal-rx-frequency', 'Twice a day');
  await page.fill('#modal-rx-qty', '14');
  await page.click('#modal-rx-save');
  await toastShown(page, 'Error creating prescription: Insufficient stock for Amoxicillin 500mg: available 10, requested 14');

  // Whole days of at least 1, and a whole number of at least 1 to deduct
  // from the linked item; the form sends nothing else.
  let sent = 0;
  page.on('request', (r) => { if (r.url().endsWith('/ipc/create_prescription')) sent += 1; });
  const days = 'Please enter a whole number of days, at least 1.';
  const qty = 'Please enter a quantity to deduct of at least 1 for the linked item.';
  const whole = 'Please enter a whole number.';
  for (const [duration, quantity, message] of [
    ['0', '2', days], ['-2', '2', days], ['3.5', '2', days], ['3,5', '2', days],
    ['7', '-5', qty], ['7', '0', qty], ['7', '', qty], ['7', '3.5', whole],
    ['7', '2.5', whole], // 2.5 with a linked item: not "at least 1", it is that
    ['7', '0.5', whole],
  ]) {
    await page.fill('#modal-rx-duration', duration);
    await page.fill('#modal-rx-qty', quantity);
    await newToast(page, message, () => page.click('#modal-rx-save'));
  }
  assert.equal(sent, 0);
  await page.fill('#modal-rx-duration', '7');
  await page.fill('#modal-rx-qty', '2');
  await page.fill('#modal-rx-instructions', 'With food');
  await page.click('#modal-rx-save');
  const row = page.locator('#prescriptions-table tbody tr', { hasText: 'Amoxicillin' });
  await row.waitFor();
  assert.equal(await row.locator('td').nth(5).textContent(), '7 days');
  assert.equal((await ipc(app, 'get_inventory', { sessionToken: token })).find((i) => i.id === item).stock, 8);

  // At 1280 x 800 the table fits its box and the row's actions sit inside
  // the window, with nothing scrolled.
  const fit = await page.evaluate(() => {
    const wrapper = document.querySelector('#prescriptions-view .table-wrapper');
    const kebab = document.querySelector('#prescriptions-table .btn-open-rx-menu').getBoundingClientRect();
    return { overflow: wrapper.scrollWidth - wrapper.clientWidth, right: kebab.right, width: window.innerWidth };
  });
  assert.ok(fit.overflow <= 0, `the table is ${fit.overflow} px wider than its box`);
  assert.ok(fit.right <= fit.width, `the actions end at ${fit.right} px in a ${fit.width} px window`);

  // Capture the slip as printed: print() is replaced before the click. Its
  // header names the clinic as saved under Settings, else the default, and
  // no phone number.
  await page.evaluate(() => {
    window.print = () => { window.__slip = document.getElementById('print-area').innerText; };
  });
  const clinics = [
    // [saved name or null, header expected]
    [null, 'Kestrova Animal Clinic'],
    ['North Paws Veterinary', 'North Paws Veterinary'],
  ];
  const print = async () => {
    await page.evaluate(() => { window.__slip = ''; });
    await row.locator('.btn-open-rx-menu').click();
    await row.locator('.btn-print-rx').click();
    return page.evaluate(() => window.__slip);
  };
  for (const [saved, header] of clinics) {
    // A visit asks for the name beside the list; a slip printed before its
    // answer has come still has the name before.
    if (saved) {
      await ipc(app, 'update_clinic_name', { clinicName: saved, sessionToken: token });
      await open(page, 'audit-view');
      await open(page, 'prescriptions-view');
    }
    const slip = await until(async () => {
      const printed = await print();
      return printed.includes(header) && printed;
    }, `a slip headed ${header}`);
    for (const text of [header, 'PRESCRIPTION RECORD', 'Patient:', '(Dog — Beagle)', 'Prescribed by:', 'Dr. admin',
      'Medication', 'Amoxicillin 500mg', 'Duration', '7 days', 'Special Instructions', 'With food']) {
      assert.ok(slip.includes(text), `slip lacks ${text}`);
    }
    assert.doesNotMatch(slip, /Phone|555/);
    await page.waitForFunction(() => document.getElementById('print-area').childElementCount === 0);
  }
  await page.context().close();

  const narrow = await asAdmin({ width: 768, height: 800 });
  await open(narrow, 'prescriptions-view');
  const r = narrow.locator('#prescriptions-table tbody tr', { hasText: 'Amoxicillin' });
  await r.locator('.btn-open-rx-menu').click();
  await r.locator('.btn-print-rx').click();
  await toastShown(narrow, 'Not available on mobile mode');
  await narrow.context().close();
});

// The words a PDF prints from the left edge of `first` rightwards (the
// slip's value column), page by page, top to bottom, left to right, joined
// without blanks: each wrapped value reads as one run, whatever order the
// PDF draws its parts in.
function valueColumn(file, first) {
  const words = [];
  const xhtml = execFileSync('pdftotext', ['-bbox', file, '-']).toString();
  xhtml.split('<page ').slice(1).forEach((page, n) => {
    for (const [, x, y, text] of page.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)<\/word>/g)) {
      const plain = text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
      words.push({ n, x: Number(x), y: Math.round(Number(y)), text: plain });
    }
  });
  const left = words.find((w) => w.text === first).x;
  return words.filter((w) => w.x >= left - 0.5)
    .sort((a, b) => a.n - b.n || a.y - b.y || a.x - b.x)
    .map((w) => w.text).join('');
}

test('a slip with long texts prints every character on A4', async () => {
  const rx = {
    medicationName: 'Prednisolone 5 mg/ml oral suspension (compounded, chicken flavour)',
    dosage: '0.5 ml for each kg of body weight, measured with the marked syringe',
    frequency: 'Every 12 hours for 5 days, then every 24 hours for 5 days, then every other day until the recheck',
    duration: '120',
    // More than one sheet holds: the slip goes on to the next.
    instructions: `${'Give with a small meal. Watch for increased thirst, urination, vomiting or loss of appetite. '.repeat(30)}End.`,
  };
  await ipc(app, 'create_prescription', { petId: rex, recordId: null, ...rx, inventoryItemId: null, quantity: null, sessionToken: token });
  const page = await asAdmin();
  await open(page, 'prescriptions-view');
  const row = page.locator('#prescriptions-table tbody tr', { hasText: 'Prednisolone' });
  await row.waitFor();
  // The page's clock stands still, so the slip stays in the print area
  // (emptied a second after printing) while the PDF is made.
  await page.clock.install();
  await page.evaluate(() => { window.print = () => {}; });
  await row.locator('.btn-open-rx-menu').click();
  await row.locator('.btn-print-rx').click();
  const file = path.join(mkdtempSync(path.join(tmpdir(), 'kestrova-slip-')), 'slip.pdf');
  writeFileSync(file, await page.pdf({ format: 'A4' }));
  const printed = valueColumn(file, 'Prednisolone');
  const squashed = (text) => text.replace(/\s+/g, '');
  for (const text of [rx.medicationName, rx.dosage, rx.frequency, `${rx.duration} days`, rx.instructions]) {
    assert.ok(printed.includes(squashed(text)), `the slip cuts "${text.slice(0, 40)}..."`);
  }
  await page.context().close();
});

test('audit: restricted to admins, paged 50 a page, CSV download', async () => {
  const vetPage = await openPage(browser, app);
  await signInAsNewUser(vetPage, app, 'vet');
  await open(vetPage, 'audit-view');
  await vetPage.locator('#audit-table', { hasText: 'Audit logs are restricted to administrators.' }).waitFor();
  await vetPage.context().close();

  // Rows with commas, quotes and a leading '=' in their details.
  await ipc(app, 'create_owner', { name: '=HYPERLINK("x"), "quoted"', phone: '1', createdAt: 1700000000, sessionToken: token });
  const total = await ipc(app, 'get_audit_logs_count', { sessionToken: token });
  for (let i = total; i < 120; i += 1) await ipc(app, 'create_owner', { name: `Owner ${i}`, phone: null, createdAt: 1700000000, sessionToken: token });

  const page = await asAdmin();
  await open(page, 'audit-view');
  await page.locator('#audit-table tbody tr').nth(49).waitFor();
  assert.equal(await page.locator('#audit-table tbody tr').count(), 50);
  const count = await ipc(app, 'get_audit_logs_count', { sessionToken: token });
  assert.equal(await page.textContent('#audit-pagination .pagination-info'), `Page 1 of ${Math.ceil(count / 50)}`);
  assert.equal(await page.textContent('#audit-table tbody tr:first-child .audit-action-badge'), 'Login User');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-download-audit')]);
  assert.equal(download.suggestedFilename(), `kestrova_audit_log_${new Date().toISOString().slice(0, 10)}.csv`);
  const csv = readFileSync(await download.path(), 'utf8');
  const lines = csv.split('\n');
  assert.equal(lines[0], 'Timestamp,User,Action,Target ID,Details');
  assert.equal(lines.length, count + 1);
  assert.match(lines[1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z,admin,login_user,U-000001,"/);
  const quoted = lines.find((l) => l.includes('HYPERLINK'));
  assert.ok(quoted.endsWith(',"Created owner: =HYPERLINK(""x""), ""quoted"""'), quoted);
  // No field starts like a formula.
  assert.ok(lines.every((l) => !/(^|,)"?[=+@]/.test(l)), 'a formula-leading field');
  await page.context().close();
});
