// The command client: invokeCommand adds the stored login's session token and
// signs the user out on an expired session; apiService has one method per
// command with its argument keys, the times the back-end expects from the
// page, and the checks that keep obviously incomplete calls on the page.

import { invoke } from './bridge.js';
import { plainWords } from './plain.js';

export const SESSION_EXPIRED_TEXT = 'Invalid or expired session';

// The text form of a failure, as the page shows and searches it: the back
// end's text with a library's or the database's wording put plainly.
export function errorText(err) {
  return plainWords(typeof err === 'string' ? err : String(err));
}

// True when a failure is the back-end's word that the session has ended:
// the page is then already reloading to its sign-in form.
export function isSessionEnded(err) {
  return errorText(err).includes(SESSION_EXPIRED_TEXT);
}

// A view's load that failed, said on the console; an ended session is not
// a failure of the view, and every view that loads at once would say it.
export function reportLoadFailure(what, err) {
  if (!isSessionEnded(err)) console.error(what, err);
}

export async function invokeCommand(command, args) {
  const call = { ...(args || {}) };
  if (!call.sessionToken && !call.session_token) {
    const stored = localStorage.getItem('logged_user');
    call.sessionToken = stored !== null ? JSON.parse(stored).session_token : '';
  }
  try {
    return await invoke(command, call);
  } catch (err) {
    if (isSessionEnded(err)) {
      localStorage.removeItem('logged_user');
      location.reload();
    }
    throw err;
  }
}

const nowSeconds = () => Math.floor(Date.now() / 1000);
const orNull = (value) => (value === undefined ? null : value);
const isMissing = (v) => v === undefined || v === null || v === '' || v === 0;
const isBlank = (v) => v === undefined || v === null || String(v).trim() === '';

function refuse(message) {
  throw new Error(message);
}

