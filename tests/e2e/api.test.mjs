// What the command client puts on the wire: command names, argument keys in
// order, nulls for absent optionals, stamped times, the stored session token,
// and the checks that keep incomplete calls on the page.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startKestrova } from './helpers.mjs';

let app;
let browser;
let page;
let sent;

before(async () => {
  app = await startKestrova();
  browser = await launchBrowser();
  page = await openPage(browser, app);
  await page.locator('#login-overlay').waitFor();
  // Answer the calls here: the subject is the request the page makes.
  sent = [];
  await page.route('**/ipc/**', async (route) => {
    const request = route.request();
    const name = decodeURIComponent(new URL(request.url()).pathname.slice(5));
    sent.push({ name, body: request.postData(), auth: request.headers().authorization });
    const list = name === 'get_pets' ? [{ id: 'P1', owner_id: 'O1' }, { id: 'P2', owner_id: 'O2' }]
      : name === 'get_medical_records' ? [{ id: 'R1', pet_id: 'P2' }, { id: 'R2', pet_id: 'P1' }] : null;
    await route.fulfill({ json: { ok: list } });
  });
  await page.evaluate(() => localStorage.setItem('logged_user', JSON.stringify({ session_token: 'STORED' })));
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

// Call one apiService method in the page; resolve with what it answered or
// the text form of its failure.
async function call(method, args) {
  return page.evaluate(async ([m, a]) => {
    const { apiService } = await import('/js/api.js');
    try {
      return { result: await apiService[m](...a) };
    } catch (err) {
      return { error: String(err) };
    }
  }, [method, args]);
}

const T = 'TOKEN';
const cases = [
  // [method, arguments, command, body sent (key order matters)]
  ['loginUser', ['amy', ' pw '], 'login_user', { username: 'amy', password: ' pw ', sessionToken: 'STORED' }],
  ['verifySessionAllowed', ['vet', T], 'verify_session_allowed', { role: 'vet', sessionToken: T }],
  ['logoutUser', [T], 'logout_user', { sessionToken: T }],
  ['changePassword', ['Old1pass', 'New1pass', T], 'change_password', { oldPassword: 'Old1pass', newPassword: 'New1pass', sessionToken: T }],
  ['adminGetUsers', [T], 'admin_get_users', { sessionToken: T }],
  ['adminCreateUser', [' bo ', 'Pass1word', 'staff', T], 'admin_create_user', { username: ' bo ', passwordClear: 'Pass1word', role: 'staff', sessionToken: T }],
  ['adminUpdateUserRole', ['U1', 'vet', T], 'admin_update_user_role', { targetUserId: 'U1', role: 'vet', sessionToken: T }],
  ['adminResetUserPassword', ['U1', 'Temp1pass', T], 'admin_reset_user_password', { targetUserId: 'U1', temporaryPassword: 'Temp1pass', sessionToken: T }],
  ['adminDeleteUser', ['U1', T], 'admin_delete_user', { targetUserId: 'U1', sessionToken: T }],
  ['getOwners', [], 'get_owners', { sessionToken: 'STORED' }],
  ['getOwners', [20, 40, 'ann'], 'get_owners', { limit: 20, offset: 40, search: 'ann', sessionToken: 'STORED' }],
  ['getOwnersByIds', [['O1', 'O2']], 'get_owners_by_ids', { ownerIds: ['O1', 'O2'], sessionToken: 'STORED' }],
  ['createOwner', ['Ann', undefined, T], 'create_owner', { name: 'Ann', phone: null, createdAt: 'NOW', sessionToken: T }],
  ['updateOwner', ['O1', 'Ann', '555', T], 'update_owner', { id: 'O1', name: 'Ann', phone: '555', sessionToken: T }],
  ['deleteOwner', ['O1', T], 'delete_owner', { id: 'O1', sessionToken: T }],
  ['getAllPets', [], 'get_pets', { sessionToken: 'STORED' }],
  ['getPetsByOwnerIds', [['O1']], 'get_pets_by_owner_ids', { ownerIds: ['O1'], sessionToken: 'STORED' }],
  ['getPetsByIds', [['P1']], 'get_pets_by_ids', { petIds: ['P1'], sessionToken: 'STORED' }],
  ['findPets', ['max 0199', 101], 'find_pets', { search: 'max 0199', limit: 101, sessionToken: 'STORED' }],
  ['findPets', ['', 1, 'P1'], 'find_pets', { search: '', limit: 1, petId: 'P1', sessionToken: 'STORED' }],
  ['findOwners', ['maria', 101], 'find_owners', { search: 'maria', limit: 101, sessionToken: 'STORED' }],
  ['createPet', ['O1', 'Rex', 'Dog', undefined, T], 'create_pet', { ownerId: 'O1', name: 'Rex', species: 'Dog', breed: null, sessionToken: T }],
  ['updatePet', ['P1', 'Rex', 'Dog', 'Pug', T], 'update_pet', { id: 'P1', name: 'Rex', species: 'Dog', breed: 'Pug', sessionToken: T }],
  ['deletePet', ['P1', T], 'delete_pet', { id: 'P1', sessionToken: T }],
  ['getAllMedicalRecords', [10, 0, 'x'], 'get_medical_records', { limit: 10, offset: 0, search: 'x', sessionToken: 'STORED' }],
  ['createMedicalRecord', ['P1', undefined, 1700000000, T], 'create_medical_record', { petId: 'P1', notes: null, dateAdded: 1700000000, sessionToken: T, administeredItems: [] }],
  ['createMedicalRecord', ['P1', 'ok', 1700000000, T, [['I1', 2]]], 'create_medical_record', { petId: 'P1', notes: 'ok', dateAdded: 1700000000, sessionToken: T, administeredItems: [['I1', 2]] }],
  ['selectAndCopyAttachment', ['R1', T], 'select_and_copy_attachment', { recordId: 'R1', sessionToken: T }],
  ['openAttachment', ['R1', 'x.pdf', T], 'open_attachment', { recordId: 'R1', filename: 'x.pdf', sessionToken: T }],
  ['deleteAttachment', ['R1', 'A1', T], 'delete_attachment', { recordId: 'R1', attachmentId: 'A1', sessionToken: T }],
  ['getQueueItems', [], 'get_queue_items', { sessionToken: 'STORED' }],
  ['createQueueItem', ['P1', undefined, T], 'create_queue_item', { petId: 'P1', notes: null, joinedAt: 'NOW', sessionToken: T }],
  ['updateQueueItemStatus', ['Q1', 'anything', T], 'update_queue_item_status', { id: 'Q1', status: 'anything', sessionToken: T }],
  ['deleteQueueItem', ['Q1', T], 'delete_queue_item', { id: 'Q1', sessionToken: T }],
  ['getAppointments', [], 'get_appointments', { sessionToken: 'STORED' }],
  ['createAppointment', ['P1', 'Checkup', 100, 200, undefined, T], 'create_appointment', { petId: 'P1', title: 'Checkup', startTime: 100, endTime: 200, notes: null, sessionToken: T }],
  ['updateAppointment', ['A1', 'P1', 'Checkup', 100, 200, 'n', T], 'update_appointment', { id: 'A1', petId: 'P1', title: 'Checkup', startTime: 100, endTime: 200, notes: 'n', sessionToken: T }],
  ['deleteAppointment', ['A1', T], 'delete_appointment', { id: 'A1', sessionToken: T }],
  ['getInvoices', [20, 0, '', T], 'get_invoices', { limit: 20, offset: 0, search: '', sessionToken: T }],
  ['getInvoicesCount', ['x', T], 'get_invoices_count', { search: 'x', sessionToken: T }],
  ['getInvoiceItems', ['V1'], 'get_invoice_items', { invoiceId: 'V1', sessionToken: 'STORED' }],
  ['createInvoice', ['P1', [['Exam', 40]], T], 'create_invoice', { petId: 'P1', items: [['Exam', 40]], sessionToken: T }],
  ['payInvoice', ['V1', T], 'pay_invoice', { invoiceId: 'V1', sessionToken: T }],
  ['getInventory', [], 'get_inventory', { sessionToken: 'STORED' }],
  ['createInventoryItem', ['Gauze', 'supply', 5, 'box', T], 'create_inventory_item', { name: 'Gauze', itemType: 'supply', stock: 5, unit: 'box', sessionToken: T }],
  ['updateInventoryStock', ['I1', -2, T], 'update_inventory_stock', { id: 'I1', change: -2, sessionToken: T }],
  ['getPrescriptions', ['P1'], 'get_prescriptions', { petId: 'P1', sessionToken: 'STORED' }],
  ['createPrescription', ['P1', undefined, 'Amox', '5mg', 'daily', '7d', undefined, T], 'create_prescription', {
    petId: 'P1', recordId: null, medicationName: 'Amox', dosage: '5mg', frequency: 'daily', duration: '7d',
    instructions: null, sessionToken: T, inventoryItemId: null, quantity: null,
  }],
  ['getAuditLogs', [50, 0, T], 'get_audit_logs', { limit: 50, offset: 0, sessionToken: T }],
  ['getAuditLogsCount', [T], 'get_audit_logs_count', { sessionToken: T }],
  ['getNetworkConfig', [T], 'get_network_config', { sessionToken: T }],
  ['setNetworkConfig', ['spoke', '10.0.0.2', 7890, 'KR-1', T], 'set_network_config', { mode: 'spoke', hubIp: '10.0.0.2', hubPort: 7890, authToken: 'KR-1', sessionToken: T }],
  ['testConnection', ['10.0.0.2', 7890, '', T], 'test_connection', { hubIp: '10.0.0.2', hubPort: 7890, authToken: '', sessionToken: T }],
  ['getLocalIp', [T], 'get_local_ip', { sessionToken: T }],
  ['exportDatabase', [], 'export_database', { sessionToken: 'STORED' }],
  ['importDatabase', [], 'import_database', { sessionToken: 'STORED' }],
];

test('each method sends its command with its keys in order', async () => {
  for (const [method, args, command, expected] of cases) {
    sent.length = 0;
    const before = Math.floor(Date.now() / 1000);
    const outcome = await call(method, args);
    assert.equal(outcome.error, undefined, `${method}: ${outcome.error}`);
    assert.equal(sent.length, 1, method);
    assert.equal(sent[0].name, command, method);
    assert.equal(sent[0].auth, `Bearer ${app.key}`, method);
    const body = JSON.parse(sent[0].body);
    for (const stamp of ['createdAt', 'joinedAt']) {
      if (expected[stamp] === 'NOW') {
        assert.ok(Number.isInteger(body[stamp]) && body[stamp] >= before && body[stamp] <= before + 5, `${method} ${stamp}`);
        body[stamp] = 'NOW';
      }
    }
    assert.equal(JSON.stringify(body), JSON.stringify(expected), method);
  }
});

test('the page-side filters keep the rows of one owner or pet', async () => {
  assert.deepEqual((await call('getPetsByOwner', ['O2'])).result, [{ id: 'P2', owner_id: 'O2' }]);
  assert.deepEqual((await call('getMedicalRecords', ['P1'])).result, [{ id: 'R2', pet_id: 'P1' }]);
});

test('incomplete calls are refused on the page', async () => {
  const refusals = [
    ['loginUser', ['  ', 'x'], 'Username and password are required'],
    ['changePassword', ['', 'New1pass', T], 'Both current and new passwords are required.'],
    ['adminCreateUser', ['bo', 'Pass1word', ' ', T], 'Username, password, and role are required'],
    ['createOwner', ['  ', null, T], 'Owner name is required'],
    ['updateOwner', ['', 'Ann', null, T], 'ID and Name are required'],
    ['deleteOwner', [null, T], 'Owner ID is required'],
    ['createPet', ['', 'Rex', 'Dog', null, T], 'Owner ID, name, and species are required to create a pet'],
    ['updatePet', ['P1', 'Rex', ' ', null, T], 'ID, Name, and Species are required'],
    ['deletePet', [undefined, T], 'Pet ID is required'],
    ['createMedicalRecord', [0, 'n', 1, T], 'Pet ID is required to create a medical record'],
    ['selectAndCopyAttachment', ['', T], 'Record ID is required'],
    ['openAttachment', ['R1', '', T], 'Record ID and filename are required'],
    ['deleteAttachment', ['', 'A1', T], 'Record ID and attachment ID are required'],
    ['createQueueItem', ['', null, T], 'Pet ID is required to add to queue'],
    ['updateQueueItemStatus', ['Q1', '', T], 'ID and status are required'],
    ['deleteQueueItem', ['', T], 'Queue item ID is required'],
    ['createAppointment', ['P1', ' ', 1, 2, null, T], 'Pet ID, title, start time, and end time are required'],
    ['updateAppointment', ['A1', 'P1', 'x', 0, 2, null, T], 'Missing required fields for updating appointment'],
    ['deleteAppointment', ['', T], 'Appointment ID is required'],
    ['getInvoiceItems', [''], 'Invoice ID is required'],
    ['createInvoice', ['P1', [], T], 'Pet ID and invoice items are required'],
    ['payInvoice', ['', T], 'Invoice ID is required'],
    ['createInventoryItem', ['Gauze', 'supply', 1, '  ', T], 'Name, type, and unit are required.'],
    ['updateInventoryStock', ['', 1, T], 'Inventory Item ID is required'],
    ['createPrescription', ['P1', null, 'Amox', '5mg', ' ', '7d', null, T], 'Required fields are missing for creating a prescription'],
  ];
  sent.length = 0;
  for (const [method, args, message] of refusals) {
    assert.deepEqual(await call(method, args), { error: `Error: ${message}` }, method);
  }
  assert.deepEqual(sent, []);
});

test('the stored token replaces an empty one; without a stored login an empty token is sent', async () => {
  sent.length = 0;
  await page.evaluate(async () => {
    const { invokeCommand } = await import('/js/api.js');
    await invokeCommand('get_owners', { sessionToken: '' });
    await invokeCommand('get_owners', { session_token: 'SNAKE' });
    localStorage.removeItem('logged_user');
    await invokeCommand('get_owners');
    localStorage.setItem('logged_user', JSON.stringify({ session_token: 'STORED' }));
  });
  assert.deepEqual(sent.map((s) => JSON.parse(s.body)), [
    { sessionToken: 'STORED' }, { session_token: 'SNAKE' }, { sessionToken: '' },
  ]);
});

test('logoutUser completes even when the command fails', async () => {
  await page.route('**/ipc/logout_user', (route) => route.fulfill({ json: { error: 'Failed to lock sessions' } }));
  const outcome = await call('logoutUser', [T]);
  assert.equal(outcome.error, undefined);
  assert.equal(outcome.result, undefined);
  await page.unroute('**/ipc/logout_user');
});

test('a failure reaches the caller as the back-end text, without "Error: "', async () => {
  await page.route('**/ipc/delete_owner', (route) => route.fulfill({ json: { error: 'Failed to delete owner: busy' } }));
  assert.deepEqual(await call('deleteOwner', ['O1', T]), { error: 'Failed to delete owner: busy' });
  await page.unroute('**/ipc/delete_owner');
});
