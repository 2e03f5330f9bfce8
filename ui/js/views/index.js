// The view table: the one place that knows which views the page has.
// Adding a view is its module plus one row here; the sidebar, the page
// sections, the view switch's reloads, the role rules and the view registry
// all come from these rows.
//
// One row per page section, in sidebar order:
//   id          section id (ends in "-view"); also the sidebar item's data-target
//   nav         sidebar caption
//   icon        sidebar icon, a shape name of icons.js
//   key         view registry member that keeps the module (viewRegistry[key]);
//               one module may draw several sections (owners and patients)
//   create      the module's factory, (user, openFormModal, closeFormModal) -> object;
//               it draws into its section(s) and wires its handlers once
//   reload      the object's member the view switch calls when the section becomes active
//   build       rank among the modules built by mountApp (lowest first; the
//               rows of one module give the same rank)
//   hiddenFrom  roles whose sidebar does not show the item (navigation only;
//               the back-end checks every command's roles regardless)
//   hide        optional { role: [element ids] } hidden after the views are built
//   css         optional stylesheet of the view (path from the page root), linked once

import createQueueView from './queue.js';
import createPatientsView from './patients.js';
import createAppointmentsView from './appointments.js';
import createInvoicesView from './invoices.js';
import createPrescriptionsView from './prescriptions.js';
import createInventoryView from './inventory.js';
import createAuditView from './audit.js';
import createSettingsView from './settings.js';
import createRecordsView from './records.js';

export const VIEWS = [
  { id: 'owners-view', nav: 'Owners', icon: 'owners', key: 'patients', create: createPatientsView,
    reload: 'loadOwners', build: 2, hiddenFrom: [], hide: { vet: ['add-owner-btn'] }, css: '/css/patients.css' },
  { id: 'pets-view', nav: 'Patients', icon: 'patients', key: 'patients', create: createPatientsView,
    reload: 'loadPets', build: 2, hiddenFrom: [], hide: { vet: ['add-pet-btn'] }, css: '/css/patients.css' },
  { id: 'queue-view', nav: "Today's Queue", icon: 'queue', key: 'queue', create: createQueueView,
    reload: 'reload', build: 1, hiddenFrom: [], css: '/css/queue.css' },
  { id: 'appointments-view', nav: 'Appointments', icon: 'calendar', key: 'appointments', create: createAppointmentsView,
    reload: 'reload', build: 3, hiddenFrom: [], css: '/css/calendar.css' },
  { id: 'records-view', nav: 'Medical Records', icon: 'records', key: 'records', create: createRecordsView,
    reload: 'loadRecords', build: 9, hiddenFrom: ['staff'], hide: { staff: ['add-record-btn'] },
    css: '/css/clinical.css' },
  { id: 'billing-view', nav: 'Billing', icon: 'billing', key: 'invoices', create: createInvoicesView,
    reload: 'reload', build: 4, hiddenFrom: [], css: '/css/clinical.css' },
  { id: 'inventory-view', nav: 'Inventory', icon: 'inventory', key: 'inventory', create: createInventoryView,
    reload: 'reload', build: 6, hiddenFrom: [], css: '/css/clinical.css' },
  { id: 'prescriptions-view', nav: 'Prescriptions', icon: 'prescriptions', key: 'prescriptions',
    create: createPrescriptionsView, reload: 'reload', build: 5, hiddenFrom: ['staff'], css: '/css/clinical.css' },
  { id: 'audit-view', nav: 'Audit Logs', icon: 'audit', key: 'audit', create: createAuditView,
    reload: 'reload', build: 7, hiddenFrom: ['staff', 'vet'], css: '/css/clinical.css' },
  { id: 'settings-view', nav: 'Settings', icon: 'settings', key: 'settings', create: createSettingsView,
    reload: 'reload', build: 8, hiddenFrom: [], css: '/css/settings.css' },
];