export const apiService = {
  // ---- Sessions and user accounts ----

  async loginUser(username, password) {
    if (isBlank(username) || isBlank(password)) refuse('Username and password are required');
    return invokeCommand('login_user', { username, password });
  },

  async verifySessionAllowed(role, sessionToken) {
    return invokeCommand('verify_session_allowed', { role, sessionToken });
  },

  async logoutUser(sessionToken) {
    try {
      await invokeCommand('logout_user', { sessionToken });
    } catch {
      // signing out goes ahead locally whatever the back-end says
    }
  },

  async changePassword(oldPassword, newPassword, sessionToken) {
    if (isMissing(oldPassword) || isMissing(newPassword)) refuse('Both current and new passwords are required.');
    return invokeCommand('change_password', { oldPassword, newPassword, sessionToken });
  },

  async adminGetUsers(sessionToken) {
    return invokeCommand('admin_get_users', { sessionToken });
  },

  async adminCreateUser(username, passwordClear, role, sessionToken) {
    if (isBlank(username) || isBlank(passwordClear) || isBlank(role)) refuse('Username, password, and role are required');
    return invokeCommand('admin_create_user', { username, passwordClear, role, sessionToken });
  },

  async adminUpdateUserRole(targetUserId, role, sessionToken) {
    return invokeCommand('admin_update_user_role', { targetUserId, role, sessionToken });
  },

  async adminResetUserPassword(targetUserId, temporaryPassword, sessionToken) {
    return invokeCommand('admin_reset_user_password', { targetUserId, temporaryPassword, sessionToken });
  },

  async adminDeleteUser(targetUserId, sessionToken) {
    return invokeCommand('admin_delete_user', { targetUserId, sessionToken });
  },

  // ---- Owners and pets ----

  async getOwners(limit, offset, search) {
    return invokeCommand('get_owners', { limit, offset, search });
  },

  async getOwnersByIds(ownerIds) {
    return invokeCommand('get_owners_by_ids', { ownerIds });
  },

  async createOwner(name, phone, sessionToken) {
    if (isBlank(name)) refuse('Owner name is required');
    return invokeCommand('create_owner', { name, phone: orNull(phone), createdAt: nowSeconds(), sessionToken });
  },

  async updateOwner(id, name, phone, sessionToken) {
    if (isMissing(id) || isBlank(name)) refuse('ID and Name are required');
    return invokeCommand('update_owner', { id, name, phone, sessionToken });
  },

  async deleteOwner(id, sessionToken) {
    if (isMissing(id)) refuse('Owner ID is required');
    return invokeCommand('delete_owner', { id, sessionToken });
  },

  async getAllPets(limit, offset, search) {
    return invokeCommand('get_pets', { limit, offset, search });
  },

  async getPetsByOwner(ownerId) {
    const pets = await apiService.getAllPets();
    return pets.filter((pet) => pet.owner_id === ownerId);
  },

  async getPetsByOwnerIds(ownerIds) {
    return invokeCommand('get_pets_by_owner_ids', { ownerIds });
  },

  async getPetsByIds(petIds) {
    return invokeCommand('get_pets_by_ids', { petIds });
  },

  // The pickers' searches: the entries matching every word of `search`, at
  // most `limit`; `petId` asks for that one pet's entry.
  async findPets(search, limit, petId) {
    return invokeCommand('find_pets', { search, limit, petId });
  },

  async findOwners(search, limit) {
    return invokeCommand('find_owners', { search, limit });
  },

  async createPet(ownerId, name, species, breed, sessionToken) {
    if (isMissing(ownerId) || isBlank(name) || isBlank(species)) {
      refuse('Owner ID, name, and species are required to create a pet');
    }
    return invokeCommand('create_pet', { ownerId, name, species, breed: orNull(breed), sessionToken });
  },

  async updatePet(id, name, species, breed, sessionToken) {
    if (isMissing(id) || isBlank(name) || isBlank(species)) refuse('ID, Name, and Species are required');
    return invokeCommand('update_pet', { id, name, species, breed, sessionToken });
  },

  async deletePet(id, sessionToken) {
    if (isMissing(id)) refuse('Pet ID is required');
    return invokeCommand('delete_pet', { id, sessionToken });
  },

  // ---- Medical records and attachments ----

  async getAllMedicalRecords(limit, offset, search) {
    return invokeCommand('get_medical_records', { limit, offset, search });
  },

  async getMedicalRecords(petId) {
    const records = await apiService.getAllMedicalRecords();
    return records.filter((record) => record.pet_id === petId);
  },

  async createMedicalRecord(petId, notes, dateAdded, sessionToken, administeredItems) {
    if (isMissing(petId)) refuse('Pet ID is required to create a medical record');
    return invokeCommand('create_medical_record', {
      petId,
      notes: orNull(notes),
      dateAdded,
      sessionToken,
      administeredItems: administeredItems === undefined ? [] : administeredItems,
    });
  },

  async selectAndCopyAttachment(recordId, sessionToken) {
    if (isMissing(recordId)) refuse('Record ID is required');
    return invokeCommand('select_and_copy_attachment', { recordId, sessionToken });
  },

  async openAttachment(recordId, filename, sessionToken) {
    if (isMissing(recordId) || isMissing(filename)) refuse('Record ID and filename are required');
    return invokeCommand('open_attachment', { recordId, filename, sessionToken });
  },

  async deleteAttachment(recordId, attachmentId, sessionToken) {
    if (isMissing(recordId) || isMissing(attachmentId)) refuse('Record ID and attachment ID are required');
    return invokeCommand('delete_attachment', { recordId, attachmentId, sessionToken });
  },

  // ---- Waiting queue and appointments ----

  async getQueueItems() {
    return invokeCommand('get_queue_items', {});
  },

  async createQueueItem(petId, notes, sessionToken) {
    if (isMissing(petId)) refuse('Pet ID is required to add to queue');
    return invokeCommand('create_queue_item', { petId, notes: orNull(notes), joinedAt: nowSeconds(), sessionToken });
  },

  async updateQueueItemStatus(id, status, sessionToken) {
    if (isMissing(id) || isMissing(status)) refuse('ID and status are required');
    return invokeCommand('update_queue_item_status', { id, status, sessionToken });
  },

  async deleteQueueItem(id, sessionToken) {
    if (isMissing(id)) refuse('Queue item ID is required');
    return invokeCommand('delete_queue_item', { id, sessionToken });
  },

  async getAppointments() {
    return invokeCommand('get_appointments', {});
  },

  async createAppointment(petId, title, startTime, endTime, notes, sessionToken) {
    if (isMissing(petId) || isMissing(startTime) || isMissing(endTime) || isBlank(title)) {
      refuse('Pet ID, title, start time, and end time are required');
    }
    return invokeCommand('create_appointment', {
      petId, title, startTime, endTime, notes: orNull(notes), sessionToken,
    });
  },

  async updateAppointment(id, petId, title, startTime, endTime, notes, sessionToken) {
    if (isMissing(id) || isMissing(petId) || isMissing(startTime) || isMissing(endTime) || isBlank(title)) {
      refuse('Missing required fields for updating appointment');
    }
    return invokeCommand('update_appointment', { id, petId, title, startTime, endTime, notes, sessionToken });
  },

  async deleteAppointment(id, sessionToken) {
    if (isMissing(id)) refuse('Appointment ID is required');
    return invokeCommand('delete_appointment', { id, sessionToken });
  },

  // ---- Billing, inventory and prescriptions ----

  async getInvoices(limit, offset, search, sessionToken) {
    return invokeCommand('get_invoices', { limit, offset, search, sessionToken });
  },

  async getInvoicesCount(search, sessionToken) {
    return invokeCommand('get_invoices_count', { search, sessionToken });
  },

  async getInvoiceItems(invoiceId) {
    if (isMissing(invoiceId)) refuse('Invoice ID is required');
    return invokeCommand('get_invoice_items', { invoiceId });
  },

  async createInvoice(petId, items, sessionToken) {
    if (isMissing(petId) || !Array.isArray(items) || items.length === 0) {
      refuse('Pet ID and invoice items are required');
    }
    return invokeCommand('create_invoice', { petId, items, sessionToken });
  },

  async payInvoice(invoiceId, sessionToken) {
    if (isMissing(invoiceId)) refuse('Invoice ID is required');
    return invokeCommand('pay_invoice', { invoiceId, sessionToken });
  },

  // The clinic's saved name, or null when none was saved.
  async getClinicName() {
    return invokeCommand('get_clinic_name', {});
  },

  async getInventory() {
    return invokeCommand('get_inventory', {});
  },

  async createInventoryItem(name, itemType, stock, unit, sessionToken) {
    if (isBlank(name) || isBlank(itemType) || isBlank(unit)) refuse('Name, type, and unit are required.');
    return invokeCommand('create_inventory_item', { name, itemType, stock, unit, sessionToken });
  },

  async updateInventoryStock(id, change, sessionToken) {
    if (isMissing(id)) refuse('Inventory Item ID is required');
    return invokeCommand('update_inventory_stock', { id, change, sessionToken });
  },

  async getPrescriptions(petId, limit, offset, search) {
    return invokeCommand('get_prescriptions', { petId, limit, offset, search });
  },

  async createPrescription(petId, recordId, medicationName, dosage, frequency, duration, instructions,
    sessionToken, inventoryItemId, quantity) {
    if (isMissing(petId) || isBlank(medicationName) || isBlank(dosage) || isBlank(frequency) || isBlank(duration)) {
      refuse('Required fields are missing for creating a prescription');
    }
    return invokeCommand('create_prescription', {
      petId,
      recordId: orNull(recordId),
      medicationName,
      dosage,
      frequency,
      duration,
      instructions: orNull(instructions),
      sessionToken,
      inventoryItemId: orNull(inventoryItemId),
      quantity: orNull(quantity),
    });
  },

  // ---- Audit log, network and database file ----

  async getAuditLogs(limit, offset, sessionToken) {
    return invokeCommand('get_audit_logs', { limit, offset, sessionToken });
  },

  async getAuditLogsCount(sessionToken) {
    return invokeCommand('get_audit_logs_count', { sessionToken });
  },

  async getNetworkConfig(sessionToken) {
    return invokeCommand('get_network_config', { sessionToken });
  },

  async setNetworkConfig(mode, hubIp, hubPort, authToken, sessionToken) {
    return invokeCommand('set_network_config', { mode, hubIp, hubPort, authToken, sessionToken });
  },

  async testConnection(hubIp, hubPort, authToken, sessionToken) {
    return invokeCommand('test_connection', { hubIp, hubPort, authToken, sessionToken });
  },

  async getLocalIp(sessionToken) {
    return invokeCommand('get_local_ip', { sessionToken });
  },

  async exportDatabase() {
    return invokeCommand('export_database', {});
  },

  async importDatabase() {
    return invokeCommand('import_database', {});
  },
};

// The records that `rows` name by `key` (and the ids in `more`), asked by
// id: a view names its rows without reading a large clinic's whole list,
// which would freeze the page. [] without ids.
async function namedBy(rows, key, more, byIds) {
  const list = Array.isArray(rows) ? rows : [];
  const ids = [...new Set([...list.map((row) => row && row[key]), ...more].filter((id) => typeof id === 'string'))];
  if (ids.length === 0) return [];
  const found = await byIds(ids);
  return Array.isArray(found) ? found : [];
}

export const petsNamedBy = (rows, more = []) => namedBy(rows, 'pet_id', more, apiService.getPetsByIds);
export const ownersNamedBy = (rows) => namedBy(rows, 'owner_id', [], apiService.getOwnersByIds);
