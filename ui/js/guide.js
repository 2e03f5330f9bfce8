// The user guide: a panel in the lower right corner, one tab per area of the
// application. Its text is fixed here and built with DOM calls; it calls no
// command and stores nothing. The tab last shown is kept while the page lives.

import { el } from './dom.js';
import { icon } from './icons.js';

// Content blocks: ['h', text], ['p', ...parts], ['ol', [...parts], ...],
// ['ul', [...parts], ...]. A part is text, { b: text } (a button or a
// status) or { i: text } (a name).
export const userGuideTabs = [
  {
    id: 'queue',
    label: 'Queue',
    content: [
      ['h', 'Managing the Clinic Queue'],
      ['p', "The queue is the heart of the clinic's daily work: it lists the patients waiting to be seen, " +
        'in the order they arrive.'],
      ['ol',
        ['When a pet arrives, click ', { b: '+ Check In' }, ' to register it.'],
        ['When the vet starts the consultation, click ', { b: 'See' }, ' on its row.'],
        ['Click ', { b: 'Mark as Completed' }, ' when the visit is complete, or ', { b: 'Remove' },
          ' if the client left.']],
      ['h', 'Queue Statuses'],
      ['ul',
        [{ b: 'UP NEXT' }, ' — Pets checked in and waiting to be seen.'],
        [{ b: 'IN PROGRESS' }, ' — The patient the vet is seeing now.'],
        [{ b: 'Mark as Completed' }, ' — The visit is over; the pet leaves the queue.']],
    ],
  },
  {
    id: 'patients',
    label: 'Patients',
    content: [
      ['h', 'Owners & Patients'],
      ['p', 'All client records are kept here. Each Owner can have multiple Pets registered under their profile.'],
      ['ol',
        ['Click ', { b: '+ Add Owner' }, ' to register a new client.'],
        ['Click ', { b: '+ Add Pet' }, ' to register the pet and link it to its owner.'],
        ['Use the ', { b: '⋮ kebab menu' }, ' of each row to edit, view medical records or delete.']],
      ['h', 'Navigating to Medical Records'],
      ['p', 'Choose ', { b: 'Medical Records' }, " in a patient's menu to open the records view filtered to that " +
        "pet's history."],
      ['h', 'GDPR Deletion'],
      ['p', 'Deleting an owner or patient cascadingly removes all linked records, appointments, prescriptions, ' +
        'and invoices.'],
    ],
  },
  {
    id: 'records',
    label: 'Medical Records',
    content: [
      ['h', 'Creating a Medical Record'],
      ['ol',
        ['Click ', { b: '+ Add Record' }, ' and choose a patient.'],
        ['Choose one of the ', { b: 'Quick Templates' }, ' to pre-fill the notes in SOAP form: ', { i: 'Routine Physical' },
          ', ', { i: 'Vaccination Visit' }, ', ', { i: 'Sick Patient' }, ' or ', { i: 'Spay/Neuter' }, '.'],
        ['Fill in the vitals: weight, temperature, HR and RR.'],
        ['Complete the assessment and the plan.']],
      ['h', 'SOAP Format'],
      ['ul',
        [{ b: 'S — Subjective:' }, ' What the owner reports.'],
        [{ b: 'O — Objective:' }, ' What the vet observes/measures.'],
        [{ b: 'A — Assessment:' }, ' Working diagnosis / differentials.'],
        [{ b: 'P — Plan:' }, ' Treatment, medications, follow-up.']],
      ['h', 'Attachments'],
      ['p', 'Choose ', { b: 'View Details' }, " in a record's menu, then ", { b: '+ Attach File' },
        ' to upload lab results, X-rays or other PDFs.'],
    ],
  },
  {
    id: 'billing',
    label: 'Billing & Rx',
    content: [
      ['h', 'Creating an Invoice'],
      ['ol',
        ['Go to the ', { b: 'Billing' }, ' view.'],
        ['Click ', { b: '+ Create Invoice' }, ' and choose the patient.'],
        ['Add the line items, each with a description and an amount.'],
        ['Click ', { b: 'Settle Pay' }, ' once the payment is collected.']],
      ['h', 'Writing Prescriptions'],
      ['ol',
        ['Click ', { b: '+ Write Prescription' }, ' in the ', { b: 'Prescriptions' }, ' view.'],
        ['Optionally link an inventory item: this auto-fills the medication name and deducts stock.'],
        ['Fill in the dosage, frequency, duration and instructions.'],
        ['Use ', { b: 'Print Rx' }, " in the row's menu to print a formatted prescription slip."]],
    ],
  },
  {
    id: 'inventory',
    label: 'Inventory',
    content: [
      ['h', 'Inventory Management'],
      ['p', 'Keep track of the medications, vaccines and supplies in stock.'],
      ['ul',
        ['Admins can add new items and update stock levels.'],
        ['Vets can update stock levels (to deduct when dispensing).'],
        ['Items with 10 or fewer units are flagged ', { b: 'Low' }, '.']],
      ['h', 'Adding New Items (Admin)'],
      ['ol',
        ['Click ', { b: '+ Add Item' }, '.'],
        ['Enter the name, the type (medication, vaccine or supply), the initial stock and the unit.']],
      ['h', 'Updating Stock'],
      ['p', 'Click ', { b: 'Update Stock' }, ' on the row and enter a whole number: positive to add stock ' +
        '(restocking), negative to deduct (dispensing).'],
    ],
  },
  {
    id: 'settings',
    label: 'Settings',
    content: [
      ['h', 'Network Modes'],
      ['ul',
        [{ b: 'Standalone:' }, ' The default mode. Data is stored on this computer only; best for a clinic with ' +
          'one workstation.'],
        [{ b: 'Hub (Server):' }, ' This computer is the central database server. Keep it running during clinic ' +
          'hours while the other computers connect to it.'],
        [{ b: 'Spoke (Client):' }, " This computer reads and writes the Hub's data. Enter the Hub's IP address " +
          'and port.']],
      ['h', 'Changing Your Password'],
      ['p', 'Use the ', { b: 'Security Settings' }, ' card of the settings view to change your login password; ' +
        'it asks for your current one.'],
      ['h', 'Cloud Backups'],
      ['p', 'Once cloud backup is set up on this computer, Kestrova backs up the encrypted database to the ' +
        'cloud every 6 hours. Store your ' +
        'Recovery Key somewhere safe — without it, cloud backups cannot be restored.'],
    ],
  },
  {
    id: 'audit',
    label: 'Audit Logs',
    content: [
      ['h', 'System Audit Logs (Admin Only)'],
      ['p', 'Every create, update and delete action is logged with a timestamp and the responsible user account.'],
      ['h', 'Download Logs'],
      ['p', 'Click ', { b: 'Download Log' }, ' to export the full audit trail as a CSV file for compliance or ' +
        'archiving.'],
      ['h', 'Retention Policy'],
      ['p', 'Audit logs are automatically purged after 30 days to manage database size. Download regularly if you ' +
        'need long-term records.'],
    ],
  },
];

