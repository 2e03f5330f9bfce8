// Every view module registers itself with the view registry on import.
import './queue.js';
import './patients.js';
import './appointments.js';
import './invoices.js';
import './prescriptions.js';
import './inventory.js';
import './audit.js';
import './settings.js';
import './records.js';