function part(p) {
  if (typeof p === 'string') return p;
  if (p.b !== undefined) return el('strong', { text: p.b });
  return el('em', { text: p.i });
}

function block([kind, ...rest]) {
  if (kind === 'h') return el('h3', { text: rest[0] });
  if (kind === 'p') return el('p', {}, rest.map(part));
  return el(kind, {}, rest.map((item) => el('li', {}, item.map(part))));
}

let selectedTab = 'queue';

function drawPanel() {
  const tabs = document.getElementById('guide-tabs-container');
  const body = document.getElementById('guide-body-container');
  if (!tabs || !body) return;
  tabs.replaceChildren(...userGuideTabs.map((tab) => el('button', {
    type: 'button',
    className: tab.id === selectedTab ? 'guide-tab-btn active' : 'guide-tab-btn',
    dataset: { tab: tab.id },
    text: tab.label,
  })));
  const shown = userGuideTabs.find((tab) => tab.id === selectedTab) || userGuideTabs[0];
  body.replaceChildren(...shown.content.map(block));
  body.scrollTop = 0;
}

function buildPanel(overlay) {
  const tabs = el('div', { id: 'guide-tabs-container', className: 'guide-panel-tabs' });
  tabs.addEventListener('click', (event) => {
    const button = event.target.closest('.guide-tab-btn');
    if (!button) return;
    selectedTab = button.dataset.tab;
    drawPanel();
  });
  overlay.replaceChildren(
    el('div', { className: 'guide-panel', attrs: { role: 'dialog', 'aria-label': 'User Guide' } },
      el('div', { className: 'guide-panel-header' },
        el('div', { className: 'guide-panel-title' }, icon('help'), el('h2', { text: 'User Guide' })),
        el('button', {
          type: 'button', id: 'btn-close-user-guide', className: 'modal-close-btn',
          attrs: { 'aria-label': 'Close guide' },
          onclick: () => overlay.classList.add('hidden'),
        }, icon('close'))),
      tabs,
      el('div', { id: 'guide-body-container', className: 'guide-panel-body' })));
}

export function openUserGuide() {
  const overlay = document.getElementById('user-guide-modal-overlay');
  if (!overlay) return;
  overlay.classList.remove('hidden');
  drawPanel();
}

// Once per page load, from mountApp: before sign-in the guide cannot open.
export function wireUserGuide() {
  const overlay = document.getElementById('user-guide-modal-overlay');
  if (!overlay) return;
  buildPanel(overlay);
  // Only the dimmed area itself closes it, never a click inside the panel.
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) overlay.classList.add('hidden');
  });
  // Outside contract: scripts that are not the page's modules open the guide
  // through the window; it appears only once the guide can open (signed in).
  window.openUserGuide = openUserGuide;
  const help = document.getElementById('btn-help');
  if (help) help.addEventListener('click', openUserGuide);
}
